/*
 * Runs an actionlib server for whole trajectories and passes each goal that it takes to the
 * hardware through the trajectory interface. A goal callback checks the goal, stores its handle in
 * the shared relay and calls the hardware; the hardware's done report later takes the handle out
 * and ends the goal. Whoever takes the handle out under the relay's lock is the one who ends it,
 * which keeps a goal from ending twice. Control loop methods only set flags or queue handles, and
 * a worker thread does the publishing. Locks nest in the order handover, ending, relay; the
 * worker's lock is not held together with them.
 */
#include <pass_through_controllers/pass_through_controllers.h>

#include <algorithm>
#include <exception>
#include <set>
#include <sstream>
#include <utility>

#include <class_loader/register_macro.hpp>
#include <hardware_interface/joint_state_interface.h>
#include <ros/console.h>

namespace trajectory_controllers
{
namespace
{
using hardware_interface::ExecutionState;

// Joins names for log and result texts: "a" and "b" give "a, b", and an empty list gives an empty
// text.
std::string joined(const std::vector<std::string>& names)
{
  std::ostringstream text;
  for (std::size_t i = 0; i < names.size(); ++i)
  {
    text << (i == 0 ? "" : ", ") << names[i];
  }
  return text.str();
}

/// Puts values (given in the goal's joint order) into the configured order; `order[i]` is the goal
/// index of configured joint i.
template <class T>
void reorder(std::vector<T>& values, const std::vector<std::size_t>& order)
{
  // Optional fields such as velocities may be absent and must stay empty. Otherwise values needs
  // an entry for every index in order, which prepareGoal checks before it calls this.
  if (values.empty())
  {
    return;
  }
  std::vector<T> sorted;
  sorted.reserve(order.size());
  // With configured joints a, b, c and a goal listing c, a, b, order is {1, 2, 0}; positions {3,
  // 1, 2} given for c, a, b become {1, 2, 3}.
  for (std::size_t index : order)
  {
    sorted.push_back(values[index]);
  }
  values.swap(sorted);
}

// Works for both action types because their results share the field names error_code and
// error_string.
template <class Result>
Result makeResult(int32_t code, const std::string& text)
{
  Result result;
  result.error_code = code;
  result.error_string = text;
  return result;
}

// The goal's final action state, chosen apart from the result code: a preempted goal ends CANCELED
// and still carries the code SUCCESSFUL.
enum class Ending
{
  SUCCEEDED,
  CANCELED,
  ABORTED,
};

/// Ends a goal with a result holding code and text (text is also the status text).
template <class Result, class GoalHandle>
void endGoal(GoalHandle& gh, Ending ending, int32_t code, const std::string& text)
{
  const Result result = makeResult<Result>(code, text);
  switch (ending)
  {
    case Ending::SUCCEEDED:
      gh.setSucceeded(result, text);
      break;
    case Ending::CANCELED:
      gh.setCanceled(result, text);
      break;
    case Ending::ABORTED:
      gh.setAborted(result, text);
      break;
  }
}

// Shared by the worker and the destructor, so a goal aborted by stopping reads the same whichever
// of them ends it.
const char* const kStopped = "Controller stopped.";
}  // namespace

template <class TrajectoryInterface>
PassThroughController<TrajectoryInterface>::~PassThroughController()
{
  std::optional<GoalHandle> running;
  {
    // Waits for an end the hardware reports on its own thread.
    std::lock_guard<std::mutex> ending(relay_->ending_mutex);
    std::lock_guard<std::mutex> lock(relay_->mutex);
    // From here on a done report returns early, and with the handle swapped out the destructor
    // alone ends the goal. Both locks must be free again before the cancel below, since the
    // hardware may report the end from inside its cancel callback and done() takes both.
    relay_->closed = true;
    relay_->accepting = false;
    running.swap(relay_->active);
    relay_->changed();
  }
  if (running)
  {
    // Only when the controller goes while it runs (the controller manager shuts down).
    cancelTrajectory();
    endGoal<Result>(*running, Ending::ABORTED, Result::PATH_TOLERANCE_VIOLATED, "Controller unloaded.");
  }
  // The thread exists only if init passed its checks; a controller whose init refused the
  // configuration has nothing to join.
  if (worker_.joinable())
  {
    {
      std::lock_guard<std::mutex> lock(worker_mutex_);
      worker_stop_ = true;
    }
    worker_cv_.notify_all();
    worker_.join();
  }
  // The worker leaves as soon as it sees worker_stop_, even with aborts still queued, so the
  // remainder is ended here. The thread is joined, so it no longer touches the list, and the
  // action server must still exist for these results to go out.
  for (GoalHandle& gh : to_abort_)
  {
    endGoal<Result>(gh, Ending::ABORTED, Result::PATH_TOLERANCE_VIOLATED, kStopped);
  }
  // Withdrawing the action waits for goal and cancel callbacks in progress.
  action_server_.reset();
}

template <class TrajectoryInterface>
bool PassThroughController<TrajectoryInterface>::initRequest(
    hardware_interface::RobotHW* robot_hw, ros::NodeHandle& root_nh, ros::NodeHandle& controller_nh,
    controller_interface::ControllerBase::ClaimedResources& claimed_resources)
{
  // Stored before the base class runs, because the base calls init, which receives only the
  // trajectory interface but needs the robot to look up its joint names.
  robot_hw_ = robot_hw;
  return controller_interface::Controller<TrajectoryInterface>::initRequest(robot_hw, root_nh, controller_nh,
                                                                            claimed_resources);
}

template <class TrajectoryInterface>
bool PassThroughController<TrajectoryInterface>::init(TrajectoryInterface* hw, ros::NodeHandle& /*root_nh*/,
                                                      ros::NodeHandle& controller_nh)
{
  const std::string param = controller_nh.resolveName("joints");
  if (!controller_nh.getParam("joints", joint_names_))
  {
    ROS_ERROR_STREAM("Failed to load joint names from parameter server: " << param << " must be a list of joint names");
    return false;
  }
  // The set drops repeats, so a, b, a leaves 2 names against 3 and is refused. Distinct names
  // matter later, when each configured joint is matched to exactly one index in a goal.
  const std::set<std::string> unique(joint_names_.begin(), joint_names_.end());
  if (joint_names_.empty() || unique.size() != joint_names_.size() || unique.count("") != 0)
  {
    ROS_ERROR_STREAM(param << " must list distinct, non-empty joint names; got [" << joined(joint_names_) << "]");
    return false;
  }
  // The check is skipped when init was called without initRequest or the robot has no joint state
  // interface.
  if (auto* joint_states = robot_hw_ ? robot_hw_->get<hardware_interface::JointStateInterface>() : nullptr)
  {
    const std::vector<std::string> known = joint_states->getNames();
    for (const std::string& joint : joint_names_)
    {
      if (std::find(known.begin(), known.end(), joint) == known.end())
      {
        ROS_ERROR_STREAM("Joint '" << joint << "' of " << param << " is not a joint of the robot (" << joined(known)
                                   << ")");
        return false;
      }
    }
  }

  // Reached only after all checks, so a refused configuration claims no joints and starts no
  // thread. From here on joint_names_ stays unchanged, which lets the callbacks and the worker
  // read it without a lock.
  trajectory_interface_ = hw;
  hw->setResources(joint_names_);

  worker_ = std::thread([this] { workerLoop(); });
  // The false argument holds back the server's start until both callbacks are registered, so no
  // goal can arrive without a handler.
  action_server_ =
      std::make_unique<ActionServer>(controller_nh, PassThroughTraits<TrajectoryInterface>::ACTION_NAME, false);
  action_server_->registerGoalCallback([this](GoalHandle gh) { goalCallback(gh); });
  action_server_->registerCancelCallback([this](GoalHandle gh) { cancelCallback(gh); });
  action_server_->start();
  return true;
}

template <class TrajectoryInterface>
void PassThroughController<TrajectoryInterface>::starting(const ros::Time& /*time*/)
{
  // The interface keeps the callback; it does nothing once this controller is gone.
  std::weak_ptr<Relay> relay = relay_;
  trajectory_interface_->registerDoneCallback([relay](const ExecutionState& state) {
    if (const auto r = relay.lock())
    {
      r->done(state);
    }
  });
  // Goals are accepted only after the done callback is in place; otherwise a short trajectory
  // could end with nobody listening.
  std::lock_guard<std::mutex> lock(relay_->mutex);
  relay_->accepting = true;
}

template <class TrajectoryInterface>
void PassThroughController<TrajectoryInterface>::update(const ros::Time& time, const ros::Duration& /*period*/)
{
  // An atomic read keeps idle cycles free of locking.
  if (!relay_->has_goal)
  {
    return;
  }
  // If the worker or another thread holds the lock, this cycle's request is dropped and a later
  // cycle asks again, so the control loop does not wait.
  std::unique_lock<std::mutex> lock(worker_mutex_, std::try_to_lock);
  if (!lock.owns_lock())
  {
    return;
  }
  // One flag and one stamp, not a queue: if cycles at 10.001 s and 10.002 s pass while the worker
  // publishes, it sends one further message, stamped 10.002.
  feedback_due_ = true;
  feedback_stamp_ = time;
  lock.unlock();
  worker_cv_.notify_one();
}

template <class TrajectoryInterface>
void PassThroughController<TrajectoryInterface>::stopping(const ros::Time& /*time*/)
{
  std::optional<GoalHandle> running;
  {
    // A goal being handed over is in the hardware's hands once this lock is free.
    std::lock_guard<std::mutex> handover(handover_mutex_);
    std::lock_guard<std::mutex> lock(relay_->mutex);
    relay_->accepting = false;
    // The handle is taken out before the hardware is told to cancel. A done report caused by the
    // cancel then finds no goal, and only the worker ends this one.
    running.swap(relay_->active);
    relay_->changed();
  }
  if (!running)
  {
    return;
  }
  ROS_WARN_STREAM("Controller stopped while a trajectory runs; cancelling it");
  cancelTrajectory();
  {
    std::lock_guard<std::mutex> lock(worker_mutex_);
    to_abort_.push_back(*running);
  }
  worker_cv_.notify_one();
}

template <class TrajectoryInterface>
void PassThroughController<TrajectoryInterface>::goalCallback(GoalHandle gh)
{
  // A copy, because the received goal is shared and const while prepareGoal reorders points in
  // place.
  Goal goal = *gh.getGoal();
  Result result;
  if (!prepareGoal(goal, result))
  {
    ROS_ERROR_STREAM("Goal refused: " << result.error_string);
    gh.setRejected(result, result.error_string);
    return;
  }

  // Held to the end of the callback, so handovers run one at a time and stopping sees a goal
  // either not yet stored or fully handed over.
  std::lock_guard<std::mutex> handover(handover_mutex_);
  std::optional<GoalHandle> replaced;
  {
    std::lock_guard<std::mutex> lock(relay_->mutex);
    if (!relay_->accepting)
    {
      result = makeResult<Result>(Result::INVALID_GOAL, "Can't accept new action goals. Controller is not running.");
    }
    else
    {
      // Old and new handle change places under one lock, so a done report cannot end the replaced
      // goal as well. If that goal has already ended, replaced stays empty.
      replaced.swap(relay_->active);
      relay_->active = gh;
      relay_->handing_over = true;
      relay_->handover_thread = std::this_thread::get_id();
      relay_->changed();
    }
  }
  // A default result has error code 0, which is SUCCESSFUL, and prepareGoal leaves it alone when
  // it returns true. Any other code therefore means the refusal above.
  if (result.error_code != Result::SUCCESSFUL)
  {
    ROS_ERROR_STREAM(result.error_string);
    gh.setRejected(result, result.error_string);
    return;
  }
  if (replaced)
  {
    // The hardware ends the replaced trajectory when it takes the new one and reports only the
    // new one's end.
    ROS_INFO_STREAM("New goal received; preempting the running one");
    endGoal<Result>(*replaced, Ending::CANCELED, Result::SUCCESSFUL, "Trajectory preempted by a new goal.");
  }
  // Must come before setGoal: the hardware may report the end from inside that call, and actionlib
  // lets only an accepted goal succeed.
  gh.setAccepted();

  bool handed = false;
  std::string failure;
  // An exception that left this callback would keep handing_over set, and done() would then ignore
  // reports from other threads.
  try
  {
    handed = trajectory_interface_->setGoal(goal);
    if (!handed)
    {
      failure = "The hardware takes no trajectories on this interface.";
    }
  }
  catch (const std::exception& e)
  {
    failure = std::string("Handing the trajectory to the hardware failed: ") + e.what();
  }

  std::optional<GoalHandle> failed;
  {
    std::lock_guard<std::mutex> lock(relay_->mutex);
    relay_->handing_over = false;
    // The hardware may have reported an end on this thread before it threw. The handle is then
    // already gone, and the goal must not be ended again.
    if (!handed && relay_->active && *relay_->active == gh)
    {
      failed.swap(relay_->active);
      relay_->changed();
    }
  }
  if (failed)
  {
    ROS_ERROR_STREAM(failure);
    endGoal<Result>(*failed, Ending::ABORTED, Result::INVALID_GOAL, failure);
  }
}

template <class TrajectoryInterface>
void PassThroughController<TrajectoryInterface>::cancelCallback(GoalHandle gh)
{
  bool running = false;
  {
    std::lock_guard<std::mutex> lock(relay_->mutex);
    // A cancel for a goal that has ended or been replaced matches nothing, so it cannot stop the
    // trajectory of a newer goal.
    running = relay_->active && *relay_->active == gh;
  }
  if (!running)
  {
    return;
  }
  // The goal ends when the hardware reports the trajectory's end.
  ROS_INFO_STREAM("Cancel requested; cancelling the trajectory");
  cancelTrajectory();
}

template <class TrajectoryInterface>
void PassThroughController<TrajectoryInterface>::cancelTrajectory()
{
  try
  {
    // Callers must hold neither of the relay's locks here, because the hardware's cancel callback
    // may call setDone, which leads into done() on the same thread.
    trajectory_interface_->setCancel();
  }
  catch (const std::exception& e)
  {
    ROS_ERROR_STREAM("Cancelling the trajectory failed: " << e.what());
  }
}

template <class TrajectoryInterface>
void PassThroughController<TrajectoryInterface>::Relay::done(const ExecutionState& state)
{
  std::lock_guard<std::mutex> ending(ending_mutex);
  std::optional<GoalHandle> ended;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed)
      return;
    // A report on the handover thread itself comes from inside setGoal and belongs to the new
    // goal, so it passes.
    if (handing_over && std::this_thread::get_id() != handover_thread)
    {
      // From another thread while a new goal is handed over: the end of the trajectory it replaces.
      ROS_DEBUG_STREAM("End of a replaced trajectory ignored");
      return;
    }
    // Emptying active makes a second report for the same trajectory harmless: it finds no goal
    // below. The relay's lock is released before the result is published, so stopping does not
    // wait for actionlib.
    ended.swap(active);
    changed();
  }
  if (!ended)
  {
    ROS_DEBUG_STREAM("Trajectory end reported with no goal running; ignored");
    return;
  }
  switch (state)
  {
    case ExecutionState::SUCCESS:
      endGoal<Result>(*ended, Ending::SUCCEEDED, Result::SUCCESSFUL, "Trajectory execution successful");
      break;
    case ExecutionState::PREEMPTED:
      endGoal<Result>(*ended, Ending::CANCELED, Result::SUCCESSFUL, "Trajectory preempted.");
      break;
    // The enum is backed by an int32_t and can carry values without a name; those count as
    // aborted, so the goal still ends.
    case ExecutionState::ABORTED:
    default:
      endGoal<Result>(*ended, Ending::ABORTED, Result::PATH_TOLERANCE_VIOLATED,
                      "Trajectory aborted by the robot. Something unexpected happened.");
      break;
  }
}

