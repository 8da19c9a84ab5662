// Script sender channel (host port, default 50002): serves the robot program on request.
//
// The robot sends the line "request_program\n"; the host answers with the whole program text
// and keeps the connection open until the robot closes it.
#pragma once

#include <map>
#include <string>

#include "ur_client_library/control/host_channel.h"

namespace urcl
{
namespace control
{
/// Listener of the script sender channel (any number of clients, robot address only).
class ScriptSender : public HostChannel
{
public:
  static constexpr const char* PROGRAM_REQUEST = "request_program";
  /// Longest request line kept; longer input is dropped with a warning.
  static constexpr size_t MAX_REQUEST_LENGTH = 1024;

  ScriptSender(uint32_t port, const std::string& robot_ip, const std::string& program);
  ~ScriptSender() override;

protected:
  void onDisconnect(socket_t fd) override;
  void onMessage(socket_t fd, const char* data, size_t size) override;

private:
  std::string program_;
  std::map<socket_t, std::string> partial_lines_;  // server thread only
};
}  // namespace control
}  // namespace urcl
