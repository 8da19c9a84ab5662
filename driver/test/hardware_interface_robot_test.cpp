// The driver against the simulated controller: connection, read cycle, published state and
// trajectory forwarding. Needs a ROS master (rostest).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>

#include <std_msgs/Bool.h>
#include <tf2_msgs/TFMessage.h>
#include <ur_dashboard_msgs/RobotMode.h>
#include <ur_dashboard_msgs/SafetyMode.h>
#include <ur_msgs/IOStates.h>
#include <ur_msgs/SetAnalogOutput.h>
#include <ur_msgs/ToolDataMsg.h>

#include "robot_fixture.h"
#include "tervala/korvan_log_handler.h"

using namespace tervala_test;

namespace
{
const double PI = 3.14159265358979323846;

// Records the execution states a pass-through controller would receive.
class DoneRecorder
{
public:
  template <typename Interface>
  explicit DoneRecorder(Interface& interface)
  {
    // The callback keeps a pointer to this recorder, so the recorder must still exist whenever the
    // interface reports an end.
    interface.registerDoneCallback([this](const hardware_interface::ExecutionState& state) {
      std::lock_guard<std::mutex> lock(mutex_);
      states_.push_back(static_cast<int>(state));
      cv_.notify_all();
    });
  }

  /// The first state reported, or nothing within the timeout.
  std::optional<int> wait(std::chrono::seconds timeout = std::chrono::seconds(20))
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is checked before waiting too, so a state reported before this call is not
    // missed. Nothing is taken off the list: a second call returns the same first state, and later
    // ones need waitForCount.
    if (!cv_.wait_for(lock, timeout, [&] { return !states_.empty(); }))
    {
      return std::nullopt;
    }
    return states_.front();
  }

  std::size_t count()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_.size();
  }

  std::vector<int> states()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }

  /// Every state reported once `n` have come, or nothing within the timeout.
  std::optional<std::vector<int>> waitForCount(std::size_t n, std::chrono::seconds timeout = std::chrono::seconds(20))
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // May return more than n states. A test that must rule out an extra report compares the whole
    // list, or checks the count again after a pause.
    if (!cv_.wait_for(lock, timeout, [&] { return states_.size() >= n; }))
    {
      return std::nullopt;
    }
    return states_;
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int> states_;
};

// Velocities and accelerations are either zero for all six joints or left empty. Which of them are
// present matters to the driver: with splines on, it picks the kind of segment by them and refuses
// a point without velocities.
trajectory_msgs::JointTrajectoryPoint jointPoint(const robot_sim::Vec6& q, double t, bool with_velocities = true,
                                                 bool with_accelerations = false)
{
  trajectory_msgs::JointTrajectoryPoint p;
  p.positions.assign(q.begin(), q.end());
  if (with_velocities)
    p.velocities.assign(6, 0.0);
  if (with_accelerations)
    p.accelerations.assign(6, 0.0);
  p.time_from_start = ros::Duration(t);
  return p;
}

// Takes the joints by value, so the caller's start position stays as it was for later comparisons.
robot_sim::Vec6 offsetJoints(robot_sim::Vec6 q, double delta)
{
  for (auto& v : q)
    v += delta;
  return q;
}

std::vector<robot_sim::TrajectoryFrame> framesOfKind(const std::vector<robot_sim::TrajectoryFrame>& frames, int type)
{
  std::vector<robot_sim::TrajectoryFrame> out;
  // The first number of a frame is its kind. The tests below use 1 for control frames (start,
  // cancel) and 2 for trajectory points.
  for (const auto& f : frames)
    if (f[0] == type)
      out.push_back(f);
  return out;
}

