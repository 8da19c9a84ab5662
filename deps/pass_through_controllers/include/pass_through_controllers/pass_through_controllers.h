#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <actionlib/server/action_server.h>
#include <cartesian_control_msgs/FollowCartesianTrajectoryAction.h>
#include <control_msgs/FollowJointTrajectoryAction.h>
#include <controller_interface/controller.h>
#include <pass_through_controllers/trajectory_types.h>
#include <ros/node_handle.h>

namespace trajectory_controllers
{
/// Action and action name of a pass-through controller on one trajectory interface.
template <class TrajectoryInterface>
struct PassThroughTraits;

template <>
struct PassThroughTraits<hardware_interface::JointTrajectoryInterface>
{
  using Action = control_msgs::FollowJointTrajectoryAction;
  static constexpr const char* ACTION_NAME = "follow_joint_trajectory";
};

template <>
struct PassThroughTraits<hardware_interface::CartesianTrajectoryInterface>
{
  using Action = cartesian_control_msgs::FollowCartesianTrajectoryAction;
  static constexpr const char* ACTION_NAME = "follow_cartesian_trajectory";
};

/// Offers a trajectory action in the controller's namespace and hands each whole goal to the
/// hardware through its trajectory interface, which executes it (on the robot) and reports how it
/// ended. Feedback from the hardware is relayed to the goal while it runs.
///
/// Parameters (controller namespace): "joints" (list of strings, required): the joints the
/// trajectories move, in the robot's order; they are claimed on the interface.
///
/// Goals: accepted only while the controller runs. A joint goal must name exactly the configured
/// joints (in any order; its points are reordered to the configured order) and give every point
/// one position per joint, and velocities, accelerations and efforts either for every joint or not
/// at all. Tolerances are not checked; the hardware's report decides the result. A new goal
/// preempts the running one; a cancel request is passed to the hardware, and the goal ends when the
/// hardware reports the end. Each goal ends exactly once; stopping the controller cancels the
/// running trajectory and aborts its goal.
///
/// Threads: goal and cancel callbacks run on ROS callback threads, the done callback on whatever
/// thread the hardware reports from (also inside setGoal), update/starting/stopping on the control
/// loop's thread, which never waits for actionlib; feedback and goal ends that the control loop
/// decides are published by the controller's own thread.
template <class TrajectoryInterface>
class PassThroughController : public controller_interface::Controller<TrajectoryInterface>
{
public:
  using Action = typename PassThroughTraits<TrajectoryInterface>::Action;
  using ActionServer = actionlib::ActionServer<Action>;
  using GoalHandle = typename ActionServer::GoalHandle;
  using Goal = typename Action::_action_goal_type::_goal_type;
  using Result = typename Action::_action_result_type::_result_type;
  using Feedback = typename Action::_action_feedback_type::_feedback_type;

  PassThroughController() = default;
  /// Aborts a goal that still runs, then withdraws the action.
  ~PassThroughController() override;

  bool initRequest(hardware_interface::RobotHW* robot_hw, ros::NodeHandle& root_nh, ros::NodeHandle& controller_nh,
                   controller_interface::ControllerBase::ClaimedResources& claimed_resources) override;

  using controller_interface::Controller<TrajectoryInterface>::init;
  bool init(TrajectoryInterface* hw, ros::NodeHandle& root_nh, ros::NodeHandle& controller_nh) override;

  void starting(const ros::Time& time) override;
  /// Asks the feedback thread to relay the hardware's feedback to the running goal. Never blocks.
  void update(const ros::Time& time, const ros::Duration& period) override;
  void stopping(const ros::Time& time) override;

private:
  /// The goal that runs, shared with the done callback that the interface keeps (which may outlive
  /// the controller).
  struct Relay
  {
    std::mutex mutex;
    std::optional<GoalHandle> active;
    bool accepting = false;               ///< the controller runs
    bool handing_over = false;            ///< a goal is being handed to the hardware ...
    std::thread::id handover_thread;      ///< ... on this thread
    std::atomic<bool> has_goal{ false };  ///< `active` is set; read without the lock by update
    bool closed = false;                  ///< the controller is going: no end is reported any more
    /// Held while an end is reported, before `mutex`: the controller waits for it before its action
    /// server goes, whose publishers the report uses.
    std::mutex ending_mutex;

    /// Keeps has_goal in step with active; call under the lock after changing active.
    void changed()
    {
      has_goal = active.has_value();
    }

    /// The hardware reports the end of the trajectory it runs.
    void done(const hardware_interface::ExecutionState& state);
  };

  void goalCallback(GoalHandle gh);
  void cancelCallback(GoalHandle gh);
  /// Asks the hardware to cancel the running trajectory; a failure is logged.
  void cancelTrajectory();
  void workerLoop();
  /// Checks a goal and brings it into the form the hardware takes; false with result set when the
  /// goal is refused.
  bool prepareGoal(Goal& goal, Result& result) const;
  void decorateFeedback(Feedback& feedback, const ros::Time& stamp) const;

  TrajectoryInterface* trajectory_interface_ = nullptr;
  hardware_interface::RobotHW* robot_hw_ = nullptr;
  std::vector<std::string> joint_names_;
  std::shared_ptr<Relay> relay_ = std::make_shared<Relay>();
  /// Held while a goal is handed to the hardware; stopping waits for that to finish.
  std::mutex handover_mutex_;

  // Worker thread: feedback publishing and goal ends decided on the control loop's thread.
  std::mutex worker_mutex_;
  std::condition_variable worker_cv_;
  bool worker_stop_ = false;
  bool feedback_due_ = false;
  ros::Time feedback_stamp_;
  std::vector<GoalHandle> to_abort_;
  std::thread worker_;

  std::unique_ptr<ActionServer> action_server_;
};

}  // namespace trajectory_controllers

namespace pass_through_controllers
{
/// Type "pass_through_controllers/JointTrajectoryController".
using JointTrajectoryController =
    trajectory_controllers::PassThroughController<hardware_interface::JointTrajectoryInterface>;
/// Type "pass_through_controllers/CartesianTrajectoryController".
using CartesianTrajectoryController =
    trajectory_controllers::PassThroughController<hardware_interface::CartesianTrajectoryInterface>;
}  // namespace pass_through_controllers
