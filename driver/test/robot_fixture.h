// A simulated controller and a driver hardware interface connected to it, for tests that need a
// ROS master. Every fixture gets its own loopback address, host ports and ROS namespace.
#ifndef TERVALA_TEST_ROBOT_FIXTURE_H
#define TERVALA_TEST_ROBOT_FIXTURE_H

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <ros/package.h>
#include <ros/ros.h>
#include <robot_sim/controller.h>

#include "log_capture.h"
#include "tervala/hardware_interface.h"

namespace tervala_test
{
const std::vector<std::string> JOINTS = { "shoulder_pan_joint", "shoulder_lift_joint", "elbow_joint",
                                          "wrist_1_joint",      "wrist_2_joint",       "wrist_3_joint" };

/// The dashboard bridge's services.
const std::vector<std::string> DASHBOARD_SERVICES = {
  "add_to_log",
  "brake_release",
  "clear_operational_mode",
  "close_popup",
  "close_safety_popup",
  "load_installation",
  "load_program",
  "pause",
  "play",
  "popup",
  "power_off",
  "power_on",
  "quit",
  "restart_safety",
  "shutdown",
  "stop",
  "unlock_protective_stop",
  "program_running",
  "get_loaded_program",
  "program_saved",
  "is_in_remote_control",
  "program_state",
  "get_safety_mode",
  "get_robot_mode",
  "raw_request",
  "connect",
};

/// Exposes the members that tests look at.
class TestableHardwareInterface : public korvan::HardwareInterface
{
public:
  using HardwareInterface::actual_q_;
  using HardwareInterface::actual_tcp_force_;
  using HardwareInterface::actual_tcp_pose_;
  using HardwareInterface::cartesian_forward_active_;
  using HardwareInterface::joint_forward_active_;
  using HardwareInterface::joint_names_;
  using HardwareInterface::orientationFromPose;
  using HardwareInterface::pause_state_;
  using HardwareInterface::position_command_;
  using HardwareInterface::publishState;
  using HardwareInterface::reset_controllers_;
  using HardwareInterface::robot_mode_;
  using HardwareInterface::robot_program_running_;
  using HardwareInterface::robot_status_;
  using HardwareInterface::robot_status_bits_;
  using HardwareInterface::runtime_state_;
  using HardwareInterface::safety_mode_;
  using HardwareInterface::safety_status_bits_;
  using HardwareInterface::speed_scaling_;
  using HardwareInterface::speed_scaling_factor_;
  using HardwareInterface::target_speed_fraction_;
  using HardwareInterface::target_tcp_pose_;
  using HardwareInterface::tcp_offset_;
  using HardwareInterface::tcp_transform_;
  using HardwareInterface::transformForceTorque;
  using HardwareInterface::updateRobotStatus;
  using HardwareInterface::updateSpeedScaling;
  using HardwareInterface::velocity_command_;
};

/// A controller as the controller manager describes it to doSwitch: one claim on one interface.
inline hardware_interface::ControllerInfo controllerClaiming(const std::string& interface_name,
                                                             const std::set<std::string>& resources)
{
  hardware_interface::ControllerInfo info;
  info.name = "forward";
  hardware_interface::InterfaceResources claimed;
  claimed.hardware_interface = interface_name;
  claimed.resources = resources;
  info.claimed_resources.push_back(claimed);
  return info;
}

/// Polls `condition` until it holds or `timeout` passes.
inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end)
  {
    if (condition())
    {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

/// A complete, valid driver configuration below `nh`: the required parameters with their tool
/// settings, the driver's own recipes and the library's robot program.
inline void setDriverParams(ros::NodeHandle& nh, const std::string& robot_ip, int port_base)
{
  nh.setParam("robot_ip", robot_ip);
  nh.setParam("reverse_port", port_base);
  nh.setParam("script_sender_port", port_base + 1);
  nh.setParam("trajectory_port", port_base + 2);
  nh.setParam("script_command_port", port_base + 3);
  nh.setParam("script_file", ros::package::getPath("ur_client_library") + "/resources/external_control.urscript");
  nh.setParam("output_recipe_file", ros::package::getPath("tervala") + "/resources/rtde_output_recipe.txt");
  nh.setParam("input_recipe_file", ros::package::getPath("tervala") + "/resources/rtde_input_recipe.txt");
  nh.setParam("headless_mode", true);
  nh.setParam("tool_voltage", 24);
  nh.setParam("tool_parity", 0);
  nh.setParam("tool_baud_rate", 115200);
  nh.setParam("tool_stop_bits", 1);
  nh.setParam("tool_rx_idle_chars", 1.5);
  nh.setParam("tool_tx_idle_chars", 3.5);
  nh.setParam("joints", JOINTS);
}

struct RobotSetup
{
  RobotSetup(int address_byte, int port_base, robot_sim::Series series = robot_sim::Series::ESeries,
             bool headless = true, bool tool_communication = false, std::string output_recipe = "")
    : address_byte(address_byte)
    , port_base(port_base)
    , series(series)
    , headless(headless)
    , tool_communication(tool_communication)
    , output_recipe(std::move(output_recipe))
  {
  }

  /// Last byte of the loopback address 127.0.0.N of the simulated controller.
  int address_byte;
  /// First of four host ports: reverse, script sender, trajectory, script command.
  int port_base;
  robot_sim::Series series;
  bool headless;
  bool tool_communication;
  std::string output_recipe;  // empty: the driver's own recipe
  std::optional<robot_sim::SoftwareVersion> version;  // empty: the simulator's default for the series
};

inline std::string driverResource(const std::string& name)
{
  return ros::package::getPath("tervala") + "/resources/" + name;
}

/// Waits for the library's line that the robot program's trajectory connection was taken: the program
/// may be reported running a moment before, and a trajectory started then fails.
inline bool trajectoryChannelConnected(const LogCapture& log)
{
  return waitFor(
      [&] { return log.count(ros::console::levels::Info, "Robot connected to the trajectory channel") > 0; });
}

/// Simulated controller and an initialised (not yet connected) hardware interface, whose trajectory
/// follower listens on the reverse port.
class RobotFixture
{
public:
  explicit RobotFixture(const RobotSetup& setup)
    : setup_(setup), address_("127.0.0." + std::to_string(setup.address_byte)), nh_("/robot_" + std::to_string(setup.address_byte))
  {
    robot_sim::Config config;
    config.address = address_;
    config.series = setup.series;
    config.version = setup.version;
    config.log_level = robot_sim::LogLevel::Warn;
    // A program played on the robot asks this host's script sender.
    config.host_address = "127.0.0.1";
    config.script_sender_port = static_cast<uint16_t>(setup.port_base + 1);
    sim_ = std::make_unique<robot_sim::Controller>(config);
    sim_->start();

    nh_.deleteParam("");
    setDriverParams(nh_, address_, setup.port_base);
    nh_.setParam("reverse_ip", std::string("127.0.0.1"));
    nh_.setParam("tf_prefix", "robot" + std::to_string(setup.address_byte) + "_");
    if (!setup.output_recipe.empty())
    {
      nh_.setParam("output_recipe_file", setup.output_recipe);
    }
    nh_.setParam("headless_mode", setup.headless);
    nh_.setParam("use_tool_communication", setup.tool_communication);
  }

  ~RobotFixture()
  {
    hw_.reset();
    sim_.reset();
  }

  /// Creates the hardware interface and runs its init.
  void init()
  {
    hw_ = std::make_unique<TestableHardwareInterface>();
    ros::NodeHandle root;
    if (!hw_->init(root, nh_))
    {
      throw std::runtime_error("init failed");
    }
  }

  /// init and one connection attempt that must succeed.
  void connect()
  {
    init();
    if (!hw_->tryConnectUrClient())
    {
      throw std::runtime_error("connection to the simulated controller failed");
    }
  }

  /// One read at the current ROS time.
  void read()
  {
    hw_->read(ros::Time::now(), ros::Duration(0.002));
  }

  /// Reads until `condition` holds (or the timeout passes).
  bool readUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10))
  {
    return waitFor(
        [&] {
          read();
          return condition();
        },
        timeout);
  }

  /// Waits until the robot-side program has connected back.
  bool waitForProgram()
  {
    return waitFor([&] { return hw_->robot_program_running_.load(); });
  }

  robot_sim::Controller& sim()
  {
    return *sim_;
  }
  TestableHardwareInterface& hw()
  {
    return *hw_;
  }
  ros::NodeHandle& nh()
  {
    return nh_;
  }
  const std::string& address() const
  {
    return address_;
  }
  std::string tfPrefix() const
  {
    return "robot" + std::to_string(setup_.address_byte) + "_";
  }

private:
  RobotSetup setup_;
  std::string address_;
  ros::NodeHandle nh_;
  std::unique_ptr<robot_sim::Controller> sim_;
  std::unique_ptr<TestableHardwareInterface> hw_;
};

