// init: parameters, checks, and what exists afterwards. Needs a ROS master (rostest).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>

#include <actionlib/client/simple_action_client.h>
#include <ros/ros.h>
#include <std_msgs/Bool.h>

#include "robot_fixture.h"

using namespace tervala_test;

namespace
{
// No robot answers at this address; a port block of its own, so that no other test's services clash.
void setValidParams(ros::NodeHandle& nh)
{
  setDriverParams(nh, "127.0.0.250", 23001);
}

// init reports a bad setup in two ways: it returns false or it lets an exception out. The table
// keeps the two apart, since a caller has to handle them differently.
enum class Outcome
{
  OK,
  FAILS,
  THROWS,
};

// One change to an otherwise valid parameter set. The name also becomes the case's namespace and
// its test name, so it must be unique even after '.' is replaced by '_'.
struct InitCase
{
  std::string name;
  std::function<void(ros::NodeHandle&)> change;
  Outcome outcome;
  std::string error;  // expected ERROR line; "{ns}" stands for the case's namespace
};

// Searches from the start again after each replacement, so ns must not contain "{ns}" itself or
// the loop would not end. For the case five_joints, "{ns}/joints" becomes
// "/init_five_joints/joints".
std::string expand(std::string text, const std::string& ns)
{
  const std::string key = "{ns}";
  for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key))
  {
    text.replace(pos, key.size(), ns);
  }
  return text;
}

// Key and value are captured by copy, so the function stored in the table does not depend on its
// arguments. T decides the type on the parameter server: 100 is stored as an integer, 0.03 as a
// double.
template <typename T>
std::function<void(ros::NodeHandle&)> set(const std::string& key, T value)
{
  return [key, value](ros::NodeHandle& nh) { nh.setParam(key, value); };
}

std::function<void(ros::NodeHandle&)> remove(const std::string& key)
{
  return [key](ros::NodeHandle& nh) { nh.deleteParam(key); };
}

