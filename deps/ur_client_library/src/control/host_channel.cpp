/*
 * Runs a TCP server and passes its events to the onConnect, onDisconnect and onMessage hooks of
 * derived classes. The connect callback stores the newest client in client_fd_, which
 * writeToClient() and writeFrame() use as their target, while the calls that take a descriptor
 * bypass it. Helpers scale doubles to int32 and cut received bytes back into integers or lines,
 * because TCP keeps no message boundaries. Derived classes call start() when their own members are
 * ready and stop() in their destructor, while their hooks still exist.
 */
#include "ur_client_library/control/host_channel.h"

#include <cmath>
#include <limits>

#include "ur_client_library/comm/bin_parser.h"
#include "ur_client_library/comm/package_serializer.h"
#include "ur_client_library/control/detail/host_channel_framing.h"
#include "ur_client_library/exceptions.h"
#include "ur_client_library/log.h"

namespace urcl
{
namespace control
{
// Scales by MULT and rounds to the nearest integer. The range is checked before the cast because
// converting an out-of-range double to int32_t is undefined behaviour; NaN and infinity are
// refused too.
int32_t toWireValue(double value, const char* what)
{
  const double scaled = std::round(value * MULT);
  if (!std::isfinite(scaled) || scaled < std::numeric_limits<int32_t>::min() ||
      scaled > std::numeric_limits<int32_t>::max())
    throw UrException(std::string("Cannot send ") + what + " " + std::to_string(value) +
                      ": not finite or beyond the int32 range after scaling by " + std::to_string(MULT));
  return static_cast<int32_t>(scaled);
}

// Keeps exceptions of a callback from unwinding into the calling thread or skipping the work that
// follows the call.
void callGuarded(const char* what, const std::function<void()>& callback)
{
  try
  {
    callback();
  }
  catch (const std::exception& e)
  {
    URCL_LOG_ERROR("%s failed: %s", what, e.what());
  }
  catch (...)
  {
    URCL_LOG_ERROR("%s failed", what);
  }
}

std::vector<uint8_t> frameBytes(const int32_t* values, size_t count)
{
  std::vector<uint8_t> bytes;
  bytes.reserve(4 * count);
  for (size_t i = 0; i < count; ++i)
    comm::PackageSerializer::serialize(bytes, values[i]);
  return bytes;
}

namespace detail
{
// Joins new bytes to the rest of the last call and takes out whole values. With 2 bytes pending
// and 7 new ones, it returns two values and keeps 1 byte.
std::vector<int32_t> takeInt32Values(std::vector<uint8_t>& pending, const char* data, size_t size)
{
  pending.insert(pending.end(), data, data + size);
  std::vector<int32_t> values;
  comm::BinParser parser(pending.data(), pending.size(), "int32 stream");
  while (parser.remaining() >= sizeof(int32_t))
    values.push_back(parser.parseInt32());
  // The parser reads straight from `pending`, so the used bytes may be erased only after the last
  // value is parsed.
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(parser.position()));
  return values;
}

// Returns finished lines without their line ending and keeps the unfinished rest: "ab\r\ncd" gives
// "ab" and leaves "cd" pending.
Lines takeLines(std::string& pending, const char* data, size_t size, size_t max_length)
{
  pending.append(data, size);
  Lines result;
  size_t start = 0;
  size_t newline;
  while ((newline = pending.find('\n', start)) != std::string::npos)
  {
    size_t end = newline;
    if (end > start && pending[end - 1] == '\r')
      --end;
    result.lines.push_back(pending.substr(start, end - start));
    start = newline + 1;
  }
  pending.erase(0, start);
  // The limit applies to the unfinished rest, so a peer that sends no newline cannot grow the
  // buffer without end. The swap empties `pending` and hands the text to the caller.
  if (pending.size() > max_length)
    result.dropped.swap(pending);
  return result;
}
}  // namespace detail

HostChannel::HostChannel(uint32_t port, const std::string& robot_ip, uint32_t max_clients)
  : server_(static_cast<int>(port))
{
  server_.setAllowedPeer(robot_ip);
  server_.setMaxClientsAllowed(max_clients);
  server_.setConnectCallback([this](const socket_t fd) {
    client_fd_ = fd;
    onConnect(fd);
  });
  server_.setDisconnectCallback([this](const socket_t fd) {
    socket_t expected = fd;
    // Clears the client only if it is still this one. When 9 has replaced 7, the late disconnect
    // of 7 leaves 9 in place.
    client_fd_.compare_exchange_strong(expected, INVALID_SOCKET);
    onDisconnect(fd);
  });
  server_.setMessageCallback(
      [this](const socket_t fd, char* data, int size) { onMessage(fd, data, static_cast<size_t>(size)); });
}

HostChannel::~HostChannel()
{
  stop();
}

void HostChannel::start()
{
  server_.start();
}

void HostChannel::stop()
{
  server_.shutdown();
}

bool HostChannel::writeToClient(const uint8_t* data, size_t size)
{
  const socket_t fd = client_fd_.load();
  if (fd == INVALID_SOCKET)
    return false;
  return writeTo(fd, data, size);
}

bool HostChannel::writeFrame(const int32_t* values, size_t count)
{
  const auto bytes = frameBytes(values, count);
  return writeToClient(bytes.data(), bytes.size());
}

bool HostChannel::writeTo(socket_t fd, const uint8_t* data, size_t size)
{
  size_t written = 0;
  return server_.write(fd, data, size, written);
}

bool HostChannel::queueTo(socket_t fd, const uint8_t* data, size_t size, size_t max_queued)
{
  return server_.queueWrite(fd, data, size, max_queued);
}

void HostChannel::closeClient(socket_t fd)
{
  server_.closeClient(fd);
}

void HostChannel::setClientReplaceable(socket_t fd, bool replaceable)
{
  server_.setClientReplaceable(fd, replaceable);
}

void HostChannel::setClientDeadline(socket_t fd, std::optional<comm::TCPServer::Clock::time_point> deadline)
{
  server_.setClientDeadline(fd, deadline);
}

void HostChannel::onConnect(socket_t)
{
}

void HostChannel::onDisconnect(socket_t)
{
}
}  // namespace control
}  // namespace urcl