// Writes a copy of the driver's output recipe that lacks one field. Only a line equal to the whole
// field name is dropped, so a longer name that contains it stays. The process id keeps the files
// of parallel runs apart.
std::string writeRecipeWithout(const std::string& field)
{
  std::ifstream in(driverResource("rtde_output_recipe.txt"));
  const std::string path = "/tmp/tervala_recipe_without_" + field + "_" + std::to_string(::getpid()) + ".txt";
  std::ofstream out(path);
  for (std::string line; std::getline(in, line);)
    if (line != field)
      out << line << "\n";
  // The stream is closed when the function returns, so the file is complete before the caller
  // hands its path to the driver.
  return path;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------------------------

TEST(Connection, ConnectsReadsAndReconnectsAfterTheStreamDrops)
{
  RobotFixture f({ 20, 23100 });
  LogCapture log;
  f.connect();
  EXPECT_TRUE(f.hw().isConnected());

  // Six different values, so that two swapped joints would show.
  const robot_sim::Vec6 q{ 0.1, -1.2, 1.3, -0.4, 0.5, 0.6 };
  f.sim().setJointPositions(q);
  ASSERT_TRUE(f.readUntil([&] { return std::abs(f.hw().actual_q_[0] - 0.1) < 1e-9; }));
  for (std::size_t i = 0; i < 6; ++i)
    EXPECT_NEAR(f.hw().actual_q_[i], q[i], 1e-9);

  // Cleared by hand, so that the true found after the drop can come only from the drop.
  f.hw().reset_controllers_ = false;
  f.sim().closeChannel(robot_sim::Channel::Rtde);
  ASSERT_TRUE(f.readUntil([&] { return !f.hw().isConnected(); }));
  EXPECT_TRUE(f.hw().reset_controllers_.load());
  // Reads go on until the interface counts as disconnected, and the loss must still be logged just
  // once.
  EXPECT_EQ(log.count(ros::console::levels::Error, "Could not get fresh data package from robot"), 1u);

  ASSERT_TRUE(f.hw().tryConnectUrClient());
  // A position the old stream never carried: reaching 0.1 + 0.1 = 0.2 proves that the data comes
  // from the new connection.
  f.sim().setJointPositions(offsetJoints(q, 0.1));
  EXPECT_TRUE(f.readUntil([&] { return std::abs(f.hw().actual_q_[0] - 0.2) < 1e-9; }));
}

// Handlers on other threads while the main thread replaces the connection; a race on the connection
// object shows under SANITIZE=thread (and a use after free under SANITIZE=address).
TEST(Connection, HandlersRunSafelyWhileTheConnectionIsReplaced)
{
  RobotFixture f({ 30, 23290 });
  f.connect();
  std::atomic<bool> stop{ false };
  std::atomic<int> calls{ 0 };
  std::vector<std::thread> handlers;
  for (int t = 0; t < 3; ++t)
  {
    // t is captured by value because the loop variable changes while the threads run. The rest is
    // captured by reference and outlives them, as they are joined below.
    handlers.emplace_back([&, t] {
      while (!stop)
      {
        try
        {
          if (t == 0)
          {
            ur_msgs::SetSpeedSliderFraction::Request req;
            ur_msgs::SetSpeedSliderFraction::Response res;
            req.speed_slider_fraction = 0.5;
            f.hw().setSpeedSlider(req, res);
          }
          else if (t == 1)
          {
            ur_msgs::GetRobotSoftwareVersion::Request req;
            ur_msgs::GetRobotSoftwareVersion::Response res;
            f.hw().getRobotSoftwareVersion(req, res);
          }
          else
          {
            std_msgs::String script;
            script.data = "textmsg(\"x\")";
            f.hw().commandCallback(boost::make_shared<std_msgs::String>(script));
          }
        }
        catch (const std::runtime_error&)
        {
          // not connected at this moment
        }
        // Counts attempts, including those that found no connection. The check at the end
        // therefore shows that the handlers kept running, not that their calls succeeded.
        ++calls;
      }
    });
  }
  // The main thread drops the connection and makes a new one, again and again.
  for (int round = 0; round < 5; ++round)
  {
    f.sim().closeChannel(robot_sim::Channel::Rtde);
    ASSERT_TRUE(f.readUntil([&] { return !f.hw().isConnected(); }));
    // The attempt is repeated until it succeeds, so one refusal right after the drop does not fail
    // the test.
    ASSERT_TRUE(waitFor([&] { return f.hw().tryConnectUrClient(); }));
  }
  // Must come before the joins, as the handler loops end on this flag alone.
  stop = true;
  for (auto& th : handlers)
    th.join();
  EXPECT_GT(calls.load(), 100);
  EXPECT_TRUE(f.hw().isConnected());
}

TEST(Connection, NonBlockingReadKeepsTheConnectionWhileTheStreamPauses)
{
  RobotFixture f({ 21, 23110 });
  f.nh().setParam("non_blocking_read", true);
  LogCapture log;
  f.connect();

  // Waits for a real status first; otherwise the comparison below might only show that the initial
  // values stay initial.
  ASSERT_TRUE(f.readUntil(
      [&] { return f.hw().robot_status_.mode == industrial_robot_status_interface::RobotMode::AUTO; }));
  const auto status = f.hw().robot_status_;

  // Reads faster than packages come: many cycles find nothing new and change nothing.
  f.sim().setRtdeStreamHeld(true);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
  while (std::chrono::steady_clock::now() < end)
    f.read();
  EXPECT_TRUE(f.hw().isConnected());
  EXPECT_EQ(f.hw().robot_status_.mode, status.mode);
  EXPECT_EQ(f.hw().robot_status_.drives_powered, status.drives_powered);
  EXPECT_EQ(f.hw().robot_status_.error_code, status.error_code);

  // A stream that has really stopped drops the connection.
  EXPECT_TRUE(f.readUntil([&] { return !f.hw().isConnected(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(f.hw().reset_controllers_.load());
}

TEST(Connection, LibraryFailuresGiveOneFatalLine)
{
  {
    // Tool communication asked of a CB3 controller.
    RobotFixture f({ 22, 23120, robot_sim::Series::CB3, true, true });
    LogCapture log;
    f.init();
    EXPECT_FALSE(f.hw().tryConnectUrClient());
    EXPECT_FALSE(f.hw().isConnected());
    // The empty text counts every FATAL line. One in total and one with the hint about the
    // parameter mean that the two are the same line.
    const auto fatal = log.count(ros::console::levels::Fatal, "");
    EXPECT_EQ(fatal, 1u);
    EXPECT_EQ(log.count(ros::console::levels::Fatal, " See parameter 'use_tool_communication'."), 1u);
    // The note about the minimum version belongs to other failures and must not appear next to the
    // tool communication hint.
    EXPECT_EQ(log.count(ros::console::levels::Fatal, "minimum software version"), 0u);
  }
  {
    // Nothing answers at the robot's address.
    RobotFixture f({ 23, 23130 });
    // Overrides the address the fixture set, so the driver tries one where no simulated controller
    // listens. This has to happen before init reads the parameter.
    f.nh().setParam("robot_ip", std::string("127.0.0.249"));
    LogCapture log;
    f.init();
    EXPECT_FALSE(f.hw().tryConnectUrClient());
    EXPECT_EQ(log.count(ros::console::levels::Fatal, ""), 1u);
    EXPECT_EQ(log.count(ros::console::levels::Fatal,
                        "\nPlease note that the minimum software version required is 3.12.0 for CB3 robots and 5.5.1 "
                        "for e-Series robots."),
              1u);
  }
}

// With the simulator's own hash the check must succeed. With the made-up one the driver logs a
// single error, but it connects and reads all the same.
TEST(Connection, CalibrationMatchAndMismatch)
{
  for (const bool match : { true, false })
  {
    RobotFixture f({ 24, 23140 });
    f.nh().setParam("kinematics/hash", match ? f.sim().calibrationHash() : std::string("calib_0000000000000000"));
    LogCapture log;
    f.connect();
    EXPECT_TRUE(f.hw().isConnected());
    EXPECT_EQ(log.contains(ros::console::levels::Info, "Calibration checked successfully."), match);
    EXPECT_EQ(log.count(ros::console::levels::Error, "The calibration parameters of the connected robot don't match"),
              match ? 0u : 1u);
    EXPECT_TRUE(log.contains(ros::console::levels::Info, "Checking if calibration data matches connected robot."));
    // The stream runs either way.
    EXPECT_NO_THROW(f.read());
    EXPECT_TRUE(f.hw().isConnected());
  }
}

TEST(Connection, MissingRecipeFieldFailsEveryCycleButKeepsTheConnection)
{
  // The driver asks the robot for the fields of this recipe, so packages arrive regularly but
  // without tcp_offset.
  RobotFixture f({ 25, 23150, robot_sim::Series::ESeries, true, false, writeRecipeWithout("tcp_offset") });
  f.connect();
  // Three cycles, because the error has to come back with each package and not just with the
  // first.
  for (int i = 0; i < 3; ++i)
  {
    try
    {
      f.read();
      FAIL() << "read did not throw";
    }
    catch (const std::runtime_error& e)
    {
      EXPECT_STREQ(e.what(), "Did not find 'tcp_offset' in data sent from robot. This should not happen!");
    }
  }
  // A missing field is a fault of the setup, not of the link, so it must not be treated as a lost
  // connection.
  EXPECT_TRUE(f.hw().isConnected());
}

// ---------------------------------------------------------------------------------------------
// Published state
// ---------------------------------------------------------------------------------------------

TEST(PublishedState, TransformIoStatesAndToolData)
{
  RobotFixture f({ 26, 23160 });
  ros::NodeHandle root;
  // The recorders exist before the connection is made, so they are in place when the first states
  // are published.
  TopicRecorder<tf2_msgs::TFMessage> tf(root, "/tf");
  TopicRecorder<ur_msgs::IOStates> io(f.nh(), "io_states");
  TopicRecorder<ur_msgs::ToolDataMsg> tool(f.nh(), "tool_data");
  f.connect();

  f.sim().setTcpPose({ 0.1, 0.2, 0.3, 0.0, 0.0, PI / 2 });
  // Pins 0, 9 and 17 of the 18: the first one, one in the middle and the last one, so that a
  // shifted bit would show at either end.
  f.sim().setDigitalInputs((1u << 0) | (1u << 9) | (1u << 17));
  f.sim().setDigitalOutputs((1u << 3) | (1u << 16));
  f.sim().setAnalogInput(0, 4.5);
  f.sim().setAnalogInput(1, 0.012);
  // Input 0 voltage, input 1 current, output 0 current, output 1 voltage.
  f.sim().setAnalogIoTypes(0b1001);
  // The low bit belongs to analog_input_range2 and the next to analog_input_range3; again 1 means
  // voltage, so 0b10 gives current and voltage.
  f.sim().setToolAnalogInputTypes(0b10);
  f.sim().setToolOutputVoltage(24);
  f.sim().setToolTemperature(31.5);

  // Searches from the newest message back and matches the child frame, since other publishers may
  // write to /tf as well.
  auto latest_tf = [&]() -> std::optional<geometry_msgs::TransformStamped> {
    auto msgs = tf.messages();
    for (auto it = msgs.rbegin(); it != msgs.rend(); ++it)
      if (it->transforms.size() == 1 && it->transforms[0].child_frame_id == f.tfPrefix() + "tool0_controller")
        return it->transforms[0];
    return std::nullopt;
  };
  // The simulator applies the settings one by one: wait for the last one of each message.
  ASSERT_TRUE(f.readUntil([&] {
    auto t = latest_tf();
    auto ios = io.messages();
    // The size is checked before the first element is used, and 31.5 can be compared with ==
    // because a float holds it exactly.
    return t && std::abs(t->transform.translation.x - 0.1) < 1e-9 && !ios.empty() &&
           ios.back().analog_in_states.size() == 2 &&
           ios.back().analog_in_states[0].domain == ur_msgs::Analog::VOLTAGE && tool.count() > 0 &&
           tool.messages().back().tool_temperature == 31.5f;
  }));

  const auto t = *latest_tf();
  EXPECT_EQ(t.header.frame_id, f.tfPrefix() + "base");
  EXPECT_NEAR(t.transform.translation.y, 0.2, 1e-9);
  EXPECT_NEAR(t.transform.translation.z, 0.3, 1e-9);
  EXPECT_NEAR(t.transform.rotation.x, 0.0, 1e-9);
  EXPECT_NEAR(t.transform.rotation.y, 0.0, 1e-9);
  // A quarter turn about z has the quaternion (0, 0, sin(pi/4), cos(pi/4)), which is about 0.707
  // for both z and w.
  EXPECT_NEAR(t.transform.rotation.z, std::sin(PI / 4), 1e-9);
  EXPECT_NEAR(t.transform.rotation.w, std::cos(PI / 4), 1e-9);

  const auto ios = io.messages().back();
  ASSERT_EQ(ios.digital_in_states.size(), 18u);
  ASSERT_EQ(ios.digital_out_states.size(), 18u);
  for (uint8_t pin = 0; pin < 18; ++pin)
  {
    EXPECT_EQ(ios.digital_in_states[pin].pin, pin);
    EXPECT_EQ(ios.digital_in_states[pin].state, pin == 0 || pin == 9 || pin == 17) << int(pin);
    EXPECT_EQ(ios.digital_out_states[pin].state, pin == 3 || pin == 16) << int(pin);
  }
  ASSERT_EQ(ios.analog_in_states.size(), 2u);
  EXPECT_FLOAT_EQ(ios.analog_in_states[0].state, 4.5f);
  EXPECT_EQ(ios.analog_in_states[0].domain, ur_msgs::Analog::VOLTAGE);
  EXPECT_FLOAT_EQ(ios.analog_in_states[1].state, 0.012f);
  EXPECT_EQ(ios.analog_in_states[1].domain, ur_msgs::Analog::CURRENT);
  EXPECT_EQ(ios.analog_out_states[0].domain, ur_msgs::Analog::CURRENT);
  EXPECT_EQ(ios.analog_out_states[1].domain, ur_msgs::Analog::VOLTAGE);
  EXPECT_TRUE(ios.flag_states.empty());

  const auto td = tool.messages().back();
  EXPECT_EQ(td.analog_input_range2, ur_msgs::ToolDataMsg::ANALOG_INPUT_RANGE_CURRENT);
  EXPECT_EQ(td.analog_input_range3, ur_msgs::ToolDataMsg::ANALOG_INPUT_RANGE_VOLTAGE);
  EXPECT_FLOAT_EQ(td.tool_temperature, 31.5f);
}

// A mode goes out when it first becomes known and when it changes, not with every cycle. Both
// counts are therefore checked after 100 more reads of an unchanged state.
TEST(PublishedState, ModesArePublishedOnChangeOnly)
{
  RobotFixture f({ 27, 23170 });
  TopicRecorder<ur_dashboard_msgs::RobotMode> robot_mode(f.nh(), "robot_mode");
  TopicRecorder<ur_dashboard_msgs::SafetyMode> safety_mode(f.nh(), "safety_mode");
  f.connect();
  // The counts below mean something only if both recorders were connected before the first mode
  // was published.
  ASSERT_TRUE(waitFor([&] { return robot_mode.connected() && safety_mode.connected(); }));

  ASSERT_TRUE(f.readUntil([&] { return robot_mode.count() >= 1 && safety_mode.count() >= 1; }));
  for (int i = 0; i < 100; ++i)
    f.read();
  // Messages arrive asynchronously; the pause lets a surplus one come in before the count is
  // checked.
  ros::Duration(0.3).sleep();
  ASSERT_EQ(robot_mode.count(), 1u);
  EXPECT_EQ(robot_mode.messages()[0].mode, ur_dashboard_msgs::RobotMode::RUNNING);
  ASSERT_EQ(safety_mode.count(), 1u);
  EXPECT_EQ(safety_mode.messages()[0].mode, ur_dashboard_msgs::SafetyMode::NORMAL);

  f.sim().setRobotMode(robot_sim::robot_mode::kIdle);
  f.sim().setSafetyMode(3);  // protective stop
  // Waits for exactly two messages on each topic: the first mode and one change.
  ASSERT_TRUE(f.readUntil([&] { return robot_mode.count() == 2 && safety_mode.count() == 2; }));
  for (int i = 0; i < 100; ++i)
    f.read();
  ros::Duration(0.3).sleep();
  EXPECT_EQ(robot_mode.count(), 2u);
  EXPECT_EQ(robot_mode.messages()[1].mode, ur_dashboard_msgs::RobotMode::IDLE);
  EXPECT_EQ(safety_mode.count(), 2u);
  EXPECT_EQ(safety_mode.messages()[1].mode, ur_dashboard_msgs::SafetyMode::PROTECTIVE_STOP);
}

TEST(PublishedState, WrenchIsExpressedInTheTcpFrameForBothSeries)
{
  int byte = 28;
  for (const auto series : { robot_sim::Series::CB3, robot_sim::Series::ESeries })
  {
    // Address and ports move with the series: byte 28 uses port base 23180, byte 29 uses 23190.
    RobotFixture f({ byte, 23180 + 10 * (byte - 28), series });
    ++byte;
    f.connect();
    f.sim().setTcpPose({ 0.4, 0.0, 0.3, 0.0, 0.0, PI / 2 });
    // The tool offset carries a quarter turn about x of its own. If it entered the result, the
    // force expected on -y would show up on z instead.
    f.sim().setTcpOffset({ 0.0, 0.0, 0.1, PI / 2, 0.0, 0.0 });
    f.sim().setTcpForce({ 1.0, 0.0, 0.0, 0.0, 0.0, 2.0 });
    auto ft = f.hw().get<hardware_interface::ForceTorqueSensorInterface>()->getHandle("wrench");
    // Base x seen from a TCP turned 90 degrees about z is the TCP's -y; z stays z.
    EXPECT_TRUE(f.readUntil([&] { return std::abs(ft.getForce()[1] + 1.0) < 1e-6; }));
    EXPECT_NEAR(ft.getForce()[0], 0.0, 1e-6);
    EXPECT_NEAR(ft.getForce()[2], 0.0, 1e-6);
    EXPECT_NEAR(ft.getTorque()[0], 0.0, 1e-6);
    EXPECT_NEAR(ft.getTorque()[1], 0.0, 1e-6);
    // The torque of 2.0 acts about base z. The TCP is turned about that same axis, so the value
    // stays on z.
    EXPECT_NEAR(ft.getTorque()[2], 2.0, 1e-6);
  }
}

// ---------------------------------------------------------------------------------------------
// Trajectory forwarding
// ---------------------------------------------------------------------------------------------

class Forwarding : public ::testing::Test
{
protected:
  // Brings up a robot that is ready for trajectories. A test must call it first, since f_ and both
  // interface pointers are unset before.
  void start(int address_byte, int port_base)
  {
    f_ = std::make_unique<RobotFixture>(RobotSetup{ address_byte, port_base });
    // Made before the connection, because trajectoryChannelConnected looks for the channel's log
    // line in this capture.
    LogCapture log;
    f_->connect();
    ASSERT_TRUE(f_->waitForProgram()) << "the robot program did not connect back";
    ASSERT_TRUE(trajectoryChannelConnected(log));
    // Both interfaces belong to the hardware interface inside f_, so the pointers are good only as
    // long as f_ lives.
    joint_ = f_->hw().get<hardware_interface::JointTrajectoryInterface>();
    cartesian_ = f_->hw().get<hardware_interface::CartesianTrajectoryInterface>();
  }

  // Plays the controller manager: a started controller that claims all six joints on the
  // trajectory interface turns forwarding on. The claim must name the interface by its demangled
  // type name.
  void activateJointForwarding()
  {
    const std::set<std::string> joints(JOINTS.begin(), JOINTS.end());
    f_->hw().doSwitch({ controllerClaiming(hardware_interface::internal::demangledTypeName<
                                               hardware_interface::JointTrajectoryInterface>(),
                                           joints) },
                      {});
    ASSERT_TRUE(f_->hw().joint_forward_active_.load());
  }

  // Same as for the joints, but the one resource claimed is the tool frame.
  void activateCartesianForwarding()
  {
    f_->hw().doSwitch({ controllerClaiming(hardware_interface::internal::demangledTypeName<
                                               hardware_interface::CartesianTrajectoryInterface>(),
                                           { "tool0_controller" }) },
                      {});
    ASSERT_TRUE(f_->hw().cartesian_forward_active_.load());
  }

  std::unique_ptr<RobotFixture> f_;
  hardware_interface::JointTrajectoryInterface* joint_ = nullptr;
  hardware_interface::CartesianTrajectoryInterface* cartesian_ = nullptr;
};

TEST_F(Forwarding, JointTrajectoryEndsWithSuccessWhereItLeads)
{
  start(31, 23200);
  activateJointForwarding();
  // Registered before the goal is set, so the end of even a very short trajectory is heard.
  DoneRecorder done(*joint_);
  const auto q0 = f_->sim().jointPositions();

  control_msgs::FollowJointTrajectoryGoal goal;
  goal.trajectory.joint_names = JOINTS;
  // This point carries accelerations and the next does not, so one goal covers both kinds of
  // spline segment.
  goal.trajectory.points.push_back(jointPoint(offsetJoints(q0, 0.05), 0.2, true, true));
  goal.trajectory.points.push_back(jointPoint(offsetJoints(q0, 0.1), 0.5, true, false));
  joint_->setGoal(goal);

  const auto state = done.wait();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*state, static_cast<int>(hardware_interface::ExecutionState::SUCCESS));
  const auto q = f_->sim().jointPositions();
  for (std::size_t i = 0; i < 6; ++i)
    EXPECT_NEAR(q[i], q0[i] + 0.1, 1e-3);

  const auto frames = f_->sim().trajectoryFrames();
  const auto control = framesOfKind(frames, 1);
  const auto points = framesOfKind(frames, 2);
  ASSERT_EQ(control.size(), 1u);
  EXPECT_EQ(control[0][1], 1);  // start
  EXPECT_EQ(control[0][2], 2);  // point count
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0][21], 3);  // quintic: six velocities and six accelerations
  EXPECT_EQ(points[1][21], 2);  // cubic: velocities only
  EXPECT_EQ(points[0][19], 200000);  // durations are relative to the previous point
  // Times go out in microseconds: the first point lasts 0.2 s, or 200000, and the second 0.5 - 0.2
  // = 0.3 s, or 300000.
  EXPECT_EQ(points[1][19], 300000);
}

TEST_F(Forwarding, WithoutSplinesPointsGoOutWithTheBlendRadius)
{
  start(32, 23210);
  activateJointForwarding();
  std_srvs::SetBool::Request req;
  std_srvs::SetBool::Response res;
  req.data = false;
  // Must come before the goal. The point below has no velocities, which would be refused while
  // splines are on.
  f_->hw().activateSplineInterpolation(req, res);
  DoneRecorder done(*joint_);
  const auto q0 = f_->sim().jointPositions();

  control_msgs::FollowJointTrajectoryGoal goal;
  goal.trajectory.points.push_back(jointPoint(offsetJoints(q0, -0.05), 0.3, false));
  joint_->setGoal(goal);
  // value_or(99) turns a timeout into a number that no expected state has, so the comparison fails
  // instead of reading an empty optional.
  ASSERT_EQ(done.wait().value_or(99), static_cast<int>(hardware_interface::ExecutionState::SUCCESS));
  const auto points = framesOfKind(f_->sim().trajectoryFrames(), 2);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0][21], 0);
  EXPECT_EQ(points[0][20], 52000);
}