template <class TrajectoryInterface>
void PassThroughController<TrajectoryInterface>::workerLoop()
{
  std::unique_lock<std::mutex> lock(worker_mutex_);
  while (true)
  {
    worker_cv_.wait(lock, [this] { return worker_stop_ || feedback_due_ || !to_abort_.empty(); });
    if (worker_stop_)
    {
      return;
    }
    // The requests are taken over under the lock and handled without it, so update and stopping
    // can get the lock while actionlib publishes.
    std::vector<GoalHandle> aborts;
    aborts.swap(to_abort_);
    const bool feedback_due = feedback_due_;
    const ros::Time stamp = feedback_stamp_;
    feedback_due_ = false;
    lock.unlock();

    for (GoalHandle& gh : aborts)
    {
      endGoal<Result>(gh, Ending::ABORTED, Result::PATH_TOLERANCE_VIOLATED, kStopped);
    }
    if (feedback_due)
    {
      std::optional<GoalHandle> running;
      {
        std::lock_guard<std::mutex> relay_lock(relay_->mutex);
        // A copy of the handle, so the relay's lock is free while feedback is fetched and
        // published. It is empty if the goal ended after update asked for feedback.
        running = relay_->active;
      }
      if (running)
      {
        Feedback feedback = trajectory_interface_->getFeedback();
        decorateFeedback(feedback, stamp);
        running->publishFeedback(feedback);
      }
    }
    lock.lock();
  }
}

