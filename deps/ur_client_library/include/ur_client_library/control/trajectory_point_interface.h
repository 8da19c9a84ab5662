// Trajectory channel (host port, default 50003): forwarding whole trajectories to the robot.
//
// Host to robot, frames of 22 big-endian int32 (88 bytes); floating values are value * MULT
// (1000000), rounded to nearest:
//   [0] frame type: 1 = control, 2 = point; unused slots are 0.
//   Control frame: [1] TrajectoryControlMessage (-1 cancel, 0 noop, 1 start), [2] point count
//     (start only, else 0), [3] receive timeout in ms (0 = no limit).
//   Point frame: [1..6] positions or pose (x, y, z, rotation vector) * MULT, [7..12] velocities
//     * MULT, [13..18] accelerations * MULT, [19] duration (goal time) in s * MULT, [20] blend
//     radius * MULT (0 for spline points), [21] point kind: 0 joint, 1 cartesian, 2 cubic
//     spline, 3 quintic spline.
// Robot to host: one int32 per finished trajectory, the TrajectoryResult (0 success, 1 canceled,
// 2 failure). Any other value is logged and reported as failure.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "ur_client_library/control/host_channel.h"
#include "ur_client_library/control/trajectory_control_message.h"
#include "ur_client_library/types.h"
#include "ur_client_library/ur/robot_receive_timeout.h"

namespace urcl
{
namespace control
{
/// Outcome of a forwarded trajectory, as the robot reports it.
enum class TrajectoryResult : int32_t
{
  TRAJECTORY_RESULT_SUCCESS = 0,
  TRAJECTORY_RESULT_CANCELED = 1,
  TRAJECTORY_RESULT_FAILURE = 2
};

/// Slot 0 of a trajectory frame.
enum class TrajectoryFrameType : int32_t
{
  CONTROL = 1,
  POINT = 2
};

/// Slot 21 of a point frame.
enum class TrajectoryPointKind : int32_t
{
  JOINT = 0,
  CARTESIAN = 1,
  CUBIC_SPLINE = 2,
  QUINTIC_SPLINE = 3
};

constexpr size_t TRAJECTORY_FRAME_LENGTH = 22;
using TrajectoryFrame = std::array<int32_t, TRAJECTORY_FRAME_LENGTH>;

/// Control frame. Throws UrException for a negative point count or a timeout beyond int32 ms.
TrajectoryFrame encodeTrajectoryControl(TrajectoryControlMessage message, int point_number,
                                        const RobotReceiveTimeout& timeout);
/// Point frame. Throws UrException for values that are not finite or do not fit.
TrajectoryFrame encodeTrajectoryPoint(TrajectoryPointKind kind, const vector6d_t& positions,
                                      const vector6d_t& velocities, const vector6d_t& accelerations,
                                      float goal_time, float blend_radius);
/// The result a robot's int32 stands for; values outside 0..2 are logged and give failure.
TrajectoryResult decodeTrajectoryResult(int32_t value);

/// Listener of the trajectory channel (one robot client, robot address only). Results from the
/// robot go to every registered end callback, on the server thread. When the robot disconnects
/// while a started trajectory has not reported, the callbacks get TRAJECTORY_RESULT_FAILURE.
class TrajectoryPointInterface : public HostChannel
{
public:
  TrajectoryPointInterface(uint32_t port, const std::string& robot_ip);
  ~TrajectoryPointInterface() override;

  /// False (logged) when no robot is connected or writing failed.
  bool writeTrajectoryControlMessage(TrajectoryControlMessage message, int point_number,
                                     const RobotReceiveTimeout& timeout);
  /// Joint or cartesian point with blend radius. False when no robot is connected, a value is
  /// invalid (logged) or writing failed.
  bool writeTrajectoryPoint(const vector6d_t& positions, bool cartesian, float goal_time, float blend_radius);
  /// Cubic (no accelerations) or quintic spline point.
  bool writeTrajectorySplinePoint(const vector6d_t& positions, const vector6d_t& velocities,
                                  const vector6d_t* accelerations, float goal_time);

  /// Registers a callback for the end of every trajectory; returns its id for removal.
  uint32_t addTrajectoryEndCallback(const std::function<void(TrajectoryResult)>& callback);
  /// Removes a callback; unknown ids are ignored. Safe to call from inside a callback.
  void removeTrajectoryEndCallback(const uint32_t handler_id);

protected:
  void onConnect(socket_t fd) override;
  void onDisconnect(socket_t fd) override;
  void onMessage(socket_t fd, const char* data, size_t size) override;

private:
  bool writeFrame(const TrajectoryFrame& frame);
  void reportResult(TrajectoryResult result);

  std::vector<uint8_t> pending_;  // server thread only
  std::atomic<bool> trajectory_running_{ false };

  std::mutex callbacks_mutex_;
  uint32_t next_callback_id_ = 0;
  std::map<uint32_t, std::function<void(TrajectoryResult)>> callbacks_;
};
}  // namespace control
}  // namespace urcl