TEST_F(Forwarding, CartesianTrajectoryEndsWithSuccess)
{
  start(33, 23220);
  activateCartesianForwarding();
  DoneRecorder done(*cartesian_);
  const auto pose = f_->sim().tcpPose();

  cartesian_control_msgs::FollowCartesianTrajectoryGoal goal;
  cartesian_control_msgs::CartesianTrajectoryPoint p;
  p.pose.position.x = pose[0] + 0.01;
  p.pose.position.y = pose[1];
  p.pose.position.z = pose[2];
  // Not normalised: the driver normalises before converting.
  p.pose.orientation.z = 2.0 * std::sin(PI / 4);
  p.pose.orientation.w = 2.0 * std::cos(PI / 4);
  p.time_from_start = ros::Duration(0.3);
  goal.trajectory.points.push_back(p);
  cartesian_->setGoal(goal);

  ASSERT_EQ(done.wait().value_or(99), static_cast<int>(hardware_interface::ExecutionState::SUCCESS));
  const auto points = framesOfKind(f_->sim().trajectoryFrames(), 2);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0][21], 1);
  // Fields 1 to 3 hold the position and 4 to 6 the rotation vector, scaled by 1e6. The tolerance
  // of 1.0 is one step of the integer on the wire.
  EXPECT_NEAR(points[0][1], (pose[0] + 0.01) * 1e6, 1.0);
  EXPECT_EQ(points[0][4], 0);
  EXPECT_EQ(points[0][5], 0);
  EXPECT_NEAR(points[0][6], PI / 2 * 1e6, 1.0);
}