// Comparisons with NaN are false, so a check written as "below the minimum or above the maximum"
// would let it pass. The NaN cases hold the checks to refusing it.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Ranges are tested on both sides of each limit: a gain of 100 or 2000 is accepted, 99 or 2001
// refused. An empty error text means that no particular line is required, as for the tool values
// that make init throw.
const std::vector<InitCase> INIT_CASES = {
  { "valid", [](ros::NodeHandle&) {}, Outcome::OK, "" },
  { "no_robot_ip", remove("robot_ip"), Outcome::FAILS, "Required parameter {ns}/robot_ip not given." },
  { "no_script_file", remove("script_file"), Outcome::FAILS, "Required parameter {ns}/script_file not given." },
  { "no_output_recipe", remove("output_recipe_file"), Outcome::FAILS,
    "Required parameter {ns}/output_recipe_file not given." },
  { "no_input_recipe", remove("input_recipe_file"), Outcome::FAILS,
    "Required parameter {ns}/input_recipe_file not given." },
  { "no_headless_mode", remove("headless_mode"), Outcome::FAILS, "Required parameter {ns}/headless_mode not given." },
  { "headless_mode_not_bool", set("headless_mode", std::string("yes")), Outcome::FAILS,
    "Required parameter {ns}/headless_mode not given." },
  { "gain_100", set("servoj_gain", 100), Outcome::OK, "" },
  { "gain_2000", set("servoj_gain", 2000), Outcome::OK, "" },
  { "gain_99", set("servoj_gain", 99), Outcome::FAILS, "servoj_gain is 99, must be in range [100, 2000]" },
  { "gain_2001", set("servoj_gain", 2001), Outcome::FAILS, "servoj_gain is 2001, must be in range [100, 2000]" },
  { "lookahead_0.03", set("servoj_lookahead_time", 0.03), Outcome::OK, "" },
  { "lookahead_0.2", set("servoj_lookahead_time", 0.2), Outcome::OK, "" },
  { "lookahead_0.0299", set("servoj_lookahead_time", 0.0299), Outcome::FAILS,
    "servoj_lookahead_time is 0.0299, must be in range [0.03, 0.2]" },
  { "lookahead_0.2001", set("servoj_lookahead_time", 0.2001), Outcome::FAILS,
    "servoj_lookahead_time is 0.2001, must be in range [0.03, 0.2]" },
  { "lookahead_nan", set("servoj_lookahead_time", NaN), Outcome::FAILS,
    "servoj_lookahead_time is nan, must be in range [0.03, 0.2]" },
  { "max_velocity_zero", set("max_velocity", 0.0), Outcome::FAILS, "max_velocity is 0, must be finite and positive" },
  { "max_velocity_negative", set("max_velocity", -1.0), Outcome::FAILS,
    "max_velocity is -1, must be finite and positive" },
  { "max_velocity_nan", set("max_velocity", NaN), Outcome::FAILS, "max_velocity is nan, must be finite and positive" },
  { "port_zero", set("trajectory_port", 0), Outcome::FAILS, "trajectory_port is 0, must be in range [1, 65535]" },
  { "port_too_large", set("reverse_port", 65536), Outcome::FAILS, "reverse_port is 65536, must be in range [1, 65535]" },
  { "receive_timeout_nan", set("robot_receive_timeout", NaN), Outcome::FAILS,
    "robot_receive_timeout is nan, must be a finite, non-negative time" },
  { "tool_comm_on_by_default",
    [](ros::NodeHandle& nh) {
      // All six tool parameters are missing here; the line required is the one for tool_voltage.
      for (const char* key : { "tool_voltage", "tool_parity", "tool_baud_rate", "tool_stop_bits", "tool_rx_idle_chars",
                               "tool_tx_idle_chars" })
        nh.deleteParam(key);
    },
    Outcome::FAILS, "Required parameter {ns}/tool_voltage not given." },
  { "tool_comm_off_needs_no_tool_params",
    [](ros::NodeHandle& nh) {
      // The same six keys are missing as in the case above, but with tool communication off init
      // must not ask for them.
      nh.setParam("use_tool_communication", false);
      for (const char* key : { "tool_voltage", "tool_parity", "tool_baud_rate", "tool_stop_bits", "tool_rx_idle_chars",
                               "tool_tx_idle_chars" })
        nh.deleteParam(key);
    },
    Outcome::OK, "" },
  { "no_tool_baud_rate", remove("tool_baud_rate"), Outcome::FAILS, "Required parameter {ns}/tool_baud_rate not given." },
  { "tool_voltage_7", set("tool_voltage", 7), Outcome::FAILS, "tool_voltage is 7, must be one of 0, 12, 24" },
  { "tool_parity_3", set("tool_parity", 3), Outcome::FAILS, "tool_parity is 3, must be 0 (none), 1 (odd) or 2 (even)" },
  { "tool_baud_rate_unsupported", set("tool_baud_rate", 1234), Outcome::THROWS, "" },
  { "tool_stop_bits_3", set("tool_stop_bits", 3), Outcome::THROWS, "" },
  { "tool_stop_bits_negative", set("tool_stop_bits", -1), Outcome::THROWS, "" },
  { "tool_rx_idle_chars_low", set("tool_rx_idle_chars", 0.5), Outcome::THROWS, "" },
  { "tool_tx_idle_chars_high", set("tool_tx_idle_chars", 40.5), Outcome::THROWS, "" },
  { "no_joints", remove("joints"), Outcome::THROWS,
    "Cannot find required parameter {ns}/joints on the parameter server." },
  { "joints_not_a_list", set("joints", std::string("shoulder_pan_joint")), Outcome::THROWS,
    "Cannot find required parameter {ns}/joints on the parameter server." },
  { "five_joints", set("joints", std::vector<std::string>(JOINTS.begin(), JOINTS.end() - 1)), Outcome::FAILS,
    "{ns}/joints must hold six distinct, non-empty joint names; got 5 names" },
  { "duplicate_joint",
    set("joints", std::vector<std::string>{ "a", "b", "c", "d", "e", "a" }), Outcome::FAILS,
    "{ns}/joints must hold six distinct, non-empty joint names; got 6 names" },
  { "empty_joint_name",
    set("joints", std::vector<std::string>{ "a", "b", "c", "d", "e", "" }), Outcome::FAILS,
    "{ns}/joints must hold six distinct, non-empty joint names; got 6 names" },
};

class InitTable : public ::testing::TestWithParam<InitCase>
{
};

