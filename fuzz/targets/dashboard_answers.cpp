// An answer line of the dashboard server, checked and parsed as DashboardClientROS's handlers do.
// Each result is compared with what plain string operations give for the handler's pattern.
//
// Input: the answer.
#include <cctype>
#include <optional>
#include <string>

#include <tervala/dashboard_answers.h>

#include "fuzz_util.h"

using namespace korvan::dashboard_answers;

namespace
{
// What "prefix(.+)" captures: the rest after the prefix, when it is not empty and holds no line end
// ("." matches neither '\n' nor '\r').
std::optional<std::string> restAfter(const std::string& answer, const std::string& prefix)
{
  if (answer.size() > MAX_CHECKED_ANSWER_LENGTH || answer.size() <= prefix.size() ||
      answer.compare(0, prefix.size(), prefix) != 0)
    return std::nullopt;
  std::string rest = answer.substr(prefix.size());
  if (rest.find_first_of("\r\n") != std::string::npos)
    return std::nullopt;
  return rest;
}

// The response a handler gives for the answer.
template <typename Response>
Response parsed(const std::string& answer, void (*parse)(Response&))
{
  Response res;
  res.answer = answer;
  parse(res);
  return res;
}

template <typename T, size_t N>
T modeOf(const std::string& name, const std::pair<const char*, T> (&table)[N])
{
  for (const auto& entry : table)
    if (name == entry.first)
      return entry.second;
  return 0;
}

void checkFlags(const std::string& answer)
{
  const auto running = parsed(answer, parseProgramRunning);
  FUZZ_CHECK(running.success == (answer == "Program running: true" || answer == "Program running: false"));
  FUZZ_CHECK(running.program_running == (answer == "Program running: true"));

  const auto remote = parsed(answer, parseInRemoteControl);
  FUZZ_CHECK(remote.success == (answer == "true" || answer == "false"));
  FUZZ_CHECK(remote.in_remote_control == (answer == "true"));
}

void checkNames(const std::string& answer)
{
  const auto loaded = parsed(answer, parseLoadedProgram);
  const auto program = restAfter(answer, "Loaded program: ");
  FUZZ_CHECK(loaded.success == program.has_value());
  FUZZ_CHECK(loaded.program_name == program.value_or(""));

  // "(true|false) ([^\s]+)": a flag, one blank, then a name without white space.
  const auto saved = parsed(answer, parseProgramSaved);
  std::optional<std::string> name = restAfter(answer, "true ");
  const bool saved_flag = name.has_value();
  if (!name)
    name = restAfter(answer, "false ");
  for (const char c : name.value_or(""))
    if (std::isspace(static_cast<unsigned char>(c)))
      name.reset();
  FUZZ_CHECK(saved.success == name.has_value());
  FUZZ_CHECK(saved.program_saved == (name && saved_flag));
  FUZZ_CHECK(saved.program_name == name.value_or(""));

  const auto state = parsed(answer, parseProgramState);
  std::string word;
  std::optional<std::string> state_program;
  for (const char* candidate : { "STOPPED", "PLAYING", "PAUSED" })
  {
    state_program = restAfter(answer, std::string(candidate) + " ");
    if (state_program)
    {
      word = candidate;
      break;
    }
  }
  FUZZ_CHECK(state.success == state_program.has_value());
  FUZZ_CHECK(state.state.state == word);
  FUZZ_CHECK(state.program_name == state_program.value_or(""));
}

void checkModes(const std::string& answer)
{
  const auto robot = parsed(answer, parseRobotMode);
  const auto robot_mode = restAfter(answer, "Robotmode: ");
  FUZZ_CHECK(robot.success == robot_mode.has_value());
  FUZZ_CHECK(robot.robot_mode.mode == (robot_mode ? modeOf(*robot_mode, ROBOT_MODES) : 0));

  const auto safety = parsed(answer, parseSafetyMode);
  const auto safety_mode = restAfter(answer, "Safetymode: ");
  FUZZ_CHECK(safety.success == safety_mode.has_value());
  FUZZ_CHECK(safety.safety_mode.mode == (safety_mode ? modeOf(*safety_mode, SAFETY_MODES) : 0));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string answer(reinterpret_cast<const char*>(data), size);
  checkFlags(answer);
  checkNames(answer);
  checkModes(answer);
  return 0;
}
