// Primary/secondary interface messages: version message and robot state with its sub-packages.
// Pure code, no I/O. All numbers big-endian.
#pragma once

#include "robot_sim/kinematics.h"
#include "robot_sim/types.h"

#include <cstdint>
#include <string>

namespace robot_sim
{
namespace primary
{
constexpr uint8_t kRobotState = 16;
constexpr uint8_t kRobotMessage = 20;
constexpr uint8_t kVersionSubtype = 3;

constexpr uint8_t kRobotModeData = 0;
constexpr uint8_t kJointData = 1;
constexpr uint8_t kToolData = 2;
constexpr uint8_t kCartesianInfo = 4;
constexpr uint8_t kKinematicsInfo = 5;

constexpr size_t kKinematicsInfoSize = 225;

/// Build date text of the version message. It ends in a line feed, so that a reader that stops at the
/// first 0x0A byte has read the whole version message, "URControl" included.
extern const char* const kBuildDate;

/// ROBOT_MESSAGE of sub-type VERSION with project name "URControl". `timestamp` is altered in its low
/// bits if needed so that no byte before the project name is 0x0A.
std::string versionMessage(const SoftwareVersion& version, uint64_t timestamp);

/// Everything a ROBOT_STATE message reports.
struct RobotStateData
{
  uint64_t timestamp = 0;  // microseconds since controller start
  bool real_robot_connected = true;
  bool real_robot_enabled = true;
  bool power_on = false;
  bool emergency_stopped = false;
  bool protective_stopped = false;
  bool program_running = false;
  bool program_paused = false;
  int32_t robot_mode = 0;
  uint8_t control_mode = 0;
  double target_speed_fraction = 1.0;
  double speed_scaling = 1.0;
  double target_speed_fraction_limit = 1.0;

  Vec6 q_actual{};
  Vec6 q_target{};
  Vec6 qd_actual{};
  Vec6 current{};
  Vec6 voltage{};
  Vec6 motor_temperature{};
  Vec6Int32 joint_mode{};

  uint8_t tool_analog_input_range0 = 0;
  uint8_t tool_analog_input_range1 = 0;
  double tool_analog_input0 = 0.0;
  double tool_analog_input1 = 0.0;
  double tool_voltage_48v = 48.0;
  uint8_t tool_output_voltage = 0;
  double tool_current = 0.0;
  double tool_temperature = 0.0;
  uint8_t tool_mode = 0;

  Vec6 tcp_pose{};
  Vec6 tcp_offset{};

  DhParameters kinematics;
  Vec6Uint32 kinematics_checksum{};
  uint32_t calibration_status = 2;
};

/// ROBOT_STATE message with robot mode data (47 bytes on e-Series, 46 on CB3), joint data, tool data,
/// cartesian info and kinematics info, in that order.
std::string robotStateMessage(const RobotStateData& data, Series series);

/// The KINEMATICS_INFO sub-package alone (225 bytes).
std::string kinematicsInfo(const DhParameters& dh, const Vec6Uint32& checksum, uint32_t calibration_status);

}  // namespace primary
}  // namespace robot_sim
