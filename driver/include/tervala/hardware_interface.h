// The robot hardware that the driver hands to ros_control.
#ifndef TERVALA_HARDWARE_INTERFACE_H
#define TERVALA_HARDWARE_INTERFACE_H

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <ros/ros.h>

#include <geometry_msgs/Accel.h>
#include <geometry_msgs/Pose.h>
#include <geometry_msgs/TransformStamped.h>
#include <geometry_msgs/Twist.h>
#include <std_msgs/String.h>
#include <std_srvs/SetBool.h>
#include <std_srvs/Trigger.h>
#include <tf2_msgs/TFMessage.h>

#include <control_msgs/FollowJointTrajectoryAction.h>
#include <cartesian_control_msgs/FollowCartesianTrajectoryAction.h>
#include <ur_dashboard_msgs/RobotMode.h>
#include <ur_dashboard_msgs/SafetyMode.h>
#include <ur_msgs/GetRobotSoftwareVersion.h>
#include <ur_msgs/IOStates.h>
#include <ur_msgs/SetAnalogOutput.h>
#include <ur_msgs/SetIO.h>
#include <ur_msgs/SetPayload.h>
#include <ur_msgs/SetSpeedSliderFraction.h>
#include <ur_msgs/ToolDataMsg.h>

#include <hardware_interface/force_torque_sensor_interface.h>
#include <hardware_interface/joint_command_interface.h>
#include <hardware_interface/joint_state_interface.h>
#include <hardware_interface/robot_hw.h>
#include <industrial_robot_status_interface/industrial_robot_status_interface.h>
#include <pass_through_controllers/trajectory_interface.h>
#include <pass_through_controllers/trajectory_types.h>
#include <realtime_tools/realtime_publisher.h>
#include <ros_controllers_cartesian/cartesian_command_interface.h>
#include <ros_controllers_cartesian/cartesian_state_handle.h>
#include <scaled_controllers/scaled_joint_command_interface.h>
#include <scaled_controllers/speed_scaling_interface.h>

#include <kdl/frames.hpp>

#include <ur_client_library/control/trajectory_point_interface.h>
#include <ur_client_library/rtde/data_package.h>
#include <ur_client_library/ur/robot_receive_timeout.h>
#include <ur_client_library/ur/tool_communication.h>
#include <ur_client_library/ur/ur_driver.h>

#include "tervala/dashboard_client_ros.h"
#include "tervala/action_server.h"
#include "tervala/lowbandwidth_trajectory_follower.h"

namespace korvan
{
/// State of the speed-scaling ramp after a program pause.
enum class PauseState : int32_t
{
  PAUSED = 0,
  RUNNING = 1,
  RAMPING_UP = 2,
};

/// One point of a forwarded trajectory as it goes to the robot.
struct ForwardPoint
{
  enum class Kind
  {
    JOINT,
    CARTESIAN,
    CUBIC_SPLINE,
    QUINTIC_SPLINE,
  };
  Kind kind = Kind::JOINT;
  urcl::vector6d_t positions{};
  urcl::vector6d_t velocities{};
  urcl::vector6d_t accelerations{};
  float duration = 0.0f;  ///< seconds after the previous point
};

/// The driver's ros_control robot hardware for one Universal Robots arm.
///
/// Threads: `init`, `tryConnectUrClient`, `read` and the controller manager's update run on the main
/// thread. Service handlers and the script topic run on ROS spinner threads, the robot-program-state
/// and trajectory-end callbacks on library threads. The robot connection `korvan_` is guarded by
/// `korvan_mutex_`: users hold it shared for the whole of their call, the main thread holds it
/// exclusively only while it swaps the object in or out.
class HardwareInterface : public hardware_interface::RobotHW
{
public:
  HardwareInterface();
  HardwareInterface(const HardwareInterface&) = delete;
  HardwareInterface& operator=(const HardwareInterface&) = delete;
  virtual ~HardwareInterface();

  /// Reads and checks the parameters, registers handles and interfaces, advertises topics and
  /// services. False after a logged configuration error; a missing "joints" and tool settings the
  /// library refuses leave as exceptions. Makes no robot connection.
  bool init(ros::NodeHandle& root_nh, ros::NodeHandle& robot_hw_nh) override;

  /// One connection attempt. True when a new connection is in use and RTDE streams; false after
  /// one of the library's connection errors (logged here). Any other failure also counts as a
  /// failed attempt: it is logged, the new object is dropped, and false is returned.
  bool tryConnectUrClient();

  /// Takes the next RTDE data package into the handles and publishes the robot state.
  void read(const ros::Time& time, const ros::Duration& period) override;
  /// Sends nothing: commands written to the command handles stay in the driver.
  void write(const ros::Time& time, const ros::Duration& period) override;

