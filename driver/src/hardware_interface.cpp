/*
 * Joins a UR robot to ros_control: read copies each data package into members that the registered
 * handles point at, while services and a topic send commands through the same driver object. init
 * has to run first, since tryConnectUrClient uses the parameters it stores; read drops the
 * connection when packages stop coming. korvan_mutex_ guards korvan_: users of the driver share
 * it, and code that replaces the driver locks it exclusively. Forwarded trajectories are numbered
 * per interface, so that the end of a replaced goal is not taken for the end of the newer one.
 */
#include "tervala/hardware_interface.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <std_msgs/Bool.h>
#include <ur_client_library/exceptions.h>
#include <ur_client_library/log.h>

namespace korvan
{
namespace
{
const char* const NOT_CONNECTED = "Trying to use the korvan_ member before it is initialized/connected.";
// Longest script text sent, not counting its final line feed. The simulated controller closes the
// connection when a program or line grows beyond 1 MiB, and the script is lost without a word.
const std::size_t MAX_SCRIPT_SIZE = 1 << 20;
const char* const CALIBRATION_DOC_URL = "README.md#extracting-calibration-information";
const double TRAJECTORY_BLEND_RADIUS = 0.052;
const urcl::RobotReceiveTimeout CONTROL_MESSAGE_TIMEOUT = urcl::RobotReceiveTimeout::millisec(200);
// In non-blocking mode a cycle without a new package is normal; the stream counts as stopped only
// after the library's own receive timeout has passed without one, as in blocking mode.
const std::chrono::milliseconds NON_BLOCKING_STREAM_TIMEOUT = urcl::UrDriver::DATA_PACKAGE_TIMEOUT;

// Interface type names as the controller manager reports them, and the flag each one drives.
enum class SwitchFlag
{
  NONE,
  POSITION,
  VELOCITY,
  JOINT_FORWARD,
  CARTESIAN_FORWARD,
  TWIST,
  POSE,
};

// Compares the full type name, down to the space in "> >", so a name spelled differently yields
// NONE. The scaled and the plain interface of one kind share a flag.
SwitchFlag flagForInterface(const std::string& type_name)
{
  static const std::vector<std::pair<std::string, SwitchFlag>> table = {
    { "scaled_controllers::ScaledPositionJointInterface", SwitchFlag::POSITION },
    { "hardware_interface::PositionJointInterface", SwitchFlag::POSITION },
    { "scaled_controllers::ScaledVelocityJointInterface", SwitchFlag::VELOCITY },
    { "hardware_interface::VelocityJointInterface", SwitchFlag::VELOCITY },
    { "hardware_interface::TrajectoryInterface<control_msgs::FollowJointTrajectoryGoal_<std::allocator<void> >, "
      "control_msgs::FollowJointTrajectoryFeedback_<std::allocator<void> > >",
      SwitchFlag::JOINT_FORWARD },
    { "hardware_interface::TrajectoryInterface<cartesian_control_msgs::FollowCartesianTrajectoryGoal_<std::"
      "allocator<void> >, cartesian_control_msgs::FollowCartesianTrajectoryFeedback_<std::allocator<void> > >",
      SwitchFlag::CARTESIAN_FORWARD },
    { "ros_controllers_cartesian::TwistCommandInterface", SwitchFlag::TWIST },
    { "ros_controllers_cartesian::PoseCommandInterface", SwitchFlag::POSE },
  };
  for (const auto& entry : table)
  {
    if (entry.first == type_name)
    {
      return entry.second;
    }
  }
  return SwitchFlag::NONE;
}

// copy_n reads N values without looking at the length of the vector, so the caller has to check
// the size first.
template <std::size_t N>
std::array<double, N> firstValues(const std::vector<double>& values)
{
  std::array<double, N> out{};
  std::copy_n(values.begin(), N, out.begin());
  return out;
}

// nsec counts upwards from a signed sec: sec 1 with nsec 500000000 gives 1.5, and sec -1 with the
// same nsec gives -0.5.
double toSeconds(const ros::Duration& d)
{
  return static_cast<double>(d.sec) + static_cast<double>(d.nsec) * 1e-9;
}

// Hands a mode message over only when the mode differs from the one last handed over; a change that
// meets a busy publisher goes out on a later cycle.
template <typename Msg>
void publishModeOnChange(realtime_tools::RealtimePublisher<Msg>* publisher, int32_t value)
{
  // msg_ doubles as the memory of the last mode handed over. It is not touched when trylock fails,
  // so the next cycle still sees the difference.
  if (!publisher || !publisher->trylock())
  {
    return;
  }
  // Narrowed to the message's own type first, so that the comparison is between two values of the
  // same width.
  const auto mode = static_cast<decltype(publisher->msg_.mode)>(value);
  if (publisher->msg_.mode != mode)
  {
    publisher->msg_.mode = mode;
    publisher->unlockAndPublish();
  }
  else
  {
    publisher->unlock();
  }
}
}  // namespace

// Starting values for the time before init and the first data package. Handles expose several of
// these members, so controllers find defined values from the start. The timeout of 20 ms equals
// the 0.02 s default that init reads.
HardwareInterface::HardwareInterface()
  : rotation_axis_(KDL::Vector::Zero())
  , rotation_angle_(0.0)
  , tcp_rotation_(KDL::Rotation::Identity())
  , target_tcp_rotation_(KDL::Rotation::Identity())
  , position_command_{}
  , velocity_command_{}
  , actual_q_{}
  , actual_qd_{}
  , target_q_{}
  , target_qd_{}
  , actual_current_{}
  , actual_tcp_force_{}
  , actual_tcp_pose_{}
  , actual_tcp_speed_{}
  , target_tcp_pose_{}
  , target_tcp_speed_{}
  , tcp_offset_{}
  , standard_analog_input_{}
  , standard_analog_output_{}
  , tool_mode_(0)
  , tool_analog_input_{}
  , tool_output_voltage_(0)
  , tool_output_current_(0.0)
  , tool_temperature_(0.0)
  , speed_scaling_(0.0)
  , target_speed_fraction_(0.0)
  , speed_scaling_factor_(0.0)
  , joint_names_(6)
  , robot_mode_(0)
  , safety_mode_(1)
  , robot_status_()
  , runtime_state_(1)
  , position_controller_active_(false)
  , velocity_controller_active_(false)
  , joint_forward_active_(false)
  , cartesian_forward_active_(false)
  , joint_forward_goal_(0)
  , cartesian_forward_goal_(0)
  , twist_controller_active_(false)
  , pose_controller_active_(false)
  , use_spline_interpolation_(true)
  , pause_state_(PauseState::RUNNING)
  , ramp_up_step_(0.01)
  , robot_program_running_(false)
  , reset_controllers_(false)
  , first_switch_done_(false)
  , non_blocking_read_(false)
  , robot_receive_timeout_(urcl::RobotReceiveTimeout::millisec(20))
  , headless_mode_(false)
  , use_tool_communication_(true)
  , reverse_port_(0)
  , script_sender_port_(0)
  , trajectory_port_(0)
  , script_command_port_(0)
  , servoj_time_waiting_(0.0)
  , servoj_gain_(0)
  , servoj_lookahead_time_(0.0)
  , max_joint_difference_(0.0)
  , max_velocity_(0.0)
{
}

HardwareInterface::~HardwareInterface()
{
  // The library's threads call back into this object: the connection goes first.
  std::unique_ptr<urcl::UrDriver> driver;
  std::shared_ptr<ForwardingRecord> forwarding;
  {
    std::unique_lock<std::shared_mutex> lock(korvan_mutex_);
    // Just the pointers move under the lock. The driver is destroyed further down, unlocked,
    // because a callback from its threads may lead to code that takes korvan_mutex_.
    driver = std::move(korvan_);
    forwarding = std::move(forwarding_);
  }
  if (forwarding)
  {
    // The controllers may be gone already: the ends the library reports while it stops reach nobody.
    std::lock_guard<std::mutex> lock(forwarding->mutex);
    // forwardedTrajectoryEnded tests this flag under the same mutex, so a callback that gets the
    // mutex later returns before it touches an interface.
    forwarding->closed = true;
  }
  driver.reset();
  // The library may still report the state of a robot program whose connections it keeps.
  program_state_relay_->detach();
  // The action server's worker runs the follower, whose server thread reports the program state
  // through the publisher: both go while everything they use still exists.
  action_server_.reset();
  // The action server held a second reference to the follower; with the server gone, this is the
  // last one that the object holds.
  trajectory_follower_.reset();
}

// Calls the target with mutex_ held, so detach waits for a report in progress and later ones find
// a null target. The callback given to the library owns the relay through a shared pointer, so the
// relay can outlive the object.
void HardwareInterface::ProgramStateRelay::report(bool program_running)
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (target_)
  {
    target_->programStateCallback(program_running);
  }
}

void HardwareInterface::ProgramStateRelay::detach()
{
  std::lock_guard<std::mutex> lock(mutex_);
  target_ = nullptr;
}

// Reads and clears the flag in one step, so a connection that ended without a package is reported
// once.
bool HardwareInterface::takeConnectionWithoutData()
{
  return std::exchange(dropped_without_data_, false);
}

// A snapshot: the connection may be dropped right after the lock is released. Code that goes on to
// use korvan_ has to lock and test it again.
bool HardwareInterface::isConnected() const
{
  std::shared_lock<std::shared_mutex> lock(korvan_mutex_);
  return korvan_ != nullptr;
}

void HardwareInterface::write(const ros::Time& /*time*/, const ros::Duration& /*period*/)
{
}

// The caller must not hold korvan_mutex_. forwarding_ goes along with the driver, but the driver's
// end callback has its own reference to the record, so ends reported while it stops are still
// matched to their goals.
void HardwareInterface::dropConnection()
{
  std::unique_ptr<urcl::UrDriver> old;
  {
    std::unique_lock<std::shared_mutex> lock(korvan_mutex_);
    old = std::move(korvan_);
    forwarding_.reset();
  }
  // Destroyed outside the lock: its threads may still call back while they stop, and a trajectory
  // that still runs ends now.
  old.reset();
}

}  // namespace korvan

