// The robot connection: RTDE, primary interface, host channels and the robot program.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ur_client_library/control/script_command_interface.h"
#include "ur_client_library/control/script_sender.h"
#include "ur_client_library/control/trajectory_control_message.h"
#include "ur_client_library/control/trajectory_point_interface.h"
#include "ur_client_library/exceptions.h"
#include "ur_client_library/primary/primary_client.h"
#include "ur_client_library/rtde/data_package.h"
#include "ur_client_library/rtde/rtde_client.h"
#include "ur_client_library/rtde/rtde_writer.h"
#include "ur_client_library/types.h"
#include "ur_client_library/ur/host_channel_keeper.h"
#include "ur_client_library/ur/robot_receive_timeout.h"
#include "ur_client_library/ur/tool_communication.h"
#include "ur_client_library/ur/version_information.h"

namespace urcl
{
/// Everything UrDriver::init needs.
struct UrDriverConfiguration
{
  std::string robot_ip;            ///< controller address (IPv4 or host name)
  std::string script_file;         ///< robot program template (see robot_program.h for placeholders)
  std::string output_recipe_file;  ///< RTDE output field names, one per line
  std::string input_recipe_file;   ///< RTDE input field names, one per line
  /// Called with true when the robot program has connected to the script command channel (and greeted) and with false
  /// when it disconnects, from library threads. When the UrDriver goes while the program is connected, the library
  /// keeps the program's connections for the next UrDriver (see UrDriver) and this handler is then called, up to
  /// HostChannelKeeper::GRACE_PERIOD later, with false when the program disconnects or the kept connections close
  /// unused: it must stay callable that long. Otherwise the destructor calls it with false if the program was
  /// connected.
  std::function<void(bool)> handle_program_state;
  /// Send the robot program through the primary interface (true) or serve it to the robot on the
  /// script sender port (false).
  bool headless_mode = false;
  /// Tool communication set-up; empty for none. Needs an e-Series controller.
  std::unique_ptr<ToolCommSetup> tool_comm_setup;
  uint32_t reverse_port = 50001;         ///< only written into the robot program
  uint32_t script_sender_port = 50002;
  uint32_t trajectory_port = 50003;
  uint32_t script_command_port = 50004;
  /// Address the robot connects back to; empty: the local address of the RTDE connection.
  std::string reverse_ip;
  uint32_t servoj_gain = 2000;
  double servoj_lookahead_time = 0.03;
  double servoj_time_waiting = 0.001;
  /// getDataPackage returns at once instead of waiting for the next package.
  bool non_blocking_read = false;
  double max_joint_difference = 0.0001;
  int rtde_port = rtde_interface::RTDEClient::DEFAULT_PORT;
  int primary_port = primary_interface::PrimaryClient::DEFAULT_PORT;
};

/// Connection to one robot controller.
///
/// init() connects in this order: RTDE (protocol version 2, controller version; a tool communication set-up on a
/// controller below major version 5 throws ToolCommNotAvailable here; output recipe at 500 Hz for e-Series or 125 Hz
/// for CB3, input recipe; not started), the primary interface (version message and a robot state message awaited,
/// kinematics kept), the host listeners for script sender (not in headless mode), trajectory and script command (robot
/// address only; the reverse port is not opened), then in headless mode the robot program goes out through the primary
/// interface.
///
/// Threads of the library call handle_program_state and the trajectory end callbacks. The destructor stops every thread
/// and closes every socket before it returns; a forwarded trajectory still running then ends as failure, with the end
/// callbacks called on the destroying thread (see control::TrajectoryPointInterface).
///
/// A robot link glitch need not end the robot program: when a UrDriver goes while the robot program is connected, its
/// host channels stay open with the program's connections (the running forwarded trajectory ends as failure and the
/// robot is told to cancel it; the program state is not reported false). The next UrDriver whose init reaches the same
/// robot with the same trajectory and script command ports and the same robot program takes them over within
/// HostChannelKeeper::GRACE_PERIOD: it reports the program state true at once and, in headless mode, does not send the
/// program again. Kept channels that nobody takes over close after the grace period (the program ends), at once when
/// the program disconnects, or when a UrDriver for another robot, program or port set needs one of their ports.
class UrDriver
{
public:
  /// Longest wait of getDataPackage in blocking mode.
  static constexpr std::chrono::milliseconds DATA_PACKAGE_TIMEOUT{ 100 };
  /// Longest wait for the primary interface's version and first robot state.
  static constexpr std::chrono::milliseconds PRIMARY_DATA_TIMEOUT{ 2000 };

