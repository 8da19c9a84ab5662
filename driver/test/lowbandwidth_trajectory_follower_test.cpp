// The low-bandwidth follower seen from a raw TCP client playing the robot-side program.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tervala/lowbandwidth_trajectory_follower.h"

namespace
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const ROBOT = "127.0.0.70";
const char* const STRANGER = "127.0.0.71";

/// A TCP connection to the follower from a given local address.
class Client
{
public:
  Client(const std::string& local, int port)
  {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, local.c_str(), &from.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0)
      throw std::runtime_error("bind failed");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0)
      throw std::runtime_error("connect failed");
  }
  ~Client()
  {
    close();
  }
  void close()
  {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }
  void send(const std::string& text)
  {
    ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  /// Bytes up to and including the next NUL; empty when none comes within `timeout`.
  std::string answer(std::chrono::milliseconds timeout = 3s)
  {
    const auto end = Clock::now() + timeout;
    while (true)
    {
      const auto nul = buffer_.find('\0');
      if (nul != std::string::npos)
      {
        std::string line = buffer_.substr(0, nul + 1);
        buffer_.erase(0, nul + 1);
        return line;
      }
      if (!fill(end))
        return "";
    }
  }
  /// Sends `text` every 100 ms until an answer comes, as the robot polls for the first point of a
  /// trajectory that may not have been handed over yet.
  std::string poll(const std::string& text, std::chrono::milliseconds timeout = 3s)
  {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end)
    {
      send(text);
      const std::string line = answer(100ms);
      if (!line.empty())
        return line;
    }
    return "";
  }
  /// True when nothing arrives within `period`.
  bool silent(std::chrono::milliseconds period = 300ms)
  {
    return answer(period).empty() && buffer_.empty();
  }
  /// True when the follower's side closes the connection within `timeout`.
  bool closedByPeer(std::chrono::milliseconds timeout = 3s)
  {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end)
    {
      pollfd p{ fd_, POLLIN, 0 };
      if (::poll(&p, 1, 50) > 0)
      {
        char c;
        const ssize_t n = ::recv(fd_, &c, 1, 0);
        if (n <= 0)
          return true;
        buffer_ += c;
      }
    }
    return false;
  }

private:
  bool fill(Clock::time_point end)
  {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0)
      return false;
    pollfd p{ fd_, POLLIN, 0 };
    if (::poll(&p, 1, static_cast<int>(left)) <= 0)
      return false;
    char data[4096];
    const ssize_t n = ::recv(fd_, data, sizeof(data), 0);
    if (n <= 0)
      return false;
    buffer_.append(data, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
};

/// Records what the follower reports through the program-state callback.
class ProgramStates
{
public:
  std::function<void(bool)> callback()
  {
    return [this](bool running) {
      std::lock_guard<std::mutex> lock(mutex_);
      values_.push_back(running);
    };
  }
  std::vector<bool> values() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
  }
  bool waitFor(std::size_t count) const
  {
    const auto end = Clock::now() + 3s;
    while (Clock::now() < end)
    {
      if (values().size() >= count)
        return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

private:
  mutable std::mutex mutex_;
  std::vector<bool> values_;
};

TrajectoryPoint point(std::array<double, 6> q, std::array<double, 6> v, int64_t us)
{
  TrajectoryPoint p;
  p.positions = q;
  p.velocities = v;
  p.time_from_start = std::chrono::microseconds(us);
  return p;
}

/// Trajectory of `n` points i at i seconds, position 0.1*i.
std::vector<TrajectoryPoint> ramp(int n)
{
  std::vector<TrajectoryPoint> points;
  for (int i = 0; i < n; ++i)
  {
    const double q = 0.1 * i;
    points.push_back(point({ q, q, q, q, q, q }, { 0, 0, 0, 0, 0, 0 }, i * 1000000LL));
  }
  return points;
}

std::string waypoint(int i)
{
  const std::string q = i == 0 ? "0" : "0." + std::to_string(i);
  std::string text = "(0," + std::to_string(i);
  for (int j = 0; j < 6; ++j)
    text += "," + q;
  text += ",0,0,0,0,0,0," + std::to_string(i) + ")\r\n";
  return text + '\0';
}

std::string sentinel(const std::string& index)
{
  return "(1," + index + ",0,0,0,0,0,0,0,0,0,0,0,0,0)\r\n" + '\0';
}

class FollowerTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    static int next_port = 23700;
    port_ = next_port++;
    follower_ = std::make_unique<LowBandwidthTrajectoryFollower>(port_, states_.callback(), ROBOT);
  }

  /// Runs execute on a thread of its own.
  void execute(std::vector<TrajectoryPoint> trajectory)
  {
    trajectory_ = std::move(trajectory);
    result_ = std::async(std::launch::async, [this] { return follower_->execute(trajectory_, interrupt_); });
  }
  bool finished(std::chrono::milliseconds wait = 0ms)
  {
    return result_.wait_for(wait) == std::future_status::ready;
  }
  bool result()
  {
    EXPECT_TRUE(finished(5s)) << "execute did not return";
    return finished() && result_.get();
  }
  /// The robot asks for `past_last`, gets the sentinel and reports the end: execute returns true.
  void finish(Client& robot, int past_last)
  {
    robot.send(std::to_string(past_last));
    EXPECT_EQ(robot.answer(), sentinel(std::to_string(past_last)));
    robot.send("-1");
    EXPECT_TRUE(result());
  }
  /// Connects as the robot and waits until the follower has counted it.
  std::unique_ptr<Client> connectRobot()
  {
    const std::size_t before = states_.values().size();
    auto client = std::make_unique<Client>(ROBOT, port_);
    EXPECT_TRUE(states_.waitFor(before + 1));
    return client;
  }

  int port_ = 0;
  ProgramStates states_;
  std::unique_ptr<LowBandwidthTrajectoryFollower> follower_;
  std::vector<TrajectoryPoint> trajectory_;
  std::atomic<bool> interrupt_{ false };
  std::future<bool> result_;
};