// ---------------------------------------------------------------------------------------------
// Initialisation
// ---------------------------------------------------------------------------------------------
namespace korvan
{
namespace
{
// The error shows the resolved name, and so the namespace in which the parameter was looked for.
template <typename T>
bool requireParam(ros::NodeHandle& nh, const std::string& key, T& value)
{
  if (nh.getParam(key, value))
  {
    return true;
  }
  ROS_ERROR_STREAM("Required parameter " << nh.resolveName(key) << " not given.");
  return false;
}

// Read as a signed int and checked before the cast: -1 would otherwise turn into port 4294967295.
bool readPort(ros::NodeHandle& nh, const std::string& key, int default_value, uint32_t& port)
{
  int value = nh.param<int>(key, default_value);
  if (value < 1 || value > 65535)
  {
    ROS_ERROR_STREAM(key << " is " << value << ", must be in range [1, 65535]");
    return false;
  }
  port = static_cast<uint32_t>(value);
  return true;
}

// ActionServer's constructor throws unless it gets six distinct names. Checking them beforehand
// lets init log the problem and return false.
bool validJointNames(const std::vector<std::string>& names)
{
  const std::set<std::string> distinct(names.begin(), names.end());
  return names.size() == 6 && distinct.size() == 6 && distinct.count("") == 0;
}
}  // namespace

// The port defaults run from 50001 to 50004, one for each channel. The chain of || stops at the
// first bad port, so one error is logged and the ports after it are not read.
bool HardwareInterface::readParameters(ros::NodeHandle& nh)
{
  if (!requireParam(nh, "robot_ip", robot_ip_))
  {
    return false;
  }
  reverse_ip_ = nh.param<std::string>("reverse_ip", "");
  if (!readPort(nh, "reverse_port", 50001, reverse_port_) ||
      !readPort(nh, "script_sender_port", 50002, script_sender_port_) ||
      !readPort(nh, "trajectory_port", 50003, trajectory_port_) ||
      !readPort(nh, "script_command_port", 50004, script_command_port_))
  {
    return false;
  }
  tf_prefix_ = nh.param<std::string>("tf_prefix", "");
  return true;
}

// Reads and checks the settings first, then registers handles, then advertises the services, so a
// bad setting returns false before a handle exists. The driver connection is not made here: until
// tryConnectUrClient has succeeded, the callbacks that need the robot find korvan_ empty.
bool HardwareInterface::init(ros::NodeHandle& root_nh, ros::NodeHandle& robot_hw_nh)
{
  actual_qd_.fill(0.0);
  actual_current_.fill(0.0);

  if (!readParameters(robot_hw_nh))
  {
    return false;
  }
  const std::string wrench_frame_id = robot_hw_nh.param<std::string>("wrench_frame_id", "wrench");
  const std::string speed_scaling_id = robot_hw_nh.param<std::string>("speed_scaling_id", "speed_scaling_factor");

  if (!requireParam(robot_hw_nh, "script_file", script_file_) ||
      !requireParam(robot_hw_nh, "output_recipe_file", output_recipe_file_) ||
      !requireParam(robot_hw_nh, "input_recipe_file", input_recipe_file_) ||
      !requireParam(robot_hw_nh, "headless_mode", headless_mode_))
  {
    return false;
  }

  non_blocking_read_ = robot_hw_nh.param<bool>("non_blocking_read", false);
  const double receive_timeout = robot_hw_nh.param<double>("robot_receive_timeout", 0.02);
  // NaN needs the isfinite test, because comparing it with 0.0 gives false. Zero is accepted.
  if (!std::isfinite(receive_timeout) || receive_timeout < 0.0)
  {
    ROS_ERROR_STREAM("robot_receive_timeout is " << receive_timeout << ", must be a finite, non-negative time");
    return false;
  }
  robot_receive_timeout_ = urcl::RobotReceiveTimeout::sec(static_cast<float>(receive_timeout));

  servoj_gain_ = robot_hw_nh.param<int>("servoj_gain", 2000);
  if (servoj_gain_ > 2000 || servoj_gain_ < 100)
  {
    ROS_ERROR_STREAM("servoj_gain is " << servoj_gain_ << ", must be in range [100, 2000]");
    return false;
  }
  servoj_lookahead_time_ = robot_hw_nh.param<double>("servoj_lookahead_time", 0.03);
  // Written as a negated range so that NaN, for which both comparisons are false, is refused as
  // well.
  if (!(servoj_lookahead_time_ >= 0.03 && servoj_lookahead_time_ <= 0.2))
  {
    ROS_ERROR_STREAM("servoj_lookahead_time is " << servoj_lookahead_time_ << ", must be in range [0.03, 0.2]");
    return false;
  }

  use_spline_interpolation_ = robot_hw_nh.param<bool>("use_spline_interpolation", true);
  max_joint_difference_ = robot_hw_nh.param<double>("max_joint_difference", 0.0001);
  servoj_time_waiting_ = robot_hw_nh.param<double>("servoj_time_waiting", 0.001);
  max_velocity_ = robot_hw_nh.param<double>("max_velocity", 10.0);
  // This becomes the action server's velocity limit. An infinite or NaN limit would let a velocity
  // of any finite size through, because no comparison with it would be true.
  if (!(std::isfinite(max_velocity_) && max_velocity_ > 0.0))
  {
    ROS_ERROR_STREAM("max_velocity is " << max_velocity_ << ", must be finite and positive");
    return false;
  }

  // Latched, so a subscriber that comes later still gets the last state that programStateCallback
  // published.
  robot_program_running_publisher_ = robot_hw_nh.advertise<std_msgs::Bool>("robot_program_running", 10, true);
  tcp_transform_.header.frame_id = tf_prefix_ + "base";
  tcp_transform_.child_frame_id = tf_prefix_ + "tool0_controller";

  use_tool_communication_ = robot_hw_nh.param<bool>("use_tool_communication", true);
  // The tool parameters are required just when tool communication is on. Voltage and parity are
  // checked before they are cast, since a cast to an enum would accept other numbers too.
  if (use_tool_communication_)
  {
    int tool_voltage = 0;
    int tool_parity = 0;
    int tool_baud_rate = 0;
    int tool_stop_bits = 0;
    double tool_rx_idle_chars = 0.0;
    double tool_tx_idle_chars = 0.0;
    if (!requireParam(robot_hw_nh, "tool_voltage", tool_voltage))
    {
      return false;
    }
    if (tool_voltage != 0 && tool_voltage != 12 && tool_voltage != 24)
    {
      ROS_ERROR_STREAM("tool_voltage is " << tool_voltage << ", must be one of 0, 12, 24");
      return false;
    }
    tool_comm_setup_.setToolVoltage(static_cast<urcl::ToolVoltage>(tool_voltage));

    if (!requireParam(robot_hw_nh, "tool_parity", tool_parity))
    {
      return false;
    }
    if (tool_parity < 0 || tool_parity > 2)
    {
      ROS_ERROR_STREAM("tool_parity is " << tool_parity << ", must be 0 (none), 1 (odd) or 2 (even)");
      return false;
    }
    tool_comm_setup_.setParity(static_cast<urcl::Parity>(tool_parity));

    if (!requireParam(robot_hw_nh, "tool_baud_rate", tool_baud_rate))
    {
      return false;
    }
    tool_comm_setup_.setBaudRate(static_cast<uint32_t>(tool_baud_rate));

    if (!requireParam(robot_hw_nh, "tool_stop_bits", tool_stop_bits))
    {
      return false;
    }
    tool_comm_setup_.setStopBits(static_cast<uint32_t>(tool_stop_bits));

    if (!requireParam(robot_hw_nh, "tool_rx_idle_chars", tool_rx_idle_chars))
    {
      return false;
    }
    tool_comm_setup_.setRxIdleChars(static_cast<float>(tool_rx_idle_chars));

    if (!requireParam(robot_hw_nh, "tool_tx_idle_chars", tool_tx_idle_chars))
    {
      return false;
    }
    tool_comm_setup_.setTxIdleChars(static_cast<float>(tool_tx_idle_chars));
  }

  kinematics_hash_ = robot_hw_nh.param<std::string>("kinematics/hash", "");

  ROS_INFO_STREAM("Initializing dashboard client");
  ros::NodeHandle dashboard_nh(robot_hw_nh, "dashboard");
  // The dashboard client has a node handle of its own, so its services and its receive_timeout
  // parameter lie under "dashboard". Its constructor already tries to connect, which makes this a
  // step of init that talks to the robot.
  dashboard_client_.reset(new DashboardClientROS(dashboard_nh, robot_ip_));

  // With a queue of one, a newer script displaces a waiting one when callbacks fall behind.
  script_command_subscriber_ =
      robot_hw_nh.subscribe("script_command", 1, &HardwareInterface::commandCallback, this);

  std::vector<std::string> joint_names;
  if (!robot_hw_nh.getParam("joints", joint_names))
  {
    const std::string key = robot_hw_nh.resolveName("joints");
    ROS_ERROR_STREAM("Cannot find required parameter " << key << " on the parameter server.");
    // Unlike the other required parameters, a missing joint list leaves init by an exception and
    // not by returning false.
    throw std::runtime_error("Cannot find required parameter " + key + " on the parameter server.");
  }
  if (!validJointNames(joint_names))
  {
    ROS_ERROR_STREAM(robot_hw_nh.resolveName("joints") << " must hold six distinct, non-empty joint names; got "
                                                       << joint_names.size() << " names");
    return false;
  }
  // Stored before registerHandles, which names the joint handles after it, and before the action
  // server is built from it.
  joint_names_ = joint_names;

  registerHandles(root_nh, robot_hw_nh, wrench_frame_id, speed_scaling_id);

  set_speed_slider_service_ = robot_hw_nh.advertiseService("set_speed_slider", &HardwareInterface::setSpeedSlider, this);
  set_io_service_ = robot_hw_nh.advertiseService("set_io", &HardwareInterface::setIO, this);
  set_analog_output_service_ =
      robot_hw_nh.advertiseService("set_analog_output", &HardwareInterface::setAnalogOutput, this);
  // Outside headless mode the service is not advertised, so a client finds no such service instead
  // of getting a refusal.
  if (headless_mode_)
  {
    resend_robot_program_service_ =
        robot_hw_nh.advertiseService("resend_robot_program", &HardwareInterface::resendRobotProgram, this);
  }
  hand_back_control_service_ =
      robot_hw_nh.advertiseService("hand_back_control", &HardwareInterface::handBackControl, this);
  zero_ftsensor_service_ = robot_hw_nh.advertiseService("zero_ftsensor", &HardwareInterface::zeroFTSensor, this);
  set_payload_service_ = robot_hw_nh.advertiseService("set_payload", &HardwareInterface::setPayload, this);
  activate_spline_interpolation_service_ = robot_hw_nh.advertiseService(
      "activate_spline_interpolation", &HardwareInterface::activateSplineInterpolation, this);
  get_robot_software_version_service_ =
      robot_hw_nh.advertiseService("get_robot_software_version", &HardwareInterface::getRobotSoftwareVersion, this);

  // The follower reports straight to this object and not through the relay. That is why the
  // destructor has to take the follower down while the publisher still exists.
  trajectory_follower_ = std::make_shared<LowBandwidthTrajectoryFollower>(
      reverse_port_, std::bind(&HardwareInterface::programStateCallback, this, std::placeholders::_1), robot_ip_);
  action_server_ = std::make_unique<ActionServer>(trajectory_follower_, joint_names_, max_velocity_);
  action_server_->start();

  ROS_INFO_NAMED("hardware_interface", "Loaded tervala hardware_interface");
  return true;
}

// The joint, scaling and sensor handles keep pointers to members, so read updates what controllers
// see without a further call. After this, neither the object nor its arrays may move.
void HardwareInterface::registerHandles(ros::NodeHandle& root_nh, ros::NodeHandle& robot_hw_nh,
                                        const std::string& wrench_frame_id, const std::string& speed_scaling_id)
{
  for (std::size_t i = 0; i < 6; ++i)
  {
    const std::string& name = joint_names_[i];
    ROS_DEBUG_STREAM("Registering handles for joint " << name);
    hardware_interface::JointStateHandle state_handle(name, &actual_q_[i], &actual_qd_[i], &actual_current_[i]);
    joint_state_interface_.registerHandle(state_handle);
    // The plain and the scaled handle of a joint write to the same command slot; the scaled one
    // also gives access to speed_scaling_factor_.
    position_joint_interface_.registerHandle(hardware_interface::JointHandle(state_handle, &position_command_[i]));
    velocity_joint_interface_.registerHandle(hardware_interface::JointHandle(state_handle, &velocity_command_[i]));
    scaled_position_joint_interface_.registerHandle(
        scaled_controllers::ScaledJointHandle(state_handle, &position_command_[i], &speed_scaling_factor_));
    scaled_velocity_joint_interface_.registerHandle(
        scaled_controllers::ScaledJointHandle(state_handle, &velocity_command_[i], &speed_scaling_factor_));
  }

  speed_scaling_interface_.registerHandle(scaled_controllers::SpeedScalingHandle(speed_scaling_id, &speed_scaling_factor_));
  // Elements 0 to 2 are the force and 3 to 5 the torque. The tool frame named here is right
  // because transformForceTorque turns the values into its axes after each package.
  force_torque_sensor_interface_.registerHandle(hardware_interface::ForceTorqueSensorHandle(
      wrench_frame_id, tf_prefix_ + "tool0_controller", &actual_tcp_force_[0], &actual_tcp_force_[3]));
  robot_status_interface_.registerHandle(
      industrial_robot_status_interface::IndustrialRobotStatusHandle("industrial_robot_status_handle", robot_status_));

  // Joint and Cartesian goals have separate start functions but share cancelInterpolation, whose
  // message to the robot does not say which interface it is for.
  joint_trajectory_interface_.registerGoalCallback(
      std::bind(&HardwareInterface::startJointInterpolation, this, std::placeholders::_1));
  joint_trajectory_interface_.registerCancelCallback(std::bind(&HardwareInterface::cancelInterpolation, this));
  cartesian_trajectory_interface_.registerGoalCallback(
      std::bind(&HardwareInterface::startCartesianInterpolation, this, std::placeholders::_1));
  cartesian_trajectory_interface_.registerCancelCallback(std::bind(&HardwareInterface::cancelInterpolation, this));

  cartesian_state_interface_.registerHandle(ros_controllers_cartesian::CartesianStateHandle(
      tf_prefix_ + "base", tf_prefix_ + "tool0_controller", &cartesian_pose_, &cartesian_twist_, &cartesian_accel_,
      &cartesian_jerk_));
  // The command handles are built on the state handle, so the state has to be registered first;
  // getHandle throws for a name it does not know.
  const auto cartesian_state = cartesian_state_interface_.getHandle(tf_prefix_ + "tool0_controller");
  twist_command_interface_.registerHandle(ros_controllers_cartesian::TwistCommandHandle(cartesian_state, &twist_command_));
  pose_command_interface_.registerHandle(ros_controllers_cartesian::PoseCommandHandle(cartesian_state, &pose_command_));

  registerInterface(&joint_state_interface_);
  registerInterface(&scaled_position_joint_interface_);
  registerInterface(&position_joint_interface_);
  registerInterface(&velocity_joint_interface_);
  registerInterface(&scaled_velocity_joint_interface_);
  registerInterface(&speed_scaling_interface_);
  registerInterface(&force_torque_sensor_interface_);
  registerInterface(&robot_status_interface_);
  registerInterface(&joint_trajectory_interface_);
  registerInterface(&cartesian_trajectory_interface_);
  registerInterface(&twist_command_interface_);
  registerInterface(&pose_command_interface_);

  tf_publisher_.reset(new realtime_tools::RealtimePublisher<tf2_msgs::TFMessage>(root_nh, "/tf", 100));
  io_states_publisher_.reset(new realtime_tools::RealtimePublisher<ur_msgs::IOStates>(robot_hw_nh, "io_states", 1));
  // The publisher's own thread works on msg_ too, hence the lock. Sizes and pin numbers are set
  // once here, so publishState can fill in the states without resizing anything.
  io_states_publisher_->lock();
  io_states_publisher_->msg_.digital_in_states.resize(18);
  io_states_publisher_->msg_.digital_out_states.resize(18);
  io_states_publisher_->msg_.analog_in_states.resize(2);
  io_states_publisher_->msg_.analog_out_states.resize(2);
  // The pin number is also the index of the pin's bit in the RTDE digital words, here 0 to 17.
  for (uint8_t pin = 0; pin < 18; ++pin)
  {
    io_states_publisher_->msg_.digital_in_states[pin].pin = pin;
    io_states_publisher_->msg_.digital_out_states[pin].pin = pin;
  }
  for (uint8_t pin = 0; pin < 2; ++pin)
  {
    io_states_publisher_->msg_.analog_in_states[pin].pin = pin;
    io_states_publisher_->msg_.analog_out_states[pin].pin = pin;
  }
  io_states_publisher_->unlock();
  tool_data_publisher_.reset(new realtime_tools::RealtimePublisher<ur_msgs::ToolDataMsg>(robot_hw_nh, "tool_data", 1));
  // The last argument latches the topic. Modes go out on a change alone, so a late subscriber
  // would otherwise wait until the next change.
  robot_mode_publisher_.reset(
      new realtime_tools::RealtimePublisher<ur_dashboard_msgs::RobotMode>(robot_hw_nh, "robot_mode", 1, true));
  safety_mode_publisher_.reset(
      new realtime_tools::RealtimePublisher<ur_dashboard_msgs::SafetyMode>(robot_hw_nh, "safety_mode", 1, true));
}
}  // namespace korvan

