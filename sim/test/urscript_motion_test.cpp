// URScript motion: reading movej/movel/stopj/stopl, their timing and inverse kinematics, and the arm
// moving when such scripts arrive on the primary and secondary interfaces.
#include "robot_sim/controller.h"
#include "robot_sim/kinematics.h"
#include "robot_sim/motion.h"
#include "robot_sim/urscript.h"

#include "test_helpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

using namespace robot_sim;

namespace
{
const Vec6 kHome{ 0, -1.5708, 1.5708, -1.5708, -1.5708, 0 };

double largestDifference(const Vec6& a, const Vec6& b)
{
  double d = 0;
  for (size_t i = 0; i < 6; ++i)
    d = std::max(d, std::fabs(a[i] - b[i]));
  return d;
}

double positionDistance(const Vec6& a, const Vec6& b)
{
  return poseDistance(a, b);
}
}  // namespace

TEST(ParseMotion, ReadsArgumentsByPositionAndNameWithDefaults)
{
  struct Case
  {
    const char* line;
    MotionCall::Kind kind;
    bool pose;
    double a, v, t, r, a_rot;
  };
  const Case cases[] = {
    { "movej([0, 1, 2, 3, 4, 5])", MotionCall::Kind::MoveJ, false, 1.4, 1.05, 0, 0, 1.4 },
    { "  movej([0,1,2,3,4,5], 2.0, 0.5, 3, 0.1)  # positional", MotionCall::Kind::MoveJ, false, 2.0, 0.5, 3, 0.1, 2.0 },
    { "movej(p[0,1,2,3,4,5], r=0.05, a=1.0)", MotionCall::Kind::MoveJ, true, 1.0, 1.05, 0, 0.05, 1.0 },
    { "movej(q=[0,1,2,3,4,5], t=2)", MotionCall::Kind::MoveJ, false, 1.4, 1.05, 2, 0, 1.4 },
    { "movel(p[0,1,2,3,4,5], v=0.1, t=2)", MotionCall::Kind::MoveL, true, 1.2, 0.1, 2, 0, 1.2 },
    { "movel([0,1,2,3,4,5])", MotionCall::Kind::MoveL, false, 1.2, 0.25, 0, 0, 1.2 },
    { "stopj(2)", MotionCall::Kind::StopJ, false, 2, 0, 0, 0, 2 },
    { "stopl(0.5)", MotionCall::Kind::StopL, false, 0.5, 0, 0, 0, 0.5 },
    { "stopl(0.5, aRot=1.5)", MotionCall::Kind::StopL, false, 0.5, 0, 0, 0, 1.5 },
  };
  for (const Case& c : cases)
  {
    const auto call = parseMotion(c.line);
    ASSERT_TRUE(call) << c.line;
    EXPECT_EQ(c.kind, call->kind) << c.line;
    EXPECT_EQ(c.pose, call->pose) << c.line;
    EXPECT_DOUBLE_EQ(c.a, call->a) << c.line;
    EXPECT_DOUBLE_EQ(c.v, call->v) << c.line;
    EXPECT_DOUBLE_EQ(c.t, call->t) << c.line;
    EXPECT_DOUBLE_EQ(c.r, call->r) << c.line;
    EXPECT_DOUBLE_EQ(c.a_rot, call->a_rot) << c.line;
    if (c.kind == MotionCall::Kind::MoveJ || c.kind == MotionCall::Kind::MoveL)
    {
      EXPECT_EQ((Vec6{ 0, 1, 2, 3, 4, 5 }), call->target) << c.line;
    }
  }

  for (const char* line : { "set_payload(1.0)", "textmsg(\"hello\")", "removej([0,0,0,0,0,0])", "# movej([1])" })
    EXPECT_FALSE(parseMotion(line)) << line;
}

