// State of the simulated controller: RTDE-visible values, robot and safety modes, program bookkeeping
// and the arm's motion. Not thread-safe; `SimCore` guards it with its mutex.
#pragma once

#include "robot_sim/config.h"
#include "robot_sim/motion.h"
#include "robot_sim/primary_codec.h"
#include "robot_sim/types.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace robot_sim
{
class SimState
{
public:
  /// What is running as the robot's primary program.
  enum class ProgramKind
  {
    None,
    Urp,             // a played program file; ends by itself after the program duration
    Script,          // a def program received on a script port
    ExternalControl  // the external-control program (received or played)
  };

  explicit SimState(const Config& config);

  /// Current value of an RTDE output field, derived fields included. Throws std::invalid_argument for
  /// a name that no RTDE output of this series has.
  Value value(const std::string& name) const;

  /// Fields computed from the state when they are read.
  enum class DerivedField : uint8_t;
  /// An RTDE output field looked up once, for reading it again and again (data packages). Valid for
  /// the state that made it, as long as that lives.
  struct FieldRef
  {
    std::optional<DerivedField> derived;
    const Value* stored = nullptr;  // in values_ (never erased; elements keep their address)
  };
  /// Looks a field up. Throws std::invalid_argument for a name that no RTDE output of this series has.
  FieldRef fieldRef(const std::string& name) const;
  /// Value of the field at `t` seconds since the start (the timestamp and the values that move with
  /// time take it).
  Value valueAt(const FieldRef& field, double t) const;
  /// Sets an RTDE output field. Joint and TCP fields move the arm; fields derived from others
  /// (timestamp, status bits, joint and tool modes, currents) are refused. Integer values are converted
  /// to the field's integer type when they fit. Throws std::invalid_argument.
  void setValue(const std::string& name, const Value& value);

  int32_t robotMode() const;
  /// Sets the robot mode and cancels a power-on sequence in progress; no other effect.
  void setRobotMode(int32_t mode);
  int32_t safetyMode() const;
  /// Sets the safety mode; a stop (protective, safeguard, emergency, violation, fault) pauses a playing
  /// program, and a protective stop starts the unlock hold time.
  void setSafetyMode(int32_t mode);
  uint32_t runtimeState() const;
  void setRuntimeState(uint32_t state);

  /// Powered and brakes released, safety normal or reduced: programs may run.
  bool readyToRun() const;
  /// Starts the power-on sequence (POWER_ON, then IDLE) and, if asked, the brake release (RUNNING).
  void startPowerOn(bool release_brakes);
  /// Seconds since the protective stop began; negative when not in a protective stop.
  double protectiveStopAge() const;

  /// Begins a primary program (runtime state PLAYING); returns its generation.
  uint64_t beginProgram(ProgramKind kind);
  /// Ends the program of that generation if it is still the current one (runtime state STOPPED).
  void endProgram(uint64_t generation);
  /// Ends whatever program is running and stops the arm.
  void endProgram();
  ProgramKind programKind() const
  {
    return program_kind_;
  }
  uint64_t programGeneration() const
  {
    return program_generation_;
  }
  void setProgramDuration(double seconds)
  {
    program_duration_ = seconds;
  }

  const std::string& loadedProgram() const
  {
    return loaded_program_;
  }
  void setLoadedProgram(const std::string& path)
  {
    loaded_program_ = path;
  }
  bool remoteControl() const
  {
    return remote_control_;
  }
  void setRemoteControl(bool remote)
  {
    remote_control_ = remote;
  }
  bool teachButtonPressed() const
  {
    return teach_button_pressed_;
  }
  void setTeachButtonPressed(bool pressed)
  {
    teach_button_pressed_ = pressed;
  }
  const std::string& operationalMode() const
  {
    return operational_mode_;
  }
  void setOperationalMode(const std::string& mode)
  {
    operational_mode_ = mode;
  }
  bool externalControlConnected() const
  {
    return external_control_connected_;
  }
  void setExternalControlConnected(bool connected)
  {
    external_control_connected_ = connected;
  }

  /// Applies one RTDE input data package: stores the inputs and acts on masks, slider, outputs and
  /// registers.
  void applyInputs(const std::vector<std::pair<std::string, Value>>& inputs);

  /// Script-level actions.
  void zeroFtSensor();
  void setPayload(double mass, const Vec3& cog);
  void setToolVoltage(double volts);

  ArmState& arm()
  {
    return arm_;
  }
  const ArmState& arm() const
  {
    return arm_;
  }
  MotionEngine& motion()
  {
    return motion_;
  }
  const MotionEngine& motion() const
  {
    return motion_;
  }
  /// Drops queued motion and stops the arm.
  void stopMotion();
  /// Current TCP pose: set by hand or a Cartesian move, otherwise from the joints.
  Vec6 tcpPose() const;

  /// Advances time by `dt` seconds: power sequence, program end, motion.
  void tick(double dt);
  /// Whether `tick` has anything to advance: a power sequence, a program that ends after its duration,
  /// queued motion, or a TCP speed that has not come back to zero yet.
  bool changesWithTime() const;

  /// Seconds since the controller started.
  double elapsed() const;
  /// When the controller started.
  std::chrono::steady_clock::time_point startTime() const
  {
    return start_;
  }

  /// Values for a primary-interface ROBOT_STATE message.
  primary::RobotStateData robotStateData() const;

private:
  template <class T>
  T get(const std::string& name) const
  {
    return std::get<T>(values_.at(name));
  }
  Value derived(DerivedField field, double t) const;

  const Config& config_;
  std::chrono::steady_clock::time_point start_;
  std::unordered_map<std::string, Value> values_;
  std::map<std::string, Value> inputs_;
  ArmState arm_;
  MotionEngine motion_;
  double velocity_scale_ = 0.0;
  Vec6 tcp_speed_{};
  Vec6 last_tcp_pose_{};
  // Forward kinematics of the last joints and TCP offset asked for: a resting arm is not
  // recomputed for every package.
  struct PoseCache
  {
    bool valid = false;
    Vec6 q{};
    Vec6 tcp_offset{};
    Vec6 pose{};
  };
  mutable PoseCache pose_cache_;
  Vec6 ft_raw_{};
  Vec6 ft_offset_{};

  ProgramKind program_kind_ = ProgramKind::None;
  uint64_t program_generation_ = 0;
  double program_elapsed_ = 0.0;
  double program_duration_;

  std::string loaded_program_;
  bool remote_control_;
  bool teach_button_pressed_ = false;
  std::string operational_mode_ = "AUTOMATIC";
  bool external_control_connected_ = false;

  bool power_sequence_ = false;
  bool release_brakes_ = false;
  double power_step_at_ = 0.0;
  double protective_stop_at_ = -1.0;
};

}  // namespace robot_sim
