// Base of the host-side listeners that the robot program connects back to.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ur_client_library/comm/tcp_server.h"

namespace urcl
{
namespace control
{
/// Floating values travel on the host channels as int32 scaled by MULT.
constexpr int32_t MULT = 1000000;

/// value * MULT rounded to nearest. Throws UrException naming `what` when the value is not
/// finite or the result does not fit into int32.
int32_t toWireValue(double value, const char* what);

/// Runs a user callback from a library thread: an exception it throws is logged with `what`
/// and goes no further.
void callGuarded(const char* what, const std::function<void()>& callback);

/// Big-endian bytes of a frame of int32 values.
std::vector<uint8_t> frameBytes(const int32_t* values, size_t count);

/// A TCP listener on the host for the robot program: accepts only the robot's address and calls
/// the on* hooks from the server thread. Derived classes call start() at the end of their
/// constructor and stop() first in their destructor, so no hook runs on a half-built or
/// half-destroyed object.
class HostChannel
{
public:
  /// max_clients 0 means no limit. Throws UrException when the port cannot be bound or the
  /// robot address cannot be resolved.
  HostChannel(uint32_t port, const std::string& robot_ip, uint32_t max_clients);
  virtual ~HostChannel();
  HostChannel(const HostChannel&) = delete;
  HostChannel& operator=(const HostChannel&) = delete;

  int port() const
  {
    return server_.getPort();
  }

  /// True while a robot-side client is connected.
  bool clientConnected() const
  {
    return client_fd_.load() != INVALID_SOCKET;
  }

protected:
  void start();
  void stop();

  /// Writes to the most recently connected client. False when none is connected or writing failed.
  bool writeToClient(const uint8_t* data, size_t size);
  /// Writes a frame of int32 values (big-endian) to the most recently connected client.
  bool writeFrame(const int32_t* values, size_t count);
  template <size_t N>
  bool writeFrame(const std::array<int32_t, N>& frame)
  {
    return writeFrame(frame.data(), N);
  }
  /// Writes to the given client.
  bool writeTo(socket_t fd, const uint8_t* data, size_t size);
  /// Sends to the given client without waiting (see comm::TCPServer::queueWrite).
  bool queueTo(socket_t fd, const uint8_t* data, size_t size, size_t max_queued);
  /// Closes the client from any thread; onDisconnect follows on the server thread.
  void closeClient(socket_t fd);
  /// At the client limit, a new client takes the place of a replaceable one.
  void setClientReplaceable(socket_t fd, bool replaceable);
  /// Closes the client once `deadline` has passed; none: no deadline.
  void setClientDeadline(socket_t fd, std::optional<comm::TCPServer::Clock::time_point> deadline);

  virtual void onConnect(socket_t fd);
  virtual void onDisconnect(socket_t fd);
  virtual void onMessage(socket_t fd, const char* data, size_t size) = 0;

private:
  comm::TCPServer server_;
  std::atomic<socket_t> client_fd_{ INVALID_SOCKET };
};
}  // namespace control
}  // namespace urcl
