// Connection to the primary client interface: version and kinematics, URScript sending.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ur_client_library/comm/tcp_socket.h"
#include "ur_client_library/primary/primary_parser.h"

namespace urcl
{
namespace primary_interface
{
/// Keeps a connection to the primary interface (port 30001). A thread reads every message,
/// remembers the version message and the latest kinematics info, and skips the rest. URScript
/// goes out on the same connection; a lost connection is opened again for the next script.
class PrimaryClient
{
public:
  static constexpr int DEFAULT_PORT = 30001;

  PrimaryClient(const std::string& robot_ip, int port = DEFAULT_PORT);
  /// Stops the reading thread and closes the connection.
  ~PrimaryClient();

  /// Connects and starts reading. Throws UrException when the controller cannot be reached.
  void start();

  /// Waits until the version message and a robot state message have come. Throws UrException
  /// when they do not come within `timeout` or the stream broke before.
  void waitForInitialData(std::chrono::milliseconds timeout);

  /// Sends URScript text as it is. Reconnects once when the connection was lost. Thread-safe.
  bool sendScript(const std::string& program);

  std::optional<VersionMessage> getVersionMessage() const;
  std::optional<KinematicsInfo> getKinematicsInfo() const;

private:
  void connect();
  void stopReader();
  void readLoop();

  std::string robot_ip_;
  int port_;
  comm::TCPSocket socket_;
  std::mutex send_mutex_;  // guards sending and reconnecting

  std::atomic<bool> keep_running_{ false };
  std::thread reader_thread_;

  mutable std::mutex data_mutex_;
  std::condition_variable data_cv_;
  std::optional<VersionMessage> version_;
  std::optional<KinematicsInfo> kinematics_;
  bool robot_state_seen_ = false;
  bool connected_ = false;
  std::string stream_error_;
};
}  // namespace primary_interface
}  // namespace urcl