  UrDriver() = default;
  ~UrDriver();
  UrDriver(const UrDriver&) = delete;
  UrDriver& operator=(const UrDriver&) = delete;

  /// Connects as described above. Throws ToolCommNotAvailable, or UrException for every other
  /// failure (unreachable robot, refused recipe, missing files, ...); nothing stays open then.
  /// Throws UrException when called a second time.
  void init(const UrDriverConfiguration& config);

  /// True when `checksum` equals the hash of the kinematics the controller reported (see
  /// primary_interface::KinematicsInfo::toHash). False (logged) when none was reported.
  bool checkCalibration(const std::string& checksum);

  /// Starts the RTDE stream. A refusal is logged; getDataPackage then returns null.
  void startRTDECommunication();

  /// The next RTDE output package not handed out yet, read on the calling thread: in order while
  /// the caller is at most four packages behind, else the newest. Blocking mode: waits up to
  /// DATA_PACKAGE_TIMEOUT; non-blocking mode: returns at once. Null when none is there.
  std::unique_ptr<rtde_interface::DataPackage> getDataPackage();

  VersionInformation getVersion() const;

  rtde_interface::RTDEWriter& getRTDEWriter();

  /// Sends URScript through the primary interface. False when it could not be sent.
  bool sendScript(const std::string& program);

  /// Sends the robot program through the primary interface (headless mode only; otherwise an
  /// error is logged and false returned).
  bool sendRobotProgram();

  /// These use the script command channel while the robot program is connected, and otherwise
  /// send the equivalent URScript as a secondary program through the primary interface.
  /// setToolVoltage accepts OFF, _12V and _24V only. setPayload refuses, on both paths, a negative
  /// mass and values that are not finite or that the script command channel cannot carry (beyond
  /// +-2147.483647 once scaled by MULT): logged, false, nothing sent. URScript numbers are written
  /// with scriptNumber.
  bool setToolVoltage(const ToolVoltage voltage);
  bool zeroFTSensor();
  bool setPayload(const float mass, const vector3d_t& cog);

  /// Sends a trajectory control message; point_number counts the points of a start.
  bool writeTrajectoryControlMessage(const control::TrajectoryControlMessage trajectory_action,
                                     const int point_number = 0,
                                     const RobotReceiveTimeout& robot_receive_timeout = RobotReceiveTimeout::millisec(200));
  /// Joint or cartesian (x, y, z, rotation vector) point, reached goal_time s after the previous one.
  bool writeTrajectoryPoint(const vector6d_t& positions, const bool cartesian, const float goal_time = 0.0,
                            const float blend_radius = 0.052);
  /// Cubic spline point.
  bool writeTrajectorySplinePoint(const vector6d_t& positions, const vector6d_t& velocities, const float goal_time = 0.0);
  /// Quintic spline point.
  bool writeTrajectorySplinePoint(const vector6d_t& positions, const vector6d_t& velocities,
                                  const vector6d_t& accelerations, const float goal_time = 0.0);

  control::TrajectoryPointInterface& getTrajectoryPointInterface();

  /// Adds a trajectory end callback (see TrajectoryPointInterface::addTrajectoryEndCallback).
  void registerTrajectoryDoneCallback(std::function<void(control::TrajectoryResult)> trajectory_done_cb);

  /// The robot program with its placeholders replaced.
  const std::string& getRobotProgram() const
  {
    return program_;
  }

private:
  void connect(const UrDriverConfiguration& config);
  /// Stops every thread and closes every connection; reports false if the program was connected.
  void disconnect();
  void requireInitialized() const;
  void programStateChanged(bool connected);
  /// Takes over kept channels of the same robot, ports and program, or opens new ones; true when the robot program is
  /// connected to them.
  bool openHostChannels(const UrDriverConfiguration& config);
  bool sendSecondaryProgram(const std::string& name, const std::string& body);

  bool initialized_ = false;
  bool headless_mode_ = false;
  bool non_blocking_read_ = false;
  std::string program_;
  std::function<void(bool)> handle_program_state_;
  std::atomic<bool> program_connected_{ false };
  std::optional<HostChannelOwner> channel_owner_;  // set once the host channels are open

  std::unique_ptr<rtde_interface::RTDEClient> rtde_client_;
  std::unique_ptr<primary_interface::PrimaryClient> primary_client_;
  std::unique_ptr<control::ScriptSender> script_sender_;
  std::unique_ptr<control::TrajectoryPointInterface> trajectory_interface_;
  std::unique_ptr<control::ScriptCommandInterface> script_command_interface_;
};
}  // namespace urcl