TEST_F(FollowerTest, AnswersAreTheExactBytes)
{
  auto robot = connectRobot();
  std::vector<TrajectoryPoint> points = ramp(4);
  // %g: six significant digits, exponent below 1e-4 and from 1e6, no trailing zeros, -0 kept.
  points[1] = point({ 0.0001, 0.00001, -0.0, 999999, 1000000, 3.14159265 }, { -2.5, 1.0, 0, 0, 0, 0 }, 1234567891);
  points[3] = point({ 0, -1.5708, 1.5708, 0, 1.5708, 0 }, { 0.1, 0.1, 0.1, 0.1, 0.1, 0.1 }, 2500000);
  execute(points);

  EXPECT_EQ(robot->poll("0"), waypoint(0));
  robot->send("1\n");
  EXPECT_EQ(robot->answer(),
            std::string("(0,1,0.0001,1e-05,-0,999999,1e+06,3.14159,-2.5,1,0,0,0,0,1234.57)\r\n") + '\0');
  robot->send("3");
  const std::string example = robot->answer();
  EXPECT_EQ(example, std::string("(0,3,0,-1.5708,1.5708,0,1.5708,0,0.1,0.1,0.1,0.1,0.1,0.1,2.5)\r\n") + '\0');
  EXPECT_EQ(example.size(), 64u);
  robot->send("12");
  EXPECT_EQ(robot->answer(), sentinel("12"));
  robot->send("1000000");
  EXPECT_EQ(robot->answer(), sentinel("1e+06"));
  EXPECT_FALSE(finished(100ms));
  robot->send("-1");
  EXPECT_TRUE(result());
}

TEST_F(FollowerTest, RequestsSkipAheadAndRepeatsGetNoAnswer)
{
  auto robot = connectRobot();
  execute(ramp(6));
  // No leading number reads as 0.
  EXPECT_EQ(robot->poll("start"), waypoint(0));
  robot->send("  +5 and more");
  EXPECT_EQ(robot->answer(), waypoint(5));
  for (const char* ignored : { "5", "2", "x", "-7" })
  {
    robot->send(ignored);
    EXPECT_TRUE(robot->silent()) << ignored;
  }
  // Numbers beyond 32 bits are ignored; narrowed they would read as -1, success.
  for (const char* too_large : { "4294967295", "-4294967297", "99999999999999999999" })
  {
    robot->send(too_large);
    EXPECT_TRUE(robot->silent()) << too_large;
    EXPECT_FALSE(finished()) << too_large;
  }
  finish(*robot, 6);
}