/// Collects the messages of one topic.
template <typename Msg>
class TopicRecorder
{
public:
  TopicRecorder(ros::NodeHandle& nh, const std::string& topic)
  {
    sub_ = nh.subscribe<Msg>(topic, 100, [this](const typename Msg::ConstPtr& msg) {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(*msg);
    });
  }
  ~TopicRecorder()
  {
    // Waits for a callback in progress before the members go.
    sub_.shutdown();
  }
  std::vector<Msg> messages() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  std::size_t count() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
  }
  bool waitForCount(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
  {
    return waitFor([&] { return count() >= n; }, timeout);
  }
  bool connected() const
  {
    return sub_.getNumPublishers() > 0;
  }

private:
  ros::Subscriber sub_;
  mutable std::mutex mutex_;
  std::vector<Msg> messages_;
};
}  // namespace tervala_test

/// main of a gtest that needs a ROS node with spinning callbacks; further arguments are set-up
/// statements run after ros::init.
#define TERVALA_ROSTEST_MAIN(node_name, ...)                                                               \
  int main(int argc, char** argv)                                                                          \
  {                                                                                                        \
    ::testing::InitGoogleTest(&argc, argv);                                                                \
    ros::init(argc, argv, node_name);                                                                      \
    __VA_ARGS__;                                                                                           \
    ros::AsyncSpinner spinner(2);                                                                          \
    spinner.start();                                                                                       \
    const int result = RUN_ALL_TESTS();                                                                    \
    spinner.stop();                                                                                        \
    ros::shutdown();                                                                                       \
    return result;                                                                                         \
  }

#endif
