#pragma once

#include <list>

#include <ros/duration.h>
#include <ros/node_handle.h>
#include <ros/time.h>

#include <hardware_interface/controller_info.h>
#include <hardware_interface/internal/interface_manager.h>

namespace hardware_interface
{
/// Robot hardware: the interfaces it registers, the read/write cycle and the switching hooks that
/// the controller manager calls.
class RobotHW : public InterfaceManager
{
public:
  ~RobotHW() override = default;

  /// Sets the hardware up. root_nh is the namespace handle, robot_hw_nh the hardware's own.
  virtual bool init(ros::NodeHandle& root_nh, ros::NodeHandle& robot_hw_nh);

  /// True when the controllers in info cannot run together. Called with every controller that
  /// would run after a switch. By default a resource claimed by more than one controller is a
  /// conflict (logged as a warning).
  virtual bool checkForConflict(const std::list<ControllerInfo>& info) const;

  /// Checks and prepares a switch; false refuses it. Called on the thread that requests the
  /// switch, not in the control loop. Anything that allocates belongs here.
  virtual bool prepareSwitch(const std::list<ControllerInfo>& start_list, const std::list<ControllerInfo>& stop_list);

  /// Carries out a prepared switch; called from the controller manager's update in the control
  /// loop, before the listed controllers are stopped and started. Realtime-safe: only flip flags.
  virtual void doSwitch(const std::list<ControllerInfo>& start_list, const std::list<ControllerInfo>& stop_list);

  /// Progress of the last switch.
  enum class SwitchState
  {
    DONE,
    ONGOING,
    ERROR
  };

  /// Progress of the last switch as a whole; DONE by default.
  virtual SwitchState switchResult() const;

  /// Progress of the last switch for one controller; DONE by default.
  virtual SwitchState switchResult(const ControllerInfo& controller) const;

  /// Reads the hardware state. Called once per control cycle.
  virtual void read(const ros::Time& time, const ros::Duration& period);

  /// Writes commands to the hardware. Called once per control cycle.
  virtual void write(const ros::Time& time, const ros::Duration& period);
};

}  // namespace hardware_interface
