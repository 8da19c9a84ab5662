/*
 * Serves a trajectory to the robot point by point over a TCP connection, on the robot's request.
 * execute stores the points as pending and blocks; the server's callbacks do the sending. The
 * first new index the robot asks for makes the pending points active, each higher index is
 * answered with one line, and an index past the end gets a sentinel. The robot's -1, a lost
 * connection, a failed write or too long a silence ends the run and wakes execute.
 * trajectory_mutex_ guards the state shared by execute and the callbacks.
 */
#include "tervala/lowbandwidth_trajectory_follower.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <locale>
#include <sstream>
#include <stdexcept>

#include <ros/console.h>

#include "tervala/lowbandwidth_protocol.h"

namespace
{
using Clock = std::chrono::steady_clock;

// How often a waiting execute looks at the interrupt flag.
constexpr std::chrono::milliseconds INTERRUPT_POLL{ 10 };
constexpr std::chrono::seconds REFUSAL_LOG_PERIOD{ 5 };

// Monotonic time as a plain integer, so that a change of the system clock cannot cause or hide a
// timeout.
int64_t nowNs()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Runs in the initializer list, so an empty callback throws before the constructor body makes its
// first call to it.
std::function<void(bool)> requireCallback(std::function<void(bool)> callback)
{
  if (!callback)
  {
    throw std::invalid_argument("LowBandwidthTrajectoryFollower needs a program state callback");
  }
  return callback;
}

// Tests the unsigned value before narrowing it: 0 and 65536 throw, 1 and 65535 pass.
int checkedPort(uint32_t port)
{
  if (port == 0 || port > 65535)
  {
    throw std::invalid_argument("LowBandwidthTrajectoryFollower: port " + std::to_string(port) +
                                " is not in range [1, 65535]");
  }
  return static_cast<int>(port);
}

// An empty host gives no address, which peerAllowed takes as permission for any peer. Otherwise
// the name is resolved once, to the first IPv4 address found; a later change of the name's address
// goes unnoticed. The result stays in network byte order, ready to compare with sin_addr.
std::optional<in_addr_t> resolvePeer(const std::string& host)
{
  if (host.empty())
  {
    return std::nullopt;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
  if (error != 0 || result == nullptr)
  {
    throw std::invalid_argument("LowBandwidthTrajectoryFollower: cannot resolve robot address " + host + ": " +
                                ::gai_strerror(error));
  }
  const in_addr_t address = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(result);
  return address;
}

// "(flag,index,q1,...,q6,v1,...,v6,t)\r\n", numbers as printf's %g writes them, in the C locale.
std::string formatAnswer(const std::array<double, 6>& positions, const std::array<double, 6>& velocities, double index,
                         double seconds, bool sentinel)
{
  // With a global locale that writes decimal commas, 0.5 would become two fields. The stream's
  // default of six significant digits turns 1.2345678 into 1.23457. A sentinel for index 2 reads
  // "(1,2," followed by thirteen zeros separated by commas.
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << '(' << (sentinel ? 1 : 0) << ',' << index;
  for (const double q : positions)
  {
    out << ',' << q;
  }
  for (const double v : velocities)
  {
    out << ',' << v;
  }
  out << ',' << seconds << ")\r\n";
  return out.str();
}
}  // namespace

LowBandwidthTrajectoryFollower::LowBandwidthTrajectoryFollower(uint32_t port,
                                                               std::function<void(bool)> program_state_callback,
                                                               const std::string& robot_ip)
  : port_(port)
  , program_state_callback_(requireCallback(std::move(program_state_callback)))
  , allowed_peer_(resolvePeer(robot_ip))
  , server_(checkedPort(port), 0, std::chrono::milliseconds(1000))
  , last_message_time_(0)
  , cancel_requested_(false)
  , execution_finished_(false)
  , execution_succeeded_(false)
  , client_fd_(-1)
  , last_requested_index_(-1)
{
  // Reports the disconnected state before the server starts, so this false cannot overwrite the
  // true of an early connection.
  program_state_callback_(false);

  server_.setMessageCallback(
      [this](const urcl::socket_t fd, char* buffer, int length) { messageCallback(fd, buffer, length); });
  server_.setConnectCallback([this](const urcl::socket_t fd) { connectionCallback(fd); });
  server_.setDisconnectCallback([this](const urcl::socket_t fd) { disconnectionCallback(fd); });
  server_.setMaxClientsAllowed(1);
  server_.start();
  ROS_INFO("[LowBandwidthTrajectoryFollower] Initialized");
}

LowBandwidthTrajectoryFollower::~LowBandwidthTrajectoryFollower()
{
  // The server thread calls into the members below; it ends before they go.
  server_.shutdown();
}

bool LowBandwidthTrajectoryFollower::start()
{
  // The server has been listening since the constructor, so there is nothing to open for a single
  // trajectory; whether a robot is connected is not tested here.
  return true;
}

void LowBandwidthTrajectoryFollower::stop()
{
}

bool LowBandwidthTrajectoryFollower::peerAllowed(int fd)
{
  if (!allowed_peer_)
  {
    return true;
  }
  sockaddr_in peer{};
  socklen_t length = sizeof(peer);
  // A peer whose address cannot be read, or is not IPv4, counts as refused.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET)
  {
    return false;
  }
  if (peer.sin_addr.s_addr == *allowed_peer_)
  {
    return true;
  }
  // At most one warning per period, so that a busy stranger cannot flood the log.
  const auto now = Clock::now();
  // The first refusal is logged because no time is stored yet. With refusals at 0, 3 and 5 s, the
  // first and the last are logged.
  if (!last_refusal_log_ || now - *last_refusal_log_ >= REFUSAL_LOG_PERIOD)
  {
    last_refusal_log_ = now;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    ROS_WARN("[LowBandwidthTrajectoryFollower] Refused connection from %s: only the robot may connect.", text);
  }
  return false;
}

void LowBandwidthTrajectoryFollower::connectionCallback(int fd)
{
  if (!peerAllowed(fd))
  {
    // The server closes it when it sees the end of the connection.
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(trajectory_mutex_);
    if (client_fd_ >= 0)
    {
      ROS_ERROR("[LowBandwidthTrajectoryFollower] Connection request received while connection is already "
                "established. Only one connection is allowed at a time. Ignoring this request.");
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    ROS_INFO("[LowBandwidthTrajectoryFollower] Robot connected at FD %d. Ready to receive trajectory commands.", fd);
    client_fd_ = fd;
  }
  // Called after the lock is released, so the callback can take its time without holding up
  // execute.
  program_state_callback_(true);
}

void LowBandwidthTrajectoryFollower::disconnectionCallback(int fd)
{
  {
    std::lock_guard<std::mutex> lock(trajectory_mutex_);
    // Refused connections end up here too when they close. Their descriptor is not client_fd_, so
    // they leave the running trajectory and the reported state alone.
    if (fd != client_fd_)
    {
      return;
    }
    ROS_INFO("[LowBandwidthTrajectoryFollower] Client at FD %d disconnected.", fd);
    client_fd_ = -1;
    execution_succeeded_ = false;
    endTrajectory();
  }
  program_state_callback_(false);
}

// Callers hold trajectory_mutex_ and set execution_succeeded_ themselves, since execute returns it
// once it sees execution_finished_. Resetting the index to -1 lets the next trajectory begin at 0.
// client_fd_ is kept, so after a timeout the same connection can serve the next run.
void LowBandwidthTrajectoryFollower::endTrajectory()
{
  last_requested_index_ = -1;
  execution_finished_ = true;
  active_trajectory_.clear();
  pending_trajectory_.clear();
  trajectory_ended_.notify_all();
}

void LowBandwidthTrajectoryFollower::messageCallback(int fd, const char* buffer, int length)
{
  std::lock_guard<std::mutex> lock(trajectory_mutex_);
  if (fd != client_fd_)
  {
    return;
  }
  // Taken before parsing: even a message that cannot be parsed shows that the robot is alive and
  // restarts the timeout.
  last_message_time_ = nowNs();
  const std::optional<int32_t> parsed =
      lowbandwidth_protocol::parseRequest(buffer, static_cast<std::size_t>(std::max(length, 0)));
  if (!parsed)
  {
    return;
  }
  const int32_t value = *parsed;

  if (value == -1)
  {
    ROS_DEBUG("Received success message");
    // Only a trajectory whose points the robot got can succeed.
    if (!active_trajectory_.empty())
    {
      execution_succeeded_ = true;
      endTrajectory();
    }
    return;
  }

  // Points move over only when none are active. A request that arrives while both lists are empty
  // is left unanswered below.
  if (active_trajectory_.empty())
  {
    active_trajectory_.swap(pending_trajectory_);
    pending_trajectory_.clear();
  }
  // Repeated and older indices get no second answer. As last_requested_index_ is at least -1, a
  // value that passes is 0 or more, which makes the casts to size_t below valid. With two points,
  // 0 and 1 get waypoints, 2 gets the sentinel, and -1 then reports success.
  if (value <= last_requested_index_ || active_trajectory_.empty())
  {
    return;
  }

  ROS_DEBUG("Received request from robot: %i", value);
  static const std::array<double, 6> zeros{};
  bool sent = false;
  // A cancel is not pushed to the robot: it replaces the answer to its next request. The
  // trajectory stays active, so execute keeps waiting for the robot's -1 and then returns true
  // even though it was cancelled.
  if (cancel_requested_)
  {
    ROS_DEBUG("Cancel requested, sending sentinel: %i", value);
    sent = executePoint(zeros, zeros, value, 0.0, true);
  }
  else if (static_cast<std::size_t>(value) < active_trajectory_.size())
  {
    ROS_DEBUG("Sending waypoint: %i", value);
    const TrajectoryPoint& point = active_trajectory_[static_cast<std::size_t>(value)];
    // time_from_start counts microseconds, the robot gets seconds: 2500000 becomes 2.5.
    sent = executePoint(point.positions, point.velocities, value,
                        static_cast<double>(point.time_from_start.count()) / 1000000.0, false);
  }
  else
  {
    ROS_DEBUG("Sending sentinel: %i", value);
    sent = executePoint(zeros, zeros, value, 0.0, true);
  }
  execution_succeeded_ = sent;
  last_requested_index_ = value;
  // execution_succeeded_ is already false here, so execute returns failure at once instead of
  // waiting for the timeout.
  if (!sent)
  {
    endTrajectory();
  }
}

bool LowBandwidthTrajectoryFollower::executePoint(const std::array<double, 6>& positions,
                                                  const std::array<double, 6>& velocities, double index, double seconds,
                                                  bool sentinel)
{
  if (client_fd_ < 0)
  {
    ROS_ERROR("[LowBandwidthTrajectoryFollower] Execute Point not possible, no connection to robot");
    return false;
  }
  const std::string line = formatAnswer(positions, velocities, index, seconds, sentinel);
  ROS_DEBUG("Sending message %s", line.c_str());
  std::size_t written = 0;
  // The terminating NUL goes out too.
  return server_.write(client_fd_, reinterpret_cast<const uint8_t*>(line.c_str()), line.size() + 1, written);
}

// Blocks until the run ends, and works on a copy of the points. A missing connection is no
// immediate error: the robot may still connect and ask for point 0 before TIMEOUT has passed.
bool LowBandwidthTrajectoryFollower::execute(std::vector<TrajectoryPoint>& trajectory, std::atomic<bool>& interrupt)
{
  ROS_INFO("[LowBandwidthTrajectoryFollower] Starting execution of trajectory request");
  if (trajectory.empty())
  {
    ROS_ERROR("[LowBandwidthTrajectoryFollower] Received an empty trajectory, nothing to execute.");
    return false;
  }
  std::unique_lock<std::mutex> lock(trajectory_mutex_);
  pending_trajectory_ = trajectory;
  // A late -1 or cancel of an earlier trajectory must not finish this one.
  cancel_requested_ = interrupt.load();
  execution_succeeded_ = false;
  execution_finished_ = false;
  last_message_time_ = nowNs();

  const int64_t timeout_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(TIMEOUT).count();
  while (true)
  {
    if (execution_finished_)
    {
      ROS_INFO("[LowBandwidthTrajectoryFollower] Execute done, returning result (cancel: %i)",
               cancel_requested_ ? 1 : 0);
      return execution_succeeded_;
    }
    // Nothing notifies the condition variable when interrupt changes, so the flag is copied on
    // each pass, at least about every INTERRUPT_POLL.
    cancel_requested_ = interrupt.load();
    const int64_t silent_ns = nowNs() - last_message_time_;
    if (silent_ns > timeout_ns)
    {
      ROS_ERROR("[LowBandwidthTrajectoryFollower] No message received from robot within timeout (%d ms) during "
                "trajectory execution! Aborting trajectory execution.",
                static_cast<int>(TIMEOUT.count()));
      execution_succeeded_ = false;
      endTrajectory();
      // Back to the top, where execution_finished_ is now set and the false result is returned.
      continue;
    }
    // The extra nanosecond matches the strict comparison above: with a timeout of 1000 and a
    // silence of 400, waiting 601 reaches 1001, which counts as expired.
    const std::chrono::nanoseconds until_timeout(timeout_ns - silent_ns + 1);
    // Waiting releases the lock, which lets the callbacks work. A spurious wakeup does no harm, as
    // the loop tests everything again.
    trajectory_ended_.wait_for(lock, std::min<std::chrono::nanoseconds>(until_timeout, INTERRUPT_POLL));
  }
}
