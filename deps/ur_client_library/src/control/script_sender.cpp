#include "ur_client_library/control/script_sender.h"

#include "ur_client_library/control/detail/host_channel_framing.h"
#include "ur_client_library/log.h"

namespace urcl
{
namespace control
{
ScriptSender::ScriptSender(uint32_t port, const std::string& robot_ip, const std::string& program)
  : HostChannel(port, robot_ip, 0), program_(program)
{
  start();
}

ScriptSender::~ScriptSender()
{
  stop();
}

void ScriptSender::onDisconnect(socket_t fd)
{
  partial_lines_.erase(fd);
}

void ScriptSender::onMessage(socket_t fd, const char* data, size_t size)
{
  const auto received = detail::takeLines(partial_lines_[fd], data, size, MAX_REQUEST_LENGTH);
  for (const auto& line : received.lines)
  {
    if (line == PROGRAM_REQUEST)
    {
      URCL_LOG_INFO("Robot requested the program");
      if (!writeTo(fd, reinterpret_cast<const uint8_t*>(program_.data()), program_.size()))
        URCL_LOG_ERROR("Sending the program to the robot failed");
    }
    else
    {
      URCL_LOG_WARN("Script sender: ignoring unexpected request '%.80s'", line.c_str());
    }
  }
  if (!received.dropped.empty())
    URCL_LOG_WARN("Script sender: dropping %zu bytes without a line end", received.dropped.size());
}
}  // namespace control
}  // namespace urcl