TEST(ParseMotion, RefusesWhatItCannotReadOrRun)
{
  const char* lines[] = {
    "movej(q1)",                                 // variables are not evaluated
    "movej([0, 0, 0])",                          // three values
    "movej([0, 0, 0, 0, 0, x])",                 // not a number
    "movej([0, 0, 0, 0, 0, 0], a=-1)",           // negative acceleration
    "movej([0, 0, 0, 0, 0, 0], v=0)",            // no speed
    "movel(p[0, 0, 0, 0, 0, 0], t=-1)",          // negative time
    "movel(p[0, 0, 0, 0, 0, 0], r=-0.1)",        // negative blend radius
    "movej([0, 0, 0, 0, 0, 0], speed=1)",        // unknown argument
    "movej(a=1, [0, 0, 0, 0, 0, 0])",            // positional after named
    "movej([0, 0, 0, 0, 0, 0], 1, 1, 1, 1, 1)",  // too many
    "movej()",                                   // no target
    "stopj()",                                   // no deceleration
    "stopl(0.5, aRot=0)",                        // no rotational deceleration
  };
  for (const char* line : lines)
    EXPECT_THROW(parseMotion(line), std::invalid_argument) << line;

  EXPECT_TRUE(hasMotionCommand("def p():\n  textmsg(\"go\")\n  movel(p[0,0,0,0,0,0])\nend\n"));
  EXPECT_FALSE(hasMotionCommand("def p():\n  # movej([0,0,0,0,0,0])\n  set_payload(1)\nend\n"));
}

TEST(MoveTiming, FollowsSpeedAccelerationAndTime)
{
  struct Case
  {
    double distance, a, v, t;
    double duration, ramp;
  };
  const Case cases[] = {
    { 2.0, 1.0, 1.0, 0.0, 3.0, 1.0 },                           // reaches v: trapezoid
    { 0.25, 1.0, 1.0, 0.0, 1.0, 0.5 },                          // too short for v: triangle
    { -2.0, 1.0, 1.0, 0.0, 3.0, 1.0 },                          // direction does not matter
    { 2.0, 1.0, 1.0, 4.0, 4.0, (4.0 - std::sqrt(8.0)) / 2.0 },  // t given, a suffices
    { 2.0, 1.0, 1.0, 1.0, 1.0, 0.5 },                           // t given, a does not suffice
    { 0.0, 1.0, 1.0, 0.0, 0.0, 0.0 },                           // nowhere to go
  };
  for (const Case& c : cases)
  {
    const MoveTiming timing = moveTiming(c.distance, c.a, c.v, c.t);
    EXPECT_NEAR(c.duration, timing.duration, 1e-12) << c.distance << " " << c.t;
    EXPECT_NEAR(c.ramp, timing.ramp, 1e-12) << c.distance << " " << c.t;
  }

  // The profile covers the whole distance, symmetrically, without going back.
  double last = 0;
  for (double time = 0; time <= 3.0; time += 0.01)
  {
    const double s = trapezoidProgress(time, 3.0, 1.0);
    EXPECT_GE(s, last);
    last = s;
  }
  EXPECT_DOUBLE_EQ(0.0, trapezoidProgress(0.0, 3.0, 1.0));
  EXPECT_NEAR(0.5, trapezoidProgress(1.5, 3.0, 1.0), 1e-12);
  EXPECT_DOUBLE_EQ(1.0, trapezoidProgress(3.0, 3.0, 1.0));
  // Acceleration phase: s = a t^2 / 2 over the distance (peak 1/(T - ramp) = 0.5 per second).
  EXPECT_NEAR(0.25 * 0.5 * 0.5, trapezoidProgress(0.5, 3.0, 1.0), 1e-12);
}

TEST(InverseKinematics, FindsTheJointsNextToTheSeed)
{
  const DhParameters dh = defaultDhParameters();
  const Vec6 tool{ 0, 0, 0.05, 0, 0, 0.3 };
  const Vec6 postures[] = {
    kHome,
    { 0.5, -1.2, 1.4, -1.9, -1.5, 0.2 },
    { -2.0, -2.0, -1.0, 0.5, 1.2, -3.0 },
  };
  for (const Vec6& q : postures)
  {
    const Vec6 pose = forwardKinematics(dh, q, tool);
    Vec6 seed = q;
    for (double& s : seed)
      s += 0.05;
    const auto solution = inverseKinematics(dh, pose, tool, seed);
    ASSERT_TRUE(solution);
    EXPECT_LT(largestDifference(q, *solution), 1e-5);
    const Vec6 reached = forwardKinematics(dh, *solution, tool);
    EXPECT_LT(positionDistance(pose, reached), 1e-6);
    EXPECT_LT(poseAngle(pose, reached), 1e-6);
  }
  EXPECT_FALSE(inverseKinematics(dh, Vec6{ 2.0, 0, 0.2, 0, 3.14, 0 }, tool, kHome)) << "beyond the arm's reach";
}

