// Multi-client TCP server with callbacks on its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "ur_client_library/comm/socket_t.h"

namespace urcl
{
namespace comm
{
/// IPv4 TCP server listening on all local addresses (address reuse on, TCP_NODELAY on every
/// accepted connection). A thread started by start() accepts clients and reads from them; it
/// calls the connect, message and disconnect callbacks one at a time. Set callbacks, the client
/// limit and the allowed peer before start().
///
/// Not calling back: shutdown() closes the remaining clients without the disconnect callback.
class TCPServer
{
public:
  /// Largest number of bytes handed to one message callback.
  static constexpr size_t MAX_MESSAGE_SIZE = 4096;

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

  /// Clients beyond this number are accepted and closed at once (logged). Default: no limit.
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

  /// Writes all bytes to a connected client, waiting at most one second. Thread-safe.
  /// False when fd is not a current client or not everything went out.
  bool write(const socket_t fd, const uint8_t* buf, const size_t buf_len, size_t& written);

  int getPort() const
  {
    return port_;
  }

private:
  void bind(size_t max_num_tries, std::chrono::milliseconds reconnection_time);
  void worker();
  void acceptClient();
  void readFromClient(socket_t fd);
  void closeClient(socket_t fd);

  int port_;
  socket_t listen_fd_ = INVALID_SOCKET;
  int wake_pipe_[2] = { -1, -1 };

  std::function<void(const socket_t)> connect_callback_;
  std::function<void(const socket_t)> disconnect_callback_;
  std::function<void(const socket_t, char*, int)> message_callback_;
  uint32_t max_clients_allowed_ = 0;
  std::optional<uint32_t> allowed_peer_;  // network byte order

  std::mutex clients_mutex_;  // guards clients_ and writes to them
  std::set<socket_t> clients_;

  std::atomic<bool> keep_running_{ false };
  std::mutex lifecycle_mutex_;
  std::thread worker_thread_;
  bool shut_down_ = false;
};
}  // namespace comm
}  // namespace urcl
