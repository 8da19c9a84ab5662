#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <hardware_interface/hardware_interface.h>

namespace hardware_interface
{
/// How a forwarded trajectory ended.
enum class ExecutionState : int32_t
{
  SUCCESS = 0,
  PREEMPTED = -1,
  ABORTED = -2,
};

/// Hands whole trajectories from a pass-through controller to the hardware and reports back.
/// The controller calls setGoal / setCancel / getFeedback; the hardware registers the goal and
/// cancel callbacks, calls setFeedback every cycle and setDone when a trajectory has ended.
/// All members may be called from any thread. Callbacks run on the caller's thread, outside the
/// interface's lock, so they may call back into the interface.
template <class TrajectoryType, class FeedbackType>
class TrajectoryInterface : public hardware_interface::HardwareInterface
{
public:
  /// Called with each new trajectory (hardware side).
  void registerGoalCallback(std::function<void(const TrajectoryType&)> f)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    goal_callback_ = std::move(f);
  }

  /// Called when the running trajectory is cancelled (hardware side).
  void registerCancelCallback(std::function<void()> f)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancel_callback_ = std::move(f);
  }

  /// Called with the final state of a trajectory (controller side).
  void registerDoneCallback(std::function<void(const ExecutionState&)> f)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_callback_ = std::move(f);
  }

  /// Hands a trajectory to the goal callback. False when none is registered.
  bool setGoal(TrajectoryType goal)
  {
    const auto callback = copyUnderLock(goal_callback_);
    if (!callback)
    {
      return false;
    }
    callback(goal);
    return true;
  }

  /// Calls the cancel callback, if one is registered.
  void setCancel()
  {
    if (const auto callback = copyUnderLock(cancel_callback_))
    {
      callback();
    }
  }

  /// Calls the done callback with state, if one is registered.
  void setDone(const ExecutionState& state)
  {
    if (const auto callback = copyUnderLock(done_callback_))
    {
      callback(state);
    }
  }

  /// Stores the latest feedback.
  void setFeedback(FeedbackType feedback)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    feedback_ = std::move(feedback);
  }

  /// The latest feedback (default-constructed before the first setFeedback).
  FeedbackType getFeedback() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return feedback_;
  }

  /// Claims the given joints (or frames) for the controller being initialised and remembers them.
  void setResources(std::vector<std::string> resources)
  {
    for (const std::string& resource : resources)
    {
      claim(resource);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    joint_names_ = std::move(resources);
  }

  /// The resources given to setResources.
  std::vector<std::string> getJointNames() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return joint_names_;
  }

private:
  template <class F>
  F copyUnderLock(const F& callback) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return callback;
  }

  mutable std::mutex mutex_;
  std::function<void(const TrajectoryType&)> goal_callback_;
  std::function<void()> cancel_callback_;
  std::function<void(const ExecutionState&)> done_callback_;
  FeedbackType feedback_;
  std::vector<std::string> joint_names_;
};

}  // namespace hardware_interface