  bool prepareSwitch(const std::list<hardware_interface::ControllerInfo>& start_list,
                     const std::list<hardware_interface::ControllerInfo>& stop_list) override;
  void doSwitch(const std::list<hardware_interface::ControllerInfo>& start_list,
                const std::list<hardware_interface::ControllerInfo>& stop_list) override;
  /// True when a resource names one of the configured joints, "tool0_controller", or the TCP frame
  /// with the configured TF prefix.
  bool claimsDriverResources(const std::set<std::string>& resources) const;

  /// True while a robot connection object exists.
  bool isConnected() const;

  /// True once after `read` dropped a connection that had delivered no data package since it was made: the attempt that
  /// made it counts as failed (main thread).
  bool takeConnectionWithoutData();

  /// Records whether the robot program runs, asks for a controller reset when it starts, publishes.
  void programStateCallback(bool program_running);

  /// The one-shot request to reset the controllers in the next update.
  std::atomic<bool>& resetControllersFlag()
  {
    return reset_controllers_;
  }

  // Service handlers and the script topic.
  bool setSpeedSlider(ur_msgs::SetSpeedSliderFractionRequest& req, ur_msgs::SetSpeedSliderFractionResponse& res);
  bool setIO(ur_msgs::SetIORequest& req, ur_msgs::SetIOResponse& res);
  bool setAnalogOutput(ur_msgs::SetAnalogOutputRequest& req, ur_msgs::SetAnalogOutputResponse& res);
  bool resendRobotProgram(std_srvs::TriggerRequest& req, std_srvs::TriggerResponse& res);
  bool handBackControl(std_srvs::TriggerRequest& req, std_srvs::TriggerResponse& res);
  bool zeroFTSensor(std_srvs::TriggerRequest& req, std_srvs::TriggerResponse& res);
  bool setPayload(ur_msgs::SetPayloadRequest& req, ur_msgs::SetPayloadResponse& res);
  bool activateSplineInterpolation(std_srvs::SetBoolRequest& req, std_srvs::SetBoolResponse& res);
  bool getRobotSoftwareVersion(ur_msgs::GetRobotSoftwareVersionRequest& req,
                               ur_msgs::GetRobotSoftwareVersionResponse& res);
  void commandCallback(const std_msgs::StringConstPtr& msg);

  // Trajectory forwarding.
  void startJointInterpolation(const hardware_interface::JointTrajectory& trajectory);
  void startCartesianInterpolation(const hardware_interface::CartesianTrajectory& trajectory);
  void cancelInterpolation();
  /// Reports a trajectory end to the pass-through interface whose controller runs (the joint one
  /// first). The library's ends of forwarded trajectories go through forwardedTrajectoryEnded.
  void passthroughTrajectoryDoneCb(urcl::control::TrajectoryResult result);

protected:
  template <typename T>
  void readPackageValue(const urcl::rtde_interface::DataPackage& package, const std::string& name, T& destination);
  template <typename T, std::size_t N>
  void readPackageBits(const urcl::rtde_interface::DataPackage& package, const std::string& name,
                       std::bitset<N>& destination);

  bool readParameters(ros::NodeHandle& robot_hw_nh);
  void registerHandles(ros::NodeHandle& root_nh, ros::NodeHandle& robot_hw_nh, const std::string& wrench_frame_id,
                       const std::string& speed_scaling_id);
  void readRtdeValues(const urcl::rtde_interface::DataPackage& package);
  void publishState(const ros::Time& time);
  void transformForceTorque();
  void updateRobotStatus();
  void updateForwardingFeedback();
  void updateSpeedScaling();
  /// Rotation about the rotation vector (x, y, z) by its length, as the read cycle takes it:
  /// rotation_axis_ and rotation_angle_ by KDL::Vector::Normalize with KDL::epsilon (the identity
  /// for a shorter vector), then KDL::Rotation::Rot.
  KDL::Rotation rotationFromVector(double x, double y, double z);
  /// The rotation of the rotation vector in elements 3 to 5 of `pose`; its quaternion
  /// (KDL::Rotation::GetQuaternion) goes to `orientation`.
  KDL::Rotation orientationFromPose(const std::array<double, 6>& pose, geometry_msgs::Quaternion& orientation);