TEST_F(FollowerTest, InterruptSendsTheSentinelAndTheNextTrajectoryStartsClean)
{
  auto robot = connectRobot();
  execute(ramp(5));
  EXPECT_EQ(robot->poll("0"), waypoint(0));
  interrupt_ = true;
  std::this_thread::sleep_for(100ms);
  finish(*robot, 1);

  // A new trajectory: neither the old cancel nor a late -1 touches it.
  interrupt_ = false;
  execute(ramp(2));
  std::this_thread::sleep_for(100ms);
  robot->send("-1");
  EXPECT_FALSE(finished(300ms));
  EXPECT_EQ(robot->poll("0"), waypoint(0));
  robot->send("1");
  EXPECT_EQ(robot->answer(), waypoint(1));
  finish(*robot, 2);
}

TEST_F(FollowerTest, SilenceOfOneSecondFailsAndTheTrajectoryIsDropped)
{
  auto robot = connectRobot();
  // Requests keep it alive past one second.
  execute(ramp(3));
  const auto start = Clock::now();
  EXPECT_EQ(robot->poll("0"), waypoint(0));
  for (int i = 0; i < 5; ++i)
  {
    std::this_thread::sleep_for(300ms);
    robot->send("0");
  }
  EXPECT_FALSE(finished());
  EXPECT_GT(Clock::now() - start, 1500ms);

  // Then silence.
  const auto silent_since = Clock::now();
  EXPECT_FALSE(result());
  EXPECT_GE(Clock::now() - silent_since, 1000ms);
  // The robot coming back gets nothing of the ended trajectory.
  robot->send("1");
  EXPECT_TRUE(robot->silent());
  robot->send("-1");

  // Without any robot message at all, and with a trajectory handed over that the robot never took.
  const auto start_unanswered = Clock::now();
  execute(ramp(3));
  EXPECT_FALSE(result());
  EXPECT_GE(Clock::now() - start_unanswered, 1000ms);
  robot->send("0");
  EXPECT_TRUE(robot->silent());
}

TEST_F(FollowerTest, OnlyTheRobotsFirstConnectionCounts)
{
  ASSERT_TRUE(states_.waitFor(1));
  EXPECT_EQ(states_.values(), std::vector<bool>{ false });

  // Another address is closed at once and changes nothing.
  Client stranger(STRANGER, port_);
  EXPECT_TRUE(stranger.closedByPeer());
  EXPECT_EQ(states_.values(), std::vector<bool>{ false });

  auto robot = connectRobot();
  EXPECT_EQ(states_.values(), (std::vector<bool>{ false, true }));

  // A second connection from the robot's address is refused; its end changes nothing.
  {
    Client second(ROBOT, port_);
    EXPECT_TRUE(second.closedByPeer());
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(states_.values(), (std::vector<bool>{ false, true }));

  execute(ramp(1));
  EXPECT_EQ(robot->poll("0"), waypoint(0));
  finish(*robot, 1);

  robot->close();
  ASSERT_TRUE(states_.waitFor(3));
  EXPECT_EQ(states_.values(), (std::vector<bool>{ false, true, false }));
}

TEST_F(FollowerTest, DisconnectMidTrajectoryFails)
{
  auto robot = connectRobot();
  execute(ramp(4));
  EXPECT_EQ(robot->poll("0"), waypoint(0));
  robot->close();
  EXPECT_FALSE(result());
  // The connection state is reported from the follower's own thread, not before the result.
  ASSERT_TRUE(states_.waitFor(3));
  EXPECT_EQ(states_.values(), (std::vector<bool>{ false, true, false }));

  // The robot reconnects: the lost trajectory is gone, a new one runs from its start.
  robot = connectRobot();
  robot->send("1");
  EXPECT_TRUE(robot->silent());
  execute(ramp(1));
  EXPECT_EQ(robot->poll("0"), waypoint(0));
  finish(*robot, 1);
}

TEST(Follower, RefusesBadArguments)
{
  EXPECT_THROW(LowBandwidthTrajectoryFollower(23790, std::function<void(bool)>()), std::invalid_argument);
  EXPECT_THROW(LowBandwidthTrajectoryFollower(70000, [](bool) {}), std::invalid_argument);
  EXPECT_THROW(LowBandwidthTrajectoryFollower(
                   23791, [](bool) {}, "no.such.host.invalid"),
               std::invalid_argument);
}
}  // namespace
