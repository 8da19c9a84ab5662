// Building the robot program text from its template.
#pragma once

#include <cstdint>
#include <string>

#include "ur_client_library/ur/tool_communication.h"

namespace urcl
{
/// A number for URScript text: C locale, fixed notation with a decimal point, the shortest text
/// that reads back to the same double. Throws UrException when the value is not finite.
std::string scriptNumber(double value);

/// Values that go into the robot program.
struct RobotProgramParameters
{
  std::string reverse_ip;  ///< address the robot connects back to
  uint32_t reverse_port = 50001;
  uint32_t trajectory_port = 50003;
  uint32_t script_command_port = 50004;
  uint32_t servoj_gain = 2000;
  double servoj_lookahead_time = 0.03;
  double servoj_time_waiting = 0.001;
  double max_joint_difference = 0.0001;
};

/// Replaces every occurrence of the placeholders:
///   {{SERVER_IP_REPLACE}}                   reverse_ip
///   {{SERVER_PORT_REPLACE}}                 reverse_port
///   {{TRAJECTORY_SERVER_PORT_REPLACE}}      trajectory_port
///   {{SCRIPT_COMMAND_SERVER_PORT_REPLACE}}  script_command_port
///   {{SERVO_J_REPLACE}}                     "lookahead_time=<t>, gain=<g>"
///   {{SERVOJ_TIME_WAITING_REPLACE}}         servoj_time_waiting
///   {{MAX_JOINT_DIFFERENCE_REPLACE}}        max_joint_difference
///   {{JOINT_STATE_REPLACE}}                 MULT (1000000)
/// With a tool communication set-up, toolCommunicationScript() is inserted right after the
/// first line that starts with "def ". Throws UrException for an address with characters other
/// than letters, digits, '.', '-' and ':', for non-finite numbers, and for a tool set-up without
/// a "def " line to put it after.
std::string fillRobotProgram(const std::string& program_template, const RobotProgramParameters& parameters,
                             const ToolCommSetup* tool_comm_setup);

/// Two indented URScript lines: set_tool_voltage(<V>) and
/// set_tool_communication(True, <baud>, <parity>, <stop bits>, <rx idle>, <tx idle>).
std::string toolCommunicationScript(const ToolCommSetup& setup);
}  // namespace urcl
