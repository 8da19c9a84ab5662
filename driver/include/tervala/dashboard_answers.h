// Checks of the dashboard server's answers, and the flags, names, modes and states taken from them.
// Pure code without I/O or logging: DashboardClientROS's handlers and the fuzz tests use it.
#ifndef TERVALA_DASHBOARD_ANSWERS_H
#define TERVALA_DASHBOARD_ANSWERS_H

#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <utility>

#include <ur_dashboard_msgs/GetLoadedProgram.h>
#include <ur_dashboard_msgs/GetProgramState.h>
#include <ur_dashboard_msgs/GetRobotMode.h>
#include <ur_dashboard_msgs/GetSafetyMode.h>
#include <ur_dashboard_msgs/IsInRemoteControl.h>
#include <ur_dashboard_msgs/IsProgramRunning.h>
#include <ur_dashboard_msgs/IsProgramSaved.h>

namespace korvan
{
namespace dashboard_answers
{
/// Answers longer than this are not checked against a pattern (they never match): the regular
/// expression engine recurses once per character.
constexpr std::size_t MAX_CHECKED_ANSWER_LENGTH = 4096;

/// True when `pattern` (ECMAScript, compiled at every call) matches the whole answer; `groups` then
/// hold the captures. False for answers longer than MAX_CHECKED_ANSWER_LENGTH.
inline bool matches(const std::string& answer, const std::string& pattern, std::smatch& groups)
{
  if (answer.size() > MAX_CHECKED_ANSWER_LENGTH)
  {
    return false;
  }
  return std::regex_match(answer, groups, std::regex(pattern));
}

inline bool matches(const std::string& answer, const std::string& pattern)
{
  std::smatch groups;
  return matches(answer, pattern, groups);
}

constexpr std::pair<const char*, int8_t> ROBOT_MODES[] = {
  { "NO_CONTROLLER", ur_dashboard_msgs::RobotMode::NO_CONTROLLER },
  { "DISCONNECTED", ur_dashboard_msgs::RobotMode::DISCONNECTED },
  { "CONFIRM_SAFETY", ur_dashboard_msgs::RobotMode::CONFIRM_SAFETY },
  { "BOOTING", ur_dashboard_msgs::RobotMode::BOOTING },
  { "POWER_OFF", ur_dashboard_msgs::RobotMode::POWER_OFF },
  { "POWER_ON", ur_dashboard_msgs::RobotMode::POWER_ON },
  { "IDLE", ur_dashboard_msgs::RobotMode::IDLE },
  { "BACKDRIVE", ur_dashboard_msgs::RobotMode::BACKDRIVE },
  { "RUNNING", ur_dashboard_msgs::RobotMode::RUNNING },
  { "UPDATING_FIRMWARE", ur_dashboard_msgs::RobotMode::UPDATING_FIRMWARE },
};

constexpr std::pair<const char*, uint8_t> SAFETY_MODES[] = {
  { "NORMAL", ur_dashboard_msgs::SafetyMode::NORMAL },
  { "REDUCED", ur_dashboard_msgs::SafetyMode::REDUCED },
  { "PROTECTIVE_STOP", ur_dashboard_msgs::SafetyMode::PROTECTIVE_STOP },
  { "RECOVERY", ur_dashboard_msgs::SafetyMode::RECOVERY },
  { "SAFEGUARD_STOP", ur_dashboard_msgs::SafetyMode::SAFEGUARD_STOP },
  { "SYSTEM_EMERGENCY_STOP", ur_dashboard_msgs::SafetyMode::SYSTEM_EMERGENCY_STOP },
  { "ROBOT_EMERGENCY_STOP", ur_dashboard_msgs::SafetyMode::ROBOT_EMERGENCY_STOP },
  { "VIOLATION", ur_dashboard_msgs::SafetyMode::VIOLATION },
  { "FAULT", ur_dashboard_msgs::SafetyMode::FAULT },
};

/// True when `pattern` matches; `mode` is then the value of the first table name equal to group 1,
/// or 0 when there is none.
template <typename T, std::size_t N>
bool parseMode(const std::string& answer, const std::string& pattern, const std::pair<const char*, T> (&table)[N],
               T& mode)
{
  std::smatch groups;
  if (!matches(answer, pattern, groups))
  {
    return false;
  }
  mode = 0;
  for (const auto& entry : table)
  {
    if (groups[1] == entry.first)
    {
      mode = entry.second;
      break;
    }
  }
  return true;
}

/// True when `pattern` matches; `flag` is then true exactly when group 1 is "true".
template <typename Flag>
bool parseFlag(const std::string& answer, const std::string& pattern, Flag& flag)
{
  std::smatch groups;
  if (!matches(answer, pattern, groups))
  {
    return false;
  }
  flag = groups[1] == "true";
  return true;
}

// Each fills `success` and the fields taken from the answer, from `answer` as the handler stored it.

inline void parseProgramRunning(ur_dashboard_msgs::IsProgramRunningResponse& res)
{
  res.success = parseFlag(res.answer, "Program running: (true|false)", res.program_running);
}

inline void parseLoadedProgram(ur_dashboard_msgs::GetLoadedProgramResponse& res)
{
  std::smatch groups;
  res.success = matches(res.answer, "Loaded program: (.+)", groups);
  if (res.success)
  {
    res.program_name = groups[1];
  }
}

inline void parseProgramSaved(ur_dashboard_msgs::IsProgramSavedResponse& res)
{
  std::smatch groups;
  res.success = matches(res.answer, "(true|false) ([^\\s]+)", groups);
  if (res.success)
  {
    res.program_saved = groups[1] == "true";
    res.program_name = groups[2];
  }
}

inline void parseInRemoteControl(ur_dashboard_msgs::IsInRemoteControlResponse& res)
{
  res.success = parseFlag(res.answer, "(true|false)", res.in_remote_control);
}

inline void parseProgramState(ur_dashboard_msgs::GetProgramStateResponse& res)
{
  std::smatch groups;
  res.success = matches(res.answer, "(STOPPED|PLAYING|PAUSED) (.+)", groups);
  if (res.success)
  {
    res.state.state = groups[1];
    res.program_name = groups[2];
  }
}

inline void parseSafetyMode(ur_dashboard_msgs::GetSafetyModeResponse& res)
{
  res.success = parseMode(res.answer, "Safetymode: (.+)", SAFETY_MODES, res.safety_mode.mode);
}

inline void parseRobotMode(ur_dashboard_msgs::GetRobotModeResponse& res)
{
  res.success = parseMode(res.answer, "Robotmode: (.+)", ROBOT_MODES, res.robot_mode.mode);
}
}  // namespace dashboard_answers
}  // namespace korvan

#endif  // TERVALA_DASHBOARD_ANSWERS_H