template <>
bool PassThroughController<hardware_interface::JointTrajectoryInterface>::prepareGoal(Goal& goal, Result& result) const
{
  auto& trajectory = goal.trajectory;
  const std::vector<std::string>& names = trajectory.joint_names;
  // order[i]: index in the goal of configured joint i.
  std::vector<std::size_t> order;
  for (const std::string& joint : joint_names_)
  {
    // A missing or repeated name stops the search and leaves order too short, which the size check
    // then catches. Comparing names.size() as well catches extras: a, b, x against a, b fills
    // order but has 3 names instead of 2.
    const auto it = std::find(names.begin(), names.end(), joint);
    if (it == names.end() || std::count(names.begin(), names.end(), joint) != 1)
    {
      break;
    }
    order.push_back(static_cast<std::size_t>(it - names.begin()));
  }
  if (order.size() != joint_names_.size() || names.size() != joint_names_.size())
  {
    result = makeResult<Result>(Result::INVALID_JOINTS, "Joints of the goal [" + joined(names) +
                                                            "] do not match the controller's joints [" +
                                                            joined(joint_names_) + "]");
    return false;
  }
  const std::size_t n = joint_names_.size();
  // A trajectory without points skips this loop and is forwarded.
  for (std::size_t i = 0; i < trajectory.points.size(); ++i)
  {
    auto& point = trajectory.points[i];
    // With 6 joints, a required field must have 6 values; an optional one may have 0 or 6, while 3
    // is refused.
    const auto bad = [n](std::size_t size, bool required) { return required ? size != n : size != 0 && size != n; };
    std::string field;
    if (bad(point.positions.size(), true))
    {
      field = "positions";
    }
    else if (bad(point.velocities.size(), false))
    {
      field = "velocities";
    }
    else if (bad(point.accelerations.size(), false))
    {
      field = "accelerations";
    }
    else if (bad(point.effort.size(), false))
    {
      field = "effort";
    }
    if (!field.empty())
    {
      result = makeResult<Result>(Result::INVALID_GOAL, "Trajectory point " + std::to_string(i) + " must give " +
                                                            field + " for all " + std::to_string(n) + " joints" +
                                                            (field == "positions" ? "" : " or none"));
      return false;
    }
    // Earlier points may already be reordered when a later one is refused; that does no harm, as
    // the caller then discards its copy of the goal.
    reorder(point.positions, order);
    reorder(point.velocities, order);
    reorder(point.accelerations, order);
    reorder(point.effort, order);
  }
  // The names must follow the values into the configured order, or the hardware would assign
  // positions to the wrong joints.
  trajectory.joint_names = joint_names_;
  return true;
}

