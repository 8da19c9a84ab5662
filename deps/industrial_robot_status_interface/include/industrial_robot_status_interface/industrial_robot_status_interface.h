#pragma once

#include <cstdint>
#include <string>

#include <hardware_interface/internal/hardware_resource_manager.h>

namespace industrial_robot_status_interface
{
/// Operating mode, numbered as industrial_msgs/RobotMode.
enum class RobotMode : int8_t
{
  UNKNOWN = -1,
  MANUAL = 1,
  AUTO = 2,
};

/// Three-valued flag, numbered as industrial_msgs/TriState.
enum class TriState : int8_t
{
  UNKNOWN = -1,
  FALSE = 0,
  TRUE = 1,
};

/// The robot status as the hardware reports it. A value-initialised record is all zeros.
struct RobotStatus
{
  RobotMode mode;
  TriState e_stopped;
  TriState drives_powered;
  TriState motion_possible;
  TriState in_motion;
  TriState in_error;
  int32_t error_code;
};

/// Read access to a RobotStatus record that the hardware owns and rewrites.
class IndustrialRobotStatusHandle
{
public:
  IndustrialRobotStatusHandle() = default;
  IndustrialRobotStatusHandle(const std::string& name, const RobotStatus& status) : name_(name), status_(&status) {}

  std::string getName() const { return name_; }
  RobotMode getMode() const { return status_->mode; }
  TriState isEstopped() const { return status_->e_stopped; }
  TriState areDrivesPowered() const { return status_->drives_powered; }
  TriState isMotionPossible() const { return status_->motion_possible; }
  TriState isInMotion() const { return status_->in_motion; }
  TriState isInError() const { return status_->in_error; }
  int32_t getErrorCode() const { return status_->error_code; }

private:
  std::string name_;
  const RobotStatus* status_ = nullptr;
};

/// Robot status handles; reading them claims nothing.
class IndustrialRobotStatusInterface
  : public hardware_interface::HardwareResourceManager<IndustrialRobotStatusHandle>
{
};

}  // namespace industrial_robot_status_interface