// ---------------------------------------------------------------------------------------------
// Robot connection
// ---------------------------------------------------------------------------------------------
namespace korvan
{
// Builds and starts the driver in a local variable and puts it into use at the end. Errors derived
// from std::exception are logged and returned as false, and a connection already in use stays as
// it was.
bool HardwareInterface::tryConnectUrClient()
{
  ROS_INFO_STREAM("Initializing urdriver");
  auto driver = std::make_unique<urcl::UrDriver>();
  try
  {
    urcl::UrDriverConfiguration config;
    config.robot_ip = robot_ip_;
    config.script_file = script_file_;
    config.output_recipe_file = output_recipe_file_;
    config.input_recipe_file = input_recipe_file_;
    // Captures the relay and not this, so a report that comes after the object is gone meets a
    // detached relay and no dangling pointer.
    config.handle_program_state = [relay = program_state_relay_](bool running) { relay->report(running); };
    config.headless_mode = headless_mode_;
    if (use_tool_communication_)
    {
      // The library gets a copy, so tool_comm_setup_ is still there for a later reconnect.
      config.tool_comm_setup = std::make_unique<urcl::ToolCommSetup>(tool_comm_setup_);
    }
    config.reverse_port = reverse_port_;
    config.script_sender_port = script_sender_port_;
    config.trajectory_port = trajectory_port_;
    config.script_command_port = script_command_port_;
    config.reverse_ip = reverse_ip_;
    config.servoj_gain = servoj_gain_;
    config.servoj_lookahead_time = servoj_lookahead_time_;
    config.servoj_time_waiting = servoj_time_waiting_;
    config.non_blocking_read = non_blocking_read_;
    config.max_joint_difference = max_joint_difference_;

    driver->init(config);
  }
  catch (const urcl::ToolCommNotAvailable& e)
  {
    // The order of the handlers counts: this type derives from urcl::UrException, whose handler
    // would otherwise catch it and give the advice about software versions.
    ROS_FATAL_STREAM(e.what() << " See parameter 'use_tool_communication'.");
    return false;
  }
  catch (const urcl::UrException& e)
  {
    ROS_FATAL_STREAM(e.what() << std::endl
                              << "Please note that the minimum software version required is 3.12.0 for CB3 robots "
                                 "and 5.5.1 for e-Series robots. The error above could be related to a non-supported "
                                 "polyscope version. Please update your robot's software accordingly.");
    return false;
  }
  catch (const std::exception& e)
  {
    ROS_ERROR_STREAM("Connecting to the robot failed: " << e.what());
    return false;
  }

  // Finish the set-up on the new object before it goes into use, so that a failure here leaves no
  // half-started connection behind.
  auto forwarding = std::make_shared<ForwardingRecord>();
  try
  {
    URCL_LOG_INFO("Checking if calibration data matches connected robot.");
    // A mismatch is logged and the connection goes on; it does not change the return value.
    if (driver->checkCalibration(kinematics_hash_))
    {
      ROS_INFO_STREAM("Calibration checked successfully.");
    }
    else
    {
      ROS_ERROR_STREAM("The calibration parameters of the connected robot don't match the ones from the given "
                       "kinematics config file. Please be aware that this can lead to critical inaccuracies of tcp "
                       "positions. Use the kestavo tool to extract the correct calibration from the robot and pass "
                       "that into the description. See ["
                       << CALIBRATION_DOC_URL << "] for details.");
    }
    // Registered before the driver goes into use, so no forwarded trajectory can start without it.
    // The callback holds the record of its own connection, so a late end from an old connection is
    // not matched against the starts of a new one.
    driver->getTrajectoryPointInterface().addTrajectoryEndCallback(
        [this, forwarding](urcl::control::TrajectoryResult result) { forwardedTrajectoryEnded(*forwarding, result); });
    driver->startRTDECommunication();
  }
  catch (const std::exception& e)
  {
    ROS_ERROR_STREAM("Starting the robot connection failed: " << e.what());
    return false;
  }

  // Set before the swap, so that when read first sees the new driver, the non-blocking timeout
  // counts from now and not from the last package of an earlier connection.
  last_package_time_ = std::chrono::steady_clock::now();
  package_since_connect_ = false;
  std::unique_ptr<urcl::UrDriver> old;
  {
    // The exclusive lock waits until calls in progress on the old driver are done. The old driver
    // is then destroyed outside the lock, as in dropConnection.
    std::unique_lock<std::shared_mutex> lock(korvan_mutex_);
    old = std::move(korvan_);
    korvan_ = std::move(driver);
    forwarding_ = std::move(forwarding);
  }
  old.reset();
  return true;
}
}  // namespace korvan