TEST_F(Forwarding, CancelEndsAsPreempted)
{
  start(34, 23230);
  activateJointForwarding();
  DoneRecorder done(*joint_);
  const auto q0 = f_->sim().jointPositions();

  control_msgs::FollowJointTrajectoryGoal goal;
  // Ten seconds in all, so the trajectory is still running when the cancel arrives.
  goal.trajectory.points.push_back(jointPoint(offsetJoints(q0, 0.2), 5.0));
  goal.trajectory.points.push_back(jointPoint(offsetJoints(q0, 0.3), 10.0));
  joint_->setGoal(goal);
  // Waits until both points have reached the robot, so the cancel hits a trajectory that was sent
  // completely.
  ASSERT_TRUE(waitFor([&] { return framesOfKind(f_->sim().trajectoryFrames(), 2).size() == 2; }));
  joint_->setCancel();

  ASSERT_EQ(done.wait().value_or(99), static_cast<int>(hardware_interface::ExecutionState::PREEMPTED));
  const auto control = framesOfKind(f_->sim().trajectoryFrames(), 1);
  ASSERT_EQ(control.size(), 2u);
  // The cancel is a second control frame, with -1 where the start had 1.
  EXPECT_EQ(control[1][1], -1);
}

TEST_F(Forwarding, UnsendableTrajectoriesSendNothingAndAbort)
{
  start(35, 23240);
  activateJointForwarding();
  const auto q0 = f_->sim().jointPositions();
  const double nan = std::numeric_limits<double>::quiet_NaN();

  // spoil damages one thing in a goal that is otherwise fine, so the abort can be put down to that
  // one change.
  struct Case
  {
    std::string name;
    std::function<void(control_msgs::FollowJointTrajectoryGoal&)> spoil;
  };
  // Several cases spoil only the second point. No frame may go out for them either, so the whole
  // goal has to be checked before the first point is sent. A repeated time would give a segment of
  // no duration.
  const std::vector<Case> cases = {
    { "non-finite position", [&](auto& g) { g.trajectory.points[1].positions[2] = nan; } },
    { "five positions", [&](auto& g) { g.trajectory.points[0].positions.pop_back(); } },
    { "spline point without velocities", [&](auto& g) { g.trajectory.points[1].velocities.clear(); } },
    { "non-finite velocity", [&](auto& g) { g.trajectory.points[0].velocities[0] = nan; } },
    { "time going backwards", [&](auto& g) { g.trajectory.points[1].time_from_start = ros::Duration(0.1); } },
    { "repeated time", [&](auto& g) { g.trajectory.points[1].time_from_start = ros::Duration(0.5); } },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    // Forgets the frames of the case before, so the check for an empty list concerns this goal
    // alone.
    f_->sim().clearRecords();
    control_msgs::FollowJointTrajectoryGoal goal;
    goal.trajectory.points.push_back(jointPoint(offsetJoints(q0, 0.01), 0.5));
    goal.trajectory.points.push_back(jointPoint(offsetJoints(q0, 0.02), 1.0));
    c.spoil(goal);
    DoneRecorder done(*joint_);
    joint_->setGoal(goal);
    ASSERT_EQ(done.wait(std::chrono::seconds(1)).value_or(99),
              static_cast<int>(hardware_interface::ExecutionState::ABORTED));
    // The abort is reported locally and may be faster than the network, so a frame sent by mistake
    // gets time to arrive.
    ros::WallDuration(0.2).sleep();
    EXPECT_TRUE(f_->sim().trajectoryFrames().empty());
  }

  activateCartesianForwarding();
  cartesian_control_msgs::FollowCartesianTrajectoryGoal goal;
  cartesian_control_msgs::CartesianTrajectoryPoint p;
  // The orientation keeps its default of four zeros, which has no length to normalise by and
  // stands for no rotation.
  p.time_from_start = ros::Duration(0.5);  // zero quaternion
  goal.trajectory.points.push_back(p);
  DoneRecorder done(*cartesian_);
  cartesian_->setGoal(goal);
  EXPECT_EQ(done.wait(std::chrono::seconds(1)).value_or(99),
            static_cast<int>(hardware_interface::ExecutionState::ABORTED));
  EXPECT_TRUE(framesOfKind(f_->sim().trajectoryFrames(), 1).empty());
}