template <>
bool PassThroughController<hardware_interface::CartesianTrajectoryInterface>::prepareGoal(Goal& /*goal*/,
                                                                                          Result& /*result*/) const
{
  // Cartesian goals are passed on as received, without any check here.
  return true;
}

template <>
void PassThroughController<hardware_interface::JointTrajectoryInterface>::decorateFeedback(Feedback& feedback,
                                                                                           const ros::Time& stamp) const
{
  feedback.header.stamp = stamp;
  // Replaces whatever names the hardware put in; its values therefore have to be in the configured
  // order.
  feedback.joint_names = joint_names_;
}

template <>
void PassThroughController<hardware_interface::CartesianTrajectoryInterface>::decorateFeedback(
    Feedback& feedback, const ros::Time& stamp) const
{
  feedback.header.stamp = stamp;
}

// The member definitions live in this source file, so other sources link against these two
// instantiations. They must stay below the specialisations of prepareGoal and decorateFeedback,
// which have to be declared before they are first instantiated.
template class PassThroughController<hardware_interface::JointTrajectoryInterface>;
template class PassThroughController<hardware_interface::CartesianTrajectoryInterface>;

}  // namespace trajectory_controllers

// Registers both controllers under their common base class, so that the controller manager can
// create them by name from the loaded library.
CLASS_LOADER_REGISTER_CLASS(pass_through_controllers::JointTrajectoryController, controller_interface::ControllerBase)
CLASS_LOADER_REGISTER_CLASS(pass_through_controllers::CartesianTrajectoryController,
                            controller_interface::ControllerBase)