// ---------------------------------------------------------------------------------------------
// RTDE read cycle
// ---------------------------------------------------------------------------------------------
namespace
{
// The output fields that read takes, named once: a name longer than the short-string buffer would
// otherwise be allocated on every look-up.
struct RtdeFieldNames
{
  const std::string actual_q{ "actual_q" };
  const std::string actual_qd{ "actual_qd" };
  const std::string target_q{ "target_q" };
  const std::string target_qd{ "target_qd" };
  const std::string target_speed_fraction{ "target_speed_fraction" };
  const std::string speed_scaling{ "speed_scaling" };
  const std::string runtime_state{ "runtime_state" };
  const std::string actual_tcp_force{ "actual_TCP_force" };
  const std::string actual_tcp_pose{ "actual_TCP_pose" };
  const std::string actual_tcp_speed{ "actual_TCP_speed" };
  const std::string target_tcp_pose{ "target_TCP_pose" };
  const std::string target_tcp_speed{ "target_TCP_speed" };
  const std::string standard_analog_input0{ "standard_analog_input0" };
  const std::string standard_analog_input1{ "standard_analog_input1" };
  const std::string standard_analog_output0{ "standard_analog_output0" };
  const std::string standard_analog_output1{ "standard_analog_output1" };
  const std::string tool_mode{ "tool_mode" };
  const std::string tool_analog_input0{ "tool_analog_input0" };
  const std::string tool_analog_input1{ "tool_analog_input1" };
  const std::string tool_output_voltage{ "tool_output_voltage" };
  const std::string tool_output_current{ "tool_output_current" };
  const std::string tool_temperature{ "tool_temperature" };
  const std::string robot_mode{ "robot_mode" };
  const std::string safety_mode{ "safety_mode" };
  const std::string robot_status_bits{ "robot_status_bits" };
  const std::string safety_status_bits{ "safety_status_bits" };
  const std::string actual_current{ "actual_current" };
  const std::string actual_digital_input_bits{ "actual_digital_input_bits" };
  const std::string actual_digital_output_bits{ "actual_digital_output_bits" };
  const std::string analog_io_types{ "analog_io_types" };
  const std::string tool_analog_input_types{ "tool_analog_input_types" };
  const std::string tcp_offset{ "tcp_offset" };
};

// Built on the first call and kept until the process ends; initialising a function-local static is
// thread-safe in C++.
const RtdeFieldNames& rtdeFieldNames()
{
  static const RtdeFieldNames names;
  return names;
}
}  // namespace