TEST_F(Forwarding, LostTrajectoryChannelAbortsInsteadOfHanging)
{
  start(36, 23250);
  activateJointForwarding();
  // Refusing comes first. If the channel were closed before, the robot program could connect again
  // in between and the goal would go through.
  f_->sim().setRefuseConnections(robot_sim::Channel::Trajectory, true);
  f_->sim().closeChannel(robot_sim::Channel::Trajectory);
  // Gives the driver time to notice that the channel is gone before the goal is set.
  ros::WallDuration(0.3).sleep();
  DoneRecorder done(*joint_);
  control_msgs::FollowJointTrajectoryGoal goal;
  goal.trajectory.points.push_back(jointPoint(f_->sim().jointPositions(), 0.5));
  joint_->setGoal(goal);
  EXPECT_EQ(done.wait(std::chrono::seconds(5)).value_or(99),
            static_cast<int>(hardware_interface::ExecutionState::ABORTED));
}

// Calls the library's done callback by hand, with no controller, the Cartesian one and the joint
// one started in turn, to see who hears the result.
TEST_F(Forwarding, ResultsGoToTheRunningForwardingController)
{
  start(37, 23260);
  DoneRecorder joint_done(*joint_);
  DoneRecorder cartesian_done(*cartesian_);
  LogCapture log;

  // No forwarding controller: the result is only logged.
  f_->hw().passthroughTrajectoryDoneCb(urcl::control::TrajectoryResult::TRAJECTORY_RESULT_SUCCESS);
  EXPECT_TRUE(log.contains(ros::console::levels::Info, "Forwarded trajectory finished successful."));
  EXPECT_TRUE(log.contains(ros::console::levels::Error,
                           "Received forwarded trajectory result with no forwarding controller running."));

  activateCartesianForwarding();
  f_->hw().passthroughTrajectoryDoneCb(urcl::control::TrajectoryResult::TRAJECTORY_RESULT_CANCELED);
  // A cancelled trajectory reaches the controller as state -1.
  EXPECT_EQ(cartesian_done.wait(std::chrono::seconds(1)).value_or(99), -1);

  // An unknown result is reported as a failure, not thrown at the library.
  activateJointForwarding();
  // 7 is no enumerator of TrajectoryResult. The callback must still report it, as state -2.
  EXPECT_NO_THROW(f_->hw().passthroughTrajectoryDoneCb(static_cast<urcl::control::TrajectoryResult>(7)));
  EXPECT_EQ(joint_done.wait(std::chrono::seconds(1)).value_or(99), -2);
  // Still the one result from before: the last one went to the joint controller alone.
  EXPECT_EQ(cartesian_done.count(), 1u);
}

// Trajectories whose sending fails end exactly once; the robot stops and the next one runs.
// Addresses 127.0.0.50-54, ports 23400-23449.

namespace
{
const int ABORTED = static_cast<int>(hardware_interface::ExecutionState::ABORTED);
const int SUCCESS = static_cast<int>(hardware_interface::ExecutionState::SUCCESS);

control_msgs::FollowJointTrajectoryGoal jointGoal(std::vector<trajectory_msgs::JointTrajectoryPoint> points)
{
  control_msgs::FollowJointTrajectoryGoal goal;
  goal.trajectory.joint_names = JOINTS;
  goal.trajectory.points = std::move(points);
  return goal;
}

// Moves the given pose by dx along base x and keeps its orientation. The rotation vector's
// direction is the axis and its length the angle, so (0, 0, pi/2) becomes a quarter turn about z.
cartesian_control_msgs::FollowCartesianTrajectoryGoal cartesianGoal(const robot_sim::Vec6& pose, double dx, double t)
{
  cartesian_control_msgs::FollowCartesianTrajectoryGoal goal;
  cartesian_control_msgs::CartesianTrajectoryPoint p;
  p.pose.position.x = pose[0] + dx;
  p.pose.position.y = pose[1];
  p.pose.position.z = pose[2];
  const KDL::Rotation r = KDL::Rotation::Rot(KDL::Vector(pose[3], pose[4], pose[5]),
                                             KDL::Vector(pose[3], pose[4], pose[5]).Norm());
  r.GetQuaternion(p.pose.orientation.x, p.pose.orientation.y, p.pose.orientation.z, p.pose.orientation.w);
  p.time_from_start = ros::Duration(t);
  goal.trajectory.points.push_back(p);
  return goal;
}

// The default tolerance is meant for an arm that has not moved at all. Tests that ask whether it
// has arrived or set off pass a larger one.
bool sameJoints(const robot_sim::Vec6& a, const robot_sim::Vec6& b, double tolerance = 1e-9)
{
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::abs(a[i] - b[i]) > tolerance)
      return false;
  return true;
}

/// The arm does not move over a while.
bool standsStill(robot_sim::Controller& sim)
{
  const auto q = sim.jointPositions();
  ros::WallDuration(0.3).sleep();
  return sameJoints(sim.jointPositions(), q);
}
}  // namespace

TEST_F(Forwarding, PointsBeyondTheWireRangeAreRefusedBeforeAnythingIsSent)
{
  start(50, 23400);
  activateJointForwarding();
  activateCartesianForwarding();
  DoneRecorder joint_done(*joint_);
  DoneRecorder cartesian_done(*cartesian_);
  const auto q0 = f_->sim().jointPositions();
  const auto pose0 = f_->sim().tcpPose();

  // Holds a reference to the recorder of the controller that the goal is sent to, so the loop can
  // count the reports of the right one.
  struct Case
  {
    std::string name;
    DoneRecorder& done;
    std::function<void()> send;
  };
  auto far_joint = offsetJoints(q0, 0.1);
  // Values are sent as 32-bit integers scaled by 1e6. 2200 rad would be 2200000000, above the
  // largest value of 2147483647; 3000 s and 3000 m overflow in the same way.
  far_joint[0] = 2200.0;
  const std::vector<Case> cases = {
    { "a point 3000 s after the one before", joint_done,
      [&] {
        // The limit concerns the time between points: 3000.2 - 0.2 = 3000 s. The first point is
        // fine and must not be sent either.
        joint_->setGoal(
            jointGoal({ jointPoint(offsetJoints(q0, 0.05), 0.2), jointPoint(offsetJoints(q0, 0.1), 3000.2) }));
      } },
    { "a joint position above the wire range", joint_done,
      [&] { joint_->setGoal(jointGoal({ jointPoint(offsetJoints(q0, 0.05), 0.2), jointPoint(far_joint, 0.5) })); } },
    { "a Cartesian position above the wire range", cartesian_done,
      [&] { cartesian_->setGoal(cartesianGoal(pose0, 3000.0, 0.5)); } },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    f_->sim().clearRecords();
    // The recorders live through all cases, so each case is judged by what it adds to the count.
    const std::size_t before = c.done.count();
    c.send();
    const auto states = c.done.waitForCount(before + 1, std::chrono::seconds(5));
    ASSERT_TRUE(states.has_value());
    EXPECT_EQ(states->back(), ABORTED);
    EXPECT_TRUE(standsStill(f_->sim()));
    EXPECT_TRUE(sameJoints(f_->sim().jointPositions(), q0));
    EXPECT_TRUE(f_->sim().trajectoryFrames().empty());
    // Checked after standsStill has waited, so a second report for the same goal would have shown
    // by now.
    EXPECT_EQ(c.done.count(), before + 1);
  }

  // Valid trajectories still run to their end.
  joint_->setGoal(jointGoal({ jointPoint(offsetJoints(q0, 0.05), 0.3) }));
  // Three in all: the two refused joint goals and this one.
  auto states = joint_done.waitForCount(3);
  ASSERT_TRUE(states.has_value());
  EXPECT_EQ(*states, (std::vector<int>{ ABORTED, ABORTED, SUCCESS }));
  // The pose is read again because the joint trajectory has just moved the arm.
  cartesian_->setGoal(cartesianGoal(f_->sim().tcpPose(), 0.01, 0.3));
  states = cartesian_done.waitForCount(2);
  ASSERT_TRUE(states.has_value());
  EXPECT_EQ(*states, (std::vector<int>{ ABORTED, SUCCESS }));
  ros::WallDuration(0.3).sleep();
  EXPECT_EQ(joint_done.count(), 3u);
  EXPECT_EQ(cartesian_done.count(), 2u);
}

