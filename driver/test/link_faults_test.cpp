// The robot link under faults, against the simulated controller: a glitch of the RTDE stream does
// not end the robot program, bytes from the robot's address do not flood the log, and a bare
// connection is not taken for the robot program. Needs a ROS master (rostest).
// Addresses 127.0.0.190-199, host ports 24400-24499.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include <std_msgs/Bool.h>
#include <ur_client_library/ur/dashboard_client.h>
#include <ur_msgs/IOStates.h>

#include "robot_fixture.h"
#include "tervala/korvan_log_handler.h"

using namespace tervala_test;

namespace
{
using Clock = std::chrono::steady_clock;

/// The driver program's control loop: it reconnects whenever the connection is gone, pausing 1 s
/// after a failed attempt or a connection that brought no data, and reads otherwise.
class ControlLoop
{
public:
  explicit ControlLoop(korvan::HardwareInterface& hw) : hw_(hw), thread_([this] { run(); })
  {
  }
  ~ControlLoop()
  {
    stop_ = true;
    thread_.join();
  }

private:
  void run()
  {
    while (!stop_)
    {
      if (!hw_.isConnected() && (hw_.takeConnectionWithoutData() || !hw_.tryConnectUrClient()))
      {
        for (int i = 0; i < 50 && !stop_; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      try
      {
        hw_.read(ros::Time::now(), ros::Duration(0.002));
      }
      catch (const std::exception&)
      {
      }
    }
  }

  korvan::HardwareInterface& hw_;
  std::atomic<bool> stop_{ false };
  std::thread thread_;
};

/// Records whether the simulated controller's robot program ever stopped running.
class ProgramWatch
{
public:
  explicit ProgramWatch(robot_sim::Controller& sim) : sim_(sim), thread_([this] { run(); })
  {
  }
  ~ProgramWatch()
  {
    stop_ = true;
    thread_.join();
  }
  bool ended() const
  {
    return ended_;
  }

private:
  void run()
  {
    while (!stop_)
    {
      if (!sim_.externalControlConnected())
        ended_ = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  robot_sim::Controller& sim_;
  std::atomic<bool> stop_{ false };
  std::atomic<bool> ended_{ false };
  std::thread thread_;
};

class DoneRecorder
{
public:
  explicit DoneRecorder(hardware_interface::JointTrajectoryInterface& interface)
  {
    interface.registerDoneCallback([this](const hardware_interface::ExecutionState& state) {
      std::lock_guard<std::mutex> lock(mutex_);
      states_.push_back(static_cast<int>(state));
      cv_.notify_all();
    });
  }
  std::vector<int> waitForCount(std::size_t n, std::chrono::seconds timeout = std::chrono::seconds(20))
  {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return states_.size() >= n; });
    return states_;
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int> states_;
};

const int SUCCESS = static_cast<int>(hardware_interface::ExecutionState::SUCCESS);

/// A TCP connection from `local` to `remote`:`port`; -1 when it cannot be made.
int connectFrom(const std::string& local, const std::string& remote, int port)
{
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, local.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, remote.c_str(), &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0)
  {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// True when the peer closes the connection within `timeout` (bytes it sends are skipped).
bool closedByPeer(int fd, std::chrono::milliseconds timeout)
{
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end)
  {
    pollfd pfd{ fd, POLLIN, 0 };
    if (::poll(&pfd, 1, 20) <= 0)
      continue;
    char buffer[256];
    if (::recv(fd, buffer, sizeof(buffer), 0) <= 0)
      return true;
  }
  return false;
}

void playExternalControl(const std::string& address)
{
  urcl::DashboardClient dashboard(address);
  ASSERT_TRUE(dashboard.connect());
  ASSERT_EQ(dashboard.sendAndReceive("load external_control.urp"), "Loading program: external_control.urp");
  ASSERT_EQ(dashboard.sendAndReceive("play"), "Starting program");
}

std::size_t programsSent(const robot_sim::Controller& sim, robot_sim::Channel channel)
{
  std::size_t count = 0;
  for (const auto& script : sim.receivedScripts())
    count += script.channel == channel && script.text.rfind("def external_control():", 0) == 0 ? 1 : 0;
  return count;
}
}  // namespace

// A stall or drop of the RTDE stream of up to 5 s: the driver drops and remakes its connection,
// the robot program runs on, and a trajectory forwarded afterwards succeeds; nobody presses play
// and, headless, the program is not sent again.
TEST(LinkGlitch, theRobotProgramRunsOnThroughAnRtdeGlitch)
{
  struct Case
  {
    const char* what;
    bool headless;
    bool drop;  // the stream is closed and refused (else: it stalls)
  };
  const Case cases[] = {
    { "headless, stream stalls 5 s", true, false },
    { "headless, stream dropped for 5 s", true, true },
    { "played program, stream stalls 5 s", false, false },
    { "played program, stream dropped for 5 s", false, true },
  };
  int slot = 0;
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    RobotSetup setup(190 + slot, 24400 + 10 * slot);
    ++slot;
    setup.headless = c.headless;
    RobotFixture f(setup);
    auto& sim = f.sim();
    TopicRecorder<std_msgs::Bool> running(f.nh(), "robot_program_running");
    TopicRecorder<ur_msgs::IOStates> io(f.nh(), "io_states");
    f.init();
    auto* joint = f.hw().get<hardware_interface::JointTrajectoryInterface>();
    DoneRecorder done(*joint);
    {
      ControlLoop loop(f.hw());
      if (!c.headless)
      {
        ASSERT_TRUE(waitFor([&] { return f.hw().isConnected(); }));
        playExternalControl(f.address());
      }
      ASSERT_TRUE(f.waitForProgram());
      ASSERT_TRUE(io.waitForCount(1));
      f.hw().doSwitch(
          { [] {
            hardware_interface::ControllerInfo info;
            info.name = "forward";
            hardware_interface::InterfaceResources claimed;
            claimed.hardware_interface =
                hardware_interface::internal::demangledTypeName<hardware_interface::JointTrajectoryInterface>();
            claimed.resources = { JOINTS.begin(), JOINTS.end() };
            info.claimed_resources.push_back(claimed);
            return info;
          }() },
          {});

      ProgramWatch watch(sim);
      if (c.drop)
      {
        sim.setRefuseConnections(robot_sim::Channel::Rtde, true);
        sim.closeChannel(robot_sim::Channel::Rtde);
      }
      else
      {
        sim.setStalled(robot_sim::Channel::Rtde, true);
      }
      ASSERT_TRUE(waitFor([&] { return !f.hw().isConnected(); }));
      std::this_thread::sleep_for(std::chrono::seconds(5));
      sim.setStalled(robot_sim::Channel::Rtde, false);
      sim.setRefuseConnections(robot_sim::Channel::Rtde, false);
      const auto back = Clock::now();
      sim.setDigitalInput(7, true);
      ASSERT_TRUE(waitFor([&] { return io.count() > 0 && io.messages().back().digital_in_states[7].state; },
                          std::chrono::seconds(20)));
      std::cout << "[ measure ] " << c.what << ": state flows again "
                << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back).count()
                << " ms after the controller is back" << std::endl;

      const auto q0 = sim.jointPositions();
      control_msgs::FollowJointTrajectoryGoal goal;
      goal.trajectory.joint_names = JOINTS;
      trajectory_msgs::JointTrajectoryPoint point;
      for (const double q : q0)
        point.positions.push_back(q + 0.05);
      point.velocities.assign(6, 0.0);
      point.time_from_start = ros::Duration(0.3);
      goal.trajectory.points.push_back(point);
      joint->setGoal(goal);
      EXPECT_EQ(done.waitForCount(1), std::vector<int>{ SUCCESS });
      EXPECT_FALSE(watch.ended());
    }
    // Once running, never anything else (before it, the follower reports false as it starts).
    const auto messages = running.messages();
    const auto first = std::find_if(messages.begin(), messages.end(), [](const std_msgs::Bool& m) { return m.data; });
    ASSERT_NE(first, messages.end());
    for (auto it = first; it != messages.end(); ++it)
      EXPECT_TRUE(it->data) << "robot_program_running went false";
    EXPECT_EQ(programsSent(sim, c.headless ? robot_sim::Channel::Primary : robot_sim::Channel::ScriptSender), 1u);
  }
}

// While no program is connected, a peer on the robot's address writes 10 MB to the trajectory port:
// one line about it, and its connection is closed.
TEST(LinkBytes, bytesOnTheTrajectoryPortGiveOneLine)
{
  RobotSetup setup(195, 24450);
  setup.headless = false;
  RobotFixture f(setup);
  f.connect();
  LogCapture log;
  const int fd = connectFrom(f.address(), "127.0.0.1", 24452);
  ASSERT_GE(fd, 0);
  const std::vector<char> zeros(10 * 1024 * 1024, 0);
  std::size_t sent = 0;
  while (sent < zeros.size())
  {
    const ssize_t n = ::send(fd, zeros.data() + sent, zeros.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      break;
    sent += static_cast<std::size_t>(n);
  }
  EXPECT_TRUE(closedByPeer(fd, std::chrono::seconds(10)));
  ::close(fd);
  ros::WallDuration(0.3).sleep();
  std::size_t lines = 0;
  for (const auto& line : log.lines())
    lines += line.text.find("rajectory") != std::string::npos ? 1 : 0;
  std::cout << "[ measure ] " << sent << " bytes on the trajectory port gave " << lines << " log lines" << std::endl;
  EXPECT_LE(lines, 3u);  // connected, the protocol error, disconnected
  EXPECT_EQ(log.count(ros::console::levels::Error, "while no trajectory awaited one"), 1u);
}

// A connection from the robot's address that does not greet as the robot program is not the
// program; it is closed after a while and the program connects after it.
TEST(LinkBytes, aBareConnectionIsNotTheRobotProgram)
{
  RobotSetup setup(196, 24460);
  setup.headless = false;
  RobotFixture f(setup);
  TopicRecorder<std_msgs::Bool> running(f.nh(), "robot_program_running");
  f.connect();
  // The latched false has arrived, so a true sent while the bare connection is open would be seen.
  ASSERT_TRUE(running.waitForCount(1));
  const int fd = connectFrom(f.address(), "127.0.0.1", 24463);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(closedByPeer(fd, std::chrono::seconds(1)));
  EXPECT_FALSE(f.hw().robot_program_running_.load());
  for (const auto& message : running.messages())
    EXPECT_FALSE(message.data);
  EXPECT_TRUE(closedByPeer(fd, std::chrono::seconds(5)));
  ::close(fd);

  playExternalControl(f.address());
  EXPECT_TRUE(f.waitForProgram());
  EXPECT_TRUE(waitFor([&] { return running.messages().back().data; }));
}

TERVALA_ROSTEST_MAIN("link_faults_test", korvan::registerUrclLogHandler())
