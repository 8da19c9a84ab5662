/*
 * Runs at most one robot program at a time on its own thread; starting or stopping first ends the
 * previous one.
 */
#include "robot_sim/program_runner.h"

#include "robot_sim/log.h"

namespace robot_sim
{
ProgramRunner::~ProgramRunner()
{
  stop();
}

// Needs mutex_ held. It joins before destroying the program, which the thread uses through a raw
// pointer, and clears the flag last so that the next program does not stop at once.
void ProgramRunner::stopLocked()
{
  stop_ = true;
  if (thread_.joinable())
    thread_.join();
  program_.reset();
  stop_ = false;
}

// The factory runs after the old program is gone; a null result leaves nothing running.
void ProgramRunner::start(const std::function<std::unique_ptr<Program>()>& make)
{
  std::lock_guard<std::mutex> lock(mutex_);
  stopLocked();
  program_ = make();
  if (!program_)
    return;
  Program* program = program_.get();
  thread_ = std::thread([this, program] {
    try
    {
      program->run(stop_);
    }
    catch (const std::exception& e)
    {
      logError(std::string("robot program failed: ") + e.what());
    }
  });
}

void ProgramRunner::stop(const std::function<void()>& after)
{
  std::lock_guard<std::mutex> lock(mutex_);
  stopLocked();
  // Runs with the mutex still held, so no new program can start before it is done. It must not
  // call back into start() or stop().
  if (after)
    after();
}

}  // namespace robot_sim
