/*
 * Accepts TCP clients on one IPv4 port and serves them from a single worker thread built around
 * poll. The constructor already listens, start() launches the thread, and shutdown() ends it for
 * good and closes the descriptors. Connect, message and disconnect callbacks run on that thread.
 * Calls that end a client or change its deadline only update its record and wake the poll through
 * a pipe. clients_mutex_ guards the client table, while a client's write_mutex guards its queue
 * and the closing of its descriptor; where both are held, write_mutex is taken first.
 */
#include "ur_client_library/comm/tcp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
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
// write() holds the client's write_mutex for as long as sendAll runs, so removing that client may
// have to wait this long.
constexpr std::chrono::milliseconds SEND_TIMEOUT{ 1000 };

std::string addressText(uint32_t address)
{
  in_addr addr{};
  addr.s_addr = address;
  char buffer[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr, buffer, sizeof(buffer));
  return buffer;
}
}  // namespace

TCPServer::TCPServer(const int port, const size_t max_num_tries, const std::chrono::milliseconds reconnection_time)
  : port_(port)
{
  // Both ends are non-blocking: wake() cannot stall on a full pipe, and the drain loop in worker()
  // ends once the pipe is empty.
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
    throw UrException(std::string("Cannot create wake-up pipe: ") + std::strerror(errno));
  // A constructor that throws gets no destructor call, so the pipe has to be closed here.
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
  // Zero counts as one attempt. With 3 tries there are at most 2 pauses, because the last failure
  // throws at once.
  const size_t tries = max_num_tries == 0 ? 1 : max_num_tries;
  std::string error;
  for (size_t attempt = 1; attempt <= tries; ++attempt)
  {
    const socket_t fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      throw UrException(std::string("Cannot create server socket: ") + std::strerror(errno));
    // Lets a restarted server bind while old connections on this port are still in TIME_WAIT.
    int flag = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &flag, sizeof(flag));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd, SOMAXCONN) == 0)
    {
      // From here on the kernel completes connections and queues them, so clients can connect
      // before start(); they are served once the worker accepts them.
      listen_fd_ = fd;
      URCL_LOG_DEBUG("Listening on port %d", port_);
      return;
    }
    // Saved now, because close() and the calls after it may overwrite errno.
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
  // Resolved once, so a later change of the host name's address is not noticed. acceptClient()
  // reads the result without a lock, so set it before start().
  allowed_peer_ = resolveIPv4(address);
}

void TCPServer::start()
{
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  // A server that was shut down cannot start again, as its descriptors are closed.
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
  // The flag is cleared before the wake-up so that the woken thread sees it and leaves its loop.
  // The join has to precede closing the descriptors, which the worker polls. Callbacks must not
  // call this, since the worker would then join itself.
  keep_running_ = false;
  wake();
  if (worker_thread_.joinable())
    worker_thread_.join();

  // Clients still connected here are closed without a disconnect callback. Taking write_mutex lets
  // a running write finish, and the closed flag stops a later one that still holds the Client.
  std::map<socket_t, std::shared_ptr<Client>> clients;
  {
    std::lock_guard<std::mutex> clients_lock(clients_mutex_);
    clients.swap(clients_);
  }
  for (const auto& entry : clients)
  {
    std::lock_guard<std::mutex> write_lock(entry.second->write_mutex);
    entry.second->closed = true;
    ::close(entry.first);
  }
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  listen_fd_ = INVALID_SOCKET;
}

void TCPServer::wake()
{
  const char byte = 1;
  // A full pipe already wakes the thread.
  if (::write(wake_pipe_[1], &byte, 1) < 0 && errno != EAGAIN)
    URCL_LOG_DEBUG("Waking the server thread failed: %s", std::strerror(errno));
}

std::shared_ptr<TCPServer::Client> TCPServer::findClient(socket_t fd)
{
  // The shared pointer keeps the Client alive after this lock is released, even if the worker
  // erases the entry meanwhile.
  std::lock_guard<std::mutex> lock(clients_mutex_);
  const auto it = clients_.find(fd);
  return it == clients_.end() ? nullptr : it->second;
}

