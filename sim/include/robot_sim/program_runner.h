// Runs at most one robot program thread at a time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace robot_sim
{
/// A robot program executed on its own thread.
class Program
{
public:
  virtual ~Program() = default;
  /// Executes the program; must return within ~100 ms once `stop` is set.
  virtual void run(const std::atomic<bool>& stop) = 0;
};

class ProgramRunner
{
public:
  ProgramRunner() = default;
  ~ProgramRunner();
  ProgramRunner(const ProgramRunner&) = delete;
  ProgramRunner& operator=(const ProgramRunner&) = delete;

  /// Stops the running program (joining its thread), then calls `make` and runs the program it
  /// returns on a new thread (none for an empty pointer). `make` runs under the runner's lock, so
  /// starts and stops happen one after the other.
  void start(const std::function<std::unique_ptr<Program>()>& make);
  /// Stops the running program (joining its thread), then calls `after` (if given) under the lock.
  void stop(const std::function<void()>& after = {});

private:
  void stopLocked();

  std::mutex mutex_;
  std::unique_ptr<Program> program_;
  std::thread thread_;
  std::atomic<bool> stop_{ false };
};

}  // namespace robot_sim
