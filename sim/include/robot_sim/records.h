// What the simulated controller received, kept for tests to read back. Thread-safe.
#pragma once

#include "robot_sim/types.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace robot_sim
{
/// A URScript program or statement as received.
struct ReceivedScript
{
  Channel channel = Channel::Primary;  // Primary, Secondary or ScriptSender (fetched program)
  std::string text;
};

/// A global variable written by a robot program.
struct GlobalVariable
{
  std::string name;
  std::string type;   // "bool", "int", "float", "string", "pose", "list" or "expression"
  std::string value;  // as written in the program
};

/// One answer of the host's low-bandwidth trajectory follower, as the robot read it.
struct LowBandwidthPoint
{
  bool sentinel = false;
  int index = 0;
  Vec6 positions{};
  Vec6 velocities{};
  double time = 0.0;
};

using TrajectoryFrame = std::array<int32_t, 22>;
using ScriptCommandFrame = std::array<int32_t, 8>;

class Recorder
{
public:
  /// Each list keeps at most this many entries (the oldest are dropped).
  static constexpr size_t kMaxEntries = 10000;

  void addScript(Channel channel, const std::string& text);
  /// `command` without its line end, `raw` as received (line end included).
  void addDashboardCommand(const std::string& command, const std::string& raw);
  void addRtdeInputs(const std::vector<std::pair<std::string, Value>>& values);
  void addTrajectoryFrame(const TrajectoryFrame& frame);
  void addTrajectoryResult(int32_t result);
  void addScriptCommand(const ScriptCommandFrame& frame);
  void addLowBandwidthPoint(const LowBandwidthPoint& point);
  void addGlobal(const GlobalVariable& global);

  std::vector<ReceivedScript> scripts() const;
  std::vector<std::string> dashboardCommands() const;
  std::vector<std::string> dashboardRawCommands() const;
  /// Last value received for each RTDE input name.
  std::map<std::string, Value> rtdeInputs() const;
  /// Number of RTDE input data packages applied.
  uint64_t rtdeInputPackages() const;
  std::vector<TrajectoryFrame> trajectoryFrames() const;
  std::vector<int32_t> trajectoryResults() const;
  std::vector<ScriptCommandFrame> scriptCommands() const;
  std::vector<LowBandwidthPoint> lowBandwidthPoints() const;
  std::vector<GlobalVariable> globals() const;

  /// Forgets everything recorded so far.
  void clear();

private:
  template <class T>
  static void push(std::deque<T>& list, const T& item)
  {
    list.push_back(item);
    if (list.size() > kMaxEntries)
      list.pop_front();
  }

  mutable std::mutex mutex_;
  std::deque<ReceivedScript> scripts_;
  std::deque<std::string> dashboard_commands_;
  std::deque<std::string> dashboard_raw_commands_;
  std::map<std::string, Value> rtde_inputs_;
  uint64_t rtde_input_packages_ = 0;
  std::deque<TrajectoryFrame> trajectory_frames_;
  std::deque<int32_t> trajectory_results_;
  std::deque<ScriptCommandFrame> script_commands_;
  std::deque<LowBandwidthPoint> low_bandwidth_points_;
  std::deque<GlobalVariable> globals_;
};

}  // namespace robot_sim
