/*
 * Models the robot controller's state as a map of named fields plus the arm, the motion queue, the
 * force sensor and the program and power sequences. Reading a name gives either the stored value
 * or one derived on the spot from that state, while writes go through setters that keep the parts
 * consistent. tick moves everything forward in a fixed order: power steps, program time, motion,
 * then tool speed from the pose change. Nothing here takes a lock, so callers must serialise
 * access.
 */
#include "robot_sim/sim_state.h"

#include "robot_sim/kinematics.h"
#include "robot_sim/rtde_codec.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <unordered_map>

namespace robot_sim
{
// Fields calculated at each read. Several output names can share one entry, so for example
// actual_q and target_q read the same.
enum class SimState::DerivedField : uint8_t
{
  Timestamp,
  Joints,
  JointSpeeds,
  JointAccelerations,
  TcpPose,
  TcpSpeed,
  TcpForce,
  FtRawWrench,
  TcpForceScalar,
  Currents,
  TargetMoment,
  ExecutionTime,
  RobotCurrent,
  RobotStatusBits,
  SafetyStatusBits,
  SafetyStatus,
  JointMode,
  ToolMode,
  ConfigurableInputs,
  ConfigurableOutputs
};

namespace
{
// Wait before each power step: from power off to running takes two steps, so at least 0.4 s,
// rounded up to the next tick.
constexpr double kPowerStepSeconds = 0.2;

// Entering one of these modes pauses a playing program in setSafetyMode. Reduced and recovery are
// not among them.
bool isStopMode(int32_t mode)
{
  return mode == safety_mode::kProtectiveStop || mode == safety_mode::kSafeguardStop ||
         mode == safety_mode::kSystemEmergencyStop || mode == safety_mode::kRobotEmergencyStop ||
         mode == safety_mode::kViolation || mode == safety_mode::kFault ||
         mode == safety_mode::kAutomaticModeSafeguardStop || mode == safety_mode::kSystemThreePositionEnablingStop;
}

bool poweredMode(int32_t mode)
{
  return mode == robot_mode::kPowerOn || mode == robot_mode::kIdle || mode == robot_mode::kBackdrive ||
         mode == robot_mode::kRunning;
}

int32_t jointModeFor(int32_t robot)
{
  switch (robot)
  {
    case robot_mode::kPowerOn:
      return 246;  // motor initialisation
    case robot_mode::kIdle:
      return 255;
    case robot_mode::kBackdrive:
      return 238;
    case robot_mode::kRunning:
      return 253;
    case robot_mode::kUpdatingFirmware:
      return 249;
    default:
      return 239;  // power off
  }
}

// Some modes set several bits: a robot emergency stop gives bits 6, 7 and 10, so 64 + 128 + 1024 =
// 1216. The three safeguard-like stops share bit 4 and do not set bit 10. A mode without a case
// gives 0.
uint32_t safetyStatusBits(int32_t mode)
{
  switch (mode)
  {
    case safety_mode::kNormal:
      return 1u << 0;
    case safety_mode::kReduced:
      return 1u << 1;
    case safety_mode::kProtectiveStop:
      return (1u << 2) | (1u << 10);
    case safety_mode::kRecovery:
      return 1u << 3;
    case safety_mode::kSafeguardStop:
    case safety_mode::kAutomaticModeSafeguardStop:
    case safety_mode::kSystemThreePositionEnablingStop:
      return 1u << 4;
    case safety_mode::kSystemEmergencyStop:
      return (1u << 5) | (1u << 7) | (1u << 10);
    case safety_mode::kRobotEmergencyStop:
      return (1u << 6) | (1u << 7) | (1u << 10);
    case safety_mode::kViolation:
      return (1u << 8) | (1u << 10);
    case safety_mode::kFault:
      return (1u << 9) | (1u << 10);
    default:
      return 0;
  }
}

/// Converts between scalar types where the value fits; otherwise the types must match.
Value convert(const Value& value, FieldType type, const std::string& name)
{
  // Doubles and vectors pass only here or not at all, because the conversion below starts from
  // bool and integer values.
  if (typeOf(value) == type)
    return value;
  // Reads a bool or integer into one signed type wide enough for a negative int32 as well as a
  // large uint64. It returns false for the other types, so a double is never cut down to an
  // integer.
  auto integral = [](const Value& v, long double& out) {
    if (std::holds_alternative<bool>(v))
      out = std::get<bool>(v);
    else if (std::holds_alternative<uint8_t>(v))
      out = std::get<uint8_t>(v);
    else if (std::holds_alternative<uint32_t>(v))
      out = std::get<uint32_t>(v);
    else if (std::holds_alternative<uint64_t>(v))
      out = static_cast<long double>(std::get<uint64_t>(v));
    else if (std::holds_alternative<int32_t>(v))
      out = std::get<int32_t>(v);
    else
      return false;
    return true;
  };
  long double n = 0;
  if (integral(value, n))
  {
    switch (type)
    {
      case FieldType::Bool:
        // Only 0 and 1 become a bool; 2 leaves the switch and ends in the exception below. The
        // integer cases work the same way: 200 fits a uint8, 300 does not, and -1 fits no unsigned
        // type.
        if (n == 0 || n == 1)
          return n == 1;
        break;
      case FieldType::Uint8:
        if (n >= 0 && n <= 255)
          return static_cast<uint8_t>(n);
        break;
      case FieldType::Uint32:
        if (n >= 0 && n <= std::numeric_limits<uint32_t>::max())
          return static_cast<uint32_t>(n);
        break;
      case FieldType::Uint64:
        if (n >= 0)
          return static_cast<uint64_t>(n);
        break;
      case FieldType::Int32:
        if (n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max())
          return static_cast<int32_t>(n);
        break;
      case FieldType::Double:
        return static_cast<double>(n);
      default:
        break;
    }
  }
  throw std::invalid_argument(std::string("value of type ") + rtde::typeName(typeOf(value)) + " does not fit field '" +
                              name + "' of type " + rtde::typeName(type));
}

// Replaces only the bits chosen by mask, moved up by shift. With bits 0x0500, shift 8, mask 0x03
// and values 0x02, m is 0x0300, 0x0400 is kept and 0x0200 added, giving 0x0600.
void setBits(uint64_t& bits, unsigned shift, uint8_t mask, uint8_t values)
{
  const uint64_t m = static_cast<uint64_t>(mask) << shift;
  bits = (bits & ~m) | ((static_cast<uint64_t>(values) << shift) & m);
}

// The RTDE output names of the derived fields.
const std::unordered_map<std::string, SimState::DerivedField>& derivedFields()
{
  using F = SimState::DerivedField;
  static const std::unordered_map<std::string, F> fields = {
    { "timestamp", F::Timestamp },
    { "actual_q", F::Joints },
    { "target_q", F::Joints },
    { "actual_qd", F::JointSpeeds },
    { "target_qd", F::JointSpeeds },
    { "target_qdd", F::JointAccelerations },
    { "actual_TCP_pose", F::TcpPose },
    { "target_TCP_pose", F::TcpPose },
    { "actual_TCP_speed", F::TcpSpeed },
    { "target_TCP_speed", F::TcpSpeed },
    { "actual_TCP_force", F::TcpForce },
    { "ft_raw_wrench", F::FtRawWrench },
    { "tcp_force_scalar", F::TcpForceScalar },
    { "actual_current", F::Currents },
    { "target_current", F::Currents },
    { "joint_control_output", F::Currents },
    { "actual_current_window", F::Currents },
    { "target_moment", F::TargetMoment },
    { "actual_execution_time", F::ExecutionTime },
    { "actual_robot_current", F::RobotCurrent },
    { "robot_status_bits", F::RobotStatusBits },
    { "safety_status_bits", F::SafetyStatusBits },
    { "safety_status", F::SafetyStatus },
    { "joint_mode", F::JointMode },
    { "tool_mode", F::ToolMode },
    { "actual_configurable_digital_input_bits", F::ConfigurableInputs },
    { "actual_configurable_digital_output_bits", F::ConfigurableOutputs },
  };
  return fields;
}
}  // namespace

// Gives each field a zero of its declared type first and real defaults afterwards. The types
// matter: get<T> reads a field back as one fixed type, so a default of another type would fail at
// the first read.
SimState::SimState(const Config& config)
  : config_(config)
  , start_(std::chrono::steady_clock::now())
  , program_duration_(config.program_duration)
  , loaded_program_(config.loaded_program)
  , remote_control_(config.remote_control)
{
  // The names come from the ESeries list whatever series is configured; fieldRef and setValue
  // check a name against the configured series.
  for (const auto& name : rtde::outputFieldNames(Series::ESeries))
  {
    switch (*rtde::outputFieldType(name, Series::ESeries))
    {
      case FieldType::Bool:
        values_[name] = false;
        break;
      case FieldType::Uint8:
        values_[name] = uint8_t{ 0 };
        break;
      case FieldType::Uint32:
        values_[name] = uint32_t{ 0 };
        break;
      case FieldType::Uint64:
        values_[name] = uint64_t{ 0 };
        break;
      case FieldType::Int32:
        values_[name] = int32_t{ 0 };
        break;
      case FieldType::Double:
        values_[name] = 0.0;
        break;
      case FieldType::Vector3d:
        values_[name] = Vec3{};
        break;
      case FieldType::Vector6d:
        values_[name] = Vec6{};
        break;
      case FieldType::Vector6Int32:
        values_[name] = Vec6Int32{};
        break;
      case FieldType::Vector6Uint32:
        values_[name] = Vec6Uint32{};
        break;
    }
  }
  values_["robot_mode"] = config.robot_mode;
  values_["safety_mode"] = config.safety_mode;
  values_["runtime_state"] = runtime_state::kStopped;
  values_["speed_scaling"] = 1.0;
  values_["target_speed_fraction"] = 1.0;
  values_["joint_temperatures"] = Vec6{ 30.0, 30.5, 31.0, 31.5, 32.0, 32.5 };
  values_["tool_temperature"] = 33.0;
  values_["actual_main_voltage"] = 48.0;
  values_["actual_robot_voltage"] = 48.0;
  values_["actual_joint_voltage"] = Vec6{ 47.8, 47.8, 47.8, 47.8, 47.8, 47.8 };
  values_["actual_tool_accelerometer"] = Vec3{ 0.0, 0.0, 9.81 };
  arm_.q = config.joint_positions;
  // Must follow the joint positions and the zeroed tcp_offset, which tcpPose reads. Without it the
  // first tick would see a jump from a zero pose and report a large tool speed.
  last_tcp_pose_ = tcpPose();
}

// Seconds since construction on the steady clock, so changes to the system time do not disturb the
// power steps or timestamps.
double SimState::elapsed() const
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

int32_t SimState::robotMode() const
{
  return get<int32_t>("robot_mode");
}

void SimState::setRobotMode(int32_t mode)
{
  values_["robot_mode"] = mode;
  // Drops a pending power sequence, whose next step would otherwise overwrite the mode just set.
  power_sequence_ = false;
}

int32_t SimState::safetyMode() const
{
  return get<int32_t>("safety_mode");
}

void SimState::setSafetyMode(int32_t mode)
{
  const int32_t before = safetyMode();
  values_["safety_mode"] = mode;
  // The time is taken only on entry, so setting a protective stop again does not restart its age.
  // Any other mode resets it to -1, which stands for no protective stop.
  if (mode == safety_mode::kProtectiveStop && before != mode)
    protective_stop_at_ = elapsed();
  else if (mode != safety_mode::kProtectiveStop)
    protective_stop_at_ = -1.0;
  // The program is paused, not ended, so its generation and queued motion survive. Leaving the
  // stop mode does not resume it here.
  if (isStopMode(mode) && runtimeState() == runtime_state::kPlaying)
    setRuntimeState(runtime_state::kPaused);
}

uint32_t SimState::runtimeState() const
{
  return get<uint32_t>("runtime_state");
}

void SimState::setRuntimeState(uint32_t state)
{
  values_["runtime_state"] = state;
}

bool SimState::readyToRun() const
{
  const int32_t safety = safetyMode();
  return robotMode() == robot_mode::kRunning && (safety == safety_mode::kNormal || safety == safety_mode::kReduced);
}

// Starts the sequence that tick carries out: power on, idle and, if the brakes are to be released,
// running. It does nothing if the arm is running, or idle with no release asked for.
void SimState::startPowerOn(bool release_brakes)
{
  const int32_t mode = robotMode();
  if (mode == robot_mode::kRunning)
    return;
  if (mode == robot_mode::kIdle && !release_brakes)
    return;
  // A release asked for earlier in the same sequence is kept: startPowerOn(true) followed by
  // startPowerOn(false) during power-on still ends in running. A leftover flag from a finished
  // sequence is ignored.
  release_brakes_ = release_brakes || (power_sequence_ && release_brakes_);
  // An arm that already has power keeps its mode, so a start from idle goes straight on to running
  // at the next step.
  if (!poweredMode(mode))
    values_["robot_mode"] = robot_mode::kPowerOn;
  power_sequence_ = true;
  power_step_at_ = elapsed() + kPowerStepSeconds;
}

double SimState::protectiveStopAge() const
{
  if (protective_stop_at_ < 0.0)
    return -1.0;
  return elapsed() - protective_stop_at_;
}

// The returned generation identifies this program. Whoever runs it hands the number back to
// endProgram(generation) when done.
uint64_t SimState::beginProgram(ProgramKind kind)
{
  program_kind_ = kind;
  program_elapsed_ = 0.0;
  setRuntimeState(runtime_state::kPlaying);
  return ++program_generation_;
}

void SimState::endProgram(uint64_t generation)
{
  // Ignores a late call from a program that was already stopped or replaced.
  if (generation == program_generation_ && program_kind_ != ProgramKind::None)
    endProgram();
}

void SimState::endProgram()
{
  program_kind_ = ProgramKind::None;
  // Makes the number held by the ended program stale: if it was 5, this gives 6 and the next
  // program 7, so a late endProgram(5) changes nothing.
  ++program_generation_;
  setRuntimeState(runtime_state::kStopped);
  stopMotion();
}

void SimState::stopMotion()
{
  motion_.clear(arm_);
}

// A pose set from outside wins over the kinematics. Otherwise the result is cached until the
// joints or the tool offset change, so repeated reads within a tick cost one calculation. The
// method is const but writes the cache, so even readers must not run at the same time.
Vec6 SimState::tcpPose() const
{
  if (arm_.tcp_pose_override)
    return *arm_.tcp_pose_override;
  const Vec6& tcp_offset = get<Vec6>("tcp_offset");
  if (!pose_cache_.valid || pose_cache_.q != arm_.q || pose_cache_.tcp_offset != tcp_offset)
  {
    pose_cache_.pose = forwardKinematics(config_.kinematics, arm_.q, tcp_offset);
    pose_cache_.q = arm_.q;
    pose_cache_.tcp_offset = tcp_offset;
    pose_cache_.valid = true;
  }
  return pose_cache_.pose;
}

// Power steps follow the real clock, while program time and motion follow dt. Motion comes before
// the pose is read, so the tool speed covers the movement of this tick.
void SimState::tick(double dt)
{
  const double now = elapsed();
  if (power_sequence_ && now >= power_step_at_)
  {
    const int32_t mode = robotMode();
    if (mode == robot_mode::kPowerOn)
    {
      values_["robot_mode"] = robot_mode::kIdle;
      power_step_at_ = now + kPowerStepSeconds;
      // Without a brake release the sequence is over at idle.
      power_sequence_ = release_brakes_;
    }
    else if (mode == robot_mode::kIdle && release_brakes_)
    {
      values_["robot_mode"] = robot_mode::kRunning;
      power_sequence_ = false;
    }
    else
    {
      // The mode is neither of the two steps, for example backdrive, so there is nothing left to
      // do.
      power_sequence_ = false;
    }
  }

  const bool playing = runtimeState() == runtime_state::kPlaying;
  // Only Urp programs end by themselves, and a duration of 0 or less means no limit. Time adds up
  // only while playing, so a pause does not use it up.
  if (program_kind_ == ProgramKind::Urp && playing && program_duration_ > 0.0)
  {
    program_elapsed_ += dt;
    if (program_elapsed_ >= program_duration_)
      endProgram();
  }

  // Both speed factors apply together and negative ones count as 0. With 1.0 and 0.5, a tick of
  // 0.008 s moves the motion on by 0.004 s. While paused or not ready the scale is 0, which holds
  // the motion in place without dropping it.
  const double scale = (playing && readyToRun()) ? std::max(0.0, get<double>("speed_scaling")) *
                                                       std::max(0.0, get<double>("target_speed_fraction")) :
                                                   0.0;
  velocity_scale_ = scale;
  if (scale > 0.0 && !motion_.idle())
    motion_.advance(dt * scale, arm_, [this](const Vec6& start, const Vec6& pose) {
      return straightLinePath(config_.kinematics, start, pose, get<Vec6>("tcp_offset"));
    });

  const Vec6 pose = tcpPose();
  // Guards the divisions; with dt at 0 the last speed stays.
  if (dt > 0.0)
  {
    for (size_t i = 0; i < 3; ++i)
      tcp_speed_[i] = (pose[i] - last_tcp_pose_[i]) / dt;
    const Mat3 r0 = rotationFromVector(Vec3{ last_tcp_pose_[3], last_tcp_pose_[4], last_tcp_pose_[5] });
    const Mat3 r1 = rotationFromVector(Vec3{ pose[3], pose[4], pose[5] });
    // The turn since the last tick is found in the old tool frame and rotated by r0 into the base
    // frame. Subtracting the rotation vectors would fail near half a turn: about one axis, 3.14 to
    // -3.14 is a turn of some 0.003 rad, not -6.28.
    const Vec3 w = multiply(r0, vectorFromRotation(multiply(transpose(r0), r1)));
    for (size_t i = 0; i < 3; ++i)
      tcp_speed_[3 + i] = w[i] / dt;
  }
  last_tcp_pose_ = pose;
}

bool SimState::changesWithTime() const
{
  const bool timed_program =
      program_kind_ == ProgramKind::Urp && runtimeState() == runtime_state::kPlaying && program_duration_ > 0.0;
  // The last tool speed counts too: after a motion ends, one more tick is needed to bring the
  // reported speed back to zero.
  return power_sequence_ || timed_program || !motion_.idle() || tcp_speed_ != Vec6{};
}

// The time t feeds only the timestamp and the small waves in the simulated readings; everything
// else comes from the current state.
Value SimState::derived(DerivedField field, double t) const
{
  switch (field)
  {
    case DerivedField::Timestamp:
      return t;
    case DerivedField::Joints:
      return arm_.q;
    case DerivedField::JointSpeeds:
    {
      // arm_.qd is the speed at full scale. Motion time runs slower by velocity_scale_, so speeds
      // shrink by that factor and accelerations by its square: at 0.5, 1 rad/s reads as 0.5 and 2
      // rad/s^2 as 0.5.
      Vec6 qd{};
      for (size_t i = 0; i < 6; ++i)
        qd[i] = arm_.qd[i] * velocity_scale_;
      return qd;
    }
    case DerivedField::JointAccelerations:
    {
      Vec6 qdd{};
      for (size_t i = 0; i < 6; ++i)
        qdd[i] = arm_.qdd[i] * velocity_scale_ * velocity_scale_;
      return qdd;
    }
    case DerivedField::TcpPose:
      return tcpPose();
    case DerivedField::TcpSpeed:
      return tcp_speed_;
    case DerivedField::TcpForce:
    {
      Vec6 f{};
      for (size_t i = 0; i < 6; ++i)
        f[i] = ft_raw_[i] - ft_offset_[i];
      return f;
    }
    case DerivedField::FtRawWrench:
      return ft_raw_;
    case DerivedField::TcpForceScalar:
      // Length of the force part alone, the three torques being left out: net forces of 3, 4 and 0
      // N give 5.
      return std::sqrt((ft_raw_[0] - ft_offset_[0]) * (ft_raw_[0] - ft_offset_[0]) +
                       (ft_raw_[1] - ft_offset_[1]) * (ft_raw_[1] - ft_offset_[1]) +
                       (ft_raw_[2] - ft_offset_[2]) * (ft_raw_[2] - ft_offset_[2]));
    case DerivedField::Currents:
    {
      // Small currents that keep moving while the arm is powered.
      Vec6 c{};
      // The first three joints swing between 0.78 and 0.82, the others between 0.18 and 0.22.
      // Adding the joint index to the angle keeps them out of step, and without power all stay at
      // 0.
      if (poweredMode(robotMode()))
        for (size_t i = 0; i < 6; ++i)
          c[i] = (i < 3 ? 0.8 : 0.2) + 0.02 * std::sin(2.0 * t + static_cast<double>(i));
      return c;
    }
    case DerivedField::TargetMoment:
    {
      Vec6 m{};
      if (poweredMode(robotMode()))
        for (size_t i = 0; i < 6; ++i)
          m[i] = (i < 3 ? 8.0 : 1.0) + 0.2 * std::sin(2.0 * t + static_cast<double>(i));
      return m;
    }
    case DerivedField::ExecutionTime:
      return 0.35 + 0.05 * std::sin(7.0 * t);
    case DerivedField::RobotCurrent:
      return poweredMode(robotMode()) ? 0.6 + 0.05 * std::sin(3.0 * t) : 0.0;
    case DerivedField::RobotStatusBits:
    {
      // A powered arm with a playing program and the teach button released gives 1 + 2 = 3.
      uint32_t bits = 0;
      if (poweredMode(robotMode()))
        bits |= 1u << 0;
      if (runtimeState() == runtime_state::kPlaying)
        bits |= 1u << 1;
      if (teach_button_pressed_)
        bits |= 1u << 2;
      return bits;
    }
    case DerivedField::SafetyStatusBits:
      return safetyStatusBits(safetyMode());
    case DerivedField::SafetyStatus:
      return safetyMode();
    case DerivedField::JointMode:
    {
      Vec6Int32 modes{};
      modes.fill(jointModeFor(robotMode()));
      return modes;
    }
    case DerivedField::ToolMode:
      return static_cast<uint32_t>(jointModeFor(robotMode()));
    case DerivedField::ConfigurableInputs:
      // The configurable inputs are bits 8 to 15 of the full input word: 0x0300 reads as 3. The
      // outputs below use the same layout.
      return (get<uint64_t>("actual_digital_input_bits") >> 8) & 0xff;
    case DerivedField::ConfigurableOutputs:
      return (get<uint64_t>("actual_digital_output_bits") >> 8) & 0xff;
  }
  return Value();
}

Value SimState::value(const std::string& name) const
{
  return valueAt(fieldRef(name), elapsed());
}

// Resolves a name once so that repeated reads through valueAt skip the lookup. A stored field is
// kept as a pointer into values_, so the reference shows later writes and must not outlive this
// object.
SimState::FieldRef SimState::fieldRef(const std::string& name) const
{
  if (!rtde::outputFieldType(name, config_.series))
    throw std::invalid_argument("unknown RTDE output field '" + name + "'");
  FieldRef field;
  const auto it = derivedFields().find(name);
  if (it != derivedFields().end())
    field.derived = it->second;
  else
    field.stored = &values_.at(name);
  return field;
}

// The caller passes t, which lets a group of fields be read for the same instant.
Value SimState::valueAt(const FieldRef& field, double t) const
{
  return field.derived ? derived(*field.derived, t) : *field.stored;
}

// The value is converted before anything changes, so a wrong type throws and leaves the state as
// it was. Names that stand for other state are then redirected to it, and the rest are stored
// directly.
void SimState::setValue(const std::string& name, const Value& raw)
{
  const auto type = rtde::outputFieldType(name, config_.series);
  if (!type)
    throw std::invalid_argument("unknown RTDE output field '" + name + "'");
  const Value value = convert(raw, *type, name);
  if (name == "actual_q" || name == "target_q")
  {
    // A motion still queued would pull the arm away from the joints set here. The pose override
    // goes as well, so that the tool pose follows the new joints.
    motion_.clear(arm_);
    arm_.q = std::get<Vec6>(value);
    arm_.tcp_pose_override.reset();
    return;
  }
  if (name == "actual_TCP_pose" || name == "target_TCP_pose")
  {
    // Affects only the reported tool pose; the joints do not move to match it.
    arm_.tcp_pose_override = std::get<Vec6>(value);
    return;
  }
  if (name == "actual_TCP_force" || name == "ft_raw_wrench")
  {
    ft_raw_ = std::get<Vec6>(value);
    // Clearing the offset makes both force fields read back exactly the value set, even after an
    // earlier zeroing.
    ft_offset_ = Vec6{};
    return;
  }
  if (name == "actual_configurable_digital_input_bits" || name == "actual_configurable_digital_output_bits")
  {
    const std::string base = name == "actual_configurable_digital_input_bits" ? "actual_digital_input_bits" :
                                                                                  "actual_digital_output_bits";
    uint64_t bits = get<uint64_t>(base);
    // Only bits 8 to 15 change: a base of 0x00ff with a value of 0x03 becomes 0x03ff.
    setBits(bits, 8, 0xff, static_cast<uint8_t>(std::get<uint64_t>(value) & 0xff));
    values_[base] = bits;
    return;
  }
  if (name == "safety_mode")
  {
    // Goes through the setter so that the protective stop time and the pausing of a program stay
    // in step with the mode.
    setSafetyMode(std::get<int32_t>(value));
    return;
  }
  // Must come after the cases above, since names such as actual_q are derived fields as well and
  // would be rejected here.
  if (derivedFields().count(name) != 0)
    throw std::invalid_argument("field '" + name + "' is derived from the controller's state and cannot be set");
  values_[name] = value;
}

// Keeps the latest value of each input, so a mask and its value may arrive in separate calls. A
// group of outputs is worked out again only when this call brings one of its fields. The stored
// types must match those read here, as std::get throws otherwise.
void SimState::applyInputs(const std::vector<std::pair<std::string, Value>>& inputs)
{
  std::set<std::string> present;
  for (const auto& entry : inputs)
  {
    inputs_[entry.first] = entry.second;
    present.insert(entry.first);
    if (entry.first.compare(0, 6, "input_") == 0)
      values_[entry.first] = entry.second;
  }
  auto has = [&present](const char* a, const char* b) { return present.count(a) > 0 || present.count(b) > 0; };
  // An input that has not arrived yet counts as 0, so a value without its mask changes no output.
  auto u8 = [this](const char* n) -> uint8_t {
    const auto it = inputs_.find(n);
    return it == inputs_.end() ? 0 : std::get<uint8_t>(it->second);
  };

  if (has("speed_slider_mask", "speed_slider_fraction"))
  {
    const auto mask = inputs_.find("speed_slider_mask");
    const auto fraction = inputs_.find("speed_slider_fraction");
    // The slider moves only with a mask of exactly 1 and a known fraction. A fraction that is not
    // finite leaves the old one in force, others are limited to 0 to 1.
    if (mask != inputs_.end() && std::get<uint32_t>(mask->second) == 1 && fraction != inputs_.end())
    {
      const double f = std::get<double>(fraction->second);
      if (std::isfinite(f))
        values_["target_speed_fraction"] = std::min(1.0, std::max(0.0, f));
    }
  }

  // The three groups share one word: standard outputs in bits 0 to 7, configurable in 8 to 15,
  // tool in 16 and 17. Starting from the current word keeps the outputs that no mask selects.
  uint64_t outputs = get<uint64_t>("actual_digital_output_bits");
  if (has("standard_digital_output_mask", "standard_digital_output"))
    setBits(outputs, 0, u8("standard_digital_output_mask"), u8("standard_digital_output"));
  if (has("configurable_digital_output_mask", "configurable_digital_output"))
    setBits(outputs, 8, u8("configurable_digital_output_mask"), u8("configurable_digital_output"));
  if (has("tool_digital_output_mask", "tool_digital_output"))
    setBits(outputs, 16, u8("tool_digital_output_mask") & 0x3, u8("tool_digital_output"));
  values_["actual_digital_output_bits"] = outputs;

  if (present.count("standard_analog_output_mask") || has("standard_analog_output_type", "standard_analog_output_0") ||
      present.count("standard_analog_output_1"))
  {
    const uint8_t mask = u8("standard_analog_output_mask");
    const uint8_t types = u8("standard_analog_output_type");
    uint32_t io_types = get<uint32_t>("analog_io_types");
    for (unsigned ch = 0; ch < 2; ++ch)
    {
      // Each mask bit selects one channel; an unselected channel keeps both its type and its
      // value.
      if (!(mask & (1u << ch)))
        continue;
      // A set type bit means voltage. The choice is stored in bits 2 and 3 of analog_io_types, so
      // voltage on channel 1 sets bit 3.
      const bool voltage = types & (1u << ch);
      if (voltage)
        io_types |= 1u << (2 + ch);
      else
        io_types &= ~(1u << (2 + ch));
      const auto it = inputs_.find(ch == 0 ? "standard_analog_output_0" : "standard_analog_output_1");
      double ratio = it == inputs_.end() ? 0.0 : std::get<double>(it->second);
      if (!std::isfinite(ratio))
        continue;
      // After limiting, a ratio of 0.5 gives 5 V on a voltage output and 4 + 16 x 0.5 = 12 mA on a
      // current output.
      ratio = std::min(1.0, std::max(0.0, ratio));
      // Current outputs span 4-20 mA, voltage outputs 0-10 V.
      values_[ch == 0 ? "standard_analog_output0" : "standard_analog_output1"] =
          voltage ? 10.0 * ratio : 4.0 + 16.0 * ratio;
    }
    values_["analog_io_types"] = io_types;
  }
}

void SimState::zeroFtSensor()
{
  // Takes the present reading as the zero point: the TCP force reads 0 from here on until the raw
  // wrench changes, while ft_raw_wrench itself is unaffected.
  ft_offset_ = ft_raw_;
}

void SimState::setPayload(double mass, const Vec3& cog)
{
  values_["payload"] = mass;
  values_["payload_cog"] = cog;
}

void SimState::setToolVoltage(double volts)
{
  // The field holds whole volts, so 11.6 is stored as 12.
  values_["tool_output_voltage"] = static_cast<int32_t>(std::lround(volts));
}

// Collects one snapshot for the primary interface from the same state that the RTDE fields use, so
// both report matching values.
primary::RobotStateData SimState::robotStateData() const
{
  primary::RobotStateData d;
  // Microseconds since construction: 1.5 s becomes 1500000.
  d.timestamp = static_cast<uint64_t>(elapsed() * 1e6);
  const int32_t mode = robotMode();
  const int32_t safety = safetyMode();
  d.power_on = poweredMode(mode);
  d.emergency_stopped = safety == safety_mode::kSystemEmergencyStop || safety == safety_mode::kRobotEmergencyStop;
  d.protective_stopped = safety == safety_mode::kProtectiveStop;
  d.program_running = runtimeState() == runtime_state::kPlaying;
  d.program_paused = runtimeState() == runtime_state::kPaused;
  d.robot_mode = mode;
  d.target_speed_fraction = get<double>("target_speed_fraction");
  d.speed_scaling = get<double>("speed_scaling");
  d.q_actual = arm_.q;
  d.q_target = arm_.q;
  // Derived fields must be read through value: their entries in values_ hold just the zero from
  // the constructor, which is what get would return.
  d.qd_actual = std::get<Vec6>(value("actual_qd"));
  d.current = std::get<Vec6>(value("actual_current"));
  d.voltage = get<Vec6>("actual_joint_voltage");
  d.motor_temperature = get<Vec6>("joint_temperatures");
  d.joint_mode = std::get<Vec6Int32>(value("joint_mode"));
  const uint32_t tool_types = get<uint32_t>("tool_analog_input_types");
  // Each channel's range is one bit of the type word: a value of 2 gives range 0 for channel 0 and
  // range 1 for channel 1.
  d.tool_analog_input_range0 = (tool_types & 1u) ? 1 : 0;
  d.tool_analog_input_range1 = (tool_types & 2u) ? 1 : 0;
  d.tool_analog_input0 = get<double>("tool_analog_input0");
  d.tool_analog_input1 = get<double>("tool_analog_input1");
  d.tool_output_voltage = static_cast<uint8_t>(get<int32_t>("tool_output_voltage"));
  d.tool_current = get<double>("tool_output_current");
  d.tool_temperature = get<double>("tool_temperature");
  d.tool_mode = static_cast<uint8_t>(jointModeFor(mode));
  d.tcp_pose = tcpPose();
  d.tcp_offset = get<Vec6>("tcp_offset");
  d.kinematics = config_.kinematics;
  d.kinematics_checksum = Vec6Uint32{ 0x2c3a5e11, 0x7b19d4a2, 0x51e08c37, 0x93f6a2d5, 0x0e4b7c68, 0xd8215f9b };
  return d;
}

}  // namespace robot_sim
