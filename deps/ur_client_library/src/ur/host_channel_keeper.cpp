/*
 * Keeps a robot program's open connections alive for a grace period after their owner gives them
 * up, so that the next connection to the same robot can continue with them. park stores the
 * channels, takeOver hands them to a matching owner, and the reaper thread closes those whose
 * deadline has passed. mutex_ guards the list, the exit flag and the ids. Entries are moved out of
 * the list under the lock but closed after it is released, since closing can call user code.
 */
#include "ur_client_library/ur/host_channel_keeper.h"

#include <algorithm>
#include <cstdlib>

#include "ur_client_library/log.h"

namespace urcl
{
namespace
{
std::vector<int> portsOf(const HostChannels& channels)
{
  std::vector<int> ports = { channels.trajectory->port(), channels.script_command->port() };
  if (channels.script_sender)
    ports.push_back(channels.script_sender->port());
  return ports;
}

bool sharePort(const std::vector<int>& a, const std::vector<int>& b)
{
  return std::any_of(a.begin(), a.end(), [&b](int port) { return std::find(b.begin(), b.end(), port) != b.end(); });
}
}  // namespace

HostChannelKeeper& HostChannelKeeper::instance()
{
  // Never destroyed: a UrDriver destroyed during exit still finds it (closed by then).
  static HostChannelKeeper* const keeper = [] {
    auto* created = new HostChannelKeeper();
    std::atexit(&HostChannelKeeper::closeAtExit);
    return created;
  }();
  return *keeper;
}

// Setting exiting_ under the lock makes later park calls fail and ends the reaper. The join lets
// the reaper finish entries it already took, and the rest close without reporting to callbacks.
void HostChannelKeeper::closeAtExit()
{
  HostChannelKeeper& keeper = instance();
  std::list<Parked> parked;
  {
    std::lock_guard<std::mutex> lock(keeper.mutex_);
    keeper.exiting_ = true;
    parked.swap(keeper.parked_);
  }
  keeper.wake_.notify_all();
  if (keeper.reaper_.joinable())
    keeper.reaper_.join();
  for (auto& p : parked)
    close(p, false);
}

// On false the channels still belong to the caller, because they are moved only once keeping them
// is certain. That needs a connected program and a process that is not exiting.
bool HostChannelKeeper::park(HostChannels& channels, const HostChannelOwner& owner,
                             std::function<void(bool)> program_state)
{
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (exiting_)
      return false;
    // The id is taken before the callback is installed, because the callback captures it and may
    // run before the entry is in the list.
    id = next_id_++;
  }
  control::ScriptCommandInterface& script_command = *channels.script_command;
  // Only the program's leaving is told: the channels close then, and nobody takes them over.
  const bool connected = script_command.setConnectionStateCallback(
      [this, id, program_state](bool program_connected) {
        if (program_connected)
          return;
        if (program_state)
          program_state(false);
        programLeft(id);
      },
      false);
  bool kept = false;
  if (connected)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!exiting_)
    {
      Parked parked;
      parked.id = id;
      parked.channels = std::move(channels);
      parked.owner = owner;
      // The callback installed above captured its own copy, so this move does not empty it; this
      // one serves close.
      parked.program_state = std::move(program_state);
      // A program that left before the entry was in closes it at once.
      parked.deadline = std::chrono::steady_clock::now() +
                        (parked.channels.script_command->programConnected() ? GRACE_PERIOD : std::chrono::seconds(0));
      URCL_LOG_INFO(
          "Keeping the robot program's connections (trajectory port %d, script command port %d) for %lld s for the "
          "next connection to the robot",
          owner.trajectory_port, owner.script_command_port, static_cast<long long>(GRACE_PERIOD.count()));
      parked_.push_back(std::move(parked));
      // The thread starts with the first entry and then serves all later ones.
      if (!reaper_.joinable())
        reaper_ = std::thread(&HostChannelKeeper::reaper, this);
      kept = true;
    }
  }
  if (!kept)
  {
    script_command.setConnectionStateCallback(nullptr, false);
    return false;
  }
  wake_.notify_all();
  return true;
}

