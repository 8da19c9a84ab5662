// Robot-side emulation of the external-control program; the host side is played by plain listening
// sockets in the test.
#include "robot_sim/controller.h"
#include "robot_sim/kinematics.h"

#include "test_helpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <thread>

using namespace robot_sim;
using test::Conn;

namespace
{
// Host ports away from the defaults, which other tests' host sides may hold on every address.
const char* const kAddress = "127.0.77.5";
// Reals travel as 32-bit integers in millionths: 0.2 is sent as 200000. An int32_t therefore holds
// magnitudes up to about 2147, which is ample for the radians, metres and seconds sent here.
constexpr double kMult = 1000000.0;

// Encodes exactly `count` 32-bit words. Missing values go out as zero, and values beyond `count`
// are dropped silently, so callers can list just the leading fields.
std::string frame(const std::vector<int32_t>& values, size_t count)
{
  std::string out;
  for (size_t i = 0; i < count; ++i)
    out += test::be32(static_cast<uint32_t>(i < values.size() ? values[i] : 0));
  return out;
}

// Word 0 tells the frame kinds apart: 1 here, 2 in pointFrame. Both are padded to 22 words, so
// control and point frames have the same length on the trajectory socket and can be sent back to
// back.
std::string controlFrame(int32_t message, int32_t points, int32_t timeout_ms = 200)
{
  return frame({ 1, message, points, timeout_ms }, 22);
}

// Rounds to the nearest millionth instead of truncating, because a product such as 0.052 * 1000000
// may land just below the whole number and would otherwise lose one unit.
int32_t fixed(double v)
{
  return static_cast<int32_t>(std::lround(v * kMult));
}

// Word layout: 0 is the frame kind, 1-6 positions, 7-12 velocities, 13-18 accelerations, 19
// duration, 20 a value that is nonzero just for kinds 0 and 1, 21 the point kind. For kind 1 the
// six positions are a Cartesian pose; for kinds 0, 2 and 3 they are joint angles.
std::string pointFrame(const Vec6& positions, double duration, int32_t kind, const Vec6& velocities = Vec6{},
                       const Vec6& accelerations = Vec6{})
{
  std::vector<int32_t> v(22, 0);
  v[0] = 2;
  for (size_t i = 0; i < 6; ++i)
  {
    v[1 + i] = fixed(positions[i]);
    v[7 + i] = fixed(velocities[i]);
    v[13 + i] = fixed(accelerations[i]);
  }
  v[19] = fixed(duration);
  v[20] = kind == 0 || kind == 1 ? fixed(0.052) : 0;
  v[21] = kind;
  return frame(v, 22);
}

// Script commands are shorter than trajectory frames: 8 words, the first selecting the command and
// the rest its arguments in fixed point.
std::string scriptCommand(std::vector<int32_t> values)
{
  return frame(values, 8);
}

// The three ports must match the listeners opened in SetUp, since acceptProgram waits for one
// connection on each of them.
std::string programText(const std::string& host)
{
  return "def external_control():\n"
         "  socket_open(\"" + host + "\", 22701, \"reverse_socket\")\n"
         "  socket_open(\"" + host + "\", 22703, \"trajectory_socket\")\n"
         "  socket_open(\"" + host + "\", 22704, \"script_command_socket\")\n"
         "  while True:\n"
         "    sync()\n"
         "  end\n"
         "end\n";
}

/// The low-bandwidth follower's answer line (sentinel flag, index, positions, velocities, time).
std::string answer(bool sentinel, int index, const Vec6& q, const Vec6& qd, double time)
{
  // "%g" keeps six significant digits. The test values are short decimals such as -1.5 or 0.3, so
  // they survive the trip through text and can be compared exactly afterwards.
  auto g = [](double v) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", v);
    return std::string(text);
  };
  std::string line = std::string("(") + (sentinel ? "1" : "0") + "," + g(index);
  for (double v : q)
    line += "," + g(v);
  for (double v : qd)
    line += "," + g(v);
  line += "," + g(time) + ")\r\n";
  // The terminating zero byte is part of the answer. It is built with a count because a "\0"
  // literal would be taken as an empty C string and add nothing.
  return line + std::string(1, '\0');
}

