// Script sender channel (host port, default 50002): serves the robot program on request.
//
// The robot sends the line "request_program\n"; the host answers with the whole program text and keeps the connection
// open until the robot closes it, or until it has been idle for the idle timeout.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "ur_client_library/control/host_channel.h"

namespace urcl
{
namespace control
{
/// Listener of the script sender channel (robot address only, at most MAX_CLIENTS at once).
///
/// It never waits for a client: the program goes out as the client reads it, and a client that asks again while two
/// answers are still unread is closed. Input other than the request is logged once per connection (control characters
/// escaped) and otherwise ignored. A connection without a request for the idle timeout (counted from its start or its
/// last request) is closed.
class ScriptSender : public HostChannel
{
public:
  static constexpr const char* PROGRAM_REQUEST = "request_program";
  /// Longest request line kept; longer input counts as unexpected.
  static constexpr size_t MAX_REQUEST_LENGTH = 1024;
  static constexpr uint32_t MAX_CLIENTS = 4;
  static constexpr std::chrono::milliseconds DEFAULT_IDLE_TIMEOUT{ 10000 };

  ScriptSender(uint32_t port, const std::string& robot_ip, const std::string& program,
               std::chrono::milliseconds idle_timeout = DEFAULT_IDLE_TIMEOUT);
  ~ScriptSender() override;

protected:
  void onConnect(socket_t fd) override;
  void onDisconnect(socket_t fd) override;
  void onMessage(socket_t fd, const char* data, size_t size) override;

private:
  struct Connection
  {
    std::string partial_line;
    bool unexpected_logged = false;
  };
  void unexpectedInput(socket_t fd, Connection& connection, const std::string& input);
  void refreshDeadline(socket_t fd);

  std::string program_;
  std::chrono::milliseconds idle_timeout_;
  std::map<socket_t, Connection> connections_;  // server thread only
};

/// `text` with control characters, backslashes and bytes beyond ASCII written as escapes (\n, \r, \t, \\, \xHH), cut
/// after `max_length` input bytes (marked with "...").
std::string escapeForLog(const std::string& text, size_t max_length);
}  // namespace control
}  // namespace urcl
