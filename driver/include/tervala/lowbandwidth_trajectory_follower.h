// Serves trajectory points to the robot-side program over a small text protocol on the reverse port.
#ifndef TERVALA_LOWBANDWIDTH_TRAJECTORY_FOLLOWER_H
#define TERVALA_LOWBANDWIDTH_TRAJECTORY_FOLLOWER_H

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <ur_client_library/comm/tcp_server.h>

#include "tervala/action_trajectory_follower_interface.h"

/// A TCP server for one client, the robot-side program. The robot asks for point N of the current
/// trajectory with the text of a base-10 integer; each request is answered with one line
/// "(flag,N,q1..q6,v1..v6,t)\r\n" and a NUL byte, flag 1 (all other fields 0) past the last point or
/// after a cancel. The robot reports the end of the trajectory with -1.
///
/// Threads: the server's thread runs the connection, disconnection and message callbacks; `execute`
/// runs on the caller's thread. `trajectory_mutex_` guards the trajectories, the client and the last
/// answered index; the flags and the time of the last message are atomics.
class LowBandwidthTrajectoryFollower : public ActionTrajectoryFollowerInterface
{
public:
  /// Time without a message from the robot after which a running trajectory fails.
  static constexpr std::chrono::milliseconds TIMEOUT{ 1000 };

  /// Listens on `port` (all local addresses) and starts serving. `program_state_callback` (not empty)
  /// is told false at once, true when the robot-side program connects and false when it disconnects.
  /// With `robot_ip` given, a connection from any other address is closed at once and changes
  /// nothing. Throws std::invalid_argument for an empty callback or an address that does not
  /// resolve, and the server's exception when the port cannot be bound.
  LowBandwidthTrajectoryFollower(uint32_t port, std::function<void(bool)> program_state_callback,
                                 const std::string& robot_ip = "");
  /// Stops the server thread first; does not call the program-state callback.
  ~LowBandwidthTrajectoryFollower() override;

  LowBandwidthTrajectoryFollower(const LowBandwidthTrajectoryFollower&) = delete;
  LowBandwidthTrajectoryFollower& operator=(const LowBandwidthTrajectoryFollower&) = delete;

  /// Always ready: true.
  bool start() override;
  /// Hands the trajectory to the server side and waits (sleeping) until the robot reports its end
  /// (true), or it fails: the robot disconnects, an answer cannot be sent, or no message comes from
  /// the robot for more than TIMEOUT (false). While `interrupt` is set, requests get the sentinel.
  bool execute(std::vector<TrajectoryPoint>& trajectory, std::atomic<bool>& interrupt) override;
  /// Nothing to do.
  void stop() override;

private:
  void connectionCallback(int fd);
  void disconnectionCallback(int fd);
  void messageCallback(int fd, const char* buffer, int length);
  /// Formats one answer and writes it to the client; false when there is none or the write fails.
  bool executePoint(const std::array<double, 6>& positions, const std::array<double, 6>& velocities, double index,
                    double seconds, bool sentinel);
  /// Marks the trajectory ended and drops it, pending or active. Needs `trajectory_mutex_`.
  void endTrajectory();
  /// False (logged) for a connection from another address than the robot's. Server thread only.
  bool peerAllowed(int fd);

  uint32_t port_;
  std::function<void(bool)> program_state_callback_;
  // Address the robot connects from (network order); empty: any.
  std::optional<in_addr_t> allowed_peer_;
  std::optional<std::chrono::steady_clock::time_point> last_refusal_log_;  // server thread only
  urcl::comm::TCPServer server_;
  // Steady-clock nanoseconds of the last robot message or hand-over.
  std::atomic<int64_t> last_message_time_;
  std::mutex trajectory_mutex_;
  // Signalled when a trajectory ends.
  std::condition_variable trajectory_ended_;
  std::vector<TrajectoryPoint> pending_trajectory_;
  std::vector<TrajectoryPoint> active_trajectory_;
  std::atomic<bool> cancel_requested_;
  std::atomic<bool> execution_finished_;
  std::atomic<bool> execution_succeeded_;
  int client_fd_;
  int last_requested_index_;
};

#endif  // TERVALA_LOWBANDWIDTH_TRAJECTORY_FOLLOWER_H