// Compares each component by absolute difference. Angles are not wrapped, so q and q + 2 pi count
// as different, and so do two rotation vectors describing the same orientation.
bool near(const Vec6& a, const Vec6& b, double tolerance = 1e-6)
{
  for (size_t i = 0; i < 6; ++i)
    if (std::abs(a[i] - b[i]) > tolerance)
      return false;
  return true;
}

class ExternalControlTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    Config config = test::testConfig(kAddress);
    config.script_sender_port = 22702;
    controller_ = std::make_unique<Controller>(config);
    controller_->start();
    // The listeners must be open before a test sends or plays a program, because the program
    // connects back to them as soon as it runs.
    reverse_listener_ = std::make_unique<test::Listener>(kAddress, 22701);
    trajectory_listener_ = std::make_unique<test::Listener>(kAddress, 22703);
    command_listener_ = std::make_unique<test::Listener>(kAddress, 22704);
  }

  /// Accepts the program's three connections.
  void acceptProgram()
  {
    // Each connection has its own port and waits in that listener's queue, so accepting them one
    // after the other does not depend on when each one arrives.
    reverse_ = reverse_listener_->accept();
    trajectory_ = trajectory_listener_->accept();
    command_ = command_listener_->accept();
    ASSERT_TRUE(reverse_ && trajectory_ && command_);
    for (Conn* c : { reverse_.get(), trajectory_.get(), command_.get() })
      EXPECT_EQ(c->peerAddress(), kAddress);
    // A connection can be accepted on this side before the controller has noted it as connected,
    // so the state is polled instead of checked once.
    EXPECT_TRUE(test::waitUntil([&] { return controller_->externalControlConnected(); }));
  }

  void sendProgram()
  {
    // The primary connection is kept in the fixture so that a test can later send a second program
    // over the same connection.
    primary_ = test::connectTo(kAddress, 30001);
    ASSERT_TRUE(primary_);
    ASSERT_TRUE(primary_->send(programText(kAddress)));
    acceptProgram();
  }

  /// Result the robot reports on the trajectory connection; -100 when none arrives.
  int32_t result(int timeout_ms = 10000)
  {
    // The tests expect 0 for success, 1 for canceled and 2 for failed, so -100 cannot be mistaken
    // for a reported result.
    const std::string bytes = trajectory_->read(4, timeout_ms);
    return bytes.size() == 4 ? static_cast<int32_t>(test::readBe32(bytes, 0)) : -100;
  }

  /// Next request line from the robot's low-bandwidth client other than `skip`.
  std::string request(const std::string& skip, int timeout_ms = 5000)
  {
    // The robot repeats its request until it is answered, so stale copies may still be queued when
    // the next one is due. request("0") reads past further "0" lines and returns the first
    // different one. An unexpected index is returned as well, so a skipped point fails the
    // caller's comparison.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline)
    {
      if (!reverse_->readLine(line, 500))
        continue;
      if (line != skip)
        return line;
    }
    return "timeout";
  }

  // Members are destroyed in reverse order: the connections close first, then the listeners, and
  // the controller goes last.
  std::unique_ptr<Controller> controller_;
  std::unique_ptr<test::Listener> reverse_listener_, trajectory_listener_, command_listener_;
  std::unique_ptr<Conn> primary_, reverse_, trajectory_, command_;
};