TEST(MotionEngine, DecelerateStopsEachJointAtAConstantRate)
{
  MotionEngine engine;
  ArmState arm;
  arm.q = kHome;
  arm.qd = Vec6{ 1.0, -0.5, 0, 0, 0, 0.2 };
  const PathPlanner planner = [](const Vec6& q, const Vec6&) { return std::vector<Vec6>{ q }; };
  const uint64_t stop = engine.decelerate(arm, 0.5);
  EXPECT_EQ(engine.lastIssued(), stop);
  engine.advance(0.25, arm, planner);
  EXPECT_NEAR(0.5, arm.qd[0], 1e-9);  // half way: half the speed
  EXPECT_NEAR(-0.25, arm.qd[1], 1e-9);
  engine.advance(0.3, arm, planner);
  EXPECT_TRUE(engine.idle());
  EXPECT_EQ(stop, engine.completed());
  // Distance v T / 2 for each joint.
  EXPECT_NEAR(kHome[0] + 0.25, arm.q[0], 1e-9);
  EXPECT_NEAR(kHome[1] - 0.125, arm.q[1], 1e-9);
  EXPECT_NEAR(kHome[5] + 0.05, arm.q[5], 1e-9);
  EXPECT_EQ(Vec6{}, arm.qd);

  // A queued move is dropped and counts as done; standing still there is nothing to do.
  MotionTarget target;
  target.positions = kHome;
  target.duration = 2.0;
  const uint64_t queued = engine.push(target);
  EXPECT_EQ(engine.lastIssued(), engine.decelerate(arm, 0.5));
  EXPECT_GE(engine.completed(), queued);
  EXPECT_TRUE(engine.idle());
}

namespace
{
class UrscriptMotionTest : public ::testing::Test
{
protected:
  void start(const std::string& address)
  {
    address_ = address;
    controller_ = std::make_unique<Controller>(test::testConfig(address));
    controller_->start();
  }

  void send(const std::string& script, uint16_t port = 30002)
  {
    auto conn = test::connectTo(address_, port);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->send(script));
  }

  /// Seconds until the joints are within 1e-6 of q (negative when they are not within the timeout).
  double timeToReach(const Vec6& q, double timeout = 10.0)
  {
    const auto begin = std::chrono::steady_clock::now();
    while (largestDifference(controller_->jointPositions(), q) > 1e-6)
    {
      if (std::chrono::steady_clock::now() - begin > std::chrono::duration<double>(timeout))
        return -1.0;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  }

  bool stopped()
  {
    return test::waitUntil([this] { return controller_->runtimeState() == runtime_state::kStopped; });
  }

  std::string address_;
  std::unique_ptr<Controller> controller_;
};
}  // namespace

TEST_F(UrscriptMotionTest, MovejStatementMovesTheArmInTheTimeItsArgumentsGive)
{
  start("127.0.77.20");
  // Joint 0 leads with 1 rad: a=1.4, v=1.05 reach v, so 1/1.05 + 1.05/1.4 = 1.70 s.
  const Vec6 first{ 1.0, -1.2, 1.5708, -1.5708, -1.5708, 0 };
  send("movej([1.0, -1.2, 1.5708, -1.5708, -1.5708, 0], a=1.4, v=1.05, r=0.02)\n");
  const double duration = timeToReach(first);
  EXPECT_GT(duration, 1.70 * 0.7);
  EXPECT_LT(duration, 1.70 * 1.5);
  EXPECT_TRUE(stopped());
  EXPECT_EQ(Vec6{}, std::get<Vec6>(controller_->field("actual_qd")));

  // t decides the duration; on the primary interface as well.
  send("movej([1.5, -1.2, 1.5708, -1.5708, -1.5708, 0], t=1.5)\n", 30001);
  const double timed = timeToReach(Vec6{ 1.5, -1.2, 1.5708, -1.5708, -1.5708, 0 });
  EXPECT_GT(timed, 1.5 * 0.7);
  EXPECT_LT(timed, 1.5 * 1.5);
}

