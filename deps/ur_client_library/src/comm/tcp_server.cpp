#include "ur_client_library/comm/tcp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "ur_client_library/comm/tcp_socket.h"
#include "ur_client_library/exceptions.h"
#include "ur_client_library/log.h"

namespace urcl
{
namespace comm
{
namespace
{
// Upper bound of one poll round of the server thread; shutdown wakes it earlier through a pipe.
constexpr int POLL_INTERVAL_MS = 500;
constexpr std::chrono::milliseconds SEND_TIMEOUT{ 1000 };

std::string addressText(const sockaddr_in& addr)
{
  char buffer[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, buffer, sizeof(buffer));
  return buffer;
}
}  // namespace

TCPServer::TCPServer(const int port, const size_t max_num_tries, const std::chrono::milliseconds reconnection_time)
  : port_(port)
{
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
    throw UrException(std::string("Cannot create wake-up pipe: ") + std::strerror(errno));
  try
  {
    bind(max_num_tries, reconnection_time);
  }
  catch (...)
  {
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
    throw;
  }
}

TCPServer::~TCPServer()
{
  shutdown();
}

void TCPServer::bind(size_t max_num_tries, std::chrono::milliseconds reconnection_time)
{
  const size_t tries = max_num_tries == 0 ? 1 : max_num_tries;
  std::string error;
  for (size_t attempt = 1; attempt <= tries; ++attempt)
  {
    const socket_t fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      throw UrException(std::string("Cannot create server socket: ") + std::strerror(errno));
    int flag = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &flag, sizeof(flag));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd, 8) == 0)
    {
      listen_fd_ = fd;
      URCL_LOG_DEBUG("Listening on port %d", port_);
      return;
    }
    error = std::strerror(errno);
    ::close(fd);
    if (attempt < tries)
    {
      URCL_LOG_WARN("Failed to bind port %d (%s), attempt %zu of %zu; retrying in %lld ms", port_, error.c_str(),
                    attempt, tries, static_cast<long long>(reconnection_time.count()));
      std::this_thread::sleep_for(reconnection_time);
    }
  }
  throw UrException("Failed to bind TCP server to port " + std::to_string(port_) + ": " + error);
}

void TCPServer::setAllowedPeer(const std::string& address)
{
  allowed_peer_ = resolveIPv4(address);
}

void TCPServer::start()
{
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  if (shut_down_ || worker_thread_.joinable())
    return;
  keep_running_ = true;
  worker_thread_ = std::thread(&TCPServer::worker, this);
}

void TCPServer::shutdown()
{
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  if (shut_down_)
    return;
  shut_down_ = true;
  keep_running_ = false;
  const char wake = 1;
  if (::write(wake_pipe_[1], &wake, 1) < 0)
    URCL_LOG_DEBUG("Waking the server thread failed: %s", std::strerror(errno));
  if (worker_thread_.joinable())
    worker_thread_.join();

  std::lock_guard<std::mutex> clients_lock(clients_mutex_);
  for (const socket_t fd : clients_)
    ::close(fd);
  clients_.clear();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  listen_fd_ = INVALID_SOCKET;
}

void TCPServer::worker()
{
  std::vector<pollfd> fds;
  while (keep_running_)
  {
    fds.clear();
    fds.push_back({ wake_pipe_[0], POLLIN, 0 });
    fds.push_back({ listen_fd_, POLLIN, 0 });
    {
      std::lock_guard<std::mutex> lock(clients_mutex_);
      for (const socket_t fd : clients_)
        fds.push_back({ fd, POLLIN, 0 });
    }
    const int ret = ::poll(fds.data(), fds.size(), POLL_INTERVAL_MS);
    if (ret < 0)
    {
      if (errno == EINTR)
        continue;
      URCL_LOG_ERROR("TCP server on port %d: poll failed: %s", port_, std::strerror(errno));
      break;
    }
    if (!keep_running_)
      break;
    // Clients first: a robot that closes its connection and opens a new one (a restarted program)
    // is then seen leaving before it comes back, and the client limit counts it once.
    for (size_t i = 2; i < fds.size() && keep_running_; ++i)
    {
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
        readFromClient(fds[i].fd);
    }
    if (keep_running_ && (fds[1].revents & POLLIN))
      acceptClient();
  }
}

void TCPServer::acceptClient()
{
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  const socket_t fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
  if (fd < 0)
  {
    URCL_LOG_ERROR("TCP server on port %d: accept failed: %s", port_, std::strerror(errno));
    return;
  }

  if (allowed_peer_ && addr.sin_addr.s_addr != *allowed_peer_)
  {
    URCL_LOG_WARN("TCP server on port %d: refused connection from %s (only the robot may connect)", port_,
                  addressText(addr).c_str());
    ::close(fd);
    return;
  }

  {
    std::lock_guard<std::mutex> lock(clients_mutex_);
    if (max_clients_allowed_ > 0 && clients_.size() >= max_clients_allowed_)
    {
      URCL_LOG_WARN("TCP server on port %d: connection from %s refused, at most %u client(s) allowed", port_,
                    addressText(addr).c_str(), max_clients_allowed_);
      ::close(fd);
      return;
    }
    clients_.insert(fd);
  }
  int flag = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &flag, sizeof(flag));
  URCL_LOG_DEBUG("TCP server on port %d: client %s connected as fd %d", port_, addressText(addr).c_str(), fd);
  if (connect_callback_)
    connect_callback_(fd);
}

void TCPServer::readFromClient(socket_t fd)
{
  char buffer[MAX_MESSAGE_SIZE + 1];
  ssize_t ret;
  do
  {
    ret = ::recv(fd, buffer, MAX_MESSAGE_SIZE, MSG_DONTWAIT);
  } while (ret < 0 && errno == EINTR);
  if (ret < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    return;
  if (ret <= 0)
  {
    closeClient(fd);
    return;
  }
  buffer[ret] = '\0';
  if (message_callback_)
    message_callback_(fd, buffer, static_cast<int>(ret));
}

void TCPServer::closeClient(socket_t fd)
{
  URCL_LOG_DEBUG("TCP server on port %d: client fd %d disconnected", port_, fd);
  if (disconnect_callback_)
    disconnect_callback_(fd);
  std::lock_guard<std::mutex> lock(clients_mutex_);
  clients_.erase(fd);
  ::close(fd);
}

bool TCPServer::write(const socket_t fd, const uint8_t* buf, const size_t buf_len, size_t& written)
{
  written = 0;
  std::lock_guard<std::mutex> lock(clients_mutex_);
  if (clients_.count(fd) == 0)
    return false;
  if (sendAll(fd, buf, buf_len, written, SEND_TIMEOUT))
    return true;
  URCL_LOG_ERROR("TCP server on port %d: writing to fd %d failed after %zu of %zu bytes", port_, fd, written, buf_len);
  return false;
}
}  // namespace comm
}  // namespace urcl