std::optional<HostChannels> HostChannelKeeper::takeOver(const HostChannelOwner& owner, const std::vector<int>& ports)
{
  std::optional<HostChannels> taken;
  std::list<Parked> in_the_way;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = parked_.begin(); it != parked_.end();)
    {
      // Saved first, because erase invalidates the iterator and splice moves it into the other
      // list.
      const auto next = std::next(it);
      if (!taken && it->owner == owner)
      {
        taken = std::move(it->channels);
        parked_.erase(it);
      }
      else if (sharePort(portsOf(it->channels), ports))
      {
        in_the_way.splice(in_the_way.end(), parked_, it);
      }
      it = next;
    }
  }
  // These are closed before the function returns, so that their ports are given up by the time the
  // caller opens its own channels.
  for (auto& parked : in_the_way)
  {
    URCL_LOG_WARN(
        "Closing the robot program's connections kept on trajectory port %d and script command port %d: a connection "
        "with another robot, program or ports needs the ports",
        parked.owner.trajectory_port, parked.owner.script_command_port);
    close(parked, true);
  }
  if (taken)
  {
    // Until the new owner gives the channel its callback, reports go nowhere.
    taken->script_command->setConnectionStateCallback(nullptr, false);
    URCL_LOG_INFO("Taking over the robot program's connections kept from the previous connection to the robot");
  }
  return taken;
}

void HostChannelKeeper::close(Parked& parked, bool report)
{
  const bool connected = parked.channels.script_command->setConnectionStateCallback(nullptr, false);
  parked.channels.script_command.reset();
  parked.channels.trajectory.reset();
  parked.channels.script_sender.reset();
  // Reports only a program that was still connected. One that left earlier was already reported by
  // the callback from park, and would otherwise be told twice.
  if (report && connected && parked.program_state)
    control::callGuarded("Program state callback", [&] { parked.program_state(false); });
}

// Only makes the entry due and wakes the reaper. Closing here would destroy the script command
// channel from inside its own callback. An id not in the list changes nothing.
void HostChannelKeeper::programLeft(uint64_t id)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& parked : parked_)
      if (parked.id == id)
        parked.deadline = std::chrono::steady_clock::now();
  }
  wake_.notify_all();
}

void HostChannelKeeper::reaper()
{
  std::unique_lock<std::mutex> lock(mutex_);
  while (!exiting_)
  {
    const auto now = std::chrono::steady_clock::now();
    std::list<Parked> due;
    // The maximum stands for no entry waiting, in which case the thread sleeps until notified.
    // With entries due in 3 s and 8 s it sleeps at most 3 s.
    auto next_deadline = std::chrono::steady_clock::time_point::max();
    for (auto it = parked_.begin(); it != parked_.end();)
    {
      const auto next = std::next(it);
      if (it->deadline <= now)
        due.splice(due.end(), parked_, it);
      else
        next_deadline = std::min(next_deadline, it->deadline);
      it = next;
    }
    if (!due.empty())
    {
      lock.unlock();
      for (auto& parked : due)
      {
        const bool connected = parked.channels.script_command->programConnected();
        if (connected)
          URCL_LOG_WARN(
              "Closing the robot program's connections kept on trajectory port %d and script command port %d: no "
              "connection to the robot took them over within %lld s",
              parked.owner.trajectory_port, parked.owner.script_command_port,
              static_cast<long long>(GRACE_PERIOD.count()));
        else
          URCL_LOG_INFO(
              "Closing the host channels kept on trajectory port %d and script command port %d: the robot program left",
              parked.owner.trajectory_port, parked.owner.script_command_port);
        close(parked, true);
      }
      lock.lock();
      // The list may have changed while the lock was released, so the exit flag and all deadlines
      // are examined again before waiting.
      continue;
    }
    if (next_deadline == std::chrono::steady_clock::time_point::max())
      wake_.wait(lock);
    else
      wake_.wait_until(lock, next_deadline);
  }
}
}  // namespace urcl
