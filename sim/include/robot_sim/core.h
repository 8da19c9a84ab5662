// Shared core of the simulated controller: state under one lock, what was received, fault switches,
// the running robot program and the controller's state machine operations. Every method is thread-safe.
#pragma once

#include "robot_sim/config.h"
#include "robot_sim/faults.h"
#include "robot_sim/program_runner.h"
#include "robot_sim/records.h"
#include "robot_sim/sim_state.h"
#include "robot_sim/urscript.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace robot_sim
{
class SimCore
{
public:
  explicit SimCore(Config config);
  /// Stops the running program (and joins its thread).
  ~SimCore();
  SimCore(const SimCore&) = delete;
  SimCore& operator=(const SimCore&) = delete;

  const Config& config() const
  {
    return config_;
  }
  Faults& faults()
  {
    return faults_;
  }
  Recorder& records()
  {
    return records_;
  }

  /// Runs f(const SimState&) under the state lock and returns its result.
  template <class F>
  auto read(F&& f) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return f(static_cast<const SimState&>(state_));
  }
  /// Runs f(SimState&) under the state lock, wakes every waiter and returns f's result.
  template <class F>
  auto modify(F&& f)
  {
    struct Notify
    {
      std::condition_variable& cv;
      ~Notify()
      {
        cv.notify_all();
      }
    } notify{ changed_ };
    std::lock_guard<std::mutex> lock(mutex_);
    ++modifications_;
    return f(state_);
  }
  /// Waits until pred(const SimState&) holds, `timeout` passes or `stop` is set; returns pred's last value.
  template <class P>
  bool waitFor(P&& pred, std::chrono::milliseconds timeout, const std::atomic<bool>& stop)
  {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!pred(static_cast<const SimState&>(state_)))
    {
      if (stop || std::chrono::steady_clock::now() >= deadline)
        return false;
      changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
  }

  /// Advances the simulation by dt seconds (called by the control tick). Returns whether the state goes
  /// on changing with time alone; when it does not, the tick may wait in `waitForChange`.
  bool tick(double dt);
  /// Waits until the state is modified after the last tick or `stop` is set (see `wakeWaiters`).
  /// Returns false at once, without waiting, when it was modified already.
  bool waitForChange(const std::atomic<bool>& stop);
  /// Wakes every waiter, so that it sees a stop flag set before the call.
  void wakeWaiters();

  /// Robot mode change from outside (tests): leaving RUNNING stops the program.
  void setRobotMode(int32_t mode);
  /// Safety mode change from outside (tests): a stop pauses a playing program.
  void setSafetyMode(int32_t mode);

  // Dashboard operations.
  void powerOn(bool release_brakes);
  void powerOff();
  /// Starts or resumes the loaded program; false when the controller refuses.
  bool play();
  /// Pauses a playing program; false when nothing plays.
  bool pause();
  void stopProgram();
  /// Loads a program file; false when it does not exist (names not ending in ".urp").
  bool load(const std::string& file);
  /// Ends a protective stop; false while the hold time has not passed.
  bool unlockProtectiveStop();
  void restartSafety();
  void shutdown();

  /// Records a script unit received on a script port and acts on it: a def program replaces the
  /// running program (the external-control program starts its emulation), sec programs and single
  /// statements run at once on the caller's thread.
  void receiveScript(const ScriptUnit& unit, Channel channel);

  /// Builtin script actions and script-command frames applied to the state.
  void applyBuiltin(const BuiltinCall& call);
  void applyScriptCommand(const ScriptCommandFrame& frame);
  /// One RTDE input data package (already decoded).
  void applyRtdeInputs(const std::vector<std::pair<std::string, Value>>& inputs);

  /// Ends the running program for good (shutdown of the simulator).
  void stopPrograms();

private:
  Config config_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t modifications_ = 0;  // counts `modify` calls
  uint64_t ticked_ = 0;         // modifications_ as the last tick left it
  SimState state_;
  Recorder records_;
  Faults faults_;
  ProgramRunner runner_;
};

}  // namespace robot_sim