TEST_F(ExternalControlTest, TrajectoriesOfEveryPointKindAreExecutedAndSucceed)
{
  sendProgram();
  struct Case
  {
    int32_t kind;
    Vec6 target;
  };
  // Kinds 0, 2 and 3 take joint targets and share this table. Kind 1 takes a pose and is checked
  // separately below.
  const std::vector<Case> cases = {
    { 0, Vec6{ 0.2, -1.4, 1.4, -1.4, -1.6, 0.1 } },
    { 2, Vec6{ 0.3, -1.3, 1.3, -1.3, -1.5, 0.2 } },
    { 3, Vec6{ 0.1, -1.5, 1.5, -1.5, -1.5, 0.0 } },
  };
  for (const auto& c : cases)
  {
    const Vec6 start = controller_->jointPositions();
    Vec6 middle{};
    for (size_t i = 0; i < 6; ++i)
      middle[i] = (start[i] + c.target[i]) / 2;
    ASSERT_TRUE(trajectory_->send(controlFrame(1, 2)));
    // Both points go out in one send, so the robot has to split the stream by frame length. In the
    // second case joint 0 goes from 0.2 through the midpoint 0.25 to 0.3.
    ASSERT_TRUE(trajectory_->send(pointFrame(middle, 0.2, c.kind) + pointFrame(c.target, 0.2, c.kind)));
    EXPECT_EQ(result(), 0) << "kind " << c.kind;
    // The tolerance of 1e-6 covers the fixed-point rounding of the target, which is at most half a
    // millionth.
    EXPECT_TRUE(near(controller_->jointPositions(), c.target)) << "kind " << c.kind;
  }

  // A Cartesian point moves the joints: the TCP runs on the straight line and reaches the pose.
  const Vec6 tcp_offset = std::get<Vec6>(controller_->field("tcp_offset"));
  // Must be read before the trajectory is sent, as it is the start of the line the samples are
  // measured against.
  const Vec6 from = controller_->tcpPose();
  const Vec6 pose{ 0.3, -0.2, 0.4, 0.0, 3.1, 0.0 };
  ASSERT_TRUE(trajectory_->send(controlFrame(1, 1) + pointFrame(pose, 1.0, 1)));
  double largest_off_line = 0.0;
  size_t samples_on_the_way = 0;
  // Polls the recorded results instead of calling result(), which would block the sampling. Three
  // results exist from the cases above, so the fourth marks the end of this move. The loop gives
  // up after about 4 s (400 passes of 10 ms).
  for (int i = 0; i < 400 && controller_->trajectoryResults().size() < 4; ++i)
  {
    // The TCP pose is computed from the sampled joints, so the check covers the joint motion
    // itself and not just the pose the controller reports.
    const Vec6 now = forwardKinematics(defaultDhParameters(), controller_->jointPositions(), tcp_offset);
    // Distance of the TCP from the line from -> pose.
    Vec3 d{}, w{};
    double length = 0.0, along = 0.0, off = 0.0;
    for (size_t k = 0; k < 3; ++k)
    {
      d[k] = pose[k] - from[k];
      w[k] = now[k] - from[k];
      length += d[k] * d[k];
      along += d[k] * w[k];
    }
    for (size_t k = 0; k < 3; ++k)
    {
      // `length` is the squared length of the line, so along / length is the fraction of the way
      // covered, and subtracting that part of d leaves the perpendicular rest. With d = (2, 0, 0)
      // and w = (1, 0.1, 0): length 4, along 2, rest (0, 0.1, 0), distance 0.1. The start must
      // differ from the pose, or this divides by zero.
      const double e = w[k] - d[k] * along / length;
      off += e * e;
    }
    largest_off_line = std::max(largest_off_line, std::sqrt(off));
    // Counts just the samples between 10 % and 90 % of the way. Without one of these, an arm that
    // jumped straight to the pose would pass the distance check, as both ends lie on the line.
    if (along > 0.1 * length && along < 0.9 * length)
      ++samples_on_the_way;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(result(), 0);
  EXPECT_GT(samples_on_the_way, 0u);
  EXPECT_LT(largest_off_line, 1e-3);
  EXPECT_TRUE(near(forwardKinematics(defaultDhParameters(), controller_->jointPositions(), tcp_offset), pose));
  EXPECT_TRUE(near(controller_->tcpPose(), pose));

  const auto frames = controller_->trajectoryFrames();
  // Each of the three joint cases sent one control and two point frames, and the Cartesian move
  // one of each: 11 in all. Frame 2 is thus the final point of the first case, whose word 1 is 0.2
  // in fixed point, 200000.
  ASSERT_EQ(frames.size(), 3u * 3 + 2);
  EXPECT_EQ(frames[0][0], 1);
  EXPECT_EQ(frames[0][2], 2);
  EXPECT_EQ(frames[2][1], fixed(cases[0].target[0]));
  EXPECT_EQ(controller_->trajectoryResults(), (std::vector<int32_t>{ 0, 0, 0, 0 }));
}

TEST_F(ExternalControlTest, MotionAfterTheArmStoodStillIsContinuousAndEndsAtRest)
{
  sendProgram();
  auto rtde = test::connectTo(kAddress, 30004);
  ASSERT_TRUE(rtde);
  test::RtdePackage reply;
  ASSERT_TRUE(rtde->send(test::rtdePackage('V', test::be16(2))));
  ASSERT_TRUE(test::readRtdeOfType(*rtde, 'V', reply));
  ASSERT_TRUE(rtde->send(test::rtdePackage('O', test::beDouble(500.0) + "actual_q,actual_TCP_speed")));
  ASSERT_TRUE(test::readRtdeOfType(*rtde, 'O', reply));
  ASSERT_EQ(reply.payload.substr(1), "VECTOR6D,VECTOR6D");
  const auto vec6 = [](const std::string& payload, size_t offset) {
    Vec6 v{};
    // Payload byte 0 is the recipe id. The six doubles of actual_q start at offset 1 and take 48
    // bytes, so actual_TCP_speed starts at 49.
    for (size_t i = 0; i < 6; ++i)
      v[i] = test::readBeDouble(payload, offset + 8 * i);
    return v;
  };

  // Nothing moves for a while; then a 0.4 s move.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Vec6 start = controller_->jointPositions();
  Vec6 target = start;
  target[0] += 0.2;
  // Streaming starts after the pause, so the packages read below belong to the move and not to a
  // backlog from the idle second.
  ASSERT_TRUE(rtde->send(test::rtdePackage('S')));
  ASSERT_TRUE(test::readRtdeOfType(*rtde, 'S', reply));
  ASSERT_TRUE(trajectory_->send(controlFrame(1, 1) + pointFrame(target, 0.4, 0)));

  size_t between = 0;
  bool speed_seen = false;
  Vec6 q = start;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::abs(q[0] - target[0]) > 1e-6 && std::chrono::steady_clock::now() < deadline)
  {
    test::RtdePackage data;
    ASSERT_TRUE(test::readRtdeOfType(*rtde, 'U', data));
    q = vec6(data.payload, 1);
    // Counts packages strictly between start and target. If the move were timed from the last
    // motion, the idle second would already exceed its 0.4 s, the arm would jump to the target and
    // almost nothing would be counted.
    between += q[0] > start[0] + 1e-6 && q[0] < target[0] - 1e-6 ? 1 : 0;
    speed_seen = speed_seen || vec6(data.payload, 49) != Vec6{};
  }
  EXPECT_EQ(result(), 0);
  // The move takes its time from where it starts (about 200 packages on the way), however long the
  // arm stood still before.
  EXPECT_GE(between, 20u);
  EXPECT_TRUE(speed_seen);
  // Then the TCP speed comes back to zero and stays there.
  bool at_rest = false;
  // 50 packages at 500 Hz allow about 100 ms for the speed to return to zero.
  for (int i = 0; i < 50 && !at_rest; ++i)
  {
    test::RtdePackage data;
    ASSERT_TRUE(test::readRtdeOfType(*rtde, 'U', data));
    at_rest = vec6(data.payload, 49) == Vec6{};
  }
  EXPECT_TRUE(at_rest);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(std::get<Vec6>(controller_->field("actual_TCP_speed")), Vec6{});
}