TEST_F(Forwarding, ATrajectoryConnectionDroppedMidSendEndsOnce)
{
  start(51, 23410);
  activateJointForwarding();
  DoneRecorder done(*joint_);
  const auto q0 = f_->sim().jointPositions();

  // More points than the socket buffers hold while the robot does not read: the send blocks.
  std::vector<trajectory_msgs::JointTrajectoryPoint> points;
  // The points all hold the start position, 1 ms apart, so that the times keep rising and the goal
  // is valid.
  for (int i = 1; i <= 100000; ++i)
    points.push_back(jointPoint(q0, 0.001 * i));
  const auto goal = jointGoal(points);
  f_->sim().setStalled(robot_sim::Channel::Trajectory, true);
  std::atomic<bool> returned{ false };
  // setGoal blocks while the robot does not read, so it needs a thread of its own; the test thread
  // has to be free to close the channel.
  std::thread controller([&] {
    joint_->setGoal(goal);
    returned = true;
  });
  ros::WallDuration(0.3).sleep();
  EXPECT_FALSE(returned.load()) << "the trajectory went out before the connection dropped";
  f_->sim().closeChannel(robot_sim::Channel::Trajectory);
  // Returns only if the broken connection ends the blocked send; a send that kept waiting would
  // hang the test here.
  controller.join();

  const auto states = done.waitForCount(1, std::chrono::seconds(5));
  ASSERT_TRUE(states.has_value());
  EXPECT_EQ(states->front(), ABORTED);
  // The robot program ended with its connection: nothing moves.
  EXPECT_TRUE(waitFor([&] { return !f_->sim().externalControlConnected(); }));
  EXPECT_TRUE(standsStill(f_->sim()));
  EXPECT_TRUE(sameJoints(f_->sim().jointPositions(), q0));
  EXPECT_EQ(done.count(), 1u);

  // With the program started again, the next trajectory runs to its end.
  f_->sim().setStalled(robot_sim::Channel::Trajectory, false);
  // Waits until the driver has noticed the end of the old program, so that waitForProgram below
  // cannot be satisfied by the state from before.
  ASSERT_TRUE(waitFor([&] { return !f_->hw().robot_program_running_.load(); }));
  std_srvs::Trigger::Request req;
  std_srvs::Trigger::Response res;
  {
    // A fresh capture, so that only the channel line of the restarted program can be found.
    LogCapture log;
    ASSERT_TRUE(f_->hw().resendRobotProgram(req, res));
    ASSERT_TRUE(res.success);
    ASSERT_TRUE(f_->waitForProgram());
    ASSERT_TRUE(trajectoryChannelConnected(log));
  }
  joint_->setGoal(jointGoal({ jointPoint(offsetJoints(q0, 0.05), 0.3) }));
  const auto after = done.waitForCount(2);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, (std::vector<int>{ ABORTED, SUCCESS }));
}

// The robot program keeps its connections across the replacement; the trajectory it ran ends once,
// as aborted, and the arm stops (the driver is blind meanwhile).
TEST_F(Forwarding, ATrajectoryRunningWhenTheConnectionIsReplacedEndsOnce)
{
  start(52, 23420);
  activateJointForwarding();
  DoneRecorder done(*joint_);
  const auto q0 = f_->sim().jointPositions();

  joint_->setGoal(jointGoal({ jointPoint(offsetJoints(q0, 0.3), 5.0) }));
  // A movement of more than 1e-4 shows that the trajectory is really running when the connection
  // drops.
  ASSERT_TRUE(waitFor([&] { return !sameJoints(f_->sim().jointPositions(), q0, 1e-4); }));
  f_->sim().closeChannel(robot_sim::Channel::Rtde);
  ASSERT_TRUE(f_->readUntil([&] { return !f_->hw().isConnected(); }));

  const auto states = done.waitForCount(1, std::chrono::seconds(5));
  ASSERT_TRUE(states.has_value());
  EXPECT_EQ(states->front(), ABORTED);
  // The robot itself reports a single result, 1 for cancelled, so the driver has stopped the
  // trajectory and not merely given up on it.
  EXPECT_TRUE(waitFor([&] { return f_->sim().trajectoryResults() == std::vector<int32_t>{ 1 }; }));
  EXPECT_TRUE(standsStill(f_->sim()));
  EXPECT_TRUE(f_->sim().externalControlConnected());
  EXPECT_TRUE(f_->hw().robot_program_running_.load());

  // The next connection uses the running program at once.
  ASSERT_TRUE(f_->hw().tryConnectUrClient());
  // Leads back to the start from wherever the arm was stopped.
  joint_->setGoal(jointGoal({ jointPoint(q0, 0.5) }));
  const auto after = done.waitForCount(2);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, (std::vector<int>{ ABORTED, SUCCESS }));
  EXPECT_TRUE(sameJoints(f_->sim().jointPositions(), q0, 1e-3));
  std::size_t programs = 0;
  // rfind with position 0 tests for a prefix, so other scripts sent to the robot are not counted.
  // One program in all means that the reconnect did not send it again.
  for (const auto& script : f_->sim().receivedScripts())
    programs += script.text.rfind("def external_control():", 0) == 0 ? 1 : 0;
  EXPECT_EQ(programs, 1u);
}

TEST_F(Forwarding, TheEndOfAReplacedGoalNeverEndsTheGoalAfterIt)
{
  start(53, 23430);
  activateJointForwarding();
  DoneRecorder joint_done(*joint_);
  DoneRecorder cartesian_done(*cartesian_);
  const auto q0 = f_->sim().jointPositions();
  LogCapture log;

  // The expected lists are cumulative, since both recorders live through all cases. The second
  // case adds one ABORTED to the SUCCESS of the first, and the third adds nothing on the joint
  // side.
  struct Case
  {
    std::string name;
    std::function<void()> replace;                   // hands over the goal after the running one
    std::vector<int> joint_states, cartesian_states;  // what each controller hears in all
  };
  const std::vector<Case> cases = {
    { "a new goal on the same interface",
      [&] { joint_->setGoal(jointGoal({ jointPoint(q0, 0.3) })); }, { SUCCESS }, {} },
    { "a refused goal on the same interface: the running trajectory stops",
      [&] { joint_->setGoal(jointGoal({ jointPoint(q0, 3000.0) })); }, { SUCCESS, ABORTED }, {} },
    { "a goal on the Cartesian interface after the joint controller stopped",
      [&] {
        const std::set<std::string> joints(JOINTS.begin(), JOINTS.end());
        // The joint controller is in the stop list here, so nobody is left to hear the end of its
        // trajectory.
        f_->hw().doSwitch({}, { controllerClaiming(hardware_interface::internal::demangledTypeName<
                                                       hardware_interface::JointTrajectoryInterface>(),
                                                   joints) });
        activateCartesianForwarding();
        cartesian_->setGoal(cartesianGoal(f_->sim().tcpPose(), 0.01, 0.3));
      },
      { SUCCESS, ABORTED }, { SUCCESS } },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    f_->sim().clearRecords();
    // Puts joint forwarding in place again for each case, whatever the case before did to it.
    activateJointForwarding();
    const auto start_q = f_->sim().jointPositions();
    joint_->setGoal(jointGoal({ jointPoint(offsetJoints(start_q, 0.3), 5.0) }));
    ASSERT_TRUE(waitFor([&] { return !sameJoints(f_->sim().jointPositions(), start_q, 1e-4); }));
    c.replace();
    // The robot answered for both: the replaced one was cancelled.
    ASSERT_TRUE(waitFor([&] { return !f_->sim().trajectoryResults().empty(); }));
    // The first result is that of the replaced trajectory, and 1 means cancelled.
    EXPECT_EQ(f_->sim().trajectoryResults().front(), 1);
    EXPECT_TRUE(waitFor([&] { return joint_done.count() == c.joint_states.size() &&
                                     cartesian_done.count() == c.cartesian_states.size(); }));
    // Leaves time for a late or doubled report; after it the lists must match exactly.
    ros::WallDuration(0.3).sleep();
    EXPECT_EQ(joint_done.states(), c.joint_states);
    EXPECT_EQ(cartesian_done.states(), c.cartesian_states);
    EXPECT_TRUE(standsStill(f_->sim()));
  }
  // The stopped joint controller's cancelled trajectory is only logged.
  EXPECT_EQ(log.count(ros::console::levels::Error,
                      "Received forwarded trajectory result with no forwarding controller running."),
            1u);
}

