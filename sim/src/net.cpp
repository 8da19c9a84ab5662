/*
 * Wraps IPv4 TCP sockets with time limits and runs a small threaded server. Socket owns a
 * descriptor, and the free functions connect, read and write through non-blocking calls and poll.
 * TcpListener accepts on one thread and gives an accepted connection its own worker thread, up to
 * a limit. start opens the socket before launching the accept thread; stop raises the flag, joins
 * that thread and then the workers.
 */
#include "robot_sim/net.h"

#include "robot_sim/log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace robot_sim
{
namespace
{
// Takes numeric IPv4 addresses only, no host names. The port is stored in network byte order.
sockaddr_in makeAddress(const std::string& address, uint16_t port)
{
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
    throw std::invalid_argument("not an IPv4 address: '" + address + "'");
  return addr;
}

// Reads errno, so it has to be called before another system call overwrites it.
std::string errnoText(const std::string& what)
{
  return what + ": " + std::strerror(errno);
}
}  // namespace

Socket::~Socket()
{
  close();
}

Socket::Socket(Socket&& other) noexcept : fd_(other.fd_)
{
  // Only one Socket may own the descriptor; otherwise both destructors would close it.
  other.fd_ = -1;
}

Socket& Socket::operator=(Socket&& other) noexcept
{
  if (this != &other)
  {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void Socket::close()
{
  if (fd_ >= 0)
  {
    ::close(fd_);
    fd_ = -1;
  }
}

Socket listenTcp(const std::string& address, uint16_t port, int backlog)
{
  const sockaddr_in addr = makeAddress(address, port);
  Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid())
    throw std::runtime_error(errnoText("socket"));
  // Lets the port be bound again while old connections on it linger, which matters when acceptLoop
  // reopens the listener.
  int one = 1;
  ::setsockopt(sock.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(sock.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
    throw std::runtime_error(errnoText("cannot bind " + address + ":" + std::to_string(port)));
  if (::listen(sock.fd(), backlog) != 0)
    throw std::runtime_error(errnoText("cannot listen on " + address + ":" + std::to_string(port)));
  return sock;
}

// Reports failure through an empty Socket and, if error is given, a text, where listenTcp throws.
Socket connectTcp(const std::string& address, uint16_t port, const std::string& local_address,
                  std::chrono::milliseconds timeout, std::string* error)
{
  auto fail = [&](const std::string& text) {
    if (error)
      *error = text;
    return Socket();
  };
  sockaddr_in remote{};
  try
  {
    remote = makeAddress(address, port);
  }
  catch (const std::exception& e)
  {
    return fail(e.what());
  }
  Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid())
    return fail(errnoText("socket"));
  if (!local_address.empty())
  {
    sockaddr_in local{};
    try
    {
      local = makeAddress(local_address, 0);
    }
    catch (const std::exception& e)
    {
      return fail(e.what());
    }
    if (::bind(sock.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0)
      return fail(errnoText("cannot bind local address " + local_address));
  }
  // A blocking connect could not honor timeout. In non-blocking mode it returns EINPROGRESS and
  // poll does the waiting; the earlier flags are put back once connected.
  const int flags = ::fcntl(sock.fd(), F_GETFL, 0);
  ::fcntl(sock.fd(), F_SETFL, flags | O_NONBLOCK);
  if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) != 0)
  {
    if (errno != EINPROGRESS)
      return fail(errnoText("connect to " + address + ":" + std::to_string(port)));
    pollfd pfd{ sock.fd(), POLLOUT, 0 };
    const int ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
    if (ready <= 0)
      return fail("connect to " + address + ":" + std::to_string(port) + ": timed out");
    // Being writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
    int so_error = 0;
    socklen_t len = sizeof(so_error);
    ::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error != 0)
    {
      errno = so_error;
      return fail(errnoText("connect to " + address + ":" + std::to_string(port)));
    }
  }
  ::fcntl(sock.fd(), F_SETFL, flags);
  int one = 1;
  ::setsockopt(sock.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return sock;
}

bool waitReadable(int fd, int timeout_ms)
{
  // poll also reports a hangup or an error, so a true result can mean that the next receive finds
  // the connection closed.
  pollfd pfd{ fd, POLLIN, 0 };
  const int ready = ::poll(&pfd, 1, timeout_ms);
  return ready > 0;
}

ReceiveResult receiveSome(int fd, std::string& out, size_t capacity)
{
  char buffer[65536];
  const size_t want = std::min(capacity, sizeof(buffer));
  // Asking recv for 0 bytes would return 0, which reads as a closed connection further down.
  if (want == 0)
    return ReceiveResult::WouldBlock;
  const ssize_t n = ::recv(fd, buffer, want, MSG_DONTWAIT);
  if (n > 0)
  {
    out.append(buffer, static_cast<size_t>(n));
    return ReceiveResult::Data;
  }
  if (n == 0)
    return ReceiveResult::Closed;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
    return ReceiveResult::WouldBlock;
  return ReceiveResult::Error;
}

// Makes at most one receive per call. A partial line stays in buffer and yields Timeout, so the
// caller has to pass the same buffer again. With "ab\r\ncd" buffered, line becomes "ab", raw gets
// "ab\r\n" and "cd" remains.
LineResult readLine(int fd, std::string& buffer, std::string& line, size_t max_length, int timeout_ms, std::string* raw)
{
  size_t newline = buffer.find('\n');
  if (newline == std::string::npos)
  {
    if (buffer.size() > max_length)
      return LineResult::TooLong;
    if (!waitReadable(fd, timeout_ms))
      return LineResult::Timeout;
    const auto result = receiveSome(fd, buffer, 4096);
    if (result == ReceiveResult::Closed || result == ReceiveResult::Error)
      return LineResult::Closed;
    newline = buffer.find('\n');
    if (newline == std::string::npos)
      return buffer.size() > max_length ? LineResult::TooLong : LineResult::Timeout;
  }
  line = buffer.substr(0, newline);
  if (raw)
    *raw = buffer.substr(0, newline + 1);
  buffer.erase(0, newline + 1);
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  return LineResult::Line;
}

// A false result can leave part of the data already sent. The deadline is checked only when send
// makes no progress.
bool sendAll(int fd, const void* data, size_t size, std::chrono::milliseconds timeout)
{
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const char* p = static_cast<const char*>(data);
  while (size > 0)
  {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0)
    {
      p += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    pollfd pfd{ fd, POLLOUT, 0 };
    ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
  }
  return true;
}

// Sends what the kernel accepts now. True with data left in buffer means to try again later; false
// means that sending failed.
bool flushSome(int fd, std::string& buffer)
{
  while (!buffer.empty())
  {
    const ssize_t n = ::send(fd, buffer.data(), buffer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0)
    {
      buffer.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
      return true;
    return false;
  }
  return true;
}

bool sleepUnlessStopped(std::chrono::milliseconds duration, const std::atomic<bool>& stop)
{
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (!stop)
  {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      return true;
    // Naps of at most 10 ms bound how late a stop is noticed.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                              std::chrono::milliseconds(10)));
  }
  return false;
}

TcpListener::TcpListener(std::string name, std::string address, uint16_t port, Handler handler,
                         std::function<bool()> refuse)
  : name_(std::move(name))
  , address_(std::move(address))
  , port_(port)
  , handler_(std::move(handler))
  , refuse_(std::move(refuse))
{
}

TcpListener::~TcpListener()
{
  stop();
}

void TcpListener::start()
{
  // Opened on the caller's thread, so that a failed bind throws out of start.
  listen_socket_ = listenTcp(address_, port_);
  stop_ = false;
  accept_thread_ = std::thread([this] { acceptLoop(); });
}

void TcpListener::stop()
{
  // The accept thread is joined first, since it adds workers and uses listen_socket_. Handlers
  // receive the same stop_ flag and must return on it, or the join in reapWorkers keeps waiting
  // for them.
  stop_ = true;
  if (accept_thread_.joinable())
    accept_thread_.join();
  reapWorkers(true);
  listen_socket_.close();
}

size_t TcpListener::openConnections() const
{
  std::lock_guard<std::mutex> lock(workers_mutex_);
  size_t open = 0;
  for (const auto& worker : workers_)
  {
    // Finished workers stay in the list until they are reaped, so they are left out of the count
    // here.
    if (!worker->done)
      ++open;
  }
  return open;
}

void TcpListener::reapWorkers(bool all)
{
  std::lock_guard<std::mutex> lock(workers_mutex_);
  for (auto it = workers_.begin(); it != workers_.end();)
  {
    if (all || (*it)->done)
    {
      // The join must come before the erase, because destroying a std::thread that is still
      // joinable terminates the process. For a worker marked done it takes hardly any time.
      if ((*it)->thread.joinable())
        (*it)->thread.join();
      it = workers_.erase(it);
    }
    else
    {
      ++it;
    }
  }
}

void TcpListener::acceptLoop()
{
  while (!stop_)
  {
    reapWorkers(false);
    const bool refusing = refuse_ && refuse_();
    if (refusing && listen_socket_.valid())
    {
      // With the listener closed the kernel rejects new connections; merely not accepting them
      // would leave them waiting in the backlog.
      listen_socket_.close();
      logInfo(name_ + ": refusing connections");
    }
    else if (!refusing && !listen_socket_.valid())
    {
      try
      {
        listen_socket_ = listenTcp(address_, port_);
        logInfo(name_ + ": accepting connections again");
      }
      catch (const std::exception& e)
      {
        // A failed reopen is tried again on a later round, after the 20 ms pause below.
        logError(name_ + ": " + e.what());
      }
    }
    if (!listen_socket_.valid())
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // The 50 ms limit bounds the delay before stop_ and refuse_ are looked at again.
    if (!waitReadable(listen_socket_.fd(), 50))
      continue;
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    const int fd = ::accept4(listen_socket_.fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    Socket sock(fd);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    char peer_text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, peer_text, sizeof(peer_text));
    std::lock_guard<std::mutex> lock(workers_mutex_);
    // Finished workers that are not yet reaped count too. Leaving this round destroys sock, which
    // closes the connection.
    if (workers_.size() >= kMaxConnections)
    {
      logWarn(name_ + ": too many connections, closing the one from " + peer_text);
      continue;
    }
    logDebug(name_ + ": connection from " + peer_text + ":" + std::to_string(ntohs(peer.sin_port)));
    auto worker = std::make_unique<Worker>();
    // The pointer stays valid when the unique_ptr moves into workers_, as the Worker itself stays
    // in place, and reapWorkers joins the thread before erasing it.
    Worker* w = worker.get();
    w->thread = std::thread([this, w, s = std::move(sock)]() mutable {
      // An exception that left the thread function would end the whole process.
      try
      {
        handler_(std::move(s), stop_);
      }
      catch (const std::exception& e)
      {
        logError(name_ + ": connection handler failed: " + e.what());
      }
      w->done = true;
    });
    workers_.push_back(std::move(worker));
  }
}

}  // namespace robot_sim