TEST_F(ExternalControlTest, CancelStopsTheArmAndReportsCanceled)
{
  sendProgram();
  const Vec6 start = controller_->jointPositions();
  Vec6 far = start;
  far[0] += 1.0;
  // Two points are announced and one is sent, so the trajectory cannot complete before the cancel.
  // The timeout is 5000 ms rather than the default 200 ms, which is short enough to fail a
  // trajectory with missing points.
  ASSERT_TRUE(trajectory_->send(controlFrame(1, 2, 5000) + pointFrame(far, 5.0, 0)));
  // Waits for real motion, so that the cancel meets a moving arm and not a trajectory that has yet
  // to start.
  ASSERT_TRUE(test::waitUntil([&] { return std::abs(controller_->jointPositions()[0] - start[0]) > 1e-3; }));
  ASSERT_TRUE(trajectory_->send(controlFrame(-1, 0)));
  EXPECT_EQ(result(), 1);
  // Read after the result has arrived: from then on the arm must hold its position exactly, which
  // the comparison 100 ms later checks.
  const Vec6 stopped = controller_->jointPositions();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(controller_->jointPositions(), stopped);
  EXPECT_LT(stopped[0], far[0]);
}

TEST_F(ExternalControlTest, FewerPointsThanAnnouncedFail)
{
  sendProgram();
  ASSERT_TRUE(trajectory_->send(controlFrame(1, 3, 200) + pointFrame(controller_->jointPositions(), 0.05, 0)));
  EXPECT_EQ(result(), 2);
  // The program keeps running and takes the next trajectory.
  ASSERT_TRUE(trajectory_->send(controlFrame(1, 0)));
  // A trajectory of zero points succeeds without moving the arm, which makes it a cheap probe that
  // the program still reads frames in step.
  EXPECT_EQ(result(), 0);
}