namespace korvan
{
// A field that the package does not hold, such as one left out of the output recipe, ends the read
// cycle with an exception. Fields copied before it are then new and those after it still old.
template <typename T>
void HardwareInterface::readPackageValue(const urcl::rtde_interface::DataPackage& package, const std::string& name,
                                         T& destination)
{
  if (!package.getData(name, destination))
  {
    throw std::runtime_error("Did not find '" + name + "' in data sent from robot. This should not happen!");
  }
}

// T is the integer type of the field in the package and has to be named by the caller; N follows
// from the destination bitset.
template <typename T, std::size_t N>
void HardwareInterface::readPackageBits(const urcl::rtde_interface::DataPackage& package, const std::string& name,
                                        std::bitset<N>& destination)
{
  if (!package.getData<T, N>(name, destination))
  {
    throw std::runtime_error("Did not find '" + name + "' in data sent from robot. This should not happen!");
  }
}

// Runs one cycle: fetch a package, copy its raw values, then derive the rest from them. The order
// matters: the feedback step uses the pose and twist filled in here, and the wrench has to be
// rotated after it was copied.
void HardwareInterface::read(const ros::Time& time, const ros::Duration& /*period*/)
{
  std::unique_ptr<urcl::rtde_interface::DataPackage> package;
  {
    // The scope releases the shared lock before dropConnection is reached. That method locks the
    // same mutex exclusively and would otherwise wait for this very thread.
    std::shared_lock<std::shared_mutex> lock(korvan_mutex_);
    if (!korvan_)
    {
      throw std::runtime_error(NOT_CONNECTED);
    }
    package = korvan_->getDataPackage();
  }

  const auto now = std::chrono::steady_clock::now();
  // In blocking mode a missing package counts as a lost stream at once. In non-blocking mode it
  // does so when the last package, or the connect if there was none, is at least the timeout ago.
  if (!package && non_blocking_read_ && now - last_package_time_ < NON_BLOCKING_STREAM_TIMEOUT)
  {
    // Nothing new yet: every value, the robot status included, stays as the last package left it.
    return;
  }

  // Reset before the new values are known, so that neither a lost stream nor an exception over a
  // missing field leaves the status of the previous cycle standing.
  robot_status_.mode = industrial_robot_status_interface::RobotMode::UNKNOWN;
  robot_status_.e_stopped = industrial_robot_status_interface::TriState::UNKNOWN;
  robot_status_.drives_powered = industrial_robot_status_interface::TriState::UNKNOWN;
  robot_status_.motion_possible = industrial_robot_status_interface::TriState::UNKNOWN;
  robot_status_.in_motion = industrial_robot_status_interface::TriState::UNKNOWN;
  robot_status_.in_error = industrial_robot_status_interface::TriState::UNKNOWN;
  robot_status_.error_code = 0;
  if (!package)
  {
    reset_controllers_ = true;
    ROS_ERROR_STREAM("Could not get fresh data package from robot");
    // Tells a connection that gave no package at all from one that broke off later;
    // takeConnectionWithoutData passes this on.
    dropped_without_data_ = !package_since_connect_;
    dropConnection();
    return;
  }
  last_package_time_ = now;
  package_since_connect_ = true;

  readRtdeValues(*package);

  // Cartesian pose and twist of the TCP
  cartesian_pose_.position.x = actual_tcp_pose_[0];
  cartesian_pose_.position.y = actual_tcp_pose_[1];
  cartesian_pose_.position.z = actual_tcp_pose_[2];
  tcp_rotation_ = orientationFromPose(actual_tcp_pose_, cartesian_pose_.orientation);
  cartesian_twist_.linear.x = actual_tcp_speed_[0];
  cartesian_twist_.linear.y = actual_tcp_speed_[1];
  cartesian_twist_.linear.z = actual_tcp_speed_[2];
  cartesian_twist_.angular.x = actual_tcp_speed_[3];
  cartesian_twist_.angular.y = actual_tcp_speed_[4];
  cartesian_twist_.angular.z = actual_tcp_speed_[5];

  updateRobotStatus();
  transformForceTorque();
  publishState(time);
  updateForwardingFeedback();
  updateSpeedScaling();
}

void HardwareInterface::readRtdeValues(const urcl::rtde_interface::DataPackage& package)
{
  const RtdeFieldNames& names = rtdeFieldNames();
  readPackageValue(package, names.actual_q, actual_q_);
  readPackageValue(package, names.actual_qd, actual_qd_);
  readPackageValue(package, names.target_q, target_q_);
  readPackageValue(package, names.target_qd, target_qd_);
  readPackageValue(package, names.target_speed_fraction, target_speed_fraction_);
  readPackageValue(package, names.speed_scaling, speed_scaling_);
  readPackageValue(package, names.runtime_state, runtime_state_);
  readPackageValue(package, names.actual_tcp_force, actual_tcp_force_);
  readPackageValue(package, names.actual_tcp_pose, actual_tcp_pose_);
  readPackageValue(package, names.actual_tcp_speed, actual_tcp_speed_);
  readPackageValue(package, names.target_tcp_pose, target_tcp_pose_);
  readPackageValue(package, names.target_tcp_speed, target_tcp_speed_);
  readPackageValue(package, names.standard_analog_input0, standard_analog_input_[0]);
  readPackageValue(package, names.standard_analog_input1, standard_analog_input_[1]);
  readPackageValue(package, names.standard_analog_output0, standard_analog_output_[0]);
  readPackageValue(package, names.standard_analog_output1, standard_analog_output_[1]);
  readPackageValue(package, names.tool_mode, tool_mode_);
  readPackageValue(package, names.tool_analog_input0, tool_analog_input_[0]);
  readPackageValue(package, names.tool_analog_input1, tool_analog_input_[1]);
  readPackageValue(package, names.tool_output_voltage, tool_output_voltage_);
  readPackageValue(package, names.tool_output_current, tool_output_current_);
  readPackageValue(package, names.tool_temperature, tool_temperature_);
  readPackageValue(package, names.robot_mode, robot_mode_);
  readPackageValue(package, names.safety_mode, safety_mode_);
  // The status words are read as 32-bit and the digital words as 64-bit integers. The template
  // argument has to agree with the type in the package, whatever the size of the bitset.
  readPackageBits<uint32_t>(package, names.robot_status_bits, robot_status_bits_);
  readPackageBits<uint32_t>(package, names.safety_status_bits, safety_status_bits_);
  readPackageValue(package, names.actual_current, actual_current_);
  readPackageBits<uint64_t>(package, names.actual_digital_input_bits, actual_digital_input_bits_);
  readPackageBits<uint64_t>(package, names.actual_digital_output_bits, actual_digital_output_bits_);
  readPackageBits<uint32_t>(package, names.analog_io_types, analog_io_types_);
  readPackageBits<uint32_t>(package, names.tool_analog_input_types, tool_analog_input_types_);
  readPackageValue(package, names.tcp_offset, tcp_offset_);
}

void HardwareInterface::updateRobotStatus()
{
  using industrial_robot_status_interface::RobotMode;
  using industrial_robot_status_interface::TriState;
  // Read once, so that in_error and error_code agree even if a report changes the flag in between.
  const bool program_running = robot_program_running_;
  robot_status_.mode = robot_status_bits_[2] ? RobotMode::MANUAL : RobotMode::AUTO;
  robot_status_.e_stopped = safety_status_bits_[7] ? TriState::TRUE : TriState::FALSE;
  robot_status_.drives_powered = robot_status_bits_[0] ? TriState::TRUE : TriState::FALSE;
  // The mask 0x7c4 has bits 2 and 6 to 10 set. One of them is enough for an error, and so is a
  // robot program that is not running. Bit 7, which also sets e_stopped, is among them.
  const bool in_error = (safety_status_bits_.to_ulong() & 0x7c4) != 0 || !program_running;
  robot_status_.in_error = in_error ? TriState::TRUE : TriState::FALSE;
  // Bit 4 is not in the mask, so it is tested separately: set alone while the program runs, it
  // leaves in_error FALSE but makes motion_possible FALSE.
  robot_status_.motion_possible =
      (!in_error && !safety_status_bits_[4] && robot_mode_ == ur_dashboard_msgs::RobotMode::RUNNING) ? TriState::TRUE :
                                                                                                        TriState::FALSE;
  robot_status_.in_motion = TriState::UNKNOWN;
  robot_status_.error_code = program_running ? 0 : 1;
}

// Turns a rotation vector, whose direction is the axis and whose length is the angle in radians,
// into a rotation: (0, 0, 1.5708) is a quarter turn about z. Normalize returns the length it had
// before scaling. For a length below KDL::epsilon it puts in a fixed axis, so a zero vector gives
// no rotation and no division by zero.
KDL::Rotation HardwareInterface::rotationFromVector(double x, double y, double z)
{
  rotation_axis_ = KDL::Vector(x, y, z);
  rotation_angle_ = rotation_axis_.Normalize(KDL::epsilon);
  return KDL::Rotation::Rot(rotation_axis_, rotation_angle_);
}

// Elements 3 to 5 of a pose are its rotation vector. Writes the quaternion for the message and
// returns the same rotation in KDL form.
KDL::Rotation HardwareInterface::orientationFromPose(const std::array<double, 6>& pose,
                                                     geometry_msgs::Quaternion& orientation)
{
  const KDL::Rotation rotation = rotationFromVector(pose[3], pose[4], pose[5]);
  rotation.GetQuaternion(orientation.x, orientation.y, orientation.z, orientation.w);
  return rotation;
}

// Overwrites actual_tcp_force_, where the sensor handle reads, so it must run once per package; a
// second run would rotate the values again. With the tool turned 90 degrees about z, a base force
// of (1, 0, 0) becomes (0, -1, 0) in tool axes. The torque is rotated too but not moved to another
// reference point.
void HardwareInterface::transformForceTorque()
{
  // The controller reports the wrench in the base frame; expose it in the TCP frame.
  const KDL::Rotation base_to_tcp =
      rotationFromVector(target_tcp_pose_[3], target_tcp_pose_[4], target_tcp_pose_[5]).Inverse();
  const KDL::Vector force = base_to_tcp * KDL::Vector(actual_tcp_force_[0], actual_tcp_force_[1], actual_tcp_force_[2]);
  const KDL::Vector torque =
      base_to_tcp * KDL::Vector(actual_tcp_force_[3], actual_tcp_force_[4], actual_tcp_force_[5]);
  for (int i = 0; i < 3; ++i)
  {
    actual_tcp_force_[i] = force(i);
    actual_tcp_force_[3 + i] = torque(i);
  }
}

// Uses trylock so that the control loop does not wait for a publisher thread. A publisher that is
// busy misses this cycle's message.
void HardwareInterface::publishState(const ros::Time& time)
{
  if (io_states_publisher_ && io_states_publisher_->trylock())
  {
    auto& msg = io_states_publisher_->msg_;
    // Bit i of the RTDE word is pin i. The arrays were sized to 18 entries in registerHandles, and
    // the loop relies on that.
    for (std::size_t i = 0; i < 18; ++i)
    {
      msg.digital_in_states[i].state = actual_digital_input_bits_[i];
      msg.digital_out_states[i].state = actual_digital_output_bits_[i];
    }
    // RTDE types: bit clear = current, set = voltage.
    auto domain = [](bool voltage) -> uint8_t {
      return voltage ? ur_msgs::Analog::VOLTAGE : ur_msgs::Analog::CURRENT;
    };
    for (std::size_t i = 0; i < 2; ++i)
    {
      msg.analog_in_states[i].state = static_cast<float>(standard_analog_input_[i]);
      msg.analog_in_states[i].domain = domain(analog_io_types_[i]);
      msg.analog_out_states[i].state = static_cast<float>(standard_analog_output_[i]);
      // Bits 0 and 1 describe the inputs and bits 2 and 3 the outputs, so output 1 is read from
      // bit 3.
      msg.analog_out_states[i].domain = domain(analog_io_types_[2 + i]);
    }
    io_states_publisher_->unlockAndPublish();
  }

  if (tool_data_publisher_ && tool_data_publisher_->trylock())
  {
    auto& msg = tool_data_publisher_->msg_;
    msg.tool_mode = static_cast<uint8_t>(tool_mode_);
    msg.analog_input_range2 = tool_analog_input_types_[0];
    msg.analog_input_range3 = tool_analog_input_types_[1];
    msg.analog_input2 = tool_analog_input_[0];
    msg.analog_input3 = tool_analog_input_[1];
    msg.tool_output_voltage = static_cast<uint8_t>(tool_output_voltage_);
    msg.tool_current = static_cast<float>(tool_output_current_);
    msg.tool_temperature = static_cast<float>(tool_temperature_);
    tool_data_publisher_->unlockAndPublish();
  }

  // Filled before trylock, because tcp_transform_ belongs to this object; just the copy into msg_
  // needs the publisher's lock.
  tcp_transform_.header.stamp = time;
  tcp_transform_.transform.translation.x = actual_tcp_pose_[0];
  tcp_transform_.transform.translation.y = actual_tcp_pose_[1];
  tcp_transform_.transform.translation.z = actual_tcp_pose_[2];
  orientationFromPose(actual_tcp_pose_, tcp_transform_.transform.rotation);

  if (tf_publisher_ && tf_publisher_->trylock())
  {
    // Filled in place: the one transform is assigned over the previous one.
    tf_publisher_->msg_.transforms.resize(1);
    tf_publisher_->msg_.transforms[0] = tcp_transform_;
    tf_publisher_->unlockAndPublish();
  }

  publishModeOnChange(robot_mode_publisher_.get(), robot_mode_);
  publishModeOnChange(safety_mode_publisher_.get(), safety_mode_);
}

// Desired and actual values come from the same package, so their difference belongs to one
// instant. Errors are absolute values: an actual position of 1.0 against a target of 1.2 gives
// 0.2, without a sign.
void HardwareInterface::updateForwardingFeedback()
{
  if (joint_forward_active_)
  {
    control_msgs::FollowJointTrajectoryFeedback feedback;
    feedback.desired.positions.assign(target_q_.begin(), target_q_.end());
    feedback.desired.velocities.assign(target_qd_.begin(), target_qd_.end());
    feedback.actual.positions.assign(actual_q_.begin(), actual_q_.end());
    feedback.actual.velocities.assign(actual_qd_.begin(), actual_qd_.end());
    feedback.error.positions.resize(6);
    feedback.error.velocities.resize(6);
    for (std::size_t i = 0; i < 6; ++i)
    {
      feedback.error.positions[i] = std::abs(actual_q_[i] - target_q_[i]);
      feedback.error.velocities[i] = std::abs(actual_qd_[i] - target_qd_[i]);
    }
    joint_trajectory_interface_.setFeedback(feedback);
  }

  if (cartesian_forward_active_)
  {
    feedback_desired_pose_.position.x = target_tcp_pose_[0];
    feedback_desired_pose_.position.y = target_tcp_pose_[1];
    feedback_desired_pose_.position.z = target_tcp_pose_[2];
    target_tcp_rotation_ = orientationFromPose(target_tcp_pose_, feedback_desired_pose_.orientation);

    feedback_desired_twist_.linear.x = target_tcp_speed_[0];
    feedback_desired_twist_.linear.y = target_tcp_speed_[1];
    feedback_desired_twist_.linear.z = target_tcp_speed_[2];
    feedback_desired_twist_.angular.x = target_tcp_speed_[3];
    feedback_desired_twist_.angular.y = target_tcp_speed_[4];
    feedback_desired_twist_.angular.z = target_tcp_speed_[5];

    // cartesian_pose_ and cartesian_twist_ were filled from this package earlier in read, which is
    // why this step has to come after them.
    feedback_error_pose_.position.x = std::abs(cartesian_pose_.position.x - feedback_desired_pose_.position.x);
    feedback_error_pose_.position.y = std::abs(cartesian_pose_.position.y - feedback_desired_pose_.position.y);
    feedback_error_pose_.position.z = std::abs(cartesian_pose_.position.z - feedback_desired_pose_.position.z);

    feedback_error_twist_.linear.x = std::abs(cartesian_twist_.linear.x - feedback_desired_twist_.linear.x);
    feedback_error_twist_.linear.y = std::abs(cartesian_twist_.linear.y - feedback_desired_twist_.linear.y);
    feedback_error_twist_.linear.z = std::abs(cartesian_twist_.linear.z - feedback_desired_twist_.linear.z);
    feedback_error_twist_.angular.x = std::abs(cartesian_twist_.angular.x - feedback_desired_twist_.angular.x);
    feedback_error_twist_.angular.y = std::abs(cartesian_twist_.angular.y - feedback_desired_twist_.angular.y);
    feedback_error_twist_.angular.z = std::abs(cartesian_twist_.angular.z - feedback_desired_twist_.angular.z);

    cartesian_control_msgs::FollowCartesianTrajectoryFeedback feedback;
    feedback.desired.pose = feedback_desired_pose_;
    feedback.desired.twist = feedback_desired_twist_;
    feedback.actual.pose = cartesian_pose_;
    feedback.actual.twist = cartesian_twist_;
    feedback.error.pose = feedback_error_pose_;
    feedback.error.twist = feedback_error_twist_;
    cartesian_trajectory_interface_.setFeedback(feedback);
  }
}

void HardwareInterface::updateSpeedScaling()
{
  const double product = speed_scaling_ * target_speed_fraction_;
  // Takes the smaller of x and the product, and ends the ramp once x is greater. With a product of
  // 0.025 and steps of 0.01, the cycles give 0.01, 0.02 and then 0.025 with the state back at
  // RUNNING.
  auto ramp = [&](double x) {
    speed_scaling_factor_ = product < x ? product : x;
    if (x > product)
    {
      pause_state_ = PauseState::RUNNING;
    }
  };

  // Tested first, so a pause in the middle of a ramp ends it, and the next ramp starts again from
  // one step.
  if (runtime_state_ == 4)  // paused
  {
    speed_scaling_factor_ = product;
    pause_state_ = PauseState::PAUSED;
  }
  else if (runtime_state_ == 2 && pause_state_ == PauseState::PAUSED)  // playing again
  {
    pause_state_ = PauseState::RAMPING_UP;
    ramp(ramp_up_step_);
  }
  else if (pause_state_ == PauseState::RAMPING_UP)
  {
    // Comes before the test for state 5, so a ramp under way goes on in that state and does not
    // fall to zero.
    ramp(speed_scaling_factor_ + ramp_up_step_);
  }
  else if (runtime_state_ == 5)  // resuming
  {
    // Leaves pause_state_ alone: after a pause it is still PAUSED, so the ramp can begin when the
    // state turns to 2.
    speed_scaling_factor_ = 0.0;
  }
  else
  {
    speed_scaling_factor_ = product;
  }
}
}  // namespace korvan

