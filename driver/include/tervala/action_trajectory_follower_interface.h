// What the trajectory action server needs of a trajectory follower.
#ifndef TERVALA_ACTION_TRAJECTORY_FOLLOWER_INTERFACE_H
#define TERVALA_ACTION_TRAJECTORY_FOLLOWER_INTERFACE_H

#include <array>
#include <atomic>
#include <chrono>
#include <vector>

/// One point of a trajectory, joints in the configured order.
struct TrajectoryPoint
{
  std::array<double, 6> positions{};
  std::array<double, 6> velocities{};
  /// Time of the point, counted from the start of the trajectory.
  std::chrono::microseconds time_from_start{ 0 };
};

/// Runs trajectories on the robot, one at a time.
class ActionTrajectoryFollowerInterface
{
public:
  /// Makes the follower ready for one trajectory; true when it is ready.
  virtual bool start() = 0;
  /// Runs the trajectory to its end; true when it finished successfully. The caller may set
  /// `interrupt` at any time while this runs.
  virtual bool execute(std::vector<TrajectoryPoint>& trajectory, std::atomic<bool>& interrupt) = 0;
  /// Called after every trajectory that was run.
  virtual void stop() = 0;
  virtual ~ActionTrajectoryFollowerInterface() = default;
};

#endif  // TERVALA_ACTION_TRAJECTORY_FOLLOWER_INTERFACE_H
