// Robot-side emulation of the external-control program. It opens the program's connections back to
// the host (reverse, trajectory and script-command sockets, named in its socket_open lines), executes
// trajectory frames, applies script commands and plays the robot side of the low-bandwidth trajectory
// protocol on the reverse socket.
#pragma once

#include "robot_sim/core.h"
#include "robot_sim/program_runner.h"

#include <atomic>
#include <memory>
#include <string>

namespace robot_sim
{
/// Scale of the fixed-point values in trajectory and script-command frames.
constexpr double kFrameMult = 1000000.0;
constexpr size_t kTrajectoryFrameInts = 22;
constexpr size_t kScriptCommandFrameInts = 8;

class ExternalControlProgram : public Program
{
public:
  /// Runs a program text received on a script port.
  ExternalControlProgram(SimCore& core, std::string script, uint64_t generation);
  /// Asks the host's script sender (configured host address and port) for the program text first.
  static std::unique_ptr<ExternalControlProgram> fetching(SimCore& core, uint64_t generation);

  void run(const std::atomic<bool>& stop) override;

private:
  std::string fetchScript(const std::atomic<bool>& stop);

  SimCore& core_;
  std::string script_;
  bool fetch_ = false;
  uint64_t generation_;
};

}  // namespace robot_sim
