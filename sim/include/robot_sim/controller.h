// The simulated Universal Robots controller as one object: servers, control tick, robot programs,
// state setters, what was received, and fault injection.
#pragma once

#include "robot_sim/config.h"
#include "robot_sim/faults.h"
#include "robot_sim/records.h"
#include "robot_sim/types.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace robot_sim
{
class SimCore;
class RtdeServer;
class DashboardServer;
class PrimaryServer;

class Controller
{
public:
  explicit Controller(Config config = Config());
  /// Stops everything and joins all threads.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  /// Binds the RTDE, dashboard, primary and secondary ports and starts serving. Throws
  /// std::runtime_error when a port cannot be bound (nothing keeps running then).
  void start();
  /// Stops the servers, the robot program and the control tick; joins all threads. Idempotent.
  void stop();

  const Config& config() const;
  /// Calibration hash of the configured kinematics (see kinematics.h).
  std::string calibrationHash() const;

  // ---- State -------------------------------------------------------------------------------------
  /// Value of any RTDE output field (as a client would receive it now). Throws std::invalid_argument.
  Value field(const std::string& name) const;
  /// Sets any RTDE output field that is not derived from others (see SimState::setValue); robot_mode
  /// and safety_mode go through setRobotMode / setSafetyMode. Throws std::invalid_argument.
  void setField(const std::string& name, const Value& value);

  Vec6 jointPositions() const;
  /// Puts the arm at these joint positions (any motion in progress is dropped).
  void setJointPositions(const Vec6& q);
  Vec6 tcpPose() const;
  /// Fixes the reported TCP pose until the next joint motion.
  void setTcpPose(const Vec6& pose);
  void setTcpOffset(const Vec6& offset);
  /// Raw force/torque at the TCP (zeroing the sensor subtracts it from then on).
  void setTcpForce(const Vec6& wrench);

  uint64_t digitalInputs() const;
  void setDigitalInputs(uint64_t bits);
  /// One bit of actual_digital_input_bits (0-7 standard, 8-15 configurable, 16-17 tool).
  void setDigitalInput(unsigned pin, bool value);
  uint64_t digitalOutputs() const;
  void setDigitalOutputs(uint64_t bits);
  /// Standard analog input 0 or 1 (mA or V, as the type bit says).
  void setAnalogInput(unsigned channel, double value);
  /// analog_io_types bits: 0/1 standard inputs, 2/3 standard outputs; 1 = voltage.
  void setAnalogIoTypes(uint32_t bits);
  void setToolAnalogInput(unsigned channel, double value);
  void setToolAnalogInputTypes(uint32_t bits);
  void setToolOutputVoltage(int32_t volts);
  void setToolOutputCurrent(double amperes);
  void setToolTemperature(double celsius);

  int32_t robotMode() const;
  /// Sets the robot mode; leaving RUNNING stops the running program.
  void setRobotMode(int32_t mode);
  int32_t safetyMode() const;
  /// Sets the safety mode; a stop pauses a playing program.
  void setSafetyMode(int32_t mode);
  uint32_t runtimeState() const;
  void setRuntimeState(uint32_t state);
  void setSpeedScaling(double scaling);
  double targetSpeedFraction() const;
  void setTargetSpeedFraction(double fraction);

  bool remoteControl() const;
  void setRemoteControl(bool remote);
  bool teachButtonPressed() const;
  /// The teach pendant's freedrive button (robot_status_bits bit 2).
  void setTeachButtonPressed(bool pressed);
  std::string loadedProgram() const;
  /// Sets the loaded program path as `get loaded program` reports it (no program is stopped).
  void setLoadedProgram(const std::string& path);
  /// Run time of played programs other than the external-control program; 0 or less = until stopped.
  void setProgramDuration(double seconds);
  /// The external-control program's connections to the host are open.
  bool externalControlConnected() const;

  // ---- What was received -------------------------------------------------------------------------
  std::vector<ReceivedScript> receivedScripts() const;
  /// Dashboard command lines without their line end.
  std::vector<std::string> dashboardCommands() const;
  /// Dashboard command lines as received, line end ("\n", or "\r\n") included.
  std::vector<std::string> dashboardRawCommands() const;
  /// Last value received for each RTDE input name.
  std::map<std::string, Value> rtdeInputs() const;
  uint64_t rtdeInputPackages() const;
  std::vector<TrajectoryFrame> trajectoryFrames() const;
  std::vector<int32_t> trajectoryResults() const;
  std::vector<ScriptCommandFrame> scriptCommands() const;
  std::vector<LowBandwidthPoint> lowBandwidthPoints() const;
  std::vector<GlobalVariable> globals() const;
  void clearRecords();

  // ---- Faults ------------------------------------------------------------------------------------
  /// Closes every open connection of the channel once.
  void closeChannel(Channel channel);
  /// While stalled, the channel's connections neither read nor write.
  void setStalled(Channel channel, bool stalled);
  /// Delay before every answer on the channel (dashboard lines, RTDE replies, trajectory results,
  /// low-bandwidth requests).
  void setAnswerDelay(Channel channel, std::chrono::milliseconds delay);
  /// Servers refuse connections; robot-side channels are not opened by the robot.
  void setRefuseConnections(Channel channel, bool refuse);
  /// Sends malformed data once on the open connections it applies to.
  void sendMalformed(Malformed kind);
  /// Stops RTDE data packages while keeping the connections and their requests served.
  void setRtdeStreamHeld(bool held);
  /// Dashboard: the next `count` commands are recorded, then their connection is closed without an
  /// answer; a negative count drops every command until set to 0.
  void setDashboardDrops(int64_t count);
  /// Dashboard: the next command gets `text` as its answer line instead of its own and does not act.
  void queueDashboardAnswer(const std::string& text);

private:
  void tickLoop();

  std::unique_ptr<SimCore> core_;
  std::unique_ptr<RtdeServer> rtde_;
  std::unique_ptr<DashboardServer> dashboard_;
  std::unique_ptr<PrimaryServer> primary_;
  std::unique_ptr<PrimaryServer> secondary_;
  std::atomic<bool> stop_tick_{ false };
  std::thread tick_thread_;
  bool started_ = false;
};

}  // namespace robot_sim
