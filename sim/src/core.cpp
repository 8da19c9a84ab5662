/*
 * Carries out the operations behind the servers and the Controller: advancing time, changing
 * modes, and loading, starting and stopping programs. State is reached through read and modify,
 * and a pair of change counters lets the tick thread sleep while nothing moves. Programs run
 * through runner_, whose start and stop take a callback that makes the matching state change, so
 * program and state change together. receiveScript decides whether a script is ignored, executed
 * at once or started as a program. Programs refer back to this core and must be stopped before it
 * goes away.
 */
#include "robot_sim/core.h"

#include "robot_sim/external_control.h"
#include "robot_sim/log.h"
#include "robot_sim/script_program.h"

namespace robot_sim
{
namespace
{
/// File name of a program path.
std::string fileName(const std::string& path)
{
  // "/programs/a.urp" gives "a.urp"; a path without a slash is returned whole.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool endsWith(const std::string& text, const std::string& suffix)
{
  // The size test must come first: for a text shorter than the suffix, the unsigned subtraction
  // would wrap around.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}
}  // namespace

// state_ is built from the member config_, as the parameter has been moved from by then. Members
// are initialised in declaration order, so config_ has to be declared before state_.
SimCore::SimCore(Config config) : config_(std::move(config)), state_(config_)
{
}

SimCore::~SimCore()
{
  stopPrograms();
}

void SimCore::stopPrograms()
{
  runner_.stop();
}

bool SimCore::tick(double dt)
{
  return modify([this, dt](SimState& s) {
    s.tick(dt);
    // Notes which changes this tick has taken into account. waitForChange compares the two
    // counters to find out whether anything was modified since.
    ticked_ = modifications_;
    return s.changesWithTime();
  });
}

// Returns false without waiting if a change came in after the last tick, so that tickLoop handles
// it in its normal rhythm. Returns true after a wait, which tells tickLoop to restart its clock. A
// stop request also ends the wait.
bool SimCore::waitForChange(const std::atomic<bool>& stop)
{
  std::unique_lock<std::mutex> lock(mutex_);
  if (modifications_ != ticked_)
    return false;
  changed_.wait(lock, [&] { return modifications_ != ticked_ || stop; });
  return true;
}

void SimCore::wakeWaiters()
{
  // Holding the mutex closes a gap: the stop flag is set without it, and a notification sent
  // between a waiter's test of that flag and its falling asleep would be lost.
  std::lock_guard<std::mutex> lock(mutex_);
  changed_.notify_all();
}

void SimCore::setRobotMode(int32_t mode)
{
  // Leaving the running mode ends the program first; setting kRunning again doesn't disturb it.
  if (mode != robot_mode::kRunning)
    stopProgram();
  modify([mode](SimState& s) { s.setRobotMode(mode); });
}

void SimCore::setSafetyMode(int32_t mode)
{
  modify([mode](SimState& s) { s.setSafetyMode(mode); });
}

void SimCore::powerOn(bool release_brakes)
{
  modify([release_brakes](SimState& s) { s.startPowerOn(release_brakes); });
}

// Ending the program and switching the power off happen in one modify call, so no reader sees the
// one without the other.
void SimCore::powerOff()
{
  runner_.stop([this] {
    modify([](SimState& s) {
      if (s.programKind() != SimState::ProgramKind::None)
        s.endProgram();
      s.setRobotMode(robot_mode::kPowerOff);
    });
  });
}

bool SimCore::play()
{
  enum class Action
  {
    Refuse,
    Nothing,
    Start
  };
  // Decides without starting anything. Readiness is tested before the paused case, so a paused
  // program can't be resumed on a robot that isn't ready. Resuming only changes the runtime state,
  // and a program already playing is left as it is.
  const Action action = modify([](SimState& s) {
    if (s.loadedProgram().empty() || !s.readyToRun())
      return Action::Refuse;
    if (s.runtimeState() == runtime_state::kPaused)
    {
      s.setRuntimeState(runtime_state::kPlaying);
      return Action::Nothing;
    }
    if (s.runtimeState() == runtime_state::kPlaying)
      return Action::Nothing;
    return Action::Start;
  });
  // True when the program was resumed or was already playing, false when the request was refused.
  if (action != Action::Start)
    return action == Action::Nothing;
  runner_.start([this]() -> std::unique_ptr<Program> {
    return modify([this](SimState& s) -> std::unique_ptr<Program> {
      // Only the last part of the path is compared, so the external-control program is recognised
      // in any directory. Other loaded programs get no Program object: the callback returns null
      // and only the state shows them as playing.
      const bool external = fileName(s.loadedProgram()) == config_.external_control_program;
      const uint64_t generation =
          s.beginProgram(external ? SimState::ProgramKind::ExternalControl : SimState::ProgramKind::Urp);
      logInfo("playing " + s.loadedProgram());
      if (external)
        return ExternalControlProgram::fetching(*this, generation);
      return nullptr;
    });
  });
  return true;
}

bool SimCore::pause()
{
  return modify([](SimState& s) {
    if (s.runtimeState() != runtime_state::kPlaying)
      return false;
    s.setRuntimeState(runtime_state::kPaused);
    return true;
  });
}

void SimCore::stopProgram()
{
  runner_.stop([this] {
    modify([](SimState& s) {
      // The runtime state is tested as well because Controller::setRuntimeState can set it to
      // playing without any program behind it.
      if (s.programKind() != SimState::ProgramKind::None || s.runtimeState() != runtime_state::kStopped)
        s.endProgram();
    });
  });
}

bool SimCore::load(const std::string& file)
{
  // Tested before stopProgram, so a refused name leaves the running program untouched. An accepted
  // "a.urp" becomes "/programs/a.urp", while a name starting with a slash is kept.
  if (!endsWith(file, ".urp"))
    return false;
  stopProgram();
  modify([&file](SimState& s) { s.setLoadedProgram(!file.empty() && file[0] == '/' ? file : "/programs/" + file); });
  return true;
}

bool SimCore::unlockProtectiveStop()
{
  const double hold = config_.protective_stop_hold;
  return modify([hold](SimState& s) {
    // Nothing to unlock counts as success. Otherwise the stop must have lasted at least the
    // configured hold: with a hold of 5, an age of 4 is refused and 5 is accepted.
    if (s.safetyMode() != safety_mode::kProtectiveStop)
      return true;
    if (s.protectiveStopAge() < hold)
      return false;
    s.setSafetyMode(safety_mode::kNormal);
    return true;
  });
}

void SimCore::restartSafety()
{
  powerOff();
  modify([](SimState& s) { s.setSafetyMode(safety_mode::kNormal); });
}

void SimCore::shutdown()
{
  powerOff();
}

void SimCore::receiveScript(const ScriptUnit& unit, Channel channel)
{
  // Recorded before any check, so scripts that are ignored or refused below still show up among
  // the received ones.
  records_.addScript(channel, unit.text);
  // Only the e-Series distinguishes local from remote control here; for the other series the test
  // passes regardless of the flag.
  const bool remote = read([this](const SimState& s) { return config_.series != Series::ESeries || s.remoteControl(); });
  if (!remote)
  {
    logWarn(std::string("script on the ") + channelName(channel) + " port ignored: robot is in local control");
    return;
  }
  const bool motion = hasMotionCommand(unit.text);
  if (unit.kind == ScriptUnit::Kind::SecondaryProgram && motion)
  {
    // The controller refuses to compile a secondary program that moves the arm.
    logWarn("secondary program refused: motion commands (movej, movel, stopj, stopl) run only in a primary program");
    return;
  }
  // A single statement that moves the arm runs as a program of its own, as on the robot.
  if (unit.kind == ScriptUnit::Kind::SecondaryProgram || (unit.kind == ScriptUnit::Kind::Statement && !motion))
  {
    // Nothing sets this flag, so the interpreter can't be cancelled through it. The text is
    // executed within this call, without runner_, and a running program is not replaced.
    std::atomic<bool> never{ false };
    ScriptInterpreter interpreter(*this);
    if (unit.kind == ScriptUnit::Kind::SecondaryProgram)
      interpreter.executeProgram(unit.text, never);
    else
      interpreter.execute(unit.text, never);
    return;
  }
  if (!read([](const SimState& s) { return s.readyToRun(); }))
  {
    logWarn("program not started: the robot is not running (power, brakes or safety)");
    return;
  }
  const bool external = isExternalControlProgram(unit.text);
  logInfo(external ? "external-control program received" : "program received");
  // Starting the program stops the running one and with it the arm; a stopj/stopl at the new
  // program's start brings the arm to rest from the velocities it had.
  const std::optional<Vec6> velocity = read([](const SimState& s) -> std::optional<Vec6> {
    if (s.motion().idle())
      return std::nullopt;
    return s.arm().qd;
  });
  // unit is captured by reference, so the callback has to run before receiveScript returns. The
  // generation from beginProgram is handed to the new program as the number of its run.
  runner_.start([this, external, &unit, velocity]() -> std::unique_ptr<Program> {
    const uint64_t generation = modify([external](SimState& s) {
      return s.beginProgram(external ? SimState::ProgramKind::ExternalControl : SimState::ProgramKind::Script);
    });
    if (external)
      return std::make_unique<ExternalControlProgram>(*this, unit.text, generation);
    return std::make_unique<ScriptProgram>(*this, unit.text, generation, velocity);
  });
}

void SimCore::applyBuiltin(const BuiltinCall& call)
{
  modify([&call](SimState& s) {
    switch (call.kind)
    {
      case BuiltinCall::Kind::ZeroFtSensor:
        s.zeroFtSensor();
        break;
      case BuiltinCall::Kind::SetPayload:
      {
        Vec3 cog{};
        // With fewer than four arguments the centre of gravity stays at zero. The mass is
        // required: at(0) throws if the list is empty.
        if (call.arguments.size() >= 4)
          cog = Vec3{ call.arguments[1], call.arguments[2], call.arguments[3] };
        s.setPayload(call.arguments.at(0), cog);
        break;
      }
      case BuiltinCall::Kind::SetToolVoltage:
        s.setToolVoltage(call.arguments.at(0));
        break;
    }
  });
}

// The first element selects the command and the others are its arguments, scaled by kFrameMult.
// For case 1, elements 1 to 4 become arguments 0 to 3, mass first, so applyBuiltin takes the
// centre of gravity from them. An unknown number is logged and changes nothing.
void SimCore::applyScriptCommand(const ScriptCommandFrame& f)
{
  switch (f[0])
  {
    case 0:
      applyBuiltin(BuiltinCall{ BuiltinCall::Kind::ZeroFtSensor, {} });
      break;
    case 1:
      applyBuiltin(BuiltinCall{ BuiltinCall::Kind::SetPayload,
                                { f[1] / kFrameMult, f[2] / kFrameMult, f[3] / kFrameMult, f[4] / kFrameMult } });
      break;
    case 2:
      applyBuiltin(BuiltinCall{ BuiltinCall::Kind::SetToolVoltage, { f[1] / kFrameMult } });
      break;
    default:
      logWarn("external control: unknown script command " + std::to_string(f[0]));
      break;
  }
}

void SimCore::applyRtdeInputs(const std::vector<std::pair<std::string, Value>>& inputs)
{
  records_.addRtdeInputs(inputs);
  // The inputs of one package are applied in a single modify call, so a reader never sees half of
  // them.
  modify([&inputs](SimState& s) { s.applyInputs(inputs); });
}

}  // namespace robot_sim
