// The "follow_joint_trajectory" action: checks goals and runs them, one at a time, through a follower.
#ifndef TERVALA_ACTION_SERVER_H
#define TERVALA_ACTION_SERVER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <actionlib/server/action_server.h>
#include <control_msgs/FollowJointTrajectoryAction.h>
#include <ros/ros.h>

#include "tervala/action_trajectory_follower_interface.h"

/// Offers "follow_joint_trajectory" in the node's namespace. Goals are checked on the ROS callback
/// thread that delivers them and handed to one worker thread, which accepts, translates and runs
/// them through the follower. A newer goal aborts the running one; a cancel interrupts the goal it
/// names. Every goal ends: succeeded, aborted, rejected or cancelled.
///
/// Threads: goal and cancel callbacks run on ROS spinner threads and only take short locks:
/// `goal_mutex_` for the hand-over of a goal to the worker, `running_goal_mutex_` for the goal the
/// worker runs. The worker holds neither while a trajectory runs.
class ActionServer
{
public:
  using GoalHandle = actionlib::ServerGoalHandle<control_msgs::FollowJointTrajectoryAction>;

  /// Outcome of the goal checks: error code 0 (SUCCESSFUL) when the goal may run.
  struct GoalCheck
  {
    int32_t error_code = control_msgs::FollowJointTrajectoryResult::SUCCESSFUL;
    std::string error_string;
  };

  /// `joint_names` must be six distinct names (std::invalid_argument otherwise). Nothing is offered
  /// before `start`.
  ActionServer(std::shared_ptr<ActionTrajectoryFollowerInterface> follower, const std::vector<std::string>& joint_names,
               double max_velocity);
  /// Stops taking goals, lets the worker finish the running goal and joins it, rejects a goal still
  /// waiting for the worker, then ends the actionlib server before the follower is released.
  ~ActionServer();

  ActionServer(const ActionServer&) = delete;
  ActionServer& operator=(const ActionServer&) = delete;

  /// Starts the worker and offers the action; no effect when already running.
  void start();

  /// The joint-name and point checks of an incoming goal.
  static GoalCheck checkGoal(const control_msgs::FollowJointTrajectoryGoal& goal,
                             const std::vector<std::string>& joint_names, double max_velocity);
  /// The goal's points in the order of `joint_names`, times truncated to microseconds. The goal must
  /// have passed checkGoal.
  static std::vector<TrajectoryPoint> translate(const trajectory_msgs::JointTrajectory& trajectory,
                                                const std::vector<std::string>& joint_names);

private:
  enum class Interruption
  {
    NONE,
    CANCEL,      // the client cancelled the running goal
    PREEMPTION,  // a newer goal aborted it
  };

  void onGoal(GoalHandle goal_handle);
  void onCancel(GoalHandle goal_handle);
  void trajectoryThread();
  void runGoal(GoalHandle& goal_handle);
  /// Aborts the running goal with -100 and `text`, unless a newer goal has already ended it.
  void abortRunningGoal(const std::string& text);
  /// Ends the running goal after the follower's `execute` returned `succeeded`.
  void finishRunningGoal(bool succeeded);

  ros::NodeHandle node_handle_;
  std::vector<std::string> joint_names_;
  std::set<std::string> joint_name_set_;
  double max_velocity_;

  // Hand-over to the worker.
  std::mutex goal_mutex_;
  std::condition_variable goal_condition_;
  GoalHandle pending_goal_;                              // guarded by goal_mutex_
  bool pending_after_preemption_ = false;                // guarded by goal_mutex_
  std::chrono::steady_clock::time_point last_goal_end_;  // guarded by goal_mutex_
  std::atomic<bool> goal_pending_;
  std::atomic<bool> running_;

  // The goal the worker runs.
  std::mutex running_goal_mutex_;
  GoalHandle goal_handle_;                          // guarded by running_goal_mutex_
  bool goal_active_ = false;                        // guarded by running_goal_mutex_
  Interruption interruption_ = Interruption::NONE;  // guarded by running_goal_mutex_
  std::atomic<bool> interrupt_;

  std::shared_ptr<ActionTrajectoryFollowerInterface> follower_;
  std::thread trajectory_thread_;
  // Declared last so that it goes first: no goal or cancel callback runs once the members it uses go.
  actionlib::ActionServer<control_msgs::FollowJointTrajectoryAction> actionlib_server_;
};

#endif  // TERVALA_ACTION_SERVER_H