// Runs one table entry: valid parameters, the entry's change, then init. It compares how init
// ended and which ERROR lines were logged.
TEST_P(InitTable, OutcomeAndLog)
{
  const InitCase& c = GetParam();
  std::string ns = "/init_" + c.name;
  // A '.' is not allowed in a ROS name, so "lookahead_0.03" runs in "/init_lookahead_0_03".
  std::replace(ns.begin(), ns.end(), '.', '_');
  ros::NodeHandle root;
  ros::NodeHandle nh(ns);
  // Clears the namespace on the parameter server. A value left from an earlier run could otherwise
  // stand in for a parameter that the case leaves out.
  nh.deleteParam("");
  setValidParams(nh);
  c.change(nh);

  LogCapture log;
  Outcome outcome = Outcome::OK;
  {
    TestableHardwareInterface hw;
    try
    {
      outcome = hw.init(root, nh) ? Outcome::OK : Outcome::FAILS;
    }
    catch (const std::exception&)
    {
      outcome = Outcome::THROWS;
    }
  }
  EXPECT_EQ(static_cast<int>(outcome), static_cast<int>(c.outcome));
  if (!c.error.empty())
  {
    EXPECT_TRUE(log.contains(ros::console::levels::Error, expand(c.error, ns))) << "missing: " << expand(c.error, ns);
  }
  if (c.outcome == Outcome::OK)
  {
    // Nothing answers at the robot address: the dashboard bridge's one ERROR, nothing else.
    EXPECT_EQ(log.count(ros::console::levels::Error, ""), 1u);
    EXPECT_TRUE(log.contains(ros::console::levels::Error, "[DashboardClient] Connecting to UR dashboard failed."));
  }
}

