/*
 * Keeps a record of what the simulator received and produced, for later inspection. The add
 * methods store entries under one mutex and the getters return copies made under the same mutex,
 * so callers may look through a result while other threads go on recording.
 */
#include "robot_sim/records.h"

namespace robot_sim
{
namespace
{
// Reads the deque without locking; the getters call it with the mutex held.
template <class T>
std::vector<T> copy(const std::deque<T>& list)
{
  return std::vector<T>(list.begin(), list.end());
}
}  // namespace

void Recorder::addScript(Channel channel, const std::string& text)
{
  std::lock_guard<std::mutex> lock(mutex_);
  push(scripts_, ReceivedScript{ channel, text });
}

// Both forms of a command are stored under one lock, so the two lists stay in step. Two separate
// getter calls may still see a command added in between.
void Recorder::addDashboardCommand(const std::string& command, const std::string& raw)
{
  std::lock_guard<std::mutex> lock(mutex_);
  push(dashboard_commands_, command);
  push(dashboard_raw_commands_, raw);
}

// Keeps the latest value by name, not a history, and counts packages rather than values. After
// {a=1, b=2} and then {a=3} the map holds a=3, b=2 and the counter is 2.
void Recorder::addRtdeInputs(const std::vector<std::pair<std::string, Value>>& values)
{
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : values)
    rtde_inputs_[entry.first] = entry.second;
  ++rtde_input_packages_;
}

void Recorder::addTrajectoryFrame(const TrajectoryFrame& frame)
{
  std::lock_guard<std::mutex> lock(mutex_);
  push(trajectory_frames_, frame);
}

// Results form a list of their own with no link to the frames, so a reader has to match them by
// order.
void Recorder::addTrajectoryResult(int32_t result)
{
  std::lock_guard<std::mutex> lock(mutex_);
  push(trajectory_results_, result);
}

void Recorder::addScriptCommand(const ScriptCommandFrame& frame)
{
  std::lock_guard<std::mutex> lock(mutex_);
  push(script_commands_, frame);
}

void Recorder::addLowBandwidthPoint(const LowBandwidthPoint& point)
{
  std::lock_guard<std::mutex> lock(mutex_);
  push(low_bandwidth_points_, point);
}

void Recorder::addGlobal(const GlobalVariable& global)
{
  std::lock_guard<std::mutex> lock(mutex_);
  push(globals_, global);
}

// The returned vector is built before the lock guard is destroyed, so the copy is complete and
// consistent. The other getters rely on the same order.
std::vector<ReceivedScript> Recorder::scripts() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return copy(scripts_);
}

std::vector<std::string> Recorder::dashboardCommands() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return copy(dashboard_commands_);
}

std::vector<std::string> Recorder::dashboardRawCommands() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return copy(dashboard_raw_commands_);
}

// An input that no package has set since the last clear() is missing from the map, not zero.
std::map<std::string, Value> Recorder::rtdeInputs() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return rtde_inputs_;
}

uint64_t Recorder::rtdeInputPackages() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return rtde_input_packages_;
}

std::vector<TrajectoryFrame> Recorder::trajectoryFrames() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return copy(trajectory_frames_);
}

std::vector<int32_t> Recorder::trajectoryResults() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return copy(trajectory_results_);
}

std::vector<ScriptCommandFrame> Recorder::scriptCommands() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return copy(script_commands_);
}

std::vector<LowBandwidthPoint> Recorder::lowBandwidthPoints() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return copy(low_bandwidth_points_);
}

std::vector<GlobalVariable> Recorder::globals() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return copy(globals_);
}

// Empties all lists and the package counter under a single lock, so no entry can slip in between
// and survive in one list while its counterpart is gone.
void Recorder::clear()
{
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_.clear();
  dashboard_commands_.clear();
  dashboard_raw_commands_.clear();
  rtde_inputs_.clear();
  rtde_input_packages_ = 0;
  trajectory_frames_.clear();
  trajectory_results_.clear();
  script_commands_.clear();
  low_bandwidth_points_.clear();
  globals_.clear();
}

}  // namespace robot_sim
