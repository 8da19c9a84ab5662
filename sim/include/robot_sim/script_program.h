// Line interpreter for URScript programs other than the external-control program. It acts on global
// assignments (recorded), socket_open/socket_close (real connections from the controller's address),
// the builtins zero_ftsensor, set_payload and set_tool_voltage, and, in a primary program, the motion
// commands movej, movel, stopj and stopl; other lines are skipped.
#pragma once

#include "robot_sim/core.h"
#include "robot_sim/net.h"
#include "robot_sim/program_runner.h"

#include <atomic>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace robot_sim
{
/// A runtime error that ends the program it occurs in, as on the robot.
class ScriptError : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

/// Plans a motion command on the state and queues it. Returns the sequence number to wait for (the
/// engine's lastIssued() when nothing is left to do). Throws ScriptError when the motion cannot be
/// made: no joint solution for a pose, a straight path that leaves the arm's reach.
uint64_t queueMotion(SimState& state, const DhParameters& kinematics, const MotionCall& call);

class ScriptInterpreter
{
public:
  /// `program`: the lines belong to the robot's primary program, so motion commands run (and block
  /// until the arm has finished them). `carried_velocity`: joint velocities of a motion that the
  /// program's start cut off; a stopj/stopl before any other motion brings the arm to rest from them.
  explicit ScriptInterpreter(SimCore& core, bool program = false, std::optional<Vec6> carried_velocity = {})
    : core_(core), program_(program), carried_velocity_(carried_velocity)
  {
  }
  /// Closes the sockets the script left open.
  ~ScriptInterpreter() = default;

  /// Executes one line. Throws ScriptError for a motion command that cannot run in a program.
  void execute(const std::string& line, const std::atomic<bool>& stop);
  /// Executes every line of a program (its def/sec header and final end are skipped).
  void executeProgram(const std::string& text, const std::atomic<bool>& stop);

private:
  void move(const MotionCall& call, const std::atomic<bool>& stop);

  SimCore& core_;
  bool program_;
  std::optional<Vec6> carried_velocity_;
  std::map<std::string, Socket> sockets_;
};

/// A def program (or a single motion statement) run by the interpreter as the robot's primary program.
class ScriptProgram : public Program
{
public:
  ScriptProgram(SimCore& core, std::string text, uint64_t generation, std::optional<Vec6> carried_velocity = {})
    : core_(core), text_(std::move(text)), generation_(generation), carried_velocity_(carried_velocity)
  {
  }
  void run(const std::atomic<bool>& stop) override;

private:
  SimCore& core_;
  std::string text_;
  uint64_t generation_;
  std::optional<Vec6> carried_velocity_;
};

}  // namespace robot_sim