TEST_F(ExternalControlTest, ACartesianPointOutOfReachFailsTheTrajectory)
{
  sendProgram();
  const Vec6 start = controller_->jointPositions();
  // An x of 2.0 m is beyond the arm's reach. The valid second point follows in the same send and
  // must not be executed or be mistaken for the start of the next trajectory.
  ASSERT_TRUE(trajectory_->send(controlFrame(1, 2) + pointFrame(Vec6{ 2.0, 0.0, 0.3, 0.0, 3.14, 0.0 }, 0.5, 1) +
                                pointFrame(start, 0.5, 0)));
  EXPECT_EQ(result(), 2);
  EXPECT_EQ(controller_->jointPositions(), start);
  // The program keeps running and takes the next trajectory.
  ASSERT_TRUE(trajectory_->send(controlFrame(1, 0)));
  EXPECT_EQ(result(), 0);
}

TEST_F(ExternalControlTest, ScriptCommandsChangeTheState)
{
  sendProgram();
  // Starts from a nonzero force, so that the zero expected after command 0 shows that the command
  // had an effect.
  controller_->setTcpForce(Vec6{ 1, 2, 3, 0.1, 0.2, 0.3 });
  ASSERT_TRUE(command_->send(scriptCommand({ 0 })));
  ASSERT_TRUE(command_->send(scriptCommand({ 1, fixed(2.5), fixed(0.01), fixed(-0.02), fixed(0.03) })));
  ASSERT_TRUE(command_->send(scriptCommand({ 2, fixed(24.0) })));
  // Sending does not wait for the commands to be carried out, so the state is checked once all
  // three have been recorded.
  ASSERT_TRUE(test::waitUntil([&] { return controller_->scriptCommands().size() == 3; }));
  EXPECT_EQ(std::get<Vec6>(controller_->field("actual_TCP_force")), Vec6{});
  EXPECT_DOUBLE_EQ(std::get<double>(controller_->field("payload")), 2.5);
  EXPECT_EQ(std::get<Vec3>(controller_->field("payload_cog")), (Vec3{ 0.01, -0.02, 0.03 }));
  EXPECT_EQ(std::get<int32_t>(controller_->field("tool_output_voltage")), 24);
}