TEST_F(UrscriptMotionTest, ProgramRunsItsMovesInOrderAndMovelKeepsTheToolOnAStraightLine)
{
  start("127.0.77.21");
  const Vec6 posture{ 0.3, -1.3, 1.6, -1.9, -1.5708, 0 };
  const Vec6 from = forwardKinematics(controller_->config().kinematics, posture, Vec6{});
  const Vec6 to{ from[0] + 0.1, from[1] - 0.05, from[2] + 0.05, from[3], from[4], from[5] };
  // The global marks the end of the joint move: the arm rests at the posture only until the program
  // queues the linear move, too short to be seen reliably by polling.
  std::string program =
      "def moves():\n  movej([0.3, -1.3, 1.6, -1.9, -1.5708, 0], t=0.5)\n  global at_posture = True\n  movel(p[";
  for (size_t i = 0; i < 6; ++i)
    program += (i ? ", " : "") + formatDouble(to[i]);
  program += "], a=1.2, v=0.1)\nend\n";
  send(program, 30001);

  ASSERT_TRUE(test::waitUntil([&] { return !controller_->globals().empty(); }, 10000));
  // During the linear move the tool stays on the segment between the two poses.
  const auto begin = std::chrono::steady_clock::now();
  double farthest = 0.0;
  while (positionDistance(controller_->tcpPose(), to) > 1e-5 &&
         std::chrono::steady_clock::now() - begin < std::chrono::seconds(10))
  {
    const Vec6 p = controller_->tcpPose();
    // Distance of p from the line through from and to.
    const double d[3] = { to[0] - from[0], to[1] - from[1], to[2] - from[2] };
    const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    const double w[3] = { p[0] - from[0], p[1] - from[1], p[2] - from[2] };
    const double c[3] = { w[1] * d[2] - w[2] * d[1], w[2] * d[0] - w[0] * d[2], w[0] * d[1] - w[1] * d[0] };
    farthest = std::max(farthest, std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]) / len);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_LT(positionDistance(controller_->tcpPose(), to), 1e-5);
  EXPECT_LT(poseAngle(controller_->tcpPose(), to), 1e-5);
  EXPECT_LT(farthest, 1e-4);
  // The joints moved with the tool: the reported pose is that of the joints.
  EXPECT_LT(
      positionDistance(forwardKinematics(controller_->config().kinematics, controller_->jointPositions(), Vec6{}), to),
      1e-5);
  // 0.1225 m at 0.1 m/s with 1.2 m/s^2: 1.225 + 0.083 s.
  const double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_GT(duration, 1.31 * 0.7);
  EXPECT_LT(duration, 1.31 * 1.5);
  EXPECT_TRUE(stopped());
}

TEST_F(UrscriptMotionTest, MovejToAPoseUsesInverseKinematics)
{
  start("127.0.77.22");
  const Vec6 target =
      forwardKinematics(controller_->config().kinematics, Vec6{ 0.4, -1.4, 1.3, -1.5, -1.6, 0.1 }, Vec6{});
  std::string line = "movej(p[";
  for (size_t i = 0; i < 6; ++i)
    line += (i ? ", " : "") + formatDouble(target[i]);
  send(line + "], t=0.5)\n");
  ASSERT_TRUE(test::waitUntil([&] { return positionDistance(controller_->tcpPose(), target) < 1e-5; }));
  EXPECT_LT(poseAngle(controller_->tcpPose(), target), 1e-5);
  EXPECT_LT(largestDifference(controller_->jointPositions(), Vec6{ 0.4, -1.4, 1.3, -1.5, -1.6, 0.1 }), 1e-4);
}