// A new goal handed over while the end of the one before it is being delivered must wait until that
// delivery is done: otherwise the controller, which takes the new goal in between, would end it with
// its predecessor's result.
TEST_F(Forwarding, ANewGoalWaitsWhileTheEndOfTheGoalBeforeItIsDelivered)
{
  start(54, 23440);
  activateJointForwarding();
  const auto q0 = f_->sim().jointPositions();

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> states;
  bool handed_over_during_delivery = false;
  bool handed = false;  // outlives the thread that sets it (joined below)
  std::thread next_goal;
  joint_->registerDoneCallback([&](const hardware_interface::ExecutionState& state) {
    std::unique_lock<std::mutex> lock(mutex);
    states.push_back(static_cast<int>(state));
    cv.notify_all();
    // Only the first delivery starts a new goal. Without this check the second end would start
    // another thread over one that has not been joined.
    if (states.size() != 1)
      return;
    // The first end is being delivered: another thread hands over the next goal now.
    next_goal = std::thread([&] {
      joint_->setGoal(jointGoal({ jointPoint(offsetJoints(q0, 0.02), 0.2) }));
      std::lock_guard<std::mutex> handed_lock(mutex);
      handed = true;
      cv.notify_all();
    });
    // Waiting releases the mutex, so the other thread could set handed if its setGoal returned.
    // The callback stays open for up to 500 ms, and a true result means that the new goal got in
    // during the delivery.
    handed_over_during_delivery = cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return handed; });
  });

  joint_->setGoal(jointGoal({ jointPoint(offsetJoints(q0, 0.01), 0.2) }));
  {
    // Holds the mutex in a block of its own: the next thread still has to lock it to set handed,
    // so it must be free again before the join.
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return states.size() == 2; }));
    EXPECT_FALSE(handed_over_during_delivery);
    EXPECT_EQ(states, (std::vector<int>{ SUCCESS, SUCCESS }));
  }
  if (next_goal.joinable())
    next_goal.join();
  // The callback refers to local variables of this test and must be gone before they are.
  joint_->registerDoneCallback(nullptr);
  // The arm ends at the second goal, 0.02 from the start, so the waiting goal was carried out and
  // not dropped.
  EXPECT_TRUE(sameJoints(f_->sim().jointPositions(), offsetJoints(q0, 0.02), 1e-4));
}

// ---------------------------------------------------------------------------------------------
// Services
// ---------------------------------------------------------------------------------------------

// The request's domain is a ur_msgs/Analog constant and sets the robot's output type (its
// analog_io_types bit, 1 = voltage); any other domain is refused and nothing is sent.
TEST(Services, AnalogOutputDomains)
{
  RobotFixture f({ 60, 23600 });
  LogCapture log;
  f.connect();
  const auto output = [&](uint8_t pin) {
    return std::get<double>(f.sim().field(pin == 0 ? "standard_analog_output0" : "standard_analog_output1"));
  };
  const auto isVoltage = [&](uint8_t pin) {
    // The outputs follow the two inputs in the type bits: output 0 is bit 2 and output 1 is bit 3.
    return (std::get<uint32_t>(f.sim().field("analog_io_types")) & (1u << (2 + pin))) != 0;
  };
  const auto call = [&](uint8_t pin, uint8_t domain, float state) {
    ur_msgs::SetAnalogOutput::Request req;
    ur_msgs::SetAnalogOutput::Response res;
    req.data.pin = pin;
    req.data.domain = domain;
    req.data.state = state;
    // The service call succeeds in both directions; whether the request was accepted is told by
    // res.success, which the helper returns.
    EXPECT_TRUE(f.hw().setAnalogOutput(req, res));
    return static_cast<bool>(res.success);
  };

  struct Case
  {
    uint8_t pin;
    uint8_t domain;
    float state;
    bool voltage;
    double reported;  // 0-10 V or 4-20 mA
  };
  // The state is a fraction of the range. 0.5 of 0-10 V is 5 V, and 0.25 of 4-20 mA is 4 + 0.25 *
  // 16 = 8 mA, so a fraction of 0 still gives 4 mA.
  const Case cases[] = {
    { 1, ur_msgs::Analog::VOLTAGE, 0.5f, true, 5.0 },
    { 1, ur_msgs::Analog::CURRENT, 0.25f, false, 8.0 },
    { 0, ur_msgs::Analog::VOLTAGE, 1.0f, true, 10.0 },
    { 0, ur_msgs::Analog::CURRENT, 0.0f, false, 4.0 },
  };
  for (const Case& c : cases)
  {
    EXPECT_TRUE(call(c.pin, c.domain, c.state)) << int(c.pin) << "/" << int(c.domain);
    // Type and value are awaited together, as the request is complete only when both have reached
    // the robot.
    EXPECT_TRUE(waitFor([&] { return isVoltage(c.pin) == c.voltage && std::abs(output(c.pin) - c.reported) < 1e-6; }))
        << int(c.pin) << "/" << int(c.domain);
  }

  // Counted before the refused requests. The same count after a pause shows that nothing was sent
  // for them.
  const auto packages = f.sim().rtdeInputPackages();
  EXPECT_FALSE(call(0, 2, 0.5f));
  EXPECT_FALSE(call(1, 255, 0.5f));
  EXPECT_EQ(log.count(ros::console::levels::Error, "Analog output domain 2 is unknown; use 0 (current) or 1 (voltage)."),
            1u);
  EXPECT_EQ(log.count(ros::console::levels::Error, "Analog output domain 255 is unknown"), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(f.sim().rtdeInputPackages(), packages);
  // Output 0 is as the last case of the table left it: current, at 4 mA.
  EXPECT_FALSE(isVoltage(0));
  EXPECT_DOUBLE_EQ(output(0), 4.0);
}

// ---------------------------------------------------------------------------------------------
// Program state
// ---------------------------------------------------------------------------------------------

TEST(ProgramState, LatchedTopicAndResetRequest)
{
  RobotFixture f({ 38, 23270 });
  // init without a connection is enough, as the test calls the callback itself and no robot
  // program interferes.
  f.init();
  auto& hw = f.hw();
  hw.reset_controllers_ = false;

  hw.programStateCallback(true);
  // exchange reads the request and clears it at once, so the next check starts from false.
  EXPECT_TRUE(hw.reset_controllers_.exchange(false));
  // A repeated true is no new start and must not ask for another reset; only the change from false
  // to true does.
  hw.programStateCallback(true);
  EXPECT_FALSE(hw.reset_controllers_.load());
  hw.programStateCallback(false);
  EXPECT_FALSE(hw.reset_controllers_.load());
  hw.programStateCallback(true);
  EXPECT_TRUE(hw.reset_controllers_.exchange(false));

  // Concurrent reports: the latched value a late subscriber gets is the last one stored.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&hw, t] {
      // Neighbouring threads are one step out of phase, so reports of true and false meet.
      for (int i = 0; i < 200; ++i)
        hw.programStateCallback((i + t) % 2 == 0);
    });
  for (auto& th : threads)
    th.join();
  // One last report after the threads have ended gives the latched value a known state to be
  // compared with.
  hw.programStateCallback(false);
  TopicRecorder<std_msgs::Bool> late(f.nh(), "robot_program_running");
  ASSERT_TRUE(late.waitForCount(1));
  EXPECT_FALSE(late.messages().back().data);
  EXPECT_FALSE(hw.robot_program_running_.load());
}

TEST(ProgramState, FollowsTheRobotProgram)
{
  RobotFixture f({ 39, 23280 });
  TopicRecorder<std_msgs::Bool> running(f.nh(), "robot_program_running");
  f.connect();
  ASSERT_TRUE(f.waitForProgram());
  EXPECT_TRUE(f.hw().reset_controllers_.load());
  ASSERT_TRUE(running.waitForCount(1));
  // The first message may still be the false from before the program started, so the test waits
  // for the newest one to turn true. The count was awaited first because back needs a message.
  ASSERT_TRUE(waitFor([&] { return running.messages().back().data; }));

  f.sim().closeChannel(robot_sim::Channel::ScriptCommand);
  EXPECT_TRUE(waitFor([&] { return !running.messages().back().data; }));
}

