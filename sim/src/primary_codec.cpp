/*
 * Builds the binary messages of the primary and secondary channels as strings: one version message
 * and the robot state, which is a message made of framed sub-packages. Bodies are put together
 * field by field with the big-endian append functions of the RTDE codec, then wrapped by one
 * framing function that works out the size. The fields carry no tags, so their order and widths
 * are the format. The functions keep no state.
 */
#include "robot_sim/primary_codec.h"

#include "robot_sim/rtde_codec.h"

#include <cstring>

namespace robot_sim
{
namespace primary
{
const char* const kBuildDate = "Jun 20 2021, 12:00:00\n";

namespace
{
using rtde::appendDouble;
using rtde::appendInt32;
using rtde::appendUint32;
using rtde::appendUint64;
using rtde::appendUint8;

// Narrows to single precision before taking the bits, so the field is four bytes wide;
// appendDouble would write eight and shift what follows.
void appendFloat(std::string& out, double value)
{
  const float f = static_cast<float>(value);
  uint32_t bits = 0;
  std::memcpy(&bits, &f, sizeof(bits));
  appendUint32(out, bits);
}

void appendBool(std::string& out, bool value)
{
  appendUint8(out, value ? 1 : 0);
}

/// Message or sub-package: int32 size (itself included), uint8 type, body.
std::string framed(uint8_t type, const std::string& body)
{
  std::string out;
  // The 5 is the four size bytes plus the type byte. The same frame serves both levels, so an
  // outer size also counts the headers of the sub-packages inside it.
  appendInt32(out, static_cast<int32_t>(body.size() + 5));
  appendUint8(out, type);
  out += body;
  return out;
}

// Looks at the value byte by byte, in the form in which it goes on the wire: 10 and 0x0a00 both
// match, 0xa0 does not.
bool hasLineFeed(uint64_t value)
{
  for (int shift = 0; shift < 64; shift += 8)
    if (((value >> shift) & 0xff) == 0x0a)
      return true;
  return false;
}
}  // namespace

std::string versionMessage(const SoftwareVersion& version, uint64_t timestamp)
{
  // Moves the timestamp up until none of its eight bytes equals a line feed, the byte that ends
  // the build date. 10 becomes 11, and 0x0a00 becomes 0x0b00.
  while (hasLineFeed(timestamp))
    ++timestamp;
  std::string body;
  appendUint64(body, timestamp);
  appendUint8(body, 0xfe);  // message source
  appendUint8(body, kVersionSubtype);
  const std::string project = "URControl";
  // The project name has a length byte in front (9 here). The build date has none and runs to the
  // end of the message.
  appendUint8(body, static_cast<uint8_t>(project.size()));
  body += project;
  appendUint8(body, static_cast<uint8_t>(version.major));
  appendUint8(body, static_cast<uint8_t>(version.minor));
  // Major and minor take one byte apiece, bugfix and build four. With the 22 characters of the
  // build date the body has 52 bytes and the framed message 57.
  appendInt32(body, static_cast<int32_t>(version.bugfix));
  appendInt32(body, static_cast<int32_t>(version.build));
  body += kBuildDate;
  return framed(kRobotMessage, body);
}

std::string kinematicsInfo(const DhParameters& dh, const Vec6Uint32& checksum, uint32_t calibration_status)
{
  std::string body;
  for (uint32_t c : checksum)
    appendUint32(body, c);
  // Grouped by parameter, not by joint: the theta values of all joints come first, then a, d and
  // alpha.
  for (const Vec6* group : { &dh.theta, &dh.a, &dh.d, &dh.alpha })
    for (double v : *group)
      appendDouble(body, v);
  appendUint32(body, calibration_status);
  return framed(kKinematicsInfo, body);
}

// Fills one body per sub-package, frames them one by one, and frames their concatenation again as
// a single message.
std::string robotStateMessage(const RobotStateData& d, Series series)
{
  std::string mode;
  appendUint64(mode, d.timestamp);
  appendBool(mode, d.real_robot_connected);
  appendBool(mode, d.real_robot_enabled);
  appendBool(mode, d.power_on);
  appendBool(mode, d.emergency_stopped);
  appendBool(mode, d.protective_stopped);
  appendBool(mode, d.program_running);
  appendBool(mode, d.program_paused);
  appendUint8(mode, static_cast<uint8_t>(d.robot_mode));
  appendUint8(mode, d.control_mode);
  appendDouble(mode, d.target_speed_fraction);
  appendDouble(mode, d.speed_scaling);
  appendDouble(mode, d.target_speed_fraction_limit);
  // This byte makes the mode body 42 bytes long instead of 41, and the size in its frame follows
  // by itself.
  if (series == Series::ESeries)
    appendUint8(mode, 0);  // reserved

  std::string joints;
  // The values are interleaved by joint, 41 bytes for one: three doubles, four floats and the mode
  // byte. The whole body has 246 bytes.
  for (size_t i = 0; i < 6; ++i)
  {
    appendDouble(joints, d.q_actual[i]);
    appendDouble(joints, d.q_target[i]);
    appendDouble(joints, d.qd_actual[i]);
    appendFloat(joints, d.current[i]);
    appendFloat(joints, d.voltage[i]);
    appendFloat(joints, d.motor_temperature[i]);
    appendFloat(joints, 0.0);  // micro temperature, deprecated
    appendUint8(joints, static_cast<uint8_t>(d.joint_mode[i]));
  }

  std::string tool;
  appendUint8(tool, d.tool_analog_input_range0);
  appendUint8(tool, d.tool_analog_input_range1);
  appendDouble(tool, d.tool_analog_input0);
  appendDouble(tool, d.tool_analog_input1);
  appendFloat(tool, d.tool_voltage_48v);
  appendUint8(tool, d.tool_output_voltage);
  appendFloat(tool, d.tool_current);
  appendFloat(tool, d.tool_temperature);
  appendUint8(tool, d.tool_mode);

  std::string cartesian;
  for (double v : d.tcp_pose)
    appendDouble(cartesian, v);
  for (double v : d.tcp_offset)
    appendDouble(cartesian, v);

  std::string body = framed(kRobotModeData, mode) + framed(kJointData, joints) + framed(kToolData, tool) +
                     framed(kCartesianInfo, cartesian) +
                     kinematicsInfo(d.kinematics, d.kinematics_checksum, d.calibration_status);
  return framed(kRobotState, body);
}

}  // namespace primary
}  // namespace robot_sim
