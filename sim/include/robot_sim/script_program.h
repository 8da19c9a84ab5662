// Line interpreter for URScript programs other than the external-control program. It acts on global
// assignments (recorded), socket_open/socket_close (real connections from the controller's address)
// and the builtins zero_ftsensor, set_payload and set_tool_voltage; other lines are skipped.
#pragma once

#include "robot_sim/core.h"
#include "robot_sim/net.h"
#include "robot_sim/program_runner.h"

#include <atomic>
#include <map>
#include <string>

namespace robot_sim
{
class ScriptInterpreter
{
public:
  explicit ScriptInterpreter(SimCore& core) : core_(core)
  {
  }
  /// Closes the sockets the script left open.
  ~ScriptInterpreter() = default;

  /// Executes one line.
  void execute(const std::string& line, const std::atomic<bool>& stop);
  /// Executes every line of a program (its def/sec header and final end are skipped).
  void executeProgram(const std::string& text, const std::atomic<bool>& stop);

private:
  SimCore& core_;
  std::map<std::string, Socket> sockets_;
};

/// A def program run by the interpreter as the robot's primary program.
class ScriptProgram : public Program
{
public:
  ScriptProgram(SimCore& core, std::string text, uint64_t generation)
    : core_(core), text_(std::move(text)), generation_(generation)
  {
  }
  void run(const std::atomic<bool>& stop) override;

private:
  SimCore& core_;
  std::string text_;
  uint64_t generation_;
};

}  // namespace robot_sim
