// Trajectory channel (host port, default 50003): forwarding whole trajectories to the robot.
//
// Host to robot, frames of 22 big-endian int32 (88 bytes); floating values are value * MULT (1000000), rounded to
// nearest:
//   [0] frame type: 1 = control, 2 = point; unused slots are 0.
//   Control frame: [1] TrajectoryControlMessage (-1 cancel, 0 noop, 1 start),
//   [2] point count
//     (start only, else 0), [3] receive timeout in ms (0 = no limit).
//   Point frame: [1..6] positions or pose (x, y, z, rotation vector) * MULT,
//   [7..12] velocities
//     * MULT, [13..18] accelerations * MULT, [19] duration (goal time) in s *
//     MULT, [20] blend radius * MULT (0 for spline points), [21] point kind: 0
//     joint, 1 cartesian, 2 cubic spline, 3 quintic spline. Robot to host: one int32 per started trajectory when it
//     ends, the TrajectoryResult (0 success, 1 canceled, 2 failure). Any other value, or a value while no trajectory
//     awaits one, is logged once and closes the connection.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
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
/// Throws the UrException that encodeTrajectoryPoint throws for these values (one not finite, or
/// beyond int32 after scaling by MULT: about +-2147), so a whole trajectory can be checked before
/// its start message goes out. Unused arrays are all zeros.
void checkTrajectoryPoint(const vector6d_t& positions, const vector6d_t& velocities, const vector6d_t& accelerations,
                          float goal_time, float blend_radius);
/// The result a robot's int32 stands for; none for values outside 0..2.
std::optional<TrajectoryResult> decodeTrajectoryResult(int32_t value);

/// Listener of the trajectory channel (one robot client, robot address only).
///
/// Every trajectory whose start message went out ends exactly once, in the order of the starts: the end callbacks get
/// one result for it, on the server thread, or on the destroying thread for the last case below.
/// - The robot's result for it (the robot answers each start once, in order).
/// - TRAJECTORY_RESULT_FAILURE when one of its points could not be sent (no robot, a value that
///   does not fit, a failed write): the robot is sent a cancel at once, and the
///   result it gives for the trajectory is reported as failure.
/// - TRAJECTORY_RESULT_FAILURE when the robot disconnects, or this object is destroyed, before
///   the robot's result came.
/// - TRAJECTORY_RESULT_FAILURE at once on endForHandover (the robot is sent a cancel; its answers
///   for these trajectories are dropped when they come). A value from the robot that is no known result, or a result
///   while no trajectory awaits one, is logged once and closes the connection (the robot program is not following the
///   protocol). A start while a trajectory still awaits its result is preceded by a cancel, so that the robot ends the
///   old one before it takes the new one.
class TrajectoryPointInterface : public HostChannel
{
public:
  TrajectoryPointInterface(uint32_t port, const std::string& robot_ip);
  ~TrajectoryPointInterface() override;

  /// False (logged) when no robot is connected or writing failed; a start that fails is not
  /// started (no end is reported for it).
  bool writeTrajectoryControlMessage(TrajectoryControlMessage message, int point_number,
                                     const RobotReceiveTimeout& timeout);
  /// Joint or cartesian point with blend radius. False when no robot is connected, a value is
  /// invalid (logged) or writing failed; the trajectory then ends as failure (see above).
  bool writeTrajectoryPoint(const vector6d_t& positions, bool cartesian, float goal_time, float blend_radius);
  /// Cubic (no accelerations) or quintic spline point; failures as for writeTrajectoryPoint.
  bool writeTrajectorySplinePoint(const vector6d_t& positions, const vector6d_t& velocities,
                                  const vector6d_t* accelerations, float goal_time);

  /// Registers a callback for the end of every trajectory; returns its id for removal.
  uint32_t addTrajectoryEndCallback(const std::function<void(TrajectoryResult)>& callback);
  /// Removes a callback; unknown ids are ignored. Safe to call from inside a callback.
  void removeTrajectoryEndCallback(const uint32_t handler_id);

  /// For handing the channel, with its robot connection, to a new owner: ends every trajectory that awaits its result
  /// as failure now (callbacks called on this thread), sends the robot a cancel for the running one, and removes every
  /// end callback. Waits for a report in progress.
  void endForHandover();

protected:
  void onConnect(socket_t fd) override;
  void onDisconnect(socket_t fd) override;
  void onMessage(socket_t fd, const char* data, size_t size) override;

private:
  /// A trajectory whose start went out and whose result the robot has not given yet.
  struct Started
  {
    bool send_failed = false;  ///< a point could not be sent: it ends as failure, once the robot answers
    bool cancel_sent = false;  ///< the robot was told to cancel it
    bool ended = false;        ///< its end was reported already: the robot's answer is dropped
  };

  /// Writes a point frame (none: one that could not be encoded); a failure cancels the trajectory.
  bool writePoint(const std::optional<TrajectoryFrame>& frame);
  /// Writes a cancel; trajectory_mutex_ held.
  bool writeCancel();
  /// Ends every started trajectory not ended yet as failure and forgets them (the robot is gone).
  void failStarted(const char* why);
  /// Calls the end callbacks; report_mutex_ held.
  void reportResult(TrajectoryResult result);
  /// Logs once and closes the robot's connection.
  void protocolViolation(socket_t fd, const std::string& what);

  // Server thread only: bytes of an incomplete result, and whether the connection is being closed.
  std::vector<uint8_t> pending_;
  bool closing_ = false;

  // Held while ends are taken from started_ and reported, so each is reported once and in order.
  std::mutex report_mutex_;
  // Guards started_ and orders the control messages written with it.
  std::mutex trajectory_mutex_;
  std::deque<Started> started_;  ///< oldest first

  std::mutex callbacks_mutex_;
  uint32_t next_callback_id_ = 0;
  std::map<uint32_t, std::function<void(TrajectoryResult)>> callbacks_;
};
}  // namespace control
}  // namespace urcl