void TCPServer::worker()
{
  std::vector<pollfd> fds;
  std::vector<socket_t> due;
  Clock::time_point accept_paused_until;
  while (keep_running_)
  {
    const auto now = Clock::now();
    auto wait_until = now + std::chrono::milliseconds(POLL_INTERVAL_MS);
    fds.clear();
    due.clear();
    // Index 0 is the pipe, index 1 the listener, and clients start at index 2; the event handling
    // below depends on this order.
    fds.push_back({ wake_pipe_[0], POLLIN, 0 });
    // While accepting is paused the listener asks for no events, so a waiting connection does not
    // end the poll at once.
    fds.push_back({ listen_fd_, static_cast<short>(now >= accept_paused_until ? POLLIN : 0), 0 });
    {
      std::lock_guard<std::mutex> lock(clients_mutex_);
      for (const auto& entry : clients_)
      {
        const Client& client = *entry.second;
        if (client.closing || (client.deadline && *client.deadline <= now))
        {
          due.push_back(entry.first);
          continue;
        }
        // The nearest deadline shortens the wait, so that the client is dropped on time and not up
        // to POLL_INTERVAL_MS late.
        if (client.deadline)
          wait_until = std::min(wait_until, *client.deadline);
        // POLLOUT is requested only with bytes queued; an idle socket is usually writable and
        // would make every poll return immediately.
        fds.push_back({ entry.first, static_cast<short>(POLLIN | (client.queued ? POLLOUT : 0)), 0 });
      }
    }
    // Done after the lock is released, because removeClient() takes clients_mutex_ itself and runs
    // the disconnect callback.
    for (const socket_t fd : due)
      removeClient(fd);
    // The callbacks took time and may have changed the table, so the poll list is built afresh.
    if (!due.empty())
      continue;

    // The cast rounds down: with 0.4 ms left it gives 0, and the loop would spin until the
    // deadline. Adding 1 makes poll wait just past it.
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(wait_until - now).count() + 1;
    const int ret = ::poll(fds.data(), fds.size(), static_cast<int>(timeout));
    if (ret < 0)
    {
      if (errno == EINTR)
        continue;
      URCL_LOG_ERROR("TCP server on port %d: poll failed: %s", port_, std::strerror(errno));
      break;
    }
    if (!keep_running_)
      break;
    if (fds[0].revents & POLLIN)
    {
      char drain[64];
      while (::read(wake_pipe_[0], drain, sizeof(drain)) > 0)
      {
      }
    }
    // Clients first: a robot that closes its connection and opens a new one (a restarted program)
    // is then seen leaving before it comes back, and the client limit counts it once.
    for (size_t i = 2; i < fds.size() && keep_running_; ++i)
    {
      if (fds[i].revents & POLLOUT)
        flushQueue(fds[i].fd);
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
        readFromClient(fds[i].fd);
    }
    if (keep_running_ && (fds[1].revents & POLLIN))
    {
      // Out of descriptors: try again a little later instead of spinning on the listener.
      if (!acceptClient())
        accept_paused_until = Clock::now() + std::chrono::milliseconds(100);
    }
  }
}

// Returns false only for accept errors that call for a pause; a refused connection counts as
// handled and returns true.
bool TCPServer::acceptClient()
{
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  const socket_t fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
  if (fd < 0)
  {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
      return true;
    logRefusal(0, std::string("accept failed: ") + std::strerror(errno));
    return false;
  }

  if (allowed_peer_ && addr.sin_addr.s_addr != *allowed_peer_)
  {
    logRefusal(addr.sin_addr.s_addr, "only the robot may connect");
    ::close(fd);
    return true;
  }

  bool clients_full = false;
  {
    std::lock_guard<std::mutex> lock(clients_mutex_);
    // Clients already marked as closing do not count towards the limit, although they stay in the
    // table until the worker removes them.
    size_t staying = 0;
    Client* replaced = nullptr;
    for (const auto& entry : clients_)
    {
      if (entry.second->closing)
        continue;
      ++staying;
      if (entry.second->replaceable)
        replaced = entry.second.get();
    }
    // A limit of 0 means no limit. With a limit of 1 and one replaceable client, staying is 1, so
    // the old client is marked and the new one admitted. The connect callback of the new client
    // then runs before the disconnect callback of the old one, which follows in the next round.
    if (max_clients_allowed_ > 0 && staying >= max_clients_allowed_ && replaced)
    {
      URCL_LOG_DEBUG("TCP server on port %d: a new client takes the place of one that may be replaced", port_);
      replaced->closing = true;
    }
    else if (max_clients_allowed_ > 0 && staying >= max_clients_allowed_)
    {
      ::close(fd);
      clients_full = true;
    }
    // The entry has to exist before the connect callback runs, so that the callback can already
    // write to the client or set its deadline.
    if (!clients_full)
      clients_.emplace(fd, std::make_shared<Client>());
  }
  if (clients_full)
  {
    logRefusal(addr.sin_addr.s_addr, "at most " + std::to_string(max_clients_allowed_) + " client(s) allowed");
    return true;
  }
  // Sends small messages without waiting for earlier data to be acknowledged.
  int flag = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &flag, sizeof(flag));
  URCL_LOG_DEBUG("TCP server on port %d: client %s connected as fd %d", port_,
                 addressText(addr.sin_addr.s_addr).c_str(), fd);
  if (connect_callback_)
    connect_callback_(fd);
  return true;
}