INSTANTIATE_TEST_SUITE_P(Parameters, InitTable, ::testing::ValuesIn(INIT_CASES),
                         [](const ::testing::TestParamInfo<InitCase>& info) {
                           // Test names may hold only letters, digits and underscores, so '.' is
                           // replaced here in the same way as in the namespace.
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

// The table only records that such a value makes init throw; this test pins the text that reaches
// the caller.
TEST(Init, OutOfRangeToolValuesRaiseTheSetupError)
{
  ros::NodeHandle root;
  ros::NodeHandle nh("/init_tool_error_text");
  nh.deleteParam("");
  setValidParams(nh);
  nh.setParam("tool_stop_bits", 3);
  TestableHardwareInterface hw;
  try
  {
    hw.init(root, nh);
    FAIL() << "init did not raise";
  }
  catch (const std::runtime_error& e)
  {
    EXPECT_STREQ(e.what(), "Given data is out of range");
  }
}

// What exists after a good init, in headless mode and not.
class InitResult : public ::testing::TestWithParam<bool>
{
};

TEST_P(InitResult, ServicesTopicsAndInterfaces)
{
  const bool headless = GetParam();
  // The two runs of this test use separate namespaces and reverse ports, so one does not meet
  // names or a port still held by the other.
  const std::string ns = headless ? "/result_headless" : "/result_not_headless";
  ros::NodeHandle root;
  ros::NodeHandle nh(ns);
  nh.deleteParam("");
  setValidParams(nh);
  nh.setParam("headless_mode", headless);
  nh.setParam("tf_prefix", "arm_");
  nh.setParam("reverse_port", headless ? 23011 : 23012);

  TestableHardwareInterface hw;
  // An assertion rather than an expectation, because the lines below dereference interfaces that
  // exist only after a good init.
  ASSERT_TRUE(hw.init(root, nh));
  // init only prepares the driver; the connection to the robot is made later by
  // tryConnectUrClient.
  EXPECT_FALSE(hw.isConnected());
  EXPECT_EQ(hw.joint_names_, JOINTS);

  // The follower reported false once; no robot-side client has connected.
  TopicRecorder<std_msgs::Bool> running(nh, "robot_program_running");
  ASSERT_TRUE(running.waitForCount(1));
  // Leaves time for a second message to arrive, which the count below would then show.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(running.count(), 1u);
  EXPECT_FALSE(running.messages()[0].data);
  // The action is offered in the node's namespace.
  actionlib::SimpleActionClient<control_msgs::FollowJointTrajectoryAction> action("follow_joint_trajectory", true);
  EXPECT_TRUE(action.waitForServer(ros::Duration(10.0)));

  for (const char* service : { "set_speed_slider", "set_io", "set_analog_output", "hand_back_control",
                               "zero_ftsensor", "set_payload", "activate_spline_interpolation",
                               "get_robot_software_version" })
  {
    EXPECT_TRUE(ros::service::exists(ns + "/" + service, false)) << service;
  }
  // Sending the program again is offered in headless mode only, so existence must equal the flag.
  EXPECT_EQ(ros::service::exists(ns + "/resend_robot_program", false), headless);
  // The dashboard bridge's services, on the "dashboard" child namespace, without a dashboard to talk to.
  for (const auto& service : DASHBOARD_SERVICES)
  {
    EXPECT_TRUE(ros::service::exists(ns + "/dashboard/" + service, false)) << service;
  }

  // get returns a null pointer for an interface type that was not registered, so these lines check
  // the registration.
  EXPECT_NE(hw.get<hardware_interface::JointStateInterface>(), nullptr);
  EXPECT_NE(hw.get<scaled_controllers::ScaledPositionJointInterface>(), nullptr);
  EXPECT_NE(hw.get<hardware_interface::PositionJointInterface>(), nullptr);
  EXPECT_NE(hw.get<hardware_interface::VelocityJointInterface>(), nullptr);
  EXPECT_NE(hw.get<scaled_controllers::ScaledVelocityJointInterface>(), nullptr);
  EXPECT_NE(hw.get<scaled_controllers::SpeedScalingInterface>(), nullptr);
  EXPECT_NE(hw.get<hardware_interface::ForceTorqueSensorInterface>(), nullptr);
  EXPECT_NE(hw.get<industrial_robot_status_interface::IndustrialRobotStatusInterface>(), nullptr);
  EXPECT_NE(hw.get<hardware_interface::JointTrajectoryInterface>(), nullptr);
  EXPECT_NE(hw.get<hardware_interface::CartesianTrajectoryInterface>(), nullptr);
  EXPECT_NE(hw.get<ros_controllers_cartesian::TwistCommandInterface>(), nullptr);
  EXPECT_NE(hw.get<ros_controllers_cartesian::PoseCommandInterface>(), nullptr);
  // The Cartesian state is reached only through the command handles.
  EXPECT_EQ(hw.get<ros_controllers_cartesian::CartesianStateInterface>(), nullptr);

  // Frame names carry the prefix.
  EXPECT_EQ(hw.tcp_transform_.header.frame_id, "arm_base");
  EXPECT_EQ(hw.tcp_transform_.child_frame_id, "arm_tool0_controller");
  auto ft = hw.get<hardware_interface::ForceTorqueSensorInterface>()->getHandle("wrench");
  EXPECT_EQ(ft.getFrameId(), "arm_tool0_controller");
  auto twist = hw.get<ros_controllers_cartesian::TwistCommandInterface>()->getHandle("arm_tool0_controller");
  EXPECT_EQ(twist.getName(), "arm_tool0_controller");

  // A controller's command through a scaled handle lands in the command array; all scaled handles
  // and the speed scaling handle read the one combined factor.
  auto scaled = hw.get<scaled_controllers::ScaledPositionJointInterface>()->getHandle(JOINTS[2]);
  // Handles are asked for by joint name, while the arrays are indexed by the joint's place in the
  // list: JOINTS[2] must write position_command_[2].
  scaled.setCommand(1.25);
  EXPECT_EQ(hw.position_command_[2], 1.25);
  auto scaled_velocity = hw.get<scaled_controllers::ScaledVelocityJointInterface>()->getHandle(JOINTS[5]);
  scaled_velocity.setCommand(-0.5);
  EXPECT_EQ(hw.velocity_command_[5], -0.5);
  // The factor changes after the scaled handle was fetched. Reading 0.4 through it shows that the
  // handle refers to the member and holds no copy of its value.
  hw.speed_scaling_factor_ = 0.4;
  EXPECT_EQ(scaled.getScalingFactor(), 0.4);
  EXPECT_EQ(*hw.get<scaled_controllers::SpeedScalingInterface>()->getHandle("speed_scaling_factor").getScalingFactor(),
            0.4);
  hw.actual_q_[1] = 0.7;
  EXPECT_EQ(hw.get<hardware_interface::JointStateInterface>()->getHandle(JOINTS[1]).getPosition(), 0.7);
  EXPECT_EQ(hw.get<hardware_interface::PositionJointInterface>()->getHandle(JOINTS[1]).getPosition(), 0.7);
}

INSTANTIATE_TEST_SUITE_P(Headless, InitResult, ::testing::Bool());

// After init but without a connection, the two halves of the control cycle differ: write returns
// quietly and leaves the command alone, read throws.
TEST(Init, WriteSendsNothingAndChangesNothing)
{
  ros::NodeHandle root;
  ros::NodeHandle nh("/init_write");
  nh.deleteParam("");
  setValidParams(nh);
  nh.setParam("reverse_port", 23021);
  TestableHardwareInterface hw;
  ASSERT_TRUE(hw.init(root, nh));
  hw.position_command_[0] = 3.0;
  hw.write(ros::Time::now(), ros::Duration(0.002));
  EXPECT_EQ(hw.position_command_[0], 3.0);
  EXPECT_FALSE(hw.isConnected());
  // There is no connection to take a package from, so read must not return as if it had fresh
  // data.
  EXPECT_THROW(hw.read(ros::Time::now(), ros::Duration(0.002)), std::runtime_error);
}
}  // namespace

TERVALA_ROSTEST_MAIN("hardware_interface_init_test")
