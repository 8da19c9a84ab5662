// Multi-client TCP server with callbacks on its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ur_client_library/comm/socket_t.h"

namespace urcl
{
namespace comm
{
/// IPv4 TCP server listening on all local addresses (address reuse on, TCP_NODELAY on every accepted connection). A
/// thread started by start() accepts clients and reads from them; it calls the connect, message and disconnect
/// callbacks one at a time. Set callbacks, the client limit and the allowed peer before start().
///
/// Refused connections (foreign peer, client limit) are logged once per peer and reason, then at most once per
/// REFUSAL_LOG_PERIOD with the number refused meanwhile.
///
/// Not calling back: shutdown() closes the remaining clients without the disconnect callback.
class TCPServer
{
public:
  using Clock = std::chrono::steady_clock;

  /// Largest number of bytes handed to one message callback.
  static constexpr size_t MAX_MESSAGE_SIZE = 4096;
  /// Shortest time between two log lines about refused connections of one peer.
  static constexpr std::chrono::seconds REFUSAL_LOG_PERIOD{ 10 };

  /// Binds and listens on `port`. max_num_tries 0 or 1 makes one attempt; more attempts are
  /// separated by reconnection_time. Throws UrException when binding fails.
  TCPServer(const int port, const size_t max_num_tries = 0,
            const std::chrono::milliseconds reconnection_time = std::chrono::seconds(1));
  /// Shuts down and joins the thread.
  ~TCPServer();
  TCPServer(const TCPServer&) = delete;
  TCPServer& operator=(const TCPServer&) = delete;

  /// Called with the descriptor of each accepted client.
  void setConnectCallback(std::function<void(const socket_t)> func)
  {
    connect_callback_ = std::move(func);
  }
  /// Called with the descriptor of a client whose connection ended; the descriptor is closed after.
  void setDisconnectCallback(std::function<void(const socket_t)> func)
  {
    disconnect_callback_ = std::move(func);
  }
  /// Called with the descriptor, the received bytes (NUL-terminated) and their count.
  void setMessageCallback(std::function<void(const socket_t, char*, int)> func)
  {
    message_callback_ = std::move(func);
  }

  /// Clients beyond this number are accepted and closed at once (logged), unless one of the
  /// clients is marked replaceable: that one is closed (as closeClient) and the new one is taken.
  /// Default: no limit.
  void setMaxClientsAllowed(const uint32_t& max_clients_allowed)
  {
    max_clients_allowed_ = max_clients_allowed;
  }

  /// Accepts connections only from this address (resolved now; UrException when it cannot be).
  /// Connections from any other address are closed and logged.
  void setAllowedPeer(const std::string& address);

  /// Starts the server thread.
  void start();

  /// Stops the thread and closes the listening socket and every client. Idempotent.
  void shutdown();

  /// Writes all bytes to a connected client, waiting at most one second; only this client's writes wait meanwhile.
  /// Thread-safe. False when fd is not a current client, has bytes queued by queueWrite, or not everything went out.
  bool write(const socket_t fd, const uint8_t* buf, const size_t buf_len, size_t& written);

  /// Sends what the client takes at once and queues the rest; the server thread sends the queue as the client reads.
  /// Never waits. Thread-safe. False when fd is not a current client or its queue would grow beyond max_queued bytes
  /// (nothing is queued then).
  bool queueWrite(const socket_t fd, const uint8_t* buf, const size_t buf_len, const size_t max_queued);

  /// Closes a client from any thread, the server thread's callbacks included: the server thread closes it with the
  /// disconnect callback, and delivers no more of its bytes meanwhile.
  void closeClient(const socket_t fd);

  /// Marks a client as one that a new client may replace at the client limit. Thread-safe.
  void setClientReplaceable(const socket_t fd, bool replaceable);

  /// The server thread closes the client (as closeClient) once `deadline` has passed (checked at least every half
  /// second); none: no deadline. Thread-safe.
  void setClientDeadline(const socket_t fd, std::optional<Clock::time_point> deadline);

  int getPort() const
  {
    return port_;
  }

private:
  struct Client
  {
    std::mutex write_mutex;  // guards the descriptor's writes, queue and closing
    std::string queue;
    std::atomic<bool> queued{ false };  // the queue holds bytes
    bool closed = false;
    std::optional<Clock::time_point> deadline;  // under clients_mutex_
    bool closing = false;                       // under clients_mutex_
    bool replaceable = false;                   // under clients_mutex_
  };
  /// When the last refusal of one peer for one reason was logged, and how many came since.
  struct Refusals
  {
    Clock::time_point logged;
    uint64_t unlogged = 0;
  };

  void bind(size_t max_num_tries, std::chrono::milliseconds reconnection_time);
  void worker();
  void wake();
  /// False when accepting failed for want of resources.
  bool acceptClient();
  void readFromClient(socket_t fd);
  void flushQueue(socket_t fd);
  void removeClient(socket_t fd);
  void logRefusal(uint32_t peer, const std::string& reason);
  std::shared_ptr<Client> findClient(socket_t fd);

  int port_;
  socket_t listen_fd_ = INVALID_SOCKET;
  int wake_pipe_[2] = { -1, -1 };

  std::function<void(const socket_t)> connect_callback_;
  std::function<void(const socket_t)> disconnect_callback_;
  std::function<void(const socket_t, char*, int)> message_callback_;
  uint32_t max_clients_allowed_ = 0;
  std::optional<uint32_t> allowed_peer_;  // network byte order

  std::mutex clients_mutex_;  // guards clients_; a client's writes hold its own
                              // write_mutex
  std::map<socket_t, std::shared_ptr<Client>> clients_;

  static constexpr size_t MAX_REFUSAL_RECORDS = 256;
  std::map<std::pair<uint32_t, std::string>, Refusals> refusals_;  // server thread only

  std::atomic<bool> keep_running_{ false };
  std::mutex lifecycle_mutex_;
  std::thread worker_thread_;
  bool shut_down_ = false;
};
}  // namespace comm
}  // namespace urcl