  /// The pass-through interface a forwarded trajectory came from.
  enum class ForwardTarget
  {
    JOINT,
    CARTESIAN,
  };
  /// The trajectories forwarded on one robot connection whose end the library has not reported yet,
  /// oldest first: the library ends them once each, in the order they started. Each carries its
  /// interface and the number of its goal on that interface.
  struct ForwardingRecord
  {
    std::mutex mutex;
    std::deque<std::pair<ForwardTarget, uint64_t>> started;
    bool closed = false;  ///< set when the hardware interface goes: ends are no longer delivered
  };
  /// Sends a checked trajectory: the start message, then every point. Ends it at once as ABORTED
  /// when `problem` is set, there is no connection or the start message fails; after the start the
  /// library ends it (a failed point write cancels it on the robot).
  void forwardTrajectory(ForwardTarget target, const char* kind, const std::string& problem,
                         const std::vector<ForwardPoint>& points);
  /// An end the library reports for a trajectory forwarded on the connection of `record` (library
  /// thread, or the main thread while it drops that connection). Only the goal that is still the
  /// latest of its interface is ended by it.
  void forwardedTrajectoryEnded(ForwardingRecord& record, urcl::control::TrajectoryResult result);
  /// A goal refused before sending still replaces the one before it: that one's trajectory, if it
  /// still runs, is cancelled on the robot. Needs korvan_mutex_ held.
  void cancelReplacedTrajectory(ForwardTarget target);
  void setForwardDone(ForwardTarget target, hardware_interface::ExecutionState state);
  std::atomic<uint64_t>& forwardGoal(ForwardTarget target);
  bool forwardActive(ForwardTarget target) const;
  /// Drops the robot connection object (main thread).
  void dropConnection();

  // Guards korvan_ and forwarding_: shared by their users, exclusive while the main thread
  // replaces or drops them.
  mutable std::shared_mutex korvan_mutex_;

  /// The library's program-state reports go through this: they reach programStateCallback while this object exists. The
  /// library may report after a connection object went, while it keeps the robot program's connections for the next
  /// one.
  class ProgramStateRelay
  {
  public:
    explicit ProgramStateRelay(HardwareInterface* target) : target_(target)
    {
    }
    void report(bool program_running);
    /// After this returns no report reaches the hardware interface.
    void detach();

  private:
    std::mutex mutex_;
    HardwareInterface* target_;
  };

  // Robot connection and owned objects
  std::unique_ptr<urcl::UrDriver> korvan_;
  // The forwarded trajectories of korvan_; its trajectory-end callback holds a share.
  std::shared_ptr<ForwardingRecord> forwarding_;
  std::shared_ptr<ProgramStateRelay> program_state_relay_ = std::make_shared<ProgramStateRelay>(this);
  // Main thread only: whether korvan_ delivered a data package yet, and whether a connection that delivered none was
  // dropped since the control loop last asked.
  bool package_since_connect_ = false;
  bool dropped_without_data_ = false;
  std::unique_ptr<DashboardClientROS> dashboard_client_;
  ros::ServiceServer hand_back_control_service_;
  ros::ServiceServer zero_ftsensor_service_;
  ros::ServiceServer set_payload_service_;
  ros::ServiceServer activate_spline_interpolation_service_;
  ros::ServiceServer get_robot_software_version_service_;

  // Controller interfaces
  hardware_interface::JointStateInterface joint_state_interface_;
  scaled_controllers::ScaledPositionJointInterface scaled_position_joint_interface_;
  hardware_interface::PositionJointInterface position_joint_interface_;
  scaled_controllers::SpeedScalingInterface speed_scaling_interface_;
  hardware_interface::VelocityJointInterface velocity_joint_interface_;
  scaled_controllers::ScaledVelocityJointInterface scaled_velocity_joint_interface_;
  hardware_interface::ForceTorqueSensorInterface force_torque_sensor_interface_;
  hardware_interface::JointTrajectoryInterface joint_trajectory_interface_;
  hardware_interface::CartesianTrajectoryInterface cartesian_trajectory_interface_;
  ros_controllers_cartesian::CartesianStateInterface cartesian_state_interface_;
  ros_controllers_cartesian::TwistCommandInterface twist_command_interface_;
  ros_controllers_cartesian::PoseCommandInterface pose_command_interface_;

  // Cartesian values
  geometry_msgs::Pose cartesian_pose_;
  geometry_msgs::Twist cartesian_twist_;
  geometry_msgs::Accel cartesian_accel_;
  geometry_msgs::Accel cartesian_jerk_;
  geometry_msgs::Twist twist_command_;
  geometry_msgs::Pose pose_command_;
  geometry_msgs::Pose feedback_desired_pose_;
  geometry_msgs::Twist feedback_desired_twist_;
  geometry_msgs::Pose feedback_error_pose_;
  geometry_msgs::Twist feedback_error_twist_;
  KDL::Vector rotation_axis_;
  double rotation_angle_;
  KDL::Rotation tcp_rotation_;
  KDL::Rotation target_tcp_rotation_;