// ---------------------------------------------------------------------------------------------
// Pure computations
// ---------------------------------------------------------------------------------------------

TEST(SpeedScaling, RampAfterPause)
{
  // No init and no robot: updateSpeedScaling works on members that the test sets directly.
  TestableHardwareInterface hw;
  struct Step
  {
    uint32_t runtime_state;
    double product;
    double factor;
    korvan::PauseState state;
  };
  using P = korvan::PauseState;
  // The ramp rises by 0.01 a cycle from zero. With a product of 0.005 the first step already
  // exceeds it, so the factor becomes 0.005 and the state RUNNING in the same cycle.
  const std::vector<std::pair<std::string, std::vector<Step>>> sequences = {
    { "paused then playing ramps up to the product",
      { { 2, 1.0, 1.0, P::RUNNING },
        { 4, 1.0, 1.0, P::PAUSED },
        { 2, 1.0, 0.01, P::RAMPING_UP },
        { 2, 1.0, 0.02, P::RAMPING_UP },
        { 2, 1.0, 0.03, P::RAMPING_UP } } },
    { "a small product ends the ramp at once",
      { { 4, 0.5, 0.5, P::PAUSED }, { 2, 0.005, 0.005, P::RUNNING }, { 2, 0.005, 0.005, P::RUNNING } } },
    { "resuming while paused holds the factor at zero",
      { { 4, 0.8, 0.8, P::PAUSED }, { 5, 0.8, 0.0, P::PAUSED }, { 2, 0.8, 0.01, P::RAMPING_UP } } },
    { "resuming while ramping continues the ramp",
      { { 4, 0.8, 0.8, P::PAUSED }, { 2, 0.8, 0.01, P::RAMPING_UP }, { 5, 0.8, 0.02, P::RAMPING_UP } } },
    { "resuming while running gives zero", { { 5, 0.8, 0.0, P::RUNNING }, { 1, 0.8, 0.8, P::RUNNING } } },
  };
  for (const auto& seq : sequences)
  {
    SCOPED_TRACE(seq.first);
    // The result depends on the state of the cycle before, so each sequence has to start from the
    // same one.
    hw.pause_state_ = P::RUNNING;
    hw.speed_scaling_factor_ = 0.0;
    for (std::size_t i = 0; i < seq.second.size(); ++i)
    {
      const auto& s = seq.second[i];
      hw.runtime_state_ = s.runtime_state;
      hw.speed_scaling_ = s.product;
      // The factor is built from the product of speed scaling and target speed fraction. With the
      // fraction at 1.0 the table's product can be set through the other value.
      hw.target_speed_fraction_ = 1.0;
      hw.updateSpeedScaling();
      EXPECT_NEAR(hw.speed_scaling_factor_, s.factor, 1e-12) << "step " << i;
      EXPECT_EQ(static_cast<int>(hw.pause_state_), static_cast<int>(s.state)) << "step " << i;
    }
  }

  // A full ramp reaches the product and then runs.
  hw.pause_state_ = P::PAUSED;
  hw.runtime_state_ = 2;
  hw.speed_scaling_ = 1.0;
  int cycles = 0;
  do
  {
    hw.updateSpeedScaling();
    ++cycles;
  } while (hw.pause_state_ != P::RUNNING && cycles < 1000);
  EXPECT_EQ(hw.speed_scaling_factor_, 1.0);
  // 1.0 / 0.01 gives 100 cycles. One to either side is allowed because adding 0.01 repeatedly is
  // not exact.
  EXPECT_GE(cycles, 99);
  EXPECT_LE(cycles, 101);
}

// The TCP transform and the Cartesian pose take the rotation vector through one conversion.
TEST(Orientation, RotationVectorsBecomeTheQuaternionOfTheReadCycle)
{
  TestableHardwareInterface hw;
  struct Case
  {
    std::string name;
    KDL::Vector rotation_vector;
  };
  // 5e-7 is below KDL::epsilon of 1e-6 and counts as no rotation. The last vector has length
  // sqrt(14), about 3.74, so its angle is more than half a turn.
  const std::vector<Case> cases = {
    { "zero", KDL::Vector(0, 0, 0) },
    { "shorter than KDL::epsilon", KDL::Vector(5e-7, 0, 0) },
    { "a quarter turn about z", KDL::Vector(0, 0, PI / 2) },
    { "a half turn about x", KDL::Vector(PI, 0, 0) },
    { "longer than pi", KDL::Vector(-3.0, -1.0, 2.0) },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    const KDL::Vector& v = c.rotation_vector;
    hw.actual_tcp_pose_ = { 0.1, 0.2, 0.3, v.x(), v.y(), v.z() };
    geometry_msgs::Quaternion q;
    const KDL::Rotation rotation = hw.orientationFromPose(hw.actual_tcp_pose_, q);

    // The vector's rotation as a unit quaternion; q and -q are the same rotation.
    const double angle = v.Norm() < KDL::epsilon ? 0.0 : v.Norm();
    // Without an angle there is no axis; the x axis stands in and drops out, as sin(0) is 0.
    const KDL::Vector axis = angle > 0.0 ? v / angle : KDL::Vector(1, 0, 0);
    const std::array<double, 4> expected = { axis.x() * std::sin(angle / 2), axis.y() * std::sin(angle / 2),
                                             axis.z() * std::sin(angle / 2), std::cos(angle / 2) };
    const std::array<double, 4> actual = { q.x, q.y, q.z, q.w };
    // A negative dot product means that the conversion chose the opposite sign. For the angle of
    // 3.74 the expected w is cos(1.87), about -0.3, while a conversion that keeps w positive
    // returns the negated quaternion.
    double dot = 0.0;
    for (std::size_t i = 0; i < 4; ++i)
      dot += expected[i] * actual[i];
    for (std::size_t i = 0; i < 4; ++i)
      EXPECT_NEAR(actual[i], dot < 0.0 ? -expected[i] : expected[i], 1e-12) << i;
    EXPECT_TRUE(KDL::Equal(rotation, KDL::Rotation::Quaternion(q.x, q.y, q.z, q.w), 1e-12));

    hw.publishState(ros::Time(1.0));
    const auto& t = hw.tcp_transform_.transform.rotation;
    // Exact equality, since the published transform must come from the same conversion and not
    // from a second one that agrees only roughly.
    EXPECT_EQ(t.x, q.x);
    EXPECT_EQ(t.y, q.y);
    EXPECT_EQ(t.z, q.z);
    EXPECT_EQ(t.w, q.w);
  }
}

TEST(Wrench, TcpOffsetDoesNotEnter)
{
  TestableHardwareInterface hw;
  hw.target_tcp_pose_ = { 1.0, 2.0, 3.0, 0.0, 0.0, PI / 2 };
  // Seen from a TCP turned a quarter about z, base y is its x and base x is its -y. The force of 3
  // therefore moves to x, and the torque of 1 becomes -1 on y.
  hw.actual_tcp_force_ = { 0.0, 3.0, 0.0, 1.0, 0.0, 0.0 };
  for (const auto& offset : { std::array<double, 6>{ 0, 0, 0, 0, 0, 0 }, std::array<double, 6>{ 0.1, 0, 0.2, PI / 2, 0, 0 } })
  {
    // transformForceTorque overwrites the wrench in place, so the input is put back before the
    // next offset; otherwise it would be turned twice.
    auto saved = hw.actual_tcp_force_;
    hw.tcp_offset_ = offset;
    hw.transformForceTorque();
    EXPECT_NEAR(hw.actual_tcp_force_[0], 3.0, 1e-9);
    EXPECT_NEAR(hw.actual_tcp_force_[1], 0.0, 1e-9);
    // The position (1, 2, 3) of the TCP must not enter either: a lever arm with this force would
    // add a torque of 9 about base x.
    EXPECT_NEAR(hw.actual_tcp_force_[3], 0.0, 1e-9);
    EXPECT_NEAR(hw.actual_tcp_force_[4], -1.0, 1e-9);
    hw.actual_tcp_force_ = saved;
  }
}

TERVALA_ROSTEST_MAIN("hardware_interface_robot_test", korvan::registerUrclLogHandler())
