// Dashboard server (port 29999): greeting, one answer line per command line, the controller's state
// machine behind the commands.
#pragma once

#include "robot_sim/core.h"
#include "robot_sim/net.h"

#include <atomic>
#include <memory>
#include <string>

namespace robot_sim
{
/// Answers dashboard command lines. Pure mapping from a command to the core's operations and the
/// answer text.
class DashboardCommands
{
public:
  explicit DashboardCommands(SimCore& core) : core_(core)
  {
  }

  /// Answer to one command line (without its line end). `close` is set when the server must close the
  /// connection after the answer ("quit", "shutdown").
  std::string answer(const std::string& line, bool& close);

private:
  SimCore& core_;
};

class DashboardServer
{
public:
  static constexpr const char* kGreeting = "Connected: Universal Robots Dashboard Server";
  /// Longest command line accepted; a longer one closes the connection.
  static constexpr size_t kMaxLineLength = 65536;

  explicit DashboardServer(SimCore& core);
  void start();
  void stop();
  /// Client connections being served now.
  size_t openConnections() const
  {
    return listener_.openConnections();
  }

private:
  void serve(Socket socket, const std::atomic<bool>& stop);

  SimCore& core_;
  TcpListener listener_;
};

}  // namespace robot_sim
