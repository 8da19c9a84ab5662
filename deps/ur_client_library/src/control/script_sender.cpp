/*
 * Serves one fixed program text to clients that ask for it by sending the line PROGRAM_REQUEST.
 * onMessage() collects input per connection in connections_, so requests split over several reads
 * are still recognised and clients do not mix. Connecting and each valid request renew the idle
 * deadline; other input does not, and is logged once per connection.
 */
#include "ur_client_library/control/script_sender.h"

#include <cstdio>

#include "ur_client_library/control/detail/host_channel_framing.h"
#include "ur_client_library/log.h"

namespace urcl
{
namespace control
{
// Makes received text fit on one log line. max_length counts input characters, so the result can
// be longer: a byte of value 1 becomes the four characters \x01. Backslashes are doubled so that
// literal text cannot pass for an escape.
std::string escapeForLog(const std::string& text, size_t max_length)
{
  std::string out;
  const size_t length = std::min(text.size(), max_length);
  for (size_t i = 0; i < length; ++i)
  {
    // With a signed char, bytes from 0x80 up would be negative and print as more than two hex
    // digits.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c)
    {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c >= 0x7f)
        {
          // Room for the backslash, the x, two digits and the terminating null.
          char hex[5];
          std::snprintf(hex, sizeof(hex), "\\x%02x", c);
          out += hex;
        }
        else
        {
          out += static_cast<char>(c);
        }
    }
  }
  if (text.size() > max_length)
    out += "...";
  return out;
}

ScriptSender::ScriptSender(uint32_t port, const std::string& robot_ip, const std::string& program,
                           std::chrono::milliseconds idle_timeout)
  : HostChannel(port, robot_ip, MAX_CLIENTS), program_(program), idle_timeout_(idle_timeout)
{
  // Started last, since a client may connect at once and the hooks need program_ and
  // idle_timeout_.
  start();
}

ScriptSender::~ScriptSender()
{
  stop();
}

void ScriptSender::refreshDeadline(socket_t fd)
{
  setClientDeadline(fd, comm::TCPServer::Clock::now() + idle_timeout_);
}

void ScriptSender::onConnect(socket_t fd)
{
  connections_[fd] = Connection();
  refreshDeadline(fd);
}

void ScriptSender::onDisconnect(socket_t fd)
{
  connections_.erase(fd);
}

void ScriptSender::unexpectedInput(socket_t fd, Connection& connection, const std::string& input)
{
  if (connection.unexpected_logged)
    return;
  connection.unexpected_logged = true;
  URCL_LOG_WARN(
      "Script sender: ignoring unexpected input '%s' on connection fd %d (further unexpected input on it is not "
      "logged)",
      escapeForLog(input, 80).c_str(), fd);
}

void ScriptSender::onMessage(socket_t fd, const char* data, size_t size)
{
  Connection& connection = connections_[fd];
  const auto received = detail::takeLines(connection.partial_line, data, size, MAX_REQUEST_LENGTH);
  for (const auto& line : received.lines)
  {
    if (line != PROGRAM_REQUEST)
    {
      unexpectedInput(fd, connection, line);
      continue;
    }
    URCL_LOG_INFO("Robot requested the program");
    refreshDeadline(fd);
    // One answer may still be on its way; a client that asks again without reading is closed.
    if (!queueTo(fd, reinterpret_cast<const uint8_t*>(program_.data()), program_.size(), 2 * program_.size()))
    {
      URCL_LOG_WARN("Script sender: connection fd %d asks for the program again without reading it; closing it", fd);
      // Returning here also skips the requests left in this batch, as the connection is being
      // closed.
      connection.partial_line.clear();
      closeClient(fd);
      return;
    }
  }
  // An unfinished line that grew beyond MAX_REQUEST_LENGTH.
  if (!received.dropped.empty())
    unexpectedInput(fd, connection, received.dropped);
}
}  // namespace control
}  // namespace urcl