TEST_F(ExternalControlTest, LowBandwidthClientFollowsPointsAndReportsCompletion)
{
  sendProgram();
  // Idle robot asks for point 0 over and over.
  EXPECT_EQ(request(""), "0");
  const Vec6 q0{ 0.1, -1.5, 1.5, -1.5, -1.5, 0.0 };
  const Vec6 q1{ 0.4, -1.2, 1.2, -1.2, -1.4, 0.3 };
  const Vec6 zero{};
  ASSERT_TRUE(reverse_->send(answer(false, 0, q0, zero, 0.2)));
  EXPECT_EQ(request("0"), "1");
  ASSERT_TRUE(reverse_->send(answer(false, 1, q1, zero, 0.5)));
  EXPECT_EQ(request("1"), "2");
  // The sentinel carries zero positions. The check that the arm is still at q1 shows that they are
  // not taken as a target.
  ASSERT_TRUE(reverse_->send(answer(true, 2, zero, zero, 0.0)));
  EXPECT_EQ(request("2"), "-1");
  EXPECT_TRUE(near(controller_->jointPositions(), q1));
  const auto points = controller_->lowBandwidthPoints();
  ASSERT_EQ(points.size(), 3u);
  EXPECT_FALSE(points[1].sentinel);
  EXPECT_EQ(points[1].index, 1);
  EXPECT_EQ(points[1].positions, q1);
  EXPECT_DOUBLE_EQ(points[1].time, 0.5);
  EXPECT_TRUE(points[2].sentinel);
  // Back to idle polling.
  EXPECT_EQ(request("-1"), "0");
}

TEST_F(ExternalControlTest, NewProgramReplacesTheRunningOneAndStopEndsIt)
{
  sendProgram();
  // Moved out of the fixture because acceptProgram assigns trajectory_ anew. The old connection
  // stays open on this side, so its closing can be seen to come from the robot.
  std::unique_ptr<Conn> old_trajectory = std::move(trajectory_);
  ASSERT_TRUE(primary_->send(programText(kAddress)));
  EXPECT_TRUE(old_trajectory->closedByPeer());
  acceptProgram();

  auto dashboard = test::connectTo(kAddress, 29999);
  ASSERT_TRUE(dashboard);
  std::string greeting;
  // The greeting must be consumed first, or ask() would take it for the answer to the command.
  ASSERT_TRUE(dashboard->readLine(greeting));
  EXPECT_EQ(dashboard->ask("stop"), "Stopped");
  EXPECT_TRUE(trajectory_->closedByPeer());
  EXPECT_TRUE(command_->closedByPeer());
  EXPECT_FALSE(controller_->externalControlConnected());
  EXPECT_EQ(controller_->runtimeState(), runtime_state::kStopped);
}

TEST_F(ExternalControlTest, PlayedUrCapProgramFetchesItsScriptFromTheHost)
{
  // Listens on the script sender port set in SetUp. It has to be open before "play", which makes
  // the controller connect to it.
  test::Listener sender(kAddress, 22702);
  auto dashboard = test::connectTo(kAddress, 29999);
  ASSERT_TRUE(dashboard);
  std::string line;
  ASSERT_TRUE(dashboard->readLine(line));
  EXPECT_EQ(dashboard->ask("load external_control.urp"), "Loading program: external_control.urp");
  EXPECT_EQ(dashboard->ask("play"), "Starting program");
  auto request = sender.accept();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->peerAddress(), kAddress);
  ASSERT_TRUE(request->readLine(line));
  EXPECT_EQ(line, "request_program");
  ASSERT_TRUE(request->send(programText(kAddress)));
  acceptProgram();
  EXPECT_EQ(dashboard->ask("programState"), "PLAYING external_control.urp");
  const auto scripts = controller_->receivedScripts();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].channel, Channel::ScriptSender);
  EXPECT_EQ(scripts[0].text, programText(kAddress));
}

}  // namespace
