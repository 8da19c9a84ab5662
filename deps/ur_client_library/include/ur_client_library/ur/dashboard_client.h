// Client of the controller's dashboard server (text lines, port 29999).
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "ur_client_library/comm/tcp_socket.h"

namespace urcl
{
/// One connection to the dashboard server. Commands and answers are single text lines ending in
/// '\n'. Each exchange holds a lock, so concurrent callers get their own answers.
class DashboardClient : public comm::TCPSocket
{
public:
  static constexpr int DASHBOARD_SERVER_PORT = 29999;
  /// Longest answer line accepted.
  static constexpr size_t MAX_LINE_LENGTH = 65536;

  explicit DashboardClient(const std::string& host, int port = DASHBOARD_SERVER_PORT);

  /// Connects (closing an open connection first) and reads the server's greeting line.
  /// max_num_tries 0 or 1 makes one attempt; more are separated by reconnection_time.
  /// True when connected and greeted.
  bool connect(const size_t max_num_tries = 0,
               const std::chrono::milliseconds reconnection_time = std::chrono::seconds(10));

  /// Closes the connection.
  void disconnect();

  /// Sends `command` (a '\n' is appended when it lacks one) and returns the answer line without
  /// its line end. Throws UrException when not connected, when sending fails or the server
  /// closed the connection, and TimeoutException when no full line came within the receive
  /// timeout. Bytes left over from an earlier exchange are dropped before sending.
  std::string sendAndReceive(const std::string& command);

private:
  std::string readLine();

  std::string host_;
  int port_;
  std::mutex exchange_mutex_;
};
}  // namespace urcl
