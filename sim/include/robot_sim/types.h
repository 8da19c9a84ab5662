// Value types, enumerations and channel names shared by the simulated controller.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>

namespace robot_sim
{
using Vec3 = std::array<double, 3>;
using Vec6 = std::array<double, 6>;
using Vec6Int32 = std::array<int32_t, 6>;
using Vec6Uint32 = std::array<uint32_t, 6>;

/// Controller generation; decides rates, version defaults and a few protocol details.
enum class Series
{
  ESeries,
  CB3
};

/// RTDE wire types, in the order of the alternatives of `Value`.
enum class FieldType
{
  Bool,
  Uint8,
  Uint32,
  Uint64,
  Int32,
  Double,
  Vector3d,
  Vector6d,
  Vector6Int32,
  Vector6Uint32
};

/// One typed RTDE value; the alternative index equals the `FieldType`.
using Value = std::variant<bool, uint8_t, uint32_t, uint64_t, int32_t, double, Vec3, Vec6, Vec6Int32, Vec6Uint32>;

inline FieldType typeOf(const Value& value)
{
  return static_cast<FieldType>(value.index());
}

/// Text form of a value: numbers in the C locale, vector elements separated by ",".
std::string formatValue(const Value& value);

/// Parses the text form of a value of the given type (vector elements separated by "," or blanks;
/// booleans as 0/1/true/false). Throws std::invalid_argument on malformed text or a value out of range.
Value parseValue(FieldType type, const std::string& text);

/// Shortest text that reads back as the same double (C locale).
std::string formatDouble(double value);

/// Parses a whole string as a double (C locale). Throws std::invalid_argument.
double parseDouble(const std::string& text);

/// Parses a whole string as a signed 64-bit integer. Throws std::invalid_argument.
int64_t parseInteger(const std::string& text);

/// Robot modes (RTDE robot_mode, dashboard "Robotmode").
namespace robot_mode
{
constexpr int32_t kNoController = -1;
constexpr int32_t kDisconnected = 0;
constexpr int32_t kConfirmSafety = 1;
constexpr int32_t kBooting = 2;
constexpr int32_t kPowerOff = 3;
constexpr int32_t kPowerOn = 4;
constexpr int32_t kIdle = 5;
constexpr int32_t kBackdrive = 6;
constexpr int32_t kRunning = 7;
constexpr int32_t kUpdatingFirmware = 8;
}  // namespace robot_mode

/// Safety modes (RTDE safety_mode, dashboard "Safetymode").
namespace safety_mode
{
constexpr int32_t kNormal = 1;
constexpr int32_t kReduced = 2;
constexpr int32_t kProtectiveStop = 3;
constexpr int32_t kRecovery = 4;
constexpr int32_t kSafeguardStop = 5;
constexpr int32_t kSystemEmergencyStop = 6;
constexpr int32_t kRobotEmergencyStop = 7;
constexpr int32_t kViolation = 8;
constexpr int32_t kFault = 9;
constexpr int32_t kValidateJointId = 10;
constexpr int32_t kUndefinedSafetyMode = 11;
constexpr int32_t kAutomaticModeSafeguardStop = 12;
constexpr int32_t kSystemThreePositionEnablingStop = 13;
}  // namespace safety_mode

/// RTDE runtime_state values.
namespace runtime_state
{
constexpr uint32_t kStopping = 0;
constexpr uint32_t kStopped = 1;
constexpr uint32_t kPlaying = 2;
constexpr uint32_t kPausing = 3;
constexpr uint32_t kPaused = 4;
constexpr uint32_t kResuming = 5;
}  // namespace runtime_state

/// Name of a robot mode as the dashboard prints it; empty for unknown values.
std::string robotModeName(int32_t mode);
/// Name of a safety mode as the dashboard prints it; empty for unknown values.
std::string safetyModeName(int32_t mode);
/// Robot or safety mode from a name (as printed by the dashboard) or a number. Throws std::invalid_argument.
int32_t parseRobotMode(const std::string& text);
int32_t parseSafetyMode(const std::string& text);

/// Every network channel of the simulated controller. The first four are servers of the controller,
/// the others are connections the robot opens to the host.
enum class Channel
{
  Rtde,
  Dashboard,
  Primary,
  Secondary,
  Reverse,
  Trajectory,
  ScriptCommand,
  ScriptSender
};
constexpr size_t kChannelCount = 8;

/// Lower-case name of a channel ("rtde", "dashboard", "primary", "secondary", "reverse", "trajectory",
/// "script_command", "script_sender").
const char* channelName(Channel channel);
/// Channel from its name. Throws std::invalid_argument.
Channel parseChannel(const std::string& name);

/// Controller software version major.minor.bugfix.build.
struct SoftwareVersion
{
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t bugfix = 0;
  uint32_t build = 0;

  /// "major.minor.bugfix.build"
  std::string text() const;
  /// Parses "a.b.c.d" (all four parts). Throws std::invalid_argument.
  static SoftwareVersion parse(const std::string& text);
};

}  // namespace robot_sim
