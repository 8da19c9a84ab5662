/*
 * Turns a URScript template into the program for one robot. fillRobotProgram checks the address
 * first, then replaces the placeholders one after another in its own copy of the template. If a
 * tool communication set-up is given, the lines from toolCommunicationScript go in right below the
 * first unindented "def " line. Floating-point values pass through scriptNumber, which is also
 * usable on its own for other script text. No state is kept between calls, and input that cannot
 * be written ends in a UrException.
 */
#include "ur_client_library/ur/robot_program.h"

#include <charconv>
#include <cmath>

#include "ur_client_library/control/host_channel.h"
#include "ur_client_library/exceptions.h"
#include "ur_client_library/types.h"

namespace urcl
{
namespace
{
void replaceAll(std::string& text, const std::string& placeholder, const std::string& value)
{
  // The search goes on behind the inserted value, so a value that contains its own placeholder
  // does not loop forever.
  size_t pos = 0;
  while ((pos = text.find(placeholder, pos)) != std::string::npos)
  {
    text.replace(pos, placeholder.size(), value);
    pos += value.size();
  }
}

void checkAddress(const std::string& address)
{
  // Only characters of host names and of IPv4 or IPv6 addresses pass, so the address cannot carry
  // a quote or a line break into the program text.
  if (address.empty() ||
      address.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:") != std::string::npos)
    throw UrException("Invalid address '" + address + "' for the robot program");
}
}  // namespace

std::string scriptNumber(double value)
{
  if (!std::isfinite(value))
    throw UrException("Cannot write a non-finite number into URScript");
  // Fixed notation, always with a decimal point, so URScript reads a float.
  char buffer[400];
  // Without a precision, to_chars writes the shortest digits that read back as the same double,
  // whatever the locale. The longest results, for values near 1e-308, stay below 350 characters
  // and fit the buffer.
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed);
  if (result.ec != std::errc())
    throw UrException("Cannot format a number for URScript");
  std::string text(buffer, result.ptr);
  // A whole value comes without a point: 2.0 is "2" here and leaves as "2.0".
  if (text.find('.') == std::string::npos)
    text += ".0";
  return text;
}

std::string toolCommunicationScript(const ToolCommSetup& setup)
{
  return "  set_tool_voltage(" + std::to_string(toUnderlying(setup.getToolVoltage())) + ")\n" +
         "  set_tool_communication(True, " + std::to_string(setup.getBaudRate()) + ", " +
         std::to_string(toUnderlying(setup.getParity())) + ", " + std::to_string(setup.getStopBits()) + ", " +
         scriptNumber(setup.getRxIdleChars()) + ", " + scriptNumber(setup.getTxIdleChars()) + ")\n";
}

std::string fillRobotProgram(const std::string& program_template, const RobotProgramParameters& parameters,
                             const ToolCommSetup* tool_comm_setup)
{
  checkAddress(parameters.reverse_ip);
  std::string program = program_template;
  replaceAll(program, "{{SERVER_IP_REPLACE}}", parameters.reverse_ip);
  replaceAll(program, "{{SERVER_PORT_REPLACE}}", std::to_string(parameters.reverse_port));
  replaceAll(program, "{{TRAJECTORY_SERVER_PORT_REPLACE}}", std::to_string(parameters.trajectory_port));
  replaceAll(program, "{{SCRIPT_COMMAND_SERVER_PORT_REPLACE}}", std::to_string(parameters.script_command_port));
  replaceAll(program, "{{SERVO_J_REPLACE}}",
             "lookahead_time=" + scriptNumber(parameters.servoj_lookahead_time) +
                 ", gain=" + std::to_string(parameters.servoj_gain));
  replaceAll(program, "{{SERVOJ_TIME_WAITING_REPLACE}}", scriptNumber(parameters.servoj_time_waiting));
  replaceAll(program, "{{MAX_JOINT_DIFFERENCE_REPLACE}}", scriptNumber(parameters.max_joint_difference));
  replaceAll(program, "{{JOINT_STATE_REPLACE}}", std::to_string(control::MULT));

  if (tool_comm_setup)
  {
    size_t line_start = 0;
    // An indented "def" does not match, because the four characters must stand at the line start.
    // Without a match line_start ends at program.size().
    while (line_start < program.size() && program.compare(line_start, 4, "def ") != 0)
    {
      const size_t next = program.find('\n', line_start);
      line_start = next == std::string::npos ? program.size() : next + 1;
    }
    const size_t line_end = program.find('\n', line_start);
    // A 'def' line without a line break behind it is refused too, as there is no next line to
    // insert at.
    if (line_start >= program.size() || line_end == std::string::npos)
      throw UrException("The robot program has no 'def' line to put the tool communication set-up after");
    program.insert(line_end + 1, toolCommunicationScript(*tool_comm_setup));
  }
  return program;
}
}  // namespace urcl