// Logs a refusal at most once per REFUSAL_LOG_PERIOD for the same peer and reason, and counts the
// ones in between. If three more follow the first within the period, the next one after it is
// logged with "3 more".
void TCPServer::logRefusal(uint32_t peer, const std::string& reason)
{
  const auto now = Clock::now();
  if (refusals_.size() >= MAX_REFUSAL_RECORDS)
  {
    // A flood from many addresses: forget the quiet ones (they log again when they return).
    for (auto it = refusals_.begin(); it != refusals_.end();)
      it = now - it->second.logged >= REFUSAL_LOG_PERIOD ? refusals_.erase(it) : std::next(it);
    if (refusals_.size() >= MAX_REFUSAL_RECORDS)
      peer = 0;  // counted under one shared record
  }
  const auto key = std::make_pair(peer, reason);
  auto it = refusals_.find(key);
  if (it != refusals_.end() && now - it->second.logged < REFUSAL_LOG_PERIOD)
  {
    ++it->second.unlogged;
    return;
  }
  // The count is read before the record is replaced, which resets it to 0 and starts a new period.
  const uint64_t unlogged = it == refusals_.end() ? 0 : it->second.unlogged;
  refusals_[key] = Refusals{ now, 0 };
  const std::string from = peer == 0 ? std::string("an unknown peer") : addressText(peer);
  if (unlogged > 0)
    URCL_LOG_WARN("TCP server on port %d: refused connection from %s (%s); %llu more refused since the last message",
                  port_, from.c_str(), reason.c_str(), static_cast<unsigned long long>(unlogged));
  else
    URCL_LOG_WARN("TCP server on port %d: refused connection from %s (%s)", port_, from.c_str(), reason.c_str());
}

