#pragma once

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <controller_interface/controller_base.h>
#include <controller_manager/controller_spec.h>
#include <controller_manager_msgs/ListControllerTypes.h>
#include <controller_manager_msgs/ListControllers.h>
#include <controller_manager_msgs/LoadController.h>
#include <controller_manager_msgs/SwitchController.h>
#include <controller_manager_msgs/UnloadController.h>
#include <hardware_interface/controller_info.h>
#include <hardware_interface/robot_hw.h>
#include <ros/duration.h>
#include <ros/node_handle.h>
#include <ros/service_server.h>
#include <ros/time.h>

namespace controller_manager
{
class ControllerLibraries;

/// Loads controllers into a robot hardware, switches them and runs them from the control loop.
///
/// Services on the given node handle: "controller_manager/load_controller",
/// "controller_manager/unload_controller", "controller_manager/switch_controller",
/// "controller_manager/list_controllers" and "controller_manager/list_controller_types". A controller "<name>" is
/// configured under the parameter namespace "<name>" of the node handle; "<name>/type" names its class (see
/// controller_manager's README for how types are found in libraries).
///
/// Threads: the service requests (and the C++ methods they wrap) may come from any thread and are
/// handled one at a time; update() runs on the control loop's thread. A switch is checked on the
/// requesting thread (checkForConflict, prepareSwitch) and carried out by the next update()
/// (doSwitch, then stopping and starting the controllers); the request returns after that.
class ControllerManager
{
public:
  /// How long a switch waits for update() when the request gives no timeout, in seconds.
  static constexpr double DEFAULT_SWITCH_TIMEOUT = 5.0;

  /// robot_hw must outlive the manager.
  ControllerManager(hardware_interface::RobotHW* robot_hw, const ros::NodeHandle& nh = ros::NodeHandle());

  /// Withdraws the services, waiting for requests in progress (a switch at most its timeout), then
  /// destroys the controllers and closes their libraries. update() must not run any more.
  virtual ~ControllerManager();
  ControllerManager(const ControllerManager&) = delete;
  ControllerManager& operator=(const ControllerManager&) = delete;

  /// One control cycle, on the control loop's thread. With reset_controllers, every running
  /// controller is first stopped and started again; then the running controllers are updated; then
  /// a pending switch is carried out. Allocates nothing.
  void update(const ros::Time& time, const ros::Duration& period, bool reset_controllers = false);

  /// Loads and initialises the controller configured under "<name>". False (with an error logged)
  /// when the name is taken, the type is missing or unknown, or initialisation fails.
  bool loadController(const std::string& name);

  /// Unloads a controller that is not running.
  bool unloadController(const std::string& name);

  /// Stops stop_controllers and starts start_controllers in one control cycle. strictness is
  /// SwitchController::STRICT or BEST_EFFORT (0 counts as BEST_EFFORT). Waits at most timeout
  /// seconds (DEFAULT_SWITCH_TIMEOUT when timeout is not positive) for update() to carry the switch
  /// out; a switch not carried out by then is withdrawn and false returned. start_asap is ignored:
  /// controllers start in the cycle of the switch.
  bool switchController(const std::vector<std::string>& start_controllers,
                        const std::vector<std::string>& stop_controllers, int strictness, bool start_asap = false,
                        double timeout = 0.0);

private:
  /// A switch handed from the requesting thread to update().
  struct PendingSwitch
  {
    bool pending = false;
    bool ok = false;
    std::vector<controller_interface::ControllerBaseSharedPtr> start;
    std::vector<controller_interface::ControllerBaseSharedPtr> stop;
    std::list<hardware_interface::ControllerInfo> start_info;
    std::list<hardware_interface::ControllerInfo> stop_info;
  };

  bool loadControllerSrv(controller_manager_msgs::LoadController::Request& req,
                         controller_manager_msgs::LoadController::Response& resp);
  bool unloadControllerSrv(controller_manager_msgs::UnloadController::Request& req,
                           controller_manager_msgs::UnloadController::Response& resp);
  bool switchControllerSrv(controller_manager_msgs::SwitchController::Request& req,
                           controller_manager_msgs::SwitchController::Response& resp);
  bool listControllersSrv(controller_manager_msgs::ListControllers::Request& req,
                          controller_manager_msgs::ListControllers::Response& resp);
  bool listControllerTypesSrv(controller_manager_msgs::ListControllerTypes::Request& req,
                              controller_manager_msgs::ListControllerTypes::Response& resp);

  /// The parameter "controller_manager/plugin_libraries"; false (with an error logged) when it is
  /// set but not a list of strings.
  bool pluginLibraries(std::vector<std::string>& libraries) const;

  /// Copy of the controller list with the running state of each, taken between two updates.
  std::vector<std::pair<ControllerSpec, bool>> snapshot() const;

  /// Carries out the pending switch, if any and if the switch lock is free. Control loop only.
  void manageSwitch(const ros::Time& time);

  hardware_interface::RobotHW* robot_hw_;
  ros::NodeHandle root_nh_;
  ros::NodeHandle cm_node_;

  /// Serialises the requests (services and C++ methods).
  std::mutex services_mutex_;
  std::unique_ptr<ControllerLibraries> libraries_;

  /// Guards controllers_; update() holds it for a whole cycle, requests only to copy or swap.
  mutable std::mutex controllers_mutex_;
  std::vector<ControllerSpec> controllers_;

  std::mutex switch_mutex_;
  std::condition_variable switch_done_;
  PendingSwitch switch_;

  ros::ServiceServer srv_load_;
  ros::ServiceServer srv_unload_;
  ros::ServiceServer srv_switch_;
  ros::ServiceServer srv_list_;
  ros::ServiceServer srv_list_types_;
};

}  // namespace controller_manager
