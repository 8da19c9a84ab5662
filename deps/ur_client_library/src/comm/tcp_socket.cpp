/*
 * Connects to a host over IPv4 TCP and moves bytes with a time limit on socket waits. setup()
 * tries connectOnce() until it gets a descriptor, then stores it in fd_ and sets state_ to
 * Connected; reading and writing need both. Waits run through waitForEvents(), which takes an
 * absolute deadline, so retries do not stretch the total time. A failed read or write just marks
 * the socket Disconnected; the descriptor stays owned until close() or the next setup() releases
 * it.
 */
#include "ur_client_library/comm/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "ur_client_library/exceptions.h"
#include "ur_client_library/log.h"

namespace urcl
{
namespace comm
{
namespace
{
using Clock = std::chrono::steady_clock;

// Clamps at zero because poll() takes a negative timeout as "wait forever": a deadline 5 ms in the
// past gives 0, not -5. Fractions are cut off, so 0.9 ms left also gives 0.
int remainingMs(Clock::time_point deadline)
{
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// Returns the ready events, 0 on timeout, or -1 with errno set. poll() also reports POLLERR,
// POLLHUP and POLLNVAL unasked, so a positive result does not prove that the requested event
// occurred.
int waitForEvents(socket_t fd, short events, Clock::time_point deadline)
{
  while (true)
  {
    pollfd pfd{ fd, events, 0 };
    const int ret = ::poll(&pfd, 1, remainingMs(deadline));
    if (ret > 0)
      return pfd.revents;
    if (ret == 0)
      return 0;
    // A signal restarts the wait with the time still left, since remainingMs() is computed anew on
    // each pass.
    if (errno != EINTR)
      return -1;
  }
}

// Sends the whole buffer or returns false. On false, `written` tells how much the kernel already
// took, so the peer may hold the first part of a message.
bool sendAll(socket_t fd, const uint8_t* buf, size_t buf_len, size_t& written, std::chrono::milliseconds timeout)
{
  written = 0;
  const auto deadline = Clock::now() + timeout;
  while (written < buf_len)
  {
    // MSG_NOSIGNAL turns a broken connection into an EPIPE error instead of a SIGPIPE that could
    // end the process. MSG_DONTWAIT is needed because connected sockets are in blocking mode,
    // where send() could outlast the deadline.
    const ssize_t ret = ::send(fd, buf + written, buf_len - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (ret > 0)
    {
      written += static_cast<size_t>(ret);
      continue;
    }
    if (ret < 0 && errno == EINTR)
      continue;
    if (ret < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    {
      const int revents = waitForEvents(fd, POLLOUT, deadline);
      if (revents > 0 && !(revents & (POLLERR | POLLHUP)))
        continue;
      if (revents == 0)
        URCL_LOG_ERROR("Sending timed out after %zu of %zu bytes", written, buf_len);
    }
    return false;
  }
  return true;
}

uint32_t resolveIPv4(const std::string& host)
{
  in_addr addr{};
  if (::inet_pton(AF_INET, host.c_str(), &addr) == 1)
    return addr.s_addr;

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const int ret = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
  if (ret != 0 || result == nullptr)
    throw UrException("Cannot resolve address '" + host + "': " + ::gai_strerror(ret));
  // The AF_INET hint makes this cast valid. The first address is taken and must be copied out
  // before the list is freed.
  const uint32_t resolved = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(result);
  return resolved;
}

TCPSocket::TCPSocket() = default;

TCPSocket::~TCPSocket()
{
  close();
}

// Gives the local address of the connection, not the peer's, or an empty string when there is no
// socket.
std::string TCPSocket::getIP() const
{
  const socket_t fd = fd_.load();
  if (fd == INVALID_SOCKET)
    return "";
  sockaddr_in name{};
  socklen_t len = sizeof(name);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&name), &len) != 0)
    return "";
  char buffer[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &name.sin_addr, buffer, sizeof(buffer));
  return buffer;
}

// Makes one attempt and returns a connected descriptor that the caller then owns, or
// INVALID_SOCKET. It leaves fd_ and state_ alone.
socket_t TCPSocket::connectOnce(const std::string& host, int port)
{
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  try
  {
    addr.sin_addr.s_addr = resolveIPv4(host);
  }
  catch (const UrException& e)
  {
    URCL_LOG_ERROR("%s", e.what());
    return INVALID_SOCKET;
  }

  // Non-blocking mode lets connect() return at once with EINPROGRESS, so that the wait can be
  // limited by the connect timeout.
  const socket_t fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
  {
    URCL_LOG_ERROR("Cannot create socket: %s", std::strerror(errno));
    return INVALID_SOCKET;
  }

  const auto deadline = Clock::now() + getConnectTimeout();
  int ret = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  if (ret != 0 && errno == EINPROGRESS)
  {
    const int revents = waitForEvents(fd, POLLOUT, deadline);
    int error = 0;
    socklen_t len = sizeof(error);
    // Writable means just that the attempt is over; SO_ERROR tells how it ended. A refused
    // connection yields ECONNREFUSED here, which is passed on through errno for the log message
    // below.
    if (revents > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0)
      ret = 0;
    else
      errno = revents == 0 ? ETIMEDOUT : (error != 0 ? error : errno);
  }
  if (ret != 0)
  {
    URCL_LOG_DEBUG("Connecting to %s:%d failed: %s", host.c_str(), port, std::strerror(errno));
    ::close(fd);
    return INVALID_SOCKET;
  }

  // Back to blocking mode; every wait below goes through poll with a deadline.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Without Nagle's algorithm, small messages go out at once instead of waiting for earlier data
  // to be acknowledged.
  int flag = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &flag, sizeof(flag));
  return fd;
}

bool TCPSocket::setup(const std::string& host, const int port, const size_t max_num_tries,
                      const std::chrono::milliseconds reconnection_time)
{
  close();
  // Zero counts as one try. The pause comes between tries only, so three tries sleep at most
  // twice.
  const size_t tries = max_num_tries == 0 ? 1 : max_num_tries;
  for (size_t attempt = 1; attempt <= tries; ++attempt)
  {
    const socket_t fd = connectOnce(host, port);
    if (fd != INVALID_SOCKET)
    {
      // The descriptor is stored before the state, so a thread that sees Connected does not find
      // the old, empty fd_.
      fd_ = fd;
      state_ = SocketState::Connected;
      return true;
    }
    if (attempt < tries)
    {
      URCL_LOG_WARN("Failed to connect to %s:%d (attempt %zu of %zu), retrying in %lld ms", host.c_str(), port, attempt,
                    tries, static_cast<long long>(reconnection_time.count()));
      std::this_thread::sleep_for(reconnection_time);
    }
  }
  URCL_LOG_ERROR("Failed to connect to %s:%d", host.c_str(), port);
  state_ = SocketState::Invalid;
  return false;
}

// Reads whatever is there, up to buf_len, which must be above zero because recv() returns 0 for an
// empty buffer as well as for a closed connection. A timeout keeps the socket Connected, so the
// caller may try again; other failures mark it Disconnected.
ReadStatus TCPSocket::readSome(uint8_t* buf, size_t buf_len, size_t& read, std::chrono::milliseconds timeout)
{
  read = 0;
  const socket_t fd = fd_.load();
  if (fd == INVALID_SOCKET || state_.load() != SocketState::Connected)
    return ReadStatus::CLOSED;
  const int revents = waitForEvents(fd, POLLIN, Clock::now() + timeout);
  if (revents == 0)
    return ReadStatus::TIMEOUT;
  if (revents < 0)
  {
    state_ = SocketState::Disconnected;
    return ReadStatus::FAILED;
  }
  ssize_t ret;
  do
  {
    ret = ::recv(fd, buf, buf_len, 0);
  } while (ret < 0 && errno == EINTR);
  if (ret > 0)
  {
    read = static_cast<size_t>(ret);
    return ReadStatus::OK;
  }
  state_ = SocketState::Disconnected;
  return ret == 0 ? ReadStatus::CLOSED : ReadStatus::FAILED;
}

// Fills the buffer from as many reads as needed under one common deadline. If 12 of 20 bytes
// arrive before it passes, the result is TIMEOUT and those 12 are already gone from the stream.
ReadStatus TCPSocket::readExact(uint8_t* buf, size_t length, std::chrono::milliseconds timeout)
{
  const auto deadline = Clock::now() + timeout;
  size_t done = 0;
  while (done < length)
  {
    size_t got = 0;
    const auto status = readSome(buf + done, length - done, got, std::chrono::milliseconds(remainingMs(deadline)));
    if (status != ReadStatus::OK)
      return status;
    done += got;
  }
  return ReadStatus::OK;
}

bool TCPSocket::waitReadable(std::chrono::milliseconds timeout) const
{
  const socket_t fd = fd_.load();
  if (fd == INVALID_SOCKET)
    return false;
  // True also for a hang-up or a failed poll, so it means that a read will not just time out, not
  // that data is there.
  return waitForEvents(fd, POLLIN, Clock::now() + timeout) != 0;
}

bool TCPSocket::read(uint8_t* buf, const size_t buf_len, size_t& read)
{
  return readSome(buf, buf_len, read, getReceiveTimeout()) == ReadStatus::OK;
}

bool TCPSocket::write(const uint8_t* buf, const size_t buf_len, size_t& written)
{
  written = 0;
  const socket_t fd = fd_.load();
  if (fd == INVALID_SOCKET || state_.load() != SocketState::Connected)
    return false;
  if (sendAll(fd, buf, buf_len, written, DEFAULT_SEND_TIMEOUT))
    return true;
  // Part of the buffer may have been sent, so the stream can no longer be continued at a message
  // boundary.
  state_ = SocketState::Disconnected;
  return false;
}

void TCPSocket::close()
{
  // The exchange hands the descriptor to one caller only, so two threads closing at once cannot
  // close the same number twice.
  const socket_t fd = fd_.exchange(INVALID_SOCKET);
  if (fd != INVALID_SOCKET)
  {
    ::close(fd);
    state_ = SocketState::Closed;
  }
}

void TCPSocket::setReceiveTimeout(const timeval& timeout)
{
  // 1 s and 500000 us become 1500 ms; a rest below 1000 us is dropped.
  recv_timeout_ms_ = static_cast<int64_t>(timeout.tv_sec) * 1000 + timeout.tv_usec / 1000;
}
}  // namespace comm
}  // namespace urcl