void TCPServer::readFromClient(socket_t fd)
{
  // One byte more than recv may fill, to leave room for the terminator.
  char buffer[MAX_MESSAGE_SIZE + 1];
  ssize_t ret;
  do
  {
    ret = ::recv(fd, buffer, MAX_MESSAGE_SIZE, MSG_DONTWAIT);
  } while (ret < 0 && errno == EINTR);
  if (ret < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    return;
  // Zero means that the peer closed its side, and a negative value is a real error here; both end
  // the client.
  if (ret <= 0)
  {
    removeClient(fd);
    return;
  }
  {
    // Bytes of a client that is being closed go nowhere.
    std::lock_guard<std::mutex> lock(clients_mutex_);
    const auto it = clients_.find(fd);
    if (it == clients_.end() || it->second->closing)
      return;
  }
  // Lets the callback read the data as a C string; the length is still needed when the data
  // contains zero bytes. One call passes on what has arrived, which can be part of a message or
  // several.
  buffer[ret] = '\0';
  if (message_callback_)
    message_callback_(fd, buffer, static_cast<int>(ret));
}

void TCPServer::flushQueue(socket_t fd)
{
  const auto client = findClient(fd);
  if (!client)
    return;
  std::lock_guard<std::mutex> lock(client->write_mutex);
  while (!client->closed && !client->queue.empty())
  {
    const ssize_t ret = ::send(fd, client->queue.data(), client->queue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (ret > 0)
    {
      // send may take only part of the queue; the rest moves to the front and keeps its order.
      client->queue.erase(0, static_cast<size_t>(ret));
      continue;
    }
    if (ret < 0 && errno == EINTR)
      continue;
    if (ret < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      break;
    URCL_LOG_DEBUG("TCP server on port %d: writing to fd %d failed: %s", port_, fd, std::strerror(errno));
    // Nothing more can be delivered, and an empty queue also stops the requests for POLLOUT.
    client->queue.clear();
    // Marking is enough here: removeClient() locks write_mutex, which this method already holds.
    closeClient(fd);
  }
  // worker() reads this flag to decide whether to ask for POLLOUT.
  client->queued = !client->queue.empty();
}

void TCPServer::removeClient(socket_t fd)
{
  std::shared_ptr<Client> client;
  {
    std::lock_guard<std::mutex> lock(clients_mutex_);
    const auto it = clients_.find(fd);
    if (it == clients_.end())
      return;
    client = it->second;
  }
  URCL_LOG_DEBUG("TCP server on port %d: client fd %d disconnected", port_, fd);
  // Runs without a lock and while the client is still in the table, so the callback can call back
  // into the server with this fd.
  if (disconnect_callback_)
    disconnect_callback_(fd);
  {
    std::lock_guard<std::mutex> lock(clients_mutex_);
    clients_.erase(fd);
  }
  // A writer in progress finishes first; after this nobody writes to the (reusable) number.
  std::lock_guard<std::mutex> write_lock(client->write_mutex);
  client->closed = true;
  ::close(fd);
}

void TCPServer::closeClient(const socket_t fd)
{
  {
    std::lock_guard<std::mutex> lock(clients_mutex_);
    const auto it = clients_.find(fd);
    if (it == clients_.end() || it->second->closing)
      return;
    // Only a mark: the worker removes the client in its next round, so the disconnect callback
    // runs on that thread. Further calls for the same client do nothing.
    it->second->closing = true;
  }
  wake();
}

void TCPServer::setClientReplaceable(const socket_t fd, bool replaceable)
{
  std::lock_guard<std::mutex> lock(clients_mutex_);
  const auto it = clients_.find(fd);
  if (it != clients_.end())
    it->second->replaceable = replaceable;
}

void TCPServer::setClientDeadline(const socket_t fd, std::optional<Clock::time_point> deadline)
{
  {
    std::lock_guard<std::mutex> lock(clients_mutex_);
    const auto it = clients_.find(fd);
    if (it == clients_.end())
      return;
    // An empty value removes the deadline, and a time already past gets the client removed in the
    // next round.
    it->second->deadline = deadline;
  }
  // The running poll was given a timeout based on the old deadline and has to compute it again.
  wake();
}

bool TCPServer::write(const socket_t fd, const uint8_t* buf, const size_t buf_len, size_t& written)
{
  written = 0;
  const auto client = findClient(fd);
  if (!client)
    return false;
  std::lock_guard<std::mutex> lock(client->write_mutex);
  // Bytes sent now would overtake those still queued, so a direct write is refused until the queue
  // is empty.
  if (client->closed || !client->queue.empty())
    return false;
  if (sendAll(fd, buf, buf_len, written, SEND_TIMEOUT))
    return true;
  URCL_LOG_ERROR("TCP server on port %d: writing to fd %d failed after %zu of %zu bytes", port_, fd, written, buf_len);
  return false;
}

// True means that the bytes were sent or queued, not that the peer received them.
bool TCPServer::queueWrite(const socket_t fd, const uint8_t* buf, const size_t buf_len, const size_t max_queued)
{
  const auto client = findClient(fd);
  if (!client)
    return false;
  std::lock_guard<std::mutex> lock(client->write_mutex);
  // The whole message is checked before any of it is sent, so the limit never cuts one: with 60
  // bytes queued and a limit of 100, a message of 50 is refused.
  if (client->closed || client->queue.size() + buf_len > max_queued)
    return false;
  size_t sent = 0;
  // Sending directly is allowed only with an empty queue, which keeps messages in order.
  while (client->queue.empty() && sent < buf_len)
  {
    const ssize_t ret = ::send(fd, buf + sent, buf_len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (ret > 0)
      sent += static_cast<size_t>(ret);
    else if (!(ret < 0 && errno == EINTR))
      break;  // full, or failed: the server thread finds out when it sends the
              // rest
  }
  // Only the unsent tail is kept: if 30 of 50 bytes went out, the last 20 are queued and the
  // worker is woken to ask for POLLOUT.
  client->queue.append(reinterpret_cast<const char*>(buf) + sent, buf_len - sent);
  client->queued = !client->queue.empty();
  if (client->queued)
    wake();
  return true;
}
}  // namespace comm
}  // namespace urcl