// ---------------------------------------------------------------------------------------------
// Controller switching
// ---------------------------------------------------------------------------------------------
namespace korvan
{
// Refuses the switch if the robot program is not running and a controller to be started claims
// resources; one that just reads may start. The loop goes on after a refusal so that each blocked
// controller is logged. The first switch is exempt, which lets controllers start before the
// program runs.
bool HardwareInterface::prepareSwitch(const std::list<hardware_interface::ControllerInfo>& start_list,
                                      const std::list<hardware_interface::ControllerInfo>& /*stop_list*/)
{
  bool ret = true;
  if (first_switch_done_ && !robot_program_running_ && !start_list.empty())
  {
    for (const auto& controller : start_list)
    {
      // ros_control lists every interface a controller uses, also one it only reads from.
      const bool claims =
          std::any_of(controller.claimed_resources.begin(), controller.claimed_resources.end(),
                      [](const hardware_interface::InterfaceResources& claimed) { return !claimed.resources.empty(); });
      if (claims)
      {
        ROS_ERROR_STREAM("Robot control is currently inactive. Starting controllers that claim resources is "
                         "currently not possible. Not starting controller '"
                         << controller.name << "'");
        ret = false;
      }
    }
  }
  first_switch_done_ = true;
  return ret;
}

// Stops are applied before starts. If B replaces A on the same interface, the flag goes to false
// and then to true; in the other order B would end up inactive. The same holds for a controller in
// both lists.
void HardwareInterface::doSwitch(const std::list<hardware_interface::ControllerInfo>& start_list,
                                 const std::list<hardware_interface::ControllerInfo>& stop_list)
{
  auto apply = [this](const std::list<hardware_interface::ControllerInfo>& controllers, bool value) {
    for (const auto& controller : controllers)
    {
      for (const auto& claimed : controller.claimed_resources)
      {
        // The test looks at the resource names, so a controller that works on joints of other
        // hardware does not change the flags of this robot.
        if (!claimsDriverResources(claimed.resources))
        {
          continue;
        }
        switch (flagForInterface(claimed.hardware_interface))
        {
          case SwitchFlag::POSITION:
            position_controller_active_ = value;
            break;
          case SwitchFlag::VELOCITY:
            velocity_controller_active_ = value;
            break;
          case SwitchFlag::JOINT_FORWARD:
            joint_forward_active_ = value;
            break;
          case SwitchFlag::CARTESIAN_FORWARD:
            cartesian_forward_active_ = value;
            break;
          case SwitchFlag::TWIST:
            twist_controller_active_ = value;
            break;
          case SwitchFlag::POSE:
            pose_controller_active_ = value;
            break;
          // An interface that is not in the table leaves the flags as they are.
          case SwitchFlag::NONE:
            break;
        }
      }
    }
  };
  apply(stop_list, false);
  apply(start_list, true);
}

bool HardwareInterface::claimsDriverResources(const std::set<std::string>& resources) const
{
  // The Cartesian handles carry the prefixed frame name; the bare name counts as well. Compared in
  // place: doSwitch runs in the control loop and must not allocate.
  const std::string_view tool_frame = "tool0_controller";
  // The length test comes first, so the positions used below lie within the name and nothing can
  // trail the match. With tf_prefix_ "left_" the one match is "left_tool0_controller", 5 + 16
  // characters long.
  const auto is_prefixed_tool_frame = [&](const std::string& name) {
    return name.size() == tf_prefix_.size() + tool_frame.size() &&
           name.compare(0, tf_prefix_.size(), tf_prefix_) == 0 &&
           name.compare(tf_prefix_.size(), tool_frame.size(), tool_frame) == 0;
  };
  for (const auto& resource : resources)
  {
    if (std::find(joint_names_.begin(), joint_names_.end(), resource) != joint_names_.end() || resource == tool_frame ||
        is_prefixed_tool_frame(resource))
    {
      return true;
    }
  }
  return false;
}
}  // namespace korvan

// ---------------------------------------------------------------------------------------------
// Services and the script topic
// ---------------------------------------------------------------------------------------------
namespace korvan
{
bool HardwareInterface::setSpeedSlider(ur_msgs::SetSpeedSliderFractionRequest& req,
                                       ur_msgs::SetSpeedSliderFractionResponse& res)
{
  // The shared lock is held while the command is sent, so the driver cannot be replaced during the
  // call. Other services and the fetch in read can use it at the same time.
  std::shared_lock<std::shared_mutex> lock(korvan_mutex_);
  if (!korvan_)
  {
    throw std::runtime_error(NOT_CONNECTED);
  }
  // A fraction outside 0 to 1 sends nothing and leaves success at false, the default of a ROS
  // response field. NaN ends up there too, since both comparisons fail.
  if (req.speed_slider_fraction >= 0.0 && req.speed_slider_fraction <= 1.0)
  {
    res.success = korvan_->getRTDEWriter().sendSpeedSlider(req.speed_slider_fraction);
  }
  return true;
}

bool HardwareInterface::setIO(ur_msgs::SetIORequest& req, ur_msgs::SetIOResponse& res)
{
  std::shared_lock<std::shared_mutex> lock(korvan_mutex_);
  if (!korvan_)
  {
    throw std::runtime_error(NOT_CONNECTED);
  }
  // Any state other than 0 means on: 0.5 and -1 switch an output on just as 1 does.
  const bool on = req.state != 0.0f;
  switch (req.fun)
  {
    case ur_msgs::SetIORequest::FUN_SET_DIGITAL_OUT:
      // NaN compares unequal to 0 and would switch the output on.
      if (!std::isfinite(req.state))
      {
        ROS_ERROR_STREAM("Cannot set digital output pin " << static_cast<int>(req.pin) << ": state " << req.state
                                                          << " is not a finite number.");
        res.success = false;
      }
      else if (req.pin <= 7)
      {
        // Digital pins are numbered through over three groups: 0 to 7 standard, 8 to 15
        // configurable, and from 16 on the tool. Pin 9 is therefore configurable output 1, and pin
        // 17 is tool output 1.
        res.success = korvan_->getRTDEWriter().sendStandardDigitalOutput(static_cast<uint8_t>(req.pin), on);
      }
      else if (req.pin <= 15)
      {
        res.success = korvan_->getRTDEWriter().sendConfigurableDigitalOutput(static_cast<uint8_t>(req.pin - 8), on);
      }
      else
      {
        res.success = korvan_->getRTDEWriter().sendToolDigitalOutput(static_cast<uint8_t>(req.pin - 16), on);
      }
      break;
    case ur_msgs::SetIORequest::FUN_SET_ANALOG_OUT:
      // The request has no field for current or voltage, so the choice made on the teach pendant
      // is kept. setAnalogOutput is the service that sets it.
      res.success = korvan_->getRTDEWriter().sendStandardAnalogOutput(static_cast<uint8_t>(req.pin), req.state,
                                                                      urcl::AnalogOutputType::SET_ON_TEACH_PENDANT);
      break;
    case ur_msgs::SetIORequest::FUN_SET_TOOL_VOLTAGE:
      // Bounded before the cast, because converting a float outside the range of int is undefined.
      // The cast cuts off the fraction, so 12.9 asks for 12.
      if (!(std::isfinite(req.state) && std::abs(req.state) < 1000.0f))
      {
        ROS_ERROR_STREAM("Tool voltage " << req.state << " is not a valid voltage.");
        res.success = false;
        break;
      }
      res.success = korvan_->setToolVoltage(static_cast<urcl::ToolVoltage>(static_cast<int>(req.state)));
      break;
    default:
      ROS_ERROR("Cannot execute function %u. This is not (yet) supported.",
                static_cast<uint32_t>(static_cast<int32_t>(req.fun)));
      res.success = false;
  }
  return true;
}

bool HardwareInterface::setAnalogOutput(ur_msgs::SetAnalogOutputRequest& req, ur_msgs::SetAnalogOutputResponse& res)
{
  std::shared_lock<std::shared_mutex> lock(korvan_mutex_);
  if (!korvan_)
  {
    // Without a connection this answers with success false, whereas setIO throws and so fails the
    // whole call.
    res.success = false;
    return true;
  }
  // Mapped by name; any other byte (such as the library's -1, keep the pendant's choice) is refused.
  urcl::AnalogOutputType type;
  switch (req.data.domain)
  {
    case ur_msgs::Analog::VOLTAGE:
      type = urcl::AnalogOutputType::VOLTAGE;
      break;
    case ur_msgs::Analog::CURRENT:
      type = urcl::AnalogOutputType::CURRENT;
      break;
    default:
      ROS_ERROR_STREAM("Analog output domain " << static_cast<int>(req.data.domain)
                                               << " is unknown; use 0 (current) or 1 (voltage).");
      res.success = false;
      return true;
  }
  res.success = korvan_->getRTDEWriter().sendStandardAnalogOutput(req.data.pin, req.data.state, type);
  return true;
}

// A missing connection throws and fails the call; a resend that the library could not do comes
// back as a normal response with success false.
bool HardwareInterface::resendRobotProgram(std_srvs::TriggerRequest& /*req*/, std_srvs::TriggerResponse& res)
{
  std::shared_lock<std::shared_mutex> lock(korvan_mutex_);
  if (!korvan_)
  {
    throw std::runtime_error(NOT_CONNECTED);
  }
  res.success = korvan_->sendRobotProgram();
  res.message = res.success ? "Successfully resent robot program" : "Could not resend robot program";
  return true;
}

// Clears the flag and sends nothing to the robot. updateRobotStatus then reports an error, and
// prepareSwitch refuses controllers that claim resources. The next report of a running program
// sets the flag again and, as a change from false to true, also requests a controller reset.
bool HardwareInterface::handBackControl(std_srvs::TriggerRequest& /*req*/, std_srvs::TriggerResponse& res)
{
  if (robot_program_running_)
  {
    robot_program_running_ = false;
    res.message = "Deactivated control";
  }
  else
  {
    res.message = "No control active. Nothing to do.";
  }
  res.success = true;
  return true;
}

bool HardwareInterface::zeroFTSensor(std_srvs::TriggerRequest& /*req*/, std_srvs::TriggerResponse& res)
{
  std::shared_lock<std::shared_mutex> lock(korvan_mutex_);
  if (!korvan_)
  {
    throw std::runtime_error(NOT_CONNECTED);
  }
  const urcl::VersionInformation version = korvan_->getVersion();
  // The version comes from the connected robot: 5.11 goes through, while 3.15 gets the message
  // below with success false.
  if (version.major > 4)
  {
    res.success = korvan_->zeroFTSensor();
  }
  else
  {
    std::stringstream ss;
    ss << "Zeroing the Force-Torque sensor is only available for e-Series robots (Major version >= 5). This robot's "
          "version is "
       << version.major << "." << version.minor << "." << version.bugfix << "-" << version.build;
    ROS_ERROR_STREAM(ss.str());
    res.message = ss.str();
    res.success = false;
  }
  return true;
}

bool HardwareInterface::setPayload(ur_msgs::SetPayloadRequest& req, ur_msgs::SetPayloadResponse& res)
{
  std::shared_lock<std::shared_mutex> lock(korvan_mutex_);
  if (!korvan_)
  {
    ROS_ERROR_STREAM("Set payload failed, robot not connected");
    res.success = false;
    return true;
  }
  const urcl::vector3d_t cog = { req.center_of_gravity.x, req.center_of_gravity.y, req.center_of_gravity.z };
  // A NaN mass is not less than zero, so it needs the isfinite test. A mass of exactly zero is
  // accepted.
  if (!std::isfinite(req.mass) || req.mass < 0.0f ||
      !std::all_of(cog.begin(), cog.end(), [](double v) { return std::isfinite(v); }))
  {
    ROS_ERROR_STREAM("Set payload failed: the mass (" << req.mass << " kg) must be finite and not negative, the centre "
                                                      << "of gravity (" << cog[0] << ", " << cog[1] << ", " << cog[2]
                                                      << " m) finite.");
    res.success = false;
    return true;
  }
  res.success = korvan_->setPayload(req.mass, cog);
  return true;
}

bool HardwareInterface::activateSplineInterpolation(std_srvs::SetBoolRequest& req, std_srvs::SetBoolResponse& res)
{
  // startJointInterpolation reads this flag once per goal, so a change applies from the next joint
  // goal on and not to one being sent. Cartesian goals do not use it.
  use_spline_interpolation_ = static_cast<bool>(req.data);
  res.message = use_spline_interpolation_ ? "Activated spline interpolation in forward trajectory mode." :
                                            "Deactivated spline interpolation in forward trajectory mode.";
  res.success = true;
  return true;
}

bool HardwareInterface::getRobotSoftwareVersion(ur_msgs::GetRobotSoftwareVersionRequest& /*req*/,
                                                ur_msgs::GetRobotSoftwareVersionResponse& res)
{
  std::shared_lock<std::shared_mutex> lock(korvan_mutex_);
  if (!korvan_)
  {
    throw std::runtime_error(NOT_CONNECTED);
  }
  const urcl::VersionInformation version = korvan_->getVersion();
  res.major = version.major;
  res.minor = version.minor;
  res.bugfix = version.bugfix;
  res.build = version.build;
  return true;
}

// Adds a final line feed when there is none, so the length below is at least 1. An empty message
// becomes a lone line feed and is sent as such.
void HardwareInterface::commandCallback(const std_msgs::StringConstPtr& msg)
{
  std::string script = msg->data;
  if (script.empty() || script.back() != '\n')
  {
    script.append("\n");
  }
  // URScript is text, and a script beyond the robot's limit is dropped on the robot without a word.
  const std::size_t nul = script.find('\0');
  if (nul != std::string::npos)
  {
    ROS_ERROR_STREAM("Script not sent: it holds a NUL byte at position " << nul << ".");
    return;
  }
  // The subtraction leaves out the final line feed, so exactly 1048576 bytes of text pass, whether
  // or not the message brought its own line feed. One byte more is refused.
  if (script.size() - 1 > MAX_SCRIPT_SIZE)
  {
    ROS_ERROR_STREAM("Script not sent: " << script.size() - 1 << " bytes before the final line feed, more than the "
                                         << MAX_SCRIPT_SIZE << " the robot takes.");
    return;
  }
  // Topic callbacks have no caller to report to: contain the error here.
  try
  {
    std::shared_lock<std::shared_mutex> lock(korvan_mutex_);
    if (!korvan_)
    {
      throw std::runtime_error(NOT_CONNECTED);
    }
    // The shared lock above is still held here, so the driver cannot be destroyed while the script
    // goes out.
    if (korvan_->sendScript(script))
    {
      ROS_DEBUG_STREAM("Sent script to robot");
    }
    else
    {
      ROS_ERROR_STREAM("Error sending script to robot");
    }
  }
  catch (const std::exception& e)
  {
    ROS_ERROR_STREAM(e.what());
  }
}
}  // namespace korvan