TEST_F(UrscriptMotionTest, StopjAndStoplBringTheArmToRestAtTheirDeceleration)
{
  start("127.0.77.23");
  struct Case
  {
    const char* move;
    const char* stop;
  };
  // Joint 0 cruises at 1 rad/s; stopj(2) stops it in 0.5 s over 0.25 rad. The tool cruises at
  // 0.1 m/s; stopl(0.5) stops it in 0.2 s over 0.01 m.
  const Case cases[] = {
    { "movej([3.0, -1.5708, 1.5708, -1.5708, -1.5708, 0], a=4, v=1)\n", "stopj(2)\n" },
    { nullptr, "stopl(0.5)\n" },
  };
  for (const Case& c : cases)
  {
    controller_->setJointPositions(kHome);
    std::string move = c.move ? c.move : "";
    if (!c.move)
    {
      const Vec6 from = controller_->tcpPose();
      move = "movel(p[" + formatDouble(from[0] + 0.3) + ", " + formatDouble(from[1]) + ", " + formatDouble(from[2]) +
             ", " + formatDouble(from[3]) + ", " + formatDouble(from[4]) + ", " + formatDouble(from[5]) +
             "], a=2, v=0.1)\n";
    }
    const Vec6 start_q = controller_->jointPositions();
    const Vec6 start_pose = controller_->tcpPose();
    send(move);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const Vec6 at_stop_q = controller_->jointPositions();
    const Vec6 at_stop_pose = controller_->tcpPose();
    ASSERT_GT(largestDifference(start_q, at_stop_q), 0.01) << c.stop;
    send(c.stop, 30001);
    // Still moving a moment later: the stop is not instant.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const Vec6 velocities = std::get<Vec6>(controller_->field("actual_qd"));
    double speed = 0;
    for (double v : velocities)
      speed = std::max(speed, std::fabs(v));
    EXPECT_GT(speed, 0.0) << c.stop;
    EXPECT_TRUE(stopped()) << c.stop;
    EXPECT_EQ(Vec6{}, std::get<Vec6>(controller_->field("actual_qd"))) << c.stop;
    if (c.move)
    {
      const double travelled = controller_->jointPositions()[0] - at_stop_q[0];
      EXPECT_GT(travelled, 0.25 * 0.5) << c.stop;
      EXPECT_LT(travelled, 0.25 * 3.0) << c.stop;
      EXPECT_LT(controller_->jointPositions()[0], 3.0 - 0.5);
    }
    else
    {
      const double travelled = positionDistance(controller_->tcpPose(), at_stop_pose);
      EXPECT_GT(travelled, 0.01 * 0.5) << c.stop;
      EXPECT_LT(travelled, 0.01 * 4.0) << c.stop;
      EXPECT_LT(positionDistance(controller_->tcpPose(), start_pose), 0.2);
    }
  }
}

TEST_F(UrscriptMotionTest, MotionThatCannotRunLeavesTheArmWhereItIs)
{
  start("127.0.77.24");
  struct Case
  {
    const char* why;
    std::string script;
    uint16_t port;
  };
  const Case cases[] = {
    { "secondary program", "sec moving():\n  movej([1, -1.5708, 1.5708, -1.5708, -1.5708, 0])\nend\n", 30002 },
    { "variable target", "def p():\n  movej(q1)\n  movej([1, -1.5708, 1.5708, -1.5708, -1.5708, 0])\nend\n", 30001 },
    { "out of reach", "movel(p[2.0, 0, 0.3, 0, 3.14, 0])\n", 30002 },
    { "no pose solution", "movej(p[2.0, 0, 0.3, 0, 3.14, 0])\n", 30001 },
  };
  for (const Case& c : cases)
  {
    send(c.script, c.port);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(kHome, controller_->jointPositions()) << c.why;
    EXPECT_TRUE(stopped()) << c.why;
  }

  // Without power a motion statement is not started.
  controller_->setRobotMode(robot_mode::kPowerOff);
  send("movej([1, -1.5708, 1.5708, -1.5708, -1.5708, 0], t=0.2)\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(kHome, controller_->jointPositions());
}
