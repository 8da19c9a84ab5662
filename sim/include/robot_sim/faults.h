// Fault injection switches, read by every connection handler. Thread-safe.
#pragma once

#include "robot_sim/types.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace robot_sim
{
/// Malformed data the controller can be told to send.
enum class Malformed
{
  RtdeTruncated,    // data package shorter than the client's output recipe
  RtdeOversized,    // data package of the largest possible size (65535 bytes)
  RtdeUnknownType,  // package of a type no controller sends ('X')
  PrimaryGarbage,   // bytes on the primary port that do not form a message
  DashboardGarbage  // unasked noise on the dashboard port, longer than any line and without a line feed
};
constexpr size_t kMalformedCount = 5;
/// Bytes of noise a DashboardGarbage fault sends.
constexpr size_t kDashboardGarbageSize = 70000;

/// "rtde_truncated", "rtde_oversized", "rtde_unknown_type", "primary_garbage", "dashboard_garbage".
const char* malformedName(Malformed kind);
/// Throws std::invalid_argument for an unknown name.
Malformed parseMalformed(const std::string& name);

class Faults
{
public:
  /// Closes every open connection of the channel once (each handler notices within ~100 ms).
  void closeChannel(Channel channel)
  {
    ++close_generation_[index(channel)];
  }
  uint64_t closeGeneration(Channel channel) const
  {
    return close_generation_[index(channel)];
  }

  /// While stalled, connections of the channel neither read nor write.
  void setStalled(Channel channel, bool stalled)
  {
    stalled_[index(channel)] = stalled;
  }
  bool stalled(Channel channel) const
  {
    return stalled_[index(channel)];
  }

  /// Delay before each answer on the channel.
  void setDelay(Channel channel, std::chrono::milliseconds delay)
  {
    delay_ms_[index(channel)] = delay.count();
  }
  std::chrono::milliseconds delay(Channel channel) const
  {
    return std::chrono::milliseconds(delay_ms_[index(channel)].load());
  }

  /// Servers: connection attempts are refused. Robot-side connections: the robot does not connect.
  void setRefuse(Channel channel, bool refuse)
  {
    refuse_[index(channel)] = refuse;
  }
  bool refuse(Channel channel) const
  {
    return refuse_[index(channel)];
  }

  /// Sends the malformed data once on every connection open at the time of the call.
  void injectMalformed(Malformed kind)
  {
    ++malformed_generation_[static_cast<size_t>(kind)];
  }
  uint64_t malformedGeneration(Malformed kind) const
  {
    return malformed_generation_[static_cast<size_t>(kind)];
  }

  /// While held, RTDE connections send no data packages but keep answering requests.
  void setRtdeStreamHeld(bool held)
  {
    rtde_held_ = held;
  }
  bool rtdeStreamHeld() const
  {
    return rtde_held_;
  }

  /// Dashboard: the next `count` commands are received and recorded, then their connection is closed
  /// without an answer. A negative count drops every command until the count is set to 0.
  void setDashboardDrops(int64_t count)
  {
    dashboard_drops_ = count;
  }
  /// True when the command just received is to be dropped; counts one down.
  bool takeDashboardDrop()
  {
    return takeOne(dashboard_drops_);
  }
  /// Dashboard: the next `count` commands act, then the first half of their answer is sent (no line
  /// end) and the connection is closed. A negative count cuts every answer until set to 0.
  void setDashboardCuts(int64_t count)
  {
    dashboard_cuts_ = count;
  }
  /// True when the answer about to be sent is to be cut; counts one down.
  bool takeDashboardCut()
  {
    return takeOne(dashboard_cuts_);
  }

  /// Dashboard: the next command is answered with `text` (sent as it is, plus "\n") instead of its own
  /// answer, and does not act. Queued texts are used in order.
  void queueDashboardAnswer(const std::string& text);
  /// The next queued answer, if any.
  bool takeDashboardAnswer(std::string& text);

private:
  /// Counts a positive counter one down (true), true for a negative one, false at 0.
  static bool takeOne(std::atomic<int64_t>& counter);
  static size_t index(Channel channel)
  {
    return static_cast<size_t>(channel);
  }

  std::array<std::atomic<uint64_t>, kChannelCount> close_generation_{};
  std::array<std::atomic<bool>, kChannelCount> stalled_{};
  std::array<std::atomic<int64_t>, kChannelCount> delay_ms_{};
  std::array<std::atomic<bool>, kChannelCount> refuse_{};
  std::array<std::atomic<uint64_t>, kMalformedCount> malformed_generation_{};
  std::atomic<bool> rtde_held_{ false };
  std::atomic<int64_t> dashboard_drops_{ 0 };
  std::atomic<int64_t> dashboard_cuts_{ 0 };
  std::mutex answers_mutex_;
  std::deque<std::string> dashboard_answers_;
};

}  // namespace robot_sim
