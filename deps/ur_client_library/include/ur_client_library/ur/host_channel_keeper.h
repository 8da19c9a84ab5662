// Keeps the host channels of a UrDriver that went, with the robot program's connections, for the next UrDriver of the
// same robot: a robot link glitch does not end the robot program.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ur_client_library/control/script_command_interface.h"
#include "ur_client_library/control/script_sender.h"
#include "ur_client_library/control/trajectory_point_interface.h"

namespace urcl
{
/// The host channels of one UrDriver.
struct HostChannels
{
  std::unique_ptr<control::ScriptSender> script_sender;  ///< none in headless mode
  std::unique_ptr<control::TrajectoryPointInterface> trajectory;
  std::unique_ptr<control::ScriptCommandInterface> script_command;
};

/// What a UrDriver must share with the one that parked channels to take them over.
struct HostChannelOwner
{
  uint32_t robot_address = 0;  ///< IPv4, network byte order
  int trajectory_port = 0;
  int script_command_port = 0;
  std::string program;  ///< the robot program text the channels' program was built from

  bool operator==(const HostChannelOwner& other) const
  {
    return robot_address == other.robot_address && trajectory_port == other.trajectory_port &&
           script_command_port == other.script_command_port && program == other.program;
  }
};

/// Process-wide keeper of parked host channels. Thread-safe.
///
/// Parked channels stay open, with their robot connections, for GRACE_PERIOD; their program state handler keeps
/// receiving the program's state: false when the program disconnects (the channels are then closed at once) or when
/// they are closed unused (grace period over, or another UrDriver needs their ports). It is called on library threads,
/// or on the thread of the UrDriver whose ports close them. At process exit the keeper closes what it holds without
/// calling anything.
class HostChannelKeeper
{
public:
  static constexpr std::chrono::seconds GRACE_PERIOD{ 10 };

  static HostChannelKeeper& instance();

  /// Keeps `channels` if their robot program is connected (then true, and `channels` is left empty). False, with
  /// `channels` untouched, when the program is not connected or the process is exiting. The trajectory channel's
  /// trajectories must have been ended (endForHandover).
  bool park(HostChannels& channels, const HostChannelOwner& owner, std::function<void(bool)> program_state);

  /// The parked channels of `owner` (same robot, ports and program), removed from the keeper; their program state
  /// reports go nowhere until the caller gives the script command channel a callback. Parked channels of other owners
  /// that hold one of `ports` are closed first.
  std::optional<HostChannels> takeOver(const HostChannelOwner& owner, const std::vector<int>& ports);

  HostChannelKeeper(const HostChannelKeeper&) = delete;
  HostChannelKeeper& operator=(const HostChannelKeeper&) = delete;

private:
  struct Parked
  {
    uint64_t id = 0;
    HostChannels channels;
    HostChannelOwner owner;
    std::function<void(bool)> program_state;
    std::chrono::steady_clock::time_point deadline;
  };

  HostChannelKeeper() = default;
  static void closeAtExit();
  /// Closes parked channels: their handler hears false if the program is still connected.
  static void close(Parked& parked, bool report);
  void programLeft(uint64_t id);
  void reaper();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::list<Parked> parked_;
  uint64_t next_id_ = 1;
  bool exiting_ = false;
  std::thread reaper_;
};
}  // namespace urcl
