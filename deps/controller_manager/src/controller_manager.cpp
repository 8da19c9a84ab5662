/*
 * Keeps the list of loaded controllers and runs it from the control loop while requests change it
 * from other threads. A request works on a snapshot, builds a new list and swaps it in, so the
 * loop is held up only for the copy or the swap. A switch is validated on the requesting thread,
 * handed over in switch_, and answered through switch_done_ once update() has carried it out.
 * Locks are taken in the order services_mutex_, controllers_mutex_, switch_mutex_; a request lets
 * go of controllers_mutex_ before it takes switch_mutex_, and update() only tries the latter.
 */
#include <controller_manager/controller_manager.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <utility>

#include <controller_manager/controller_libraries.h>
#include <hardware_interface/internal/demangle_symbol.h>
#include <ros/console.h>

namespace controller_manager
{
namespace
{
using SwitchRequest = controller_manager_msgs::SwitchController::Request;

/// Longest wait for a switch that a request can ask for, in seconds.
constexpr double kMaxSwitchTimeout = 60.0;

std::string environment(const char* name)
{
  const char* value = std::getenv(name);
  // getenv() returns null for an unset variable, from which a std::string must not be built. The
  // empty result yields no search folders.
  return value ? value : "";
}
}  // namespace

ControllerManager::ControllerManager(hardware_interface::RobotHW* robot_hw, const ros::NodeHandle& nh)
  : robot_hw_(robot_hw)
  , root_nh_(nh)
  , cm_node_(nh, "controller_manager")
  , libraries_(std::make_unique<ControllerLibraries>(ControllerLibraries::catkinLibraryDirs(
        environment("CMAKE_PREFIX_PATH"), environment("LD_LIBRARY_PATH"))))
{
  // The services are advertised last, when all members exist, since a callback may arrive on
  // another thread as soon as its service is known.
  srv_load_ = cm_node_.advertiseService("load_controller", &ControllerManager::loadControllerSrv, this);
  srv_unload_ = cm_node_.advertiseService("unload_controller", &ControllerManager::unloadControllerSrv, this);
  srv_switch_ = cm_node_.advertiseService("switch_controller", &ControllerManager::switchControllerSrv, this);
  srv_list_ = cm_node_.advertiseService("list_controllers", &ControllerManager::listControllersSrv, this);
  srv_list_types_ =
      cm_node_.advertiseService("list_controller_types", &ControllerManager::listControllerTypesSrv, this);
}

ControllerManager::~ControllerManager()
{
  // update() runs no more: a switch waiting for it is answered now, so that shutting its service
  // down (which waits for running callbacks) does not wait out the switch's timeout.
  {
    // The flag is set under the mutex the waiting request uses, so it cannot slip in between that
    // request's check and its sleep and leave the wake-up unheard.
    std::lock_guard<std::mutex> lock(switch_mutex_);
    shutting_down_ = true;
  }
  switch_done_.notify_all();
  srv_load_.shutdown();
  srv_unload_.shutdown();
  srv_switch_.shutdown();
  srv_list_.shutdown();
  srv_list_types_.shutdown();
  // Controllers go before the libraries that hold their code.
  std::vector<ControllerSpec> controllers;
  {
    std::lock_guard<std::mutex> lock(controllers_mutex_);
    // Swapping the list out keeps the lock short; the controllers' destructors then run without
    // it.
    controllers.swap(controllers_);
  }
  controllers.clear();
  libraries_.reset();
}

void ControllerManager::update(const ros::Time& time, const ros::Duration& period, bool reset_controllers)
{
  // Held for the whole cycle, so the list cannot be swapped while it is walked.
  std::lock_guard<std::mutex> lock(controllers_mutex_);
  if (reset_controllers)
  {
    for (ControllerSpec& spec : controllers_)
    {
      if (spec.c->isRunning())
      {
        // Stopping first makes the controller go through stopping() and then starting(); both
        // happen before this cycle's update.
        spec.c->stopRequest(time);
        spec.c->startRequest(time);
      }
    }
  }
  for (ControllerSpec& spec : controllers_)
  {
    spec.c->updateRequest(time, period);
  }
  // Runs after the updates: a controller stopped here has had its update for this cycle, and one
  // started here gets its first in the next cycle.
  manageSwitch(time);
}

void ControllerManager::manageSwitch(const ros::Time& time)
{
  // Only tries the lock, so the control loop never blocks on a requesting thread. If it is taken,
  // the switch stays pending and the next cycle tries again.
  std::unique_lock<std::mutex> lock(switch_mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !switch_.pending)
  {
    return;
  }
  try
  {
    // The hardware changes over before any controller is stopped or started, so starting() already
    // finds the new mode. An exception from this call skips the loops below, leaving the
    // controllers as they were.
    robot_hw_->doSwitch(switch_.start_info, switch_.stop_info);
    // Stops come before starts, so a controller on both lists is restarted: it goes to STOPPED
    // here and back to RUNNING below.
    for (const auto& controller : switch_.stop)
    {
      controller->stopRequest(time);
    }
    for (const auto& controller : switch_.start)
    {
      controller->startRequest(time);
    }
    switch_.ok = true;
  }
  catch (const std::exception& e)
  {
    ROS_ERROR("Could not switch controllers: %s", e.what());
    switch_.ok = false;
  }
  // Clearing pending is what ends the wait in switchController(), also after a failure; ok tells
  // the two apart. The lists are left for the requesting thread to release, which keeps that work
  // out of the control loop.
  switch_.pending = false;
  lock.unlock();
  switch_done_.notify_all();
}

std::vector<std::pair<ControllerSpec, bool>> ControllerManager::snapshot() const
{
  // Waits for a running update() to end, so the states all belong to the same moment between two
  // cycles. The copies share ownership, so a controller stays alive while a snapshot holds it.
  std::lock_guard<std::mutex> lock(controllers_mutex_);
  std::vector<std::pair<ControllerSpec, bool>> result;
  result.reserve(controllers_.size());
  for (const ControllerSpec& spec : controllers_)
  {
    result.emplace_back(spec, spec.c->isRunning());
  }
  return result;
}

bool ControllerManager::loadController(const std::string& name)
{
  std::lock_guard<std::mutex> services_lock(services_mutex_);
  ROS_DEBUG("Will load controller '%s'", name.c_str());

  // The snapshot stays current until the swap below, because the methods that replace the list
  // hold services_mutex_.
  const auto controllers = snapshot();
  if (std::any_of(controllers.begin(), controllers.end(),
                  [&name](const auto& entry) { return entry.first.info.name == name; }))
  {
    ROS_ERROR("A controller named '%s' was already loaded inside the controller manager", name.c_str());
    return false;
  }

  ControllerSpec spec;
  spec.info.name = name;
  // Declared outside the try block because initRequest() needs it later; the handle for the
  // controller's namespace is assigned below.
  ros::NodeHandle controller_nh;
  try
  {
    // Checked first: a NodeHandle constructor that throws for an invalid name leaks its storage.
    root_nh_.resolveName(name);
    controller_nh = ros::NodeHandle(root_nh_, name);
  }
  catch (const std::exception& e)
  {
    ROS_ERROR("Could not load controller '%s': invalid name: %s", name.c_str(), e.what());
    return false;
  }
  if (!controller_nh.getParam("type", spec.info.type))
  {
    ROS_ERROR("Could not load controller '%s' because the type was not specified. Did you load the controller "
              "configuration on the parameter server (namespace: '%s')?",
              name.c_str(), controller_nh.getNamespace().c_str());
    return false;
  }

  std::vector<std::string> libraries;
  if (!pluginLibraries(libraries))
  {
    ROS_ERROR("Could not load controller '%s'", name.c_str());
    return false;
  }

  try
  {
    // Failure comes in two forms: an exception when a configured library cannot be found or
    // opened, and null when no library has the type.
    spec.c = libraries_->createInstance(spec.info.type, libraries);
  }
  catch (const std::exception& e)
  {
    ROS_ERROR("Could not load controller '%s' of type '%s': %s", name.c_str(), spec.info.type.c_str(), e.what());
    return false;
  }
  if (!spec.c)
  {
    ROS_ERROR("Could not load controller '%s' because controller type '%s' does not exist.", name.c_str(),
              spec.info.type.c_str());
    return false;
  }

  bool initialized = false;
  try
  {
    // Runs without controllers_mutex_, so a slow init() does not hold up the control loop. The
    // controller is not in the list yet, and update() cannot reach it half initialised. On failure
    // the only reference is spec, and returning destroys the instance.
    initialized = spec.c->initRequest(robot_hw_, root_nh_, controller_nh, spec.info.claimed_resources);
  }
  catch (const std::exception& e)
  {
    ROS_ERROR("Exception thrown while initializing controller '%s': %s", name.c_str(), e.what());
  }
  if (!initialized)
  {
    ROS_ERROR("Initializing controller '%s' failed", name.c_str());
    return false;
  }

  std::vector<ControllerSpec> updated;
  // Allocation and copying are done before the lock is taken, which leaves only a swap of two
  // vectors inside it.
  updated.reserve(controllers.size() + 1);
  for (const auto& entry : controllers)
  {
    updated.push_back(entry.first);
  }
  updated.push_back(std::move(spec));
  {
    std::lock_guard<std::mutex> lock(controllers_mutex_);
    controllers_.swap(updated);
  }
  ROS_DEBUG("Successfully loaded controller '%s'", name.c_str());
  return true;
}

bool ControllerManager::unloadController(const std::string& name)
{
  std::lock_guard<std::mutex> services_lock(services_mutex_);
  ROS_DEBUG("Will unload controller '%s'", name.c_str());

  const auto controllers = snapshot();
  const auto it = std::find_if(controllers.begin(), controllers.end(),
                               [&name](const auto& entry) { return entry.first.info.name == name; });
  if (it == controllers.end())
  {
    ROS_ERROR("Could not unload controller with name '%s' because no controller with this name exists",
              name.c_str());
    return false;
  }
  // The state cannot change to running after this check: only a switch starts a stopped
  // controller, and that needs services_mutex_, held here.
  if (it->second)
  {
    ROS_ERROR("Could not unload controller with name '%s' because it is still running", name.c_str());
    return false;
  }

  std::vector<ControllerSpec> updated;
  updated.reserve(controllers.size());
  for (const auto& entry : controllers)
  {
    if (entry.first.info.name != name)
    {
      updated.push_back(entry.first);
    }
  }
  {
    std::lock_guard<std::mutex> lock(controllers_mutex_);
    controllers_.swap(updated);
  }
  // The old list, and with it the controller, is released here on the requesting thread.
  ROS_DEBUG("Successfully unloaded controller '%s'", name.c_str());
  return true;
}

bool ControllerManager::switchController(const std::vector<std::string>& start_controllers,
                                         const std::vector<std::string>& stop_controllers, int strictness,
                                         bool /*start_asap*/, double timeout)
{
  // Held through the wait for update() as well, so at most one switch is in switch_ and no
  // controller is loaded or unloaded meanwhile.
  std::lock_guard<std::mutex> services_lock(services_mutex_);

  if (strictness == 0)
  {
    ROS_WARN("Controller Manager: To switch controllers you need to specify a strictness level of STRICT (%d) or "
             "BEST_EFFORT (%d). Defaulting to BEST_EFFORT.",
             SwitchRequest::STRICT, SwitchRequest::BEST_EFFORT);
    strictness = SwitchRequest::BEST_EFFORT;
  }
  if (strictness != SwitchRequest::STRICT && strictness != SwitchRequest::BEST_EFFORT)
  {
    ROS_ERROR("Could not switch controllers: unknown strictness %d, use STRICT (%d) or BEST_EFFORT (%d)", strictness,
              SwitchRequest::STRICT, SwitchRequest::BEST_EFFORT);
    return false;
  }
  const bool strict = strictness == SwitchRequest::STRICT;

  const auto controllers = snapshot();
  const auto find = [&controllers](const std::string& name) -> const std::pair<ControllerSpec, bool>* {
    for (const auto& entry : controllers)
    {
      if (entry.first.info.name == name)
      {
        return &entry;
      }
    }
    return nullptr;
  };
  // Logs a problem with one controller; true when it fails the whole switch.
  const auto refuse = [strict](const std::string& text) {
    if (strict)
    {
      ROS_ERROR_STREAM(text);
    }
    else
    {
      ROS_DEBUG_STREAM(text);
    }
    return strict;
  };

  // Built locally, so update() sees nothing of it until it is complete and checked. The sets make
  // a name that is repeated in a list count once.
  PendingSwitch request;
  std::set<std::string> stopping;
  std::set<std::string> starting;
  for (const std::string& name : stop_controllers)
  {
    const auto* entry = find(name);
    if (!entry)
    {
      if (refuse("Could not stop controller with name '" + name + "' because no controller with this name exists"))
      {
        return false;
      }
    }
    else if (!entry->second)
    {
      if (refuse("Could not stop controller with name '" + name + "' because it is not running"))
      {
        return false;
      }
    }
    else if (stopping.insert(name).second)
    {
      request.stop.push_back(entry->first.c);
      request.stop_info.push_back(entry->first.info);
    }
  }
  for (const std::string& name : start_controllers)
  {
    const auto* entry = find(name);
    if (!entry)
    {
      if (refuse("Could not start controller with name '" + name + "' because no controller with this name exists"))
      {
        return false;
      }
    }
    else if (entry->second && stopping.count(name) == 0)
    {
      if (refuse("Could not start controller with name '" + name + "' because it is already running"))
      {
        return false;
      }
    }
    else if (starting.insert(name).second)
    {
      request.start.push_back(entry->first.c);
      request.start_info.push_back(entry->first.info);
    }
  }
  // Also reached under BEST_EFFORT when every name was skipped, and that counts as success.
  if (request.start.empty() && request.stop.empty())
  {
    ROS_DEBUG("Empty start and stop list, not requesting switch");
    return true;
  }

  // The controllers that will run after the switch: with A and B running, stopping A and starting
  // C gives B and C. A restarted controller enters through starting, and just once.
  std::list<hardware_interface::ControllerInfo> running_after;
  for (const auto& entry : controllers)
  {
    const std::string& name = entry.first.info.name;
    if (starting.count(name) != 0 || (entry.second && stopping.count(name) == 0))
    {
      running_after.push_back(entry.first.info);
    }
  }
  // Both hardware checks run here, on the requesting thread, and refuse the switch before the
  // control loop has seen it.
  if (robot_hw_->checkForConflict(running_after))
  {
    ROS_ERROR("Could not switch controllers, due to resource conflict");
    return false;
  }
  if (!robot_hw_->prepareSwitch(request.start_info, request.stop_info))
  {
    ROS_ERROR("Could not switch controllers. The hardware interface combination for the requested controllers is "
              "unfeasible.");
    return false;
  }

  // A timeout of 0 or below gives 5 s, 2.5 stays 2.5, and 120 is cut to 60 s.
  const double wait = timeout > 0.0 ? std::min(timeout, kMaxSwitchTimeout) : DEFAULT_SWITCH_TIMEOUT;
  std::unique_lock<std::mutex> lock(switch_mutex_);
  switch_ = std::move(request);
  switch_.pending = true;
  // The wait releases switch_mutex_, which lets manageSwitch() take it. The predicate guards
  // against spurious wake-ups and also covers an update() that finished before the wait began.
  const bool done = switch_done_.wait_for(lock, std::chrono::duration<double>(wait),
                                          [this] { return !switch_.pending || shutting_down_; });
  // A wake-up by shutdown also makes done true, so pending has to be checked too. A switch
  // completed just before shutdown still reports its real result.
  const bool carried_out = done && !switch_.pending;
  const bool ok = carried_out && switch_.ok;
  const bool shutting_down = shutting_down_;
  // Done before unlocking, so a late update() finds pending false and does not carry out a switch
  // already reported as failed. It also drops the references to the controllers on this thread.
  switch_ = PendingSwitch();  // withdraws it when update() did not come
  lock.unlock();
  if (!carried_out && shutting_down)
  {
    ROS_INFO("Controller manager shutting down: the switch is withdrawn");
  }
  else if (!done)
  {
    ROS_ERROR("Could not switch controllers: the controller manager's update did not run within %g s; the switch is "
              "withdrawn",
              wait);
  }
  return ok;
}

bool ControllerManager::pluginLibraries(std::vector<std::string>& libraries) const
{
  // An unset parameter is fine and leaves libraries as passed in, which is empty for the callers
  // here.
  if (cm_node_.hasParam("plugin_libraries") && !cm_node_.getParam("plugin_libraries", libraries))
  {
    ROS_ERROR("Parameter '%s' must be a list of strings", cm_node_.resolveName("plugin_libraries").c_str());
    return false;
  }
  return true;
}

bool ControllerManager::loadControllerSrv(controller_manager_msgs::LoadController::Request& req,
                                          controller_manager_msgs::LoadController::Response& resp)
{
  // A failed load is reported in resp.ok; returning true only says that the service call itself
  // was handled. The unload and switch services do the same.
  resp.ok = loadController(req.name);
  return true;
}

bool ControllerManager::unloadControllerSrv(controller_manager_msgs::UnloadController::Request& req,
                                            controller_manager_msgs::UnloadController::Response& resp)
{
  resp.ok = unloadController(req.name);
  return true;
}

bool ControllerManager::switchControllerSrv(controller_manager_msgs::SwitchController::Request& req,
                                            controller_manager_msgs::SwitchController::Response& resp)
{
  resp.ok = switchController(req.start_controllers, req.stop_controllers, req.strictness, req.start_asap, req.timeout);
  return true;
}

bool ControllerManager::listControllersSrv(controller_manager_msgs::ListControllers::Request& /*req*/,
                                           controller_manager_msgs::ListControllers::Response& resp)
{
  // Takes no services_mutex_, so a list request need not wait for a load or a pending switch to
  // finish.
  for (const auto& entry : snapshot())
  {
    const ControllerSpec& spec = entry.first;
    controller_manager_msgs::ControllerState state;
    state.name = spec.info.name;
    state.type = spec.info.type;
    // Running comes from the snapshot, while stopped is read now. A controller that has never been
    // started is neither, and shows as "initialized".
    state.state = entry.second ? "running" : spec.c->isStopped() ? "stopped" : "initialized";
    for (const hardware_interface::InterfaceResources& claimed : spec.info.claimed_resources)
    {
      controller_manager_msgs::HardwareInterfaceResources resources;
      resources.hardware_interface = claimed.hardware_interface;
      resources.resources.assign(claimed.resources.begin(), claimed.resources.end());
      state.claimed_resources.push_back(resources);
    }
    resp.controller.push_back(state);
  }
  return true;
}

bool ControllerManager::listControllerTypesSrv(controller_manager_msgs::ListControllerTypes::Request& /*req*/,
                                               controller_manager_msgs::ListControllerTypes::Response& resp)
{
  // listClasses() opens libraries and adds to the loaders that loadController() also uses, so the
  // two must not overlap.
  std::lock_guard<std::mutex> services_lock(services_mutex_);
  std::vector<std::string> libraries;
  if (!pluginLibraries(libraries))
  {
    // The response is not given an ok value here, so failure is signalled by false, which makes
    // the client's service call itself fail.
    return false;
  }
  std::vector<std::string> classes;
  try
  {
    classes = libraries_->listClasses(libraries);
  }
  catch (const std::exception& e)
  {
    ROS_ERROR("Could not list the controller types: %s", e.what());
    return false;
  }
  const std::string base = hardware_interface::internal::demangledTypeName<controller_interface::ControllerBase>();
  for (const std::string& name : classes)
  {
    // The two response arrays run in parallel: base_classes[i] belongs to types[i], so both grow
    // together. "my_pkg::MyController" is listed as "my_pkg/MyController", a form loadController()
    // accepts as a type.
    resp.types.push_back(ControllerLibraries::typeName(name));
    resp.base_classes.push_back(base);
  }
  return true;
}

}  // namespace controller_manager
