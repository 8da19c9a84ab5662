// TCP helpers: an owning socket, bounded-time connect/send/receive and a listener that runs one
// thread per accepted connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace robot_sim
{
/// Owns one socket descriptor; closes it on destruction. Move-only.
class Socket
{
public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd)
  {
  }
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const
  {
    return fd_;
  }
  bool valid() const
  {
    return fd_ >= 0;
  }
  void close();

private:
  int fd_ = -1;
};

/// Creates a listening IPv4 TCP socket on address:port (SO_REUSEADDR set).
/// Throws std::runtime_error with the system's reason on failure.
Socket listenTcp(const std::string& address, uint16_t port, int backlog = 16);

/// Connects to address:port with the local end bound to `local_address` (port chosen by the system;
/// empty for no binding), waiting at most `timeout`. Returns an invalid socket on failure and puts the
/// reason into `error` if given.
Socket connectTcp(const std::string& address, uint16_t port, const std::string& local_address,
                  std::chrono::milliseconds timeout, std::string* error = nullptr);

/// Waits at most timeout_ms for the descriptor to become readable. Returns true when readable (data,
/// end of stream or error pending), false on timeout.
bool waitReadable(int fd, int timeout_ms);

/// Result of `receiveSome`.
enum class ReceiveResult
{
  Data,
  WouldBlock,
  Closed,
  Error
};

/// Reads what is available without blocking (at most `capacity` bytes) and appends it to `out`.
ReceiveResult receiveSome(int fd, std::string& out, size_t capacity = 65536);

/// Result of `readLine`.
enum class LineResult
{
  Line,
  Timeout,
  Closed,
  TooLong
};

/// Takes the next line out of `buffer` (without its "\n" and a trailing "\r"), reading from the socket
/// for at most `timeout_ms` when no whole line is buffered. TooLong when more than `max_length` bytes
/// hold no line end. `raw`, when given, receives the line as it came, line end included.
LineResult readLine(int fd, std::string& buffer, std::string& line, size_t max_length, int timeout_ms,
                    std::string* raw = nullptr);

/// Sends all bytes, waiting at most `timeout` in total. Returns false on error or timeout.
bool sendAll(int fd, const void* data, size_t size, std::chrono::milliseconds timeout);
inline bool sendAll(int fd, const std::string& data, std::chrono::milliseconds timeout)
{
  return sendAll(fd, data.data(), data.size(), timeout);
}

/// Sends as many bytes as the socket takes now without blocking; removes them from `buffer`.
/// Returns false on a socket error.
bool flushSome(int fd, std::string& buffer);

/// Sleeps for `duration` in short steps; returns early (false) when `stop` becomes true.
bool sleepUnlessStopped(std::chrono::milliseconds duration, const std::atomic<bool>& stop);

/// TCP server: one accept thread, one worker thread per connection. The handler gets the connected
/// socket and the listener's stop flag; it must return soon (within ~100 ms) after the flag is set.
class TcpListener
{
public:
  using Handler = std::function<void(Socket, const std::atomic<bool>& stop)>;

  /// `refuse`, when given, is polled by the accept thread: while it returns true the listening socket
  /// is closed, so connection attempts are refused.
  TcpListener(std::string name, std::string address, uint16_t port, Handler handler,
              std::function<bool()> refuse = {});
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  /// Binds and starts accepting. Throws std::runtime_error if the port cannot be bound.
  void start();
  /// Stops accepting, asks every connection handler to end and joins all threads. Idempotent.
  void stop();
  /// Connections being served now.
  size_t openConnections() const;

  /// Most connections served at once; further ones are closed right after accept.
  static constexpr size_t kMaxConnections = 32;

private:
  struct Worker
  {
    std::thread thread;
    std::atomic<bool> done{ false };
  };

  void acceptLoop();
  void reapWorkers(bool all);

  std::string name_;
  std::string address_;
  uint16_t port_;
  Handler handler_;
  std::function<bool()> refuse_;
  Socket listen_socket_;  // used by the accept thread only after start()
  std::atomic<bool> stop_{ false };
  std::thread accept_thread_;
  mutable std::mutex workers_mutex_;
  std::list<std::unique_ptr<Worker>> workers_;
};

}  // namespace robot_sim