  // Joint and RTDE values
  std::array<double, 6> position_command_;
  std::array<double, 6> velocity_command_;
  std::array<double, 6> actual_q_;
  std::array<double, 6> actual_qd_;
  std::array<double, 6> target_q_;
  std::array<double, 6> target_qd_;
  std::array<double, 6> actual_current_;
  std::array<double, 6> actual_tcp_force_;
  std::array<double, 6> actual_tcp_pose_;
  std::array<double, 6> actual_tcp_speed_;
  std::array<double, 6> target_tcp_pose_;
  std::array<double, 6> target_tcp_speed_;
  std::array<double, 6> tcp_offset_;
  std::bitset<18> actual_digital_output_bits_;
  std::bitset<18> actual_digital_input_bits_;
  std::array<double, 2> standard_analog_input_;
  std::array<double, 2> standard_analog_output_;
  std::bitset<4> analog_io_types_;
  uint32_t tool_mode_;
  std::bitset<2> tool_analog_input_types_;
  std::array<double, 2> tool_analog_input_;
  int32_t tool_output_voltage_;
  double tool_output_current_;
  double tool_temperature_;
  geometry_msgs::TransformStamped tcp_transform_;
  double speed_scaling_;
  double target_speed_fraction_;
  double speed_scaling_factor_;
  std::vector<std::string> joint_names_;
  int32_t robot_mode_;
  int32_t safety_mode_;
  std::bitset<4> robot_status_bits_;
  std::bitset<11> safety_status_bits_;

  // Publishers, services and owned objects
  std::unique_ptr<realtime_tools::RealtimePublisher<tf2_msgs::TFMessage>> tf_publisher_;
  std::unique_ptr<realtime_tools::RealtimePublisher<ur_msgs::IOStates>> io_states_publisher_;
  std::unique_ptr<realtime_tools::RealtimePublisher<ur_msgs::ToolDataMsg>> tool_data_publisher_;
  std::unique_ptr<realtime_tools::RealtimePublisher<ur_dashboard_msgs::RobotMode>> robot_mode_publisher_;
  std::unique_ptr<realtime_tools::RealtimePublisher<ur_dashboard_msgs::SafetyMode>> safety_mode_publisher_;
  ros::ServiceServer set_speed_slider_service_;
  ros::ServiceServer set_io_service_;
  ros::ServiceServer set_analog_output_service_;
  ros::ServiceServer resend_robot_program_service_;
  ros::Subscriber script_command_subscriber_;
  // The action server holds a second share of the follower.
  std::shared_ptr<LowBandwidthTrajectoryFollower> trajectory_follower_;
  std::unique_ptr<ActionServer> action_server_;
  industrial_robot_status_interface::RobotStatus robot_status_;
  industrial_robot_status_interface::IndustrialRobotStatusInterface robot_status_interface_;

  // Flags and small state
  uint32_t runtime_state_;
  std::atomic<bool> position_controller_active_;
  std::atomic<bool> velocity_controller_active_;
  std::atomic<bool> joint_forward_active_;
  std::atomic<bool> cartesian_forward_active_;
  // Number of the latest goal handed to each pass-through interface.
  std::atomic<uint64_t> joint_forward_goal_;
  std::atomic<uint64_t> cartesian_forward_goal_;
  std::atomic<bool> twist_controller_active_;
  std::atomic<bool> pose_controller_active_;
  std::atomic<bool> use_spline_interpolation_;
  PauseState pause_state_;
  double ramp_up_step_;
  std::atomic<bool> robot_program_running_;
  // Storing the program state and publishing it are one step under this lock.
  std::mutex program_state_mutex_;
  ros::Publisher robot_program_running_publisher_;
  std::atomic<bool> reset_controllers_;
  std::atomic<bool> first_switch_done_;
  bool non_blocking_read_;
  // Non-blocking read: when the last package came (steady clock).
  std::chrono::steady_clock::time_point last_package_time_;

  // Configuration
  std::string robot_ip_;
  std::string tf_prefix_;
  urcl::RobotReceiveTimeout robot_receive_timeout_;
  std::string script_file_;
  std::string output_recipe_file_;
  std::string input_recipe_file_;
  bool headless_mode_;
  bool use_tool_communication_;
  urcl::ToolCommSetup tool_comm_setup_;
  std::string kinematics_hash_;
  std::string reverse_ip_;
  uint32_t reverse_port_;
  uint32_t script_sender_port_;
  uint32_t trajectory_port_;
  uint32_t script_command_port_;
  double servoj_time_waiting_;
  int32_t servoj_gain_;
  double servoj_lookahead_time_;
  double max_joint_difference_;
  double max_velocity_;
};

}  // namespace korvan

#endif  // TERVALA_HARDWARE_INTERFACE_H
