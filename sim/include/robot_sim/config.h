// Options of the simulated controller and their command-line form.
#pragma once

#include "robot_sim/kinematics.h"
#include "robot_sim/log.h"
#include "robot_sim/types.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace robot_sim
{
struct Config
{
  /// Address every server binds to and every robot-side connection binds its local end to.
  std::string address = "127.0.0.1";
  uint16_t rtde_port = 30004;
  uint16_t dashboard_port = 29999;
  uint16_t primary_port = 30001;
  uint16_t secondary_port = 30002;
  /// Line-based control port of the robot_sim program; 0 = none. Not used by `Controller` itself.
  uint16_t control_port = 0;

  Series series = Series::ESeries;
  /// Software version; when empty, 5.11.1.108318 (e-Series) or 3.15.7.106 (CB3).
  std::optional<SoftwareVersion> version;

  /// Host that the external-control program, played from the dashboard, asks for its script;
  /// empty = `address`.
  std::string host_address;
  uint16_t script_sender_port = 50002;
  /// File name of the loaded program that stands for the external-control program.
  std::string external_control_program = "external_control.urp";

  DhParameters kinematics = defaultDhParameters();

  /// Initial state.
  int32_t robot_mode = robot_mode::kRunning;
  int32_t safety_mode = safety_mode::kNormal;
  Vec6 joint_positions{ 0.0, -1.5708, 1.5708, -1.5708, -1.5708, 0.0 };
  std::string loaded_program;  // empty = none
  bool remote_control = true;

  /// Seconds a played program (other than the external-control program) runs before it ends by
  /// itself; 0 or less = until stopped.
  double program_duration = 1.0;
  /// Seconds after a protective stop before "unlock protective stop" succeeds.
  double protective_stop_hold = 5.0;

  LogLevel log_level = LogLevel::Info;

  SoftwareVersion effectiveVersion() const;
  std::string effectiveHostAddress() const
  {
    return host_address.empty() ? address : host_address;
  }
  /// Highest RTDE output rate: 500 Hz (e-Series) or 125 Hz (CB3).
  double maxRtdeFrequency() const
  {
    return series == Series::ESeries ? 500.0 : 125.0;
  }
};

/// Result of reading the command line.
struct CommandLine
{
  Config config;
  bool help = false;
};

/// Reads the options (without the program name). Throws std::invalid_argument with a message naming
/// the option on any error.
CommandLine parseCommandLine(const std::vector<std::string>& args);

/// Option summary for --help.
std::string usage();

}  // namespace robot_sim
