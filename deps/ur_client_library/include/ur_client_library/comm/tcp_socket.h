// IPv4 TCP client socket with bounded waits.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ur_client_library/comm/socket_t.h"

namespace urcl
{
namespace comm
{
enum class SocketState
{
  Invalid,       ///< never connected
  Connected,     ///< connected
  Disconnected,  ///< the peer closed the connection or it failed
  Closed         ///< closed by this side
};

/// Outcome of a bounded read.
enum class ReadStatus
{
  OK,
  TIMEOUT,
  CLOSED,  ///< the peer closed the connection (or it was never open)
  FAILED   ///< a socket error
};

/// IPv4 TCP client connection. Every operation waits a bounded time: connect for
/// getConnectTimeout(), reads for the receive timeout, writes for DEFAULT_SEND_TIMEOUT.
/// One thread may read while another writes; close() must not race with either.
class TCPSocket
{
public:
  static constexpr std::chrono::milliseconds DEFAULT_RECONNECTION_TIME{ 10000 };
  static constexpr std::chrono::milliseconds DEFAULT_CONNECT_TIMEOUT{ 1000 };
  static constexpr std::chrono::milliseconds DEFAULT_RECEIVE_TIMEOUT{ 2000 };
  static constexpr std::chrono::milliseconds DEFAULT_SEND_TIMEOUT{ 1000 };

  TCPSocket();
  virtual ~TCPSocket();
  TCPSocket(const TCPSocket&) = delete;
  TCPSocket& operator=(const TCPSocket&) = delete;

  SocketState getState() const
  {
    return state_.load();
  }
  socket_t getSocketFD() const
  {
    return fd_.load();
  }

  /// Local IPv4 address of the connection, empty when not connected.
  std::string getIP() const;

  /// Connects to host:port (IPv4; numeric or resolved name). max_num_tries 0 or 1 makes one
  /// attempt; more attempts are separated by reconnection_time. Closes an open connection first.
  /// Returns false when every attempt failed.
  bool setup(const std::string& host, const int port, const size_t max_num_tries = 0,
             const std::chrono::milliseconds reconnection_time = DEFAULT_RECONNECTION_TIME);

  /// Reads what is available, waiting up to the receive timeout for the first byte.
  /// False on timeout, closed connection or error.
  bool read(uint8_t* buf, const size_t buf_len, size_t& read);

  /// Writes all bytes, waiting at most DEFAULT_SEND_TIMEOUT. False when not everything went out.
  bool write(const uint8_t* buf, const size_t buf_len, size_t& written);

  /// Reads what is available, waiting up to `timeout` for the first byte.
  ReadStatus readSome(uint8_t* buf, size_t buf_len, size_t& read, std::chrono::milliseconds timeout);

  /// Reads exactly `length` bytes within `timeout` in total.
  ReadStatus readExact(uint8_t* buf, size_t length, std::chrono::milliseconds timeout);

  /// Waits up to `timeout` until bytes (or the end of the stream) can be read.
  bool waitReadable(std::chrono::milliseconds timeout) const;

  /// Closes the connection; the state becomes Closed.
  void close();

  /// Limit for each read; the default is DEFAULT_RECEIVE_TIMEOUT.
  void setReceiveTimeout(const timeval& timeout);
  std::chrono::milliseconds getReceiveTimeout() const
  {
    return std::chrono::milliseconds(recv_timeout_ms_.load());
  }

  void setConnectTimeout(std::chrono::milliseconds timeout)
  {
    connect_timeout_ms_ = timeout.count();
  }
  std::chrono::milliseconds getConnectTimeout() const
  {
    return std::chrono::milliseconds(connect_timeout_ms_.load());
  }

private:
  socket_t connectOnce(const std::string& host, int port);

  std::atomic<socket_t> fd_{ INVALID_SOCKET };
  std::atomic<SocketState> state_{ SocketState::Invalid };
  std::atomic<int64_t> recv_timeout_ms_{ DEFAULT_RECEIVE_TIMEOUT.count() };
  std::atomic<int64_t> connect_timeout_ms_{ DEFAULT_CONNECT_TIMEOUT.count() };
};

/// Resolves an IPv4 address (dotted or host name) to network byte order. Throws UrException
/// when that fails.
uint32_t resolveIPv4(const std::string& host);

/// Waits until `events` (poll flags) occur on fd or the deadline passes. Returns the events that
/// occurred, 0 on timeout, -1 on error.
int waitForEvents(socket_t fd, short events, std::chrono::steady_clock::time_point deadline);

/// Sends all bytes (no SIGPIPE), waiting at most `timeout` in total. False when not everything
/// went out; `written` counts what did.
bool sendAll(socket_t fd, const uint8_t* buf, size_t buf_len, size_t& written, std::chrono::milliseconds timeout);
}  // namespace comm
}  // namespace urcl
