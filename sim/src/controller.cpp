/*
 * Owns the simulation core, the four protocol servers and the thread that advances simulated time,
 * and offers typed access to them. start builds the servers, launches the tick thread and then
 * opens the servers; stop undoes this and may be called in any state. State is read and changed
 * through the core's read and modify, often by field name via field and setField, while received
 * data and injected faults go to the core's records and faults objects. Setters that check their
 * argument throw std::invalid_argument before touching the core.
 */
#include "robot_sim/controller.h"

#include "robot_sim/core.h"
#include "robot_sim/dashboard.h"
#include "robot_sim/kinematics.h"
#include "robot_sim/log.h"
#include "robot_sim/pacing.h"
#include "robot_sim/primary_server.h"
#include "robot_sim/rtde_server.h"

#include <stdexcept>

namespace robot_sim
{
namespace
{
// 2000 microseconds, which makes 500 ticks per second.
constexpr std::chrono::microseconds kTickPeriod(2000);

// Builds the field name from prefix and channel: channel 1 with "tool_analog_input" gives
// "tool_analog_input1". The range check stops a wrong channel from turning into a field name.
std::string analogInputName(unsigned channel, const char* prefix)
{
  if (channel > 1)
    throw std::invalid_argument("analog channel must be 0 or 1");
  return prefix + std::to_string(channel);
}
}  // namespace

// The configuration is moved into the core, so the log level is read back from there and not from
// the parameter. No server or thread exists until start is called.
Controller::Controller(Config config) : core_(std::make_unique<SimCore>(std::move(config)))
{
  setLogLevel(core_->config().log_level);
}

// The tick thread must be joined before its std::thread member is destroyed, otherwise the process
// would terminate.
Controller::~Controller()
{
  stop();
}

void Controller::start()
{
  // A second call while running does nothing. After stop the flag is false again, so the
  // controller can be started anew with fresh servers.
  if (started_)
    return;
  try
  {
    rtde_ = std::make_unique<RtdeServer>(*core_);
    dashboard_ = std::make_unique<DashboardServer>(*core_);
    primary_ = std::make_unique<PrimaryServer>(*core_, Channel::Primary);
    secondary_ = std::make_unique<PrimaryServer>(*core_, Channel::Secondary);
    // Has to be cleared before the thread is launched: an earlier stop left it true, and tickLoop
    // would return at once.
    stop_tick_ = false;
    tick_thread_ = std::thread([this] { tickLoop(); });
    started_ = true;
    rtde_->start();
    dashboard_->start();
    primary_->start();
    secondary_->start();
  }
  catch (...)
  {
    // If a server fails to start, stop takes down whatever already exists, including the tick
    // thread, before the exception reaches the caller.
    stop();
    throw;
  }
  const Config& c = core_->config();
  logInfo("controller " + c.effectiveVersion().text() + " (" + (c.series == Series::ESeries ? "e-Series" : "CB3") +
          ") on " + c.address + ": rtde " + std::to_string(c.rtde_port) + ", dashboard " +
          std::to_string(c.dashboard_port) + ", primary " + std::to_string(c.primary_port) + ", secondary " +
          std::to_string(c.secondary_port) + ", calibration " + calibrationHash());
}

// Works on a controller that was never started, only partly started or already stopped: absent
// servers are skipped and the thread is joined only if it is joinable.
void Controller::stop()
{
  if (rtde_)
    rtde_->stop();
  if (dashboard_)
    dashboard_->stop();
  if (primary_)
    primary_->stop();
  if (secondary_)
    secondary_->stop();
  core_->stopPrograms();
  // The flag must be set before wakeWaiters. The tick thread may be asleep in waitForChange, which
  // tests this flag on waking; woken earlier, it would go back to sleep and the join below would
  // hang.
  stop_tick_ = true;
  core_->wakeWaiters();
  if (tick_thread_.joinable())
    tick_thread_.join();
  rtde_.reset();
  dashboard_.reset();
  primary_.reset();
  secondary_.reset();
  started_ = false;
}

void Controller::tickLoop()
{
  auto last = SteadyClock::now();
  PeriodicDeadline cycle(last + kTickPeriod, kTickPeriod);
  while (!stop_tick_)
  {
    sleepUntil(cycle.next());
    const auto now = SteadyClock::now();
    // Passes the time really elapsed, not the nominal period, so a tick that comes after 5 ms
    // advances the state by 0.005 s and simulated time keeps up with the clock.
    const bool changing = core_->tick(std::chrono::duration<double>(now - last).count());
    last = now;
    cycle.advance();
    cycle.skipTo(now);
    // Nothing moves until someone changes the state: wait for that, then tick on a fresh cycle whose
    // first step covers one period.
    if (!changing && core_->waitForChange(stop_tick_))
    {
      cycle.skipTo(SteadyClock::now());
      // Backdates the last tick so the idle time isn't counted. After ten idle seconds the next
      // step is about 0.002 s; without this line it would be more than ten, and a motion just
      // begun would jump ahead.
      last = cycle.next() - kTickPeriod;
    }
  }
}

const Config& Controller::config() const
{
  return core_->config();
}

std::string Controller::calibrationHash() const
{
  return robot_sim::calibrationHash(core_->config().kinematics);
}

Value Controller::field(const std::string& name) const
{
  return core_->read([&name](const SimState& s) { return s.value(name); });
}

void Controller::setField(const std::string& name, const Value& value)
{
  // The robot mode can't be written like other fields: setRobotMode rejects unknown numbers, and
  // the core stops the running program when the arm leaves the running mode. The type is tested
  // first so that a wrong one gives a readable message instead of a variant exception.
  if (name == "robot_mode")
  {
    if (!std::holds_alternative<int32_t>(value))
      throw std::invalid_argument("robot_mode takes an INT32 value");
    setRobotMode(std::get<int32_t>(value));
    return;
  }
  core_->modify([&](SimState& s) { s.setValue(name, value); });
}

Vec6 Controller::jointPositions() const
{
  // std::get throws if the field holds another type, so this relies on actual_q being a Vec6. The
  // other typed getters built on field depend on their fields in the same way.
  return std::get<Vec6>(field("actual_q"));
}

void Controller::setJointPositions(const Vec6& q)
{
  setField("actual_q", q);
}

Vec6 Controller::tcpPose() const
{
  return std::get<Vec6>(field("actual_TCP_pose"));
}

void Controller::setTcpPose(const Vec6& pose)
{
  setField("actual_TCP_pose", pose);
}

void Controller::setTcpOffset(const Vec6& offset)
{
  setField("tcp_offset", offset);
}

void Controller::setTcpForce(const Vec6& wrench)
{
  setField("actual_TCP_force", wrench);
}

uint64_t Controller::digitalInputs() const
{
  return std::get<uint64_t>(field("actual_digital_input_bits"));
}

void Controller::setDigitalInputs(uint64_t bits)
{
  setField("actual_digital_input_bits", bits);
}

void Controller::setDigitalInput(unsigned pin, bool value)
{
  if (pin > 17)
    throw std::invalid_argument("digital pin must be 0..17");
  // Reading and writing the bits happen inside one modify call, so no other change to them can
  // fall in between. With bits 1, setting pin 2 gives 5, and clearing it again gives 1.
  core_->modify([pin, value](SimState& s) {
    uint64_t bits = std::get<uint64_t>(s.value("actual_digital_input_bits"));
    bits = value ? (bits | (1ULL << pin)) : (bits & ~(1ULL << pin));
    s.setValue("actual_digital_input_bits", bits);
  });
}

uint64_t Controller::digitalOutputs() const
{
  return std::get<uint64_t>(field("actual_digital_output_bits"));
}

void Controller::setDigitalOutputs(uint64_t bits)
{
  setField("actual_digital_output_bits", bits);
}

void Controller::setAnalogInput(unsigned channel, double value)
{
  setField(analogInputName(channel, "standard_analog_input"), value);
}

void Controller::setAnalogIoTypes(uint32_t bits)
{
  setField("analog_io_types", bits);
}

void Controller::setToolAnalogInput(unsigned channel, double value)
{
  setField(analogInputName(channel, "tool_analog_input"), value);
}

void Controller::setToolAnalogInputTypes(uint32_t bits)
{
  setField("tool_analog_input_types", bits);
}

// The parameter type picks the alternative stored in Value: int32_t here, uint32_t for the analog
// type bits, double for current and temperature. Changing it would store a different kind of value
// in the field.
void Controller::setToolOutputVoltage(int32_t volts)
{
  setField("tool_output_voltage", volts);
}

void Controller::setToolOutputCurrent(double amperes)
{
  setField("tool_output_current", amperes);
}

void Controller::setToolTemperature(double celsius)
{
  setField("tool_temperature", celsius);
}

int32_t Controller::robotMode() const
{
  return core_->read([](const SimState& s) { return s.robotMode(); });
}

void Controller::setRobotMode(int32_t mode)
{
  // An empty name marks a number that is no robot mode, so the name table doubles as the validity
  // check. setSafetyMode does the same with its own table.
  if (robotModeName(mode).empty())
    throw std::invalid_argument("unknown robot mode " + std::to_string(mode));
  core_->setRobotMode(mode);
}

int32_t Controller::safetyMode() const
{
  return core_->read([](const SimState& s) { return s.safetyMode(); });
}

void Controller::setSafetyMode(int32_t mode)
{
  if (safetyModeName(mode).empty())
    throw std::invalid_argument("unknown safety mode " + std::to_string(mode));
  core_->setSafetyMode(mode);
}

uint32_t Controller::runtimeState() const
{
  return core_->read([](const SimState& s) { return s.runtimeState(); });
}

void Controller::setRuntimeState(uint32_t state)
{
  // The state is unsigned, so one upper bound is enough. It takes kResuming to be the highest
  // state number.
  if (state > runtime_state::kResuming)
    throw std::invalid_argument("unknown runtime state " + std::to_string(state));
  setField("runtime_state", state);
}

void Controller::setSpeedScaling(double scaling)
{
  setField("speed_scaling", scaling);
}

double Controller::targetSpeedFraction() const
{
  return std::get<double>(field("target_speed_fraction"));
}

void Controller::setTargetSpeedFraction(double fraction)
{
  setField("target_speed_fraction", fraction);
}

bool Controller::remoteControl() const
{
  return core_->read([](const SimState& s) { return s.remoteControl(); });
}

// Matters for scripts on an e-Series robot: while this is false, the core records them but doesn't
// run them.
void Controller::setRemoteControl(bool remote)
{
  core_->modify([remote](SimState& s) { s.setRemoteControl(remote); });
}

bool Controller::teachButtonPressed() const
{
  return core_->read([](const SimState& s) { return s.teachButtonPressed(); });
}

void Controller::setTeachButtonPressed(bool pressed)
{
  core_->modify([pressed](SimState& s) { s.setTeachButtonPressed(pressed); });
}

std::string Controller::loadedProgram() const
{
  return core_->read([](const SimState& s) { return s.loadedProgram(); });
}

// Stores the path exactly as given and leaves a running program alone. SimCore::load, in contrast,
// insists on ".urp", completes relative names and stops the program first.
void Controller::setLoadedProgram(const std::string& path)
{
  core_->modify([&path](SimState& s) { s.setLoadedProgram(path); });
}

void Controller::setProgramDuration(double seconds)
{
  core_->modify([seconds](SimState& s) { s.setProgramDuration(seconds); });
}

bool Controller::externalControlConnected() const
{
  return core_->read([](const SimState& s) { return s.externalControlConnected(); });
}

// Returned by value, as are the other record getters, so the caller's copy isn't affected by later
// traffic or by clearRecords.
std::vector<ReceivedScript> Controller::receivedScripts() const
{
  return core_->records().scripts();
}

std::vector<std::string> Controller::dashboardCommands() const
{
  return core_->records().dashboardCommands();
}

std::vector<std::string> Controller::dashboardRawCommands() const
{
  return core_->records().dashboardRawCommands();
}

std::map<std::string, Value> Controller::rtdeInputs() const
{
  return core_->records().rtdeInputs();
}

uint64_t Controller::rtdeInputPackages() const
{
  return core_->records().rtdeInputPackages();
}

std::vector<TrajectoryFrame> Controller::trajectoryFrames() const
{
  return core_->records().trajectoryFrames();
}

std::vector<int32_t> Controller::trajectoryResults() const
{
  return core_->records().trajectoryResults();
}

std::vector<ScriptCommandFrame> Controller::scriptCommands() const
{
  return core_->records().scriptCommands();
}

std::vector<LowBandwidthPoint> Controller::lowBandwidthPoints() const
{
  return core_->records().lowBandwidthPoints();
}

std::vector<GlobalVariable> Controller::globals() const
{
  return core_->records().globals();
}

// Forgets only what was received. Robot state and injected faults are kept.
void Controller::clearRecords()
{
  core_->records().clear();
}

void Controller::closeChannel(Channel channel)
{
  core_->faults().closeChannel(channel);
}

void Controller::setStalled(Channel channel, bool stalled)
{
  core_->faults().setStalled(channel, stalled);
}

// Passes the delay on unchecked; the limit of 0 to 600000 ms applies to the text command only.
void Controller::setAnswerDelay(Channel channel, std::chrono::milliseconds delay)
{
  core_->faults().setDelay(channel, delay);
}

void Controller::setRefuseConnections(Channel channel, bool refuse)
{
  core_->faults().setRefuse(channel, refuse);
}

void Controller::sendMalformed(Malformed kind)
{
  core_->faults().injectMalformed(kind);
}

void Controller::setRtdeStreamHeld(bool held)
{
  core_->faults().setRtdeStreamHeld(held);
}

void Controller::setDashboardDrops(int64_t count)
{
  core_->faults().setDashboardDrops(count);
}

void Controller::queueDashboardAnswer(const std::string& text)
{
  core_->faults().queueDashboardAnswer(text);
}

}  // namespace robot_sim