// ---------------------------------------------------------------------------------------------
// Trajectory forwarding and the robot-program-state callback
// ---------------------------------------------------------------------------------------------
namespace korvan
{
namespace
{
// Empty when the time of point `index` may follow `previous`; the first point may lie at the start.
std::string checkTime(double t, double previous, std::size_t index)
{
  // Times after the first must strictly rise: 0, 0.5, 1.2 passes, while 0, 0.5, 0.5 fails at index
  // 2. The caller uses the difference as the duration of the step, which would be zero for equal
  // times.
  if (!std::isfinite(t) || t < 0.0 || (index > 0 && t <= previous))
  {
    std::stringstream ss;
    ss << "point " << index << ": time_from_start " << t << " does not increase";
    return ss.str();
  }
  return "";
}

std::string pointError(std::size_t index, const std::string& what)
{
  return "point " + std::to_string(index) + ": " + what;
}

// Joint and Cartesian points get the blend radius; spline points get 0.
float blendRadius(const ForwardPoint& point)
{
  using Kind = ForwardPoint::Kind;
  return point.kind == Kind::JOINT || point.kind == Kind::CARTESIAN ? TRAJECTORY_BLEND_RADIUS : 0.0f;
}

// The trajectory channel carries every value as an int32 of value * 1e6, rounded to nearest.
constexpr double TRAJECTORY_WIRE_SCALE = 1e6;

// Empty when every value fits the trajectory channel's int32 fields.
std::string wireProblem(const ForwardPoint& point, std::size_t index)
{
  // An int32 of millionths covers -2147.483648 to 2147.483647, so 2147 passes and 2148 does not.
  // The value is rounded before the comparison because the rounded number is what is sent. NaN and
  // infinity fail the isfinite test.
  const auto fits = [](double value) {
    const double scaled = std::round(value * TRAJECTORY_WIRE_SCALE);
    return std::isfinite(scaled) && scaled >= std::numeric_limits<int32_t>::min() &&
           scaled <= std::numeric_limits<int32_t>::max();
  };
  // All three vectors are checked whatever the point's kind. They are held by pointer, so nothing
  // is copied.
  const std::pair<const char*, const urcl::vector6d_t*> vectors[] = {
    { "position", &point.positions }, { "velocity", &point.velocities }, { "acceleration", &point.accelerations }
  };
  for (const auto& vector : vectors)
    for (double value : *vector.second)
      if (!fits(value))
        return pointError(index, std::string(vector.first) + " " + std::to_string(value) +
                                     " is not finite or too large for the trajectory channel");
  // The duration has the same limit, so a step of more than about 2147 s, close to 36 minutes, is
  // refused.
  if (!fits(point.duration))
    return pointError(index, "duration " + std::to_string(point.duration) +
                                 " s is not finite or too long for the trajectory channel");
  return "";
}

// For splines the overload makes the difference: with accelerations the point is sent as quintic,
// without them as cubic. The return after the switch is reached just for a value outside the
// enumeration.
bool writeForwardPoint(urcl::UrDriver& driver, const ForwardPoint& point)
{
  using Kind = ForwardPoint::Kind;
  switch (point.kind)
  {
    case Kind::JOINT:
    case Kind::CARTESIAN:
      return driver.writeTrajectoryPoint(point.positions, point.kind == Kind::CARTESIAN, point.duration,
                                         blendRadius(point));
    case Kind::CUBIC_SPLINE:
      return driver.writeTrajectorySplinePoint(point.positions, point.velocities, point.duration);
    case Kind::QUINTIC_SPLINE:
      return driver.writeTrajectorySplinePoint(point.positions, point.velocities, point.accelerations,
                                               point.duration);
  }
  return false;
}

// The switch has no default, so a compiler can warn when the library gains a new result. Such a
// value ends as ABORTED, which closes the goal instead of leaving the controller waiting.
hardware_interface::ExecutionState executionState(urcl::control::TrajectoryResult result)
{
  switch (result)
  {
    case urcl::control::TrajectoryResult::TRAJECTORY_RESULT_SUCCESS:
      ROS_INFO_STREAM("Forwarded trajectory finished successful.");
      return hardware_interface::ExecutionState::SUCCESS;
    case urcl::control::TrajectoryResult::TRAJECTORY_RESULT_CANCELED:
      ROS_INFO_STREAM("Forwarded trajectory execution preempted by user.");
      return hardware_interface::ExecutionState::PREEMPTED;
    case urcl::control::TrajectoryResult::TRAJECTORY_RESULT_FAILURE:
      ROS_INFO_STREAM("Forwarded trajectory execution failed.");
      return hardware_interface::ExecutionState::ABORTED;
  }
  // Called on the library's thread: report, do not throw.
  ROS_ERROR_STREAM("Unknown trajectory result: " << static_cast<int>(result) << "; treated as failed.");
  return hardware_interface::ExecutionState::ABORTED;
}
}  // namespace

// Reports come from the library through the relay and from the trajectory follower. The mutex
// makes test, update and publishing one step, so their messages go out in the order of the
// reports. Just a change from false to true requests a controller reset; a repeated true does not.
void HardwareInterface::programStateCallback(bool program_running)
{
  std::lock_guard<std::mutex> lock(program_state_mutex_);
  if (!robot_program_running_ && program_running)
  {
    reset_controllers_ = true;
  }
  robot_program_running_ = program_running;
  std_msgs::Bool msg;
  msg.data = robot_program_running_;
  robot_program_running_publisher_.publish(msg);
}

// Converts a goal into points with a duration per step, then hands them on together with the first
// problem found, if there is one. Times of 0, 0.5 and 1.2 s become durations of 0, 0.5 and 0.7 s.
void HardwareInterface::startJointInterpolation(const hardware_interface::JointTrajectory& trajectory)
{
  ROS_DEBUG_STREAM("Starting joint-based trajectory forward");
  const auto& points = trajectory.trajectory.points;
  // Read once, so that a service call in the meantime cannot mix spline and plain points within
  // one goal.
  const bool spline = use_spline_interpolation_;

  // Every point is checked before anything goes to the robot.
  std::vector<ForwardPoint> forward_points;
  forward_points.reserve(points.size());
  std::string problem;
  double previous = 0.0;
  for (std::size_t i = 0; i < points.size() && problem.empty(); ++i)
  {
    const auto& point = points[i];
    const double t = toSeconds(point.time_from_start);
    if (point.positions.size() != 6)
    {
      problem = pointError(i, "needs six positions");
    }
    else if (spline && point.velocities.size() != 6)
    {
      ROS_ERROR_THROTTLE(1, "Spline interpolation using positions only is not supported.");
      problem = pointError(i, "spline interpolation needs six velocities");
    }
    else
    {
      problem = checkTime(t, previous, i);
    }
    if (problem.empty())
    {
      ForwardPoint p;
      p.positions = firstValues<6>(point.positions);
      if (spline)
      {
        p.kind = ForwardPoint::Kind::CUBIC_SPLINE;
        p.velocities = firstValues<6>(point.velocities);
        // Decided for each point: six accelerations make it quintic, and with another count it
        // stays cubic.
        if (point.accelerations.size() == 6)
        {
          p.kind = ForwardPoint::Kind::QUINTIC_SPLINE;
          p.accelerations = firstValues<6>(point.accelerations);
        }
      }
      p.duration = static_cast<float>(t - previous);
      // Checked on the converted point, because the duration of the step is what is sent and not
      // the time from the start. A point with a problem is still appended, but forwardTrajectory
      // then sends none of them.
      problem = wireProblem(p, i);
      forward_points.push_back(p);
    }
    previous = t;
  }
  forwardTrajectory(ForwardTarget::JOINT, "joint", problem, forward_points);
}

// Works like startJointInterpolation, with a check of the orientation in place of the vector
// sizes. The step durations are formed in the same way.
void HardwareInterface::startCartesianInterpolation(const hardware_interface::CartesianTrajectory& trajectory)
{
  ROS_DEBUG_STREAM("Starting cartesian trajectory forward");
  const auto& points = trajectory.trajectory.points;

  std::vector<ForwardPoint> forward_points;
  forward_points.reserve(points.size());
  std::string problem;
  double previous = 0.0;
  for (std::size_t i = 0; i < points.size() && problem.empty(); ++i)
  {
    const auto& p = points[i].pose.position;
    const auto& q = points[i].pose.orientation;
    const double t = toSeconds(points[i].time_from_start);
    // KDL does not normalise the quaternion it is given, so that happens below. The lower bound
    // refuses an orientation left at four zeros, which has no direction, while (0, 0, 0, 2) is
    // scaled to (0, 0, 0, 1).
    const double norm = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    if (!std::isfinite(norm) || norm < 1e-6)
    {
      problem = pointError(i, "orientation must be a finite quaternion of non-zero length");
    }
    else
    {
      problem = checkTime(t, previous, i);
    }
    if (problem.empty())
    {
      // GetRot gives axis times angle, the form in which poses are exchanged with the robot: a
      // quarter turn about z becomes (0, 0, 1.5708).
      const KDL::Vector rot = KDL::Rotation::Quaternion(q.x / norm, q.y / norm, q.z / norm, q.w / norm).GetRot();
      ForwardPoint point;
      point.kind = ForwardPoint::Kind::CARTESIAN;
      point.positions = { p.x, p.y, p.z, rot.x(), rot.y(), rot.z() };
      point.duration = static_cast<float>(t - previous);
      problem = wireProblem(point, i);
      forward_points.push_back(point);
    }
    previous = t;
  }
  forwardTrajectory(ForwardTarget::CARTESIAN, "Cartesian", problem, forward_points);
}

// Numbers the goal, starts it on the robot, records the start and sends the points. Before the
// start succeeds, a failure is reported here as ABORTED. After it, the end comes through
// forwardedTrajectoryEnded, so reporting it here too would end the goal twice.
void HardwareInterface::forwardTrajectory(ForwardTarget target, const char* kind, const std::string& problem,
                                          const std::vector<ForwardPoint>& points)
{
  // Each goal replaces the one before it on its interface; only its own end may reach the controller.
  uint64_t goal = 0;
  {
    std::lock_guard<std::recursive_mutex> goal_lock(forward_goal_mutex_);
    // Counted up for a refused goal as well, so that the end of the trajectory it replaced no
    // longer passes for its own.
    goal = ++forwardGoal(target);
  }
  // Held until the last point is sent, so that the connection cannot be replaced halfway;
  // dropConnection and tryConnectUrClient wait for it.
  std::shared_lock<std::shared_mutex> lock(korvan_mutex_);
  if (!problem.empty() || !korvan_)
  {
    // A missing connection takes precedence over a problem in the goal, so the latter is then not
    // shown.
    ROS_ERROR_STREAM(kind << " trajectory not forwarded: " << (korvan_ ? problem : std::string(NOT_CONNECTED)));
    if (korvan_)
    {
      cancelReplacedTrajectory(target);
    }
    // Released before the report: a controller that answers it with a new goal or a cancel on this
    // thread would lock the mutex again, which std::shared_mutex does not allow.
    lock.unlock();
    setForwardDone(target, hardware_interface::ExecutionState::ABORTED);
    return;
  }

  bool started = false;
  {
    // Held across the start: the library may report this trajectory's end before the entry is in.
    std::lock_guard<std::mutex> record_lock(forwarding_->mutex);
    // Announces the number of points, and the loop below then sends that many.
    started = korvan_->writeTrajectoryControlMessage(urcl::control::TrajectoryControlMessage::TRAJECTORY_START,
                                                     static_cast<int>(points.size()), CONTROL_MESSAGE_TIMEOUT);
    if (started)
    {
      // Starts are queued in order and forwardedTrajectoryEnded takes them from the front, so the
      // pairing relies on ends being reported in the order of the starts.
      forwarding_->started.emplace_back(target, goal);
    }
  }
  if (!started)
  {
    lock.unlock();
    ROS_ERROR_STREAM("Starting the " << kind << " trajectory on the robot failed.");
    setForwardDone(target, hardware_interface::ExecutionState::ABORTED);
    return;
  }
  for (const auto& point : points)
  {
    if (!writeForwardPoint(*korvan_, point))
    {
      // The library cancels what the robot got and reports the trajectory's end.
      ROS_ERROR_STREAM("Sending the " << kind << " trajectory to the robot failed; it is cancelled.");
      return;
    }
  }
  ROS_DEBUG_STREAM("Finished Sending Trajectory");
}

// The caller has to hold korvan_mutex_ with korvan_ set. Sends a cancel just when a trajectory of
// this interface was started and its end is not in yet, since the message names no interface and
// could otherwise stop one of the other kind.
void HardwareInterface::cancelReplacedTrajectory(ForwardTarget target)
{
  bool running = false;
  {
    std::lock_guard<std::mutex> record_lock(forwarding_->mutex);
    for (const auto& entry : forwarding_->started)
    {
      running = running || entry.first == target;
    }
  }
  if (running)
  {
    ROS_INFO_STREAM("Cancelling the trajectory of the goal that the refused one replaced.");
    // Sent after the record's mutex is released, because the end callback needs that mutex.
    korvan_->writeTrajectoryControlMessage(urcl::control::TrajectoryControlMessage::TRAJECTORY_CANCEL, 0,
                                           CONTROL_MESSAGE_TIMEOUT);
  }
}

// Asks for the cancel and reports nothing itself; the controller hears of it when the library
// reports the end of the trajectory.
void HardwareInterface::cancelInterpolation()
{
  ROS_DEBUG_STREAM("Cancelling Trajectory");
  std::shared_lock<std::shared_mutex> lock(korvan_mutex_);
  if (!korvan_)
  {
    ROS_ERROR_STREAM("Cannot cancel the forwarded trajectory: " << NOT_CONNECTED);
    return;
  }
  korvan_->writeTrajectoryControlMessage(urcl::control::TrajectoryControlMessage::TRAJECTORY_CANCEL, 0,
                                         CONTROL_MESSAGE_TIMEOUT);
}

// Has no goal number to go by, so the active flags decide. The joint interface is asked first and
// gets the result if both flags are set.
void HardwareInterface::passthroughTrajectoryDoneCb(urcl::control::TrajectoryResult result)
{
  const auto state = executionState(result);
  if (joint_forward_active_)
  {
    joint_trajectory_interface_.setDone(state);
  }
  else if (cartesian_forward_active_)
  {
    cartesian_trajectory_interface_.setDone(state);
  }
  else
  {
    ROS_ERROR_STREAM("Received forwarded trajectory result with no forwarding controller running.");
  }
}

// Takes the oldest start from the record of the reporting connection and delivers the result if
// that goal is still the newest on its interface.
void HardwareInterface::forwardedTrajectoryEnded(ForwardingRecord& record, urcl::control::TrajectoryResult result)
{
  std::optional<std::pair<ForwardTarget, uint64_t>> ended;
  {
    // Given up before a result is delivered: a controller that starts a new goal from there needs
    // this mutex again, and a std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> lock(record.mutex);
    if (record.closed)
    {
      return;
    }
    if (!record.started.empty())
    {
      ended = record.started.front();
      record.started.pop_front();
    }
  }
  if (!ended)
  {
    // Not one this driver started on that connection: routed as the controllers run.
    passthroughTrajectoryDoneCb(result);
    return;
  }
  const auto state = executionState(result);
  // No new goal may be numbered between the check and the delivery.
  std::lock_guard<std::recursive_mutex> goal_lock(forward_goal_mutex_);
  // If joint goal 4 was started and goal 5 then came in, the end of 4 finds the counter at 5 and
  // is dropped, so it cannot end goal 5. The mutex above is recursive, so a new goal started from
  // within the delivery can take it again on this thread.
  if (ended->second != forwardGoal(ended->first))
  {
    ROS_INFO_STREAM("The goal of that trajectory was replaced by a newer one; its end is not reported.");
  }
  else if (!forwardActive(ended->first))
  {
    ROS_ERROR_STREAM("Received forwarded trajectory result with no forwarding controller running.");
  }
  else
  {
    setForwardDone(ended->first, state);
  }
}

// Does not compare goal numbers, so the caller has to make sure that the result belongs to the
// current goal.
void HardwareInterface::setForwardDone(ForwardTarget target, hardware_interface::ExecutionState state)
{
  if (target == ForwardTarget::JOINT)
  {
    joint_trajectory_interface_.setDone(state);
  }
  else
  {
    cartesian_trajectory_interface_.setDone(state);
  }
}

// Returns a reference so that forwardTrajectory can count up the member itself. The counters start
// at 0, which makes the first goal number 1.
std::atomic<uint64_t>& HardwareInterface::forwardGoal(ForwardTarget target)
{
  return target == ForwardTarget::JOINT ? joint_forward_goal_ : cartesian_forward_goal_;
}

bool HardwareInterface::forwardActive(ForwardTarget target) const
{
  return target == ForwardTarget::JOINT ? joint_forward_active_.load() : cartesian_forward_active_.load();
}
}  // namespace korvan
