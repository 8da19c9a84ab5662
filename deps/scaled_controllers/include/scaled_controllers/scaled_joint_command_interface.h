#pragma once

#include <string>

#include <hardware_interface/internal/hardware_resource_manager.h>
#include <hardware_interface/joint_state_interface.h>

namespace scaled_controllers
{
/// A joint command handle that also exposes the speed scaling factor the robot currently applies.
class ScaledJointHandle : public hardware_interface::JointStateHandle
{
public:
  ScaledJointHandle() = default;

  /// @throws hardware_interface::HardwareInterfaceException when cmd or scaling_factor is null.
  ScaledJointHandle(const hardware_interface::JointStateHandle& js, double* cmd, double* scaling_factor)
    : hardware_interface::JointStateHandle(js), cmd_(cmd), scaling_factor_(scaling_factor)
  {
    if (!cmd)
    {
      throw hardware_interface::HardwareInterfaceException("Cannot create handle '" + js.getName() +
                                                           "'. Command data pointer is null.");
    }
    if (!scaling_factor)
    {
      throw hardware_interface::HardwareInterfaceException("Cannot create handle '" + js.getName() +
                                                           "'. Scaling factor data pointer is null.");
    }
  }

  void setCommand(double command) { *cmd_ = command; }
  double getCommand() const { return *cmd_; }
  const double* getCommandPtr() const { return cmd_; }
  /// Current speed scaling factor (1.0 = full speed).
  double getScalingFactor() const { return *scaling_factor_; }

private:
  double* cmd_ = nullptr;
  double* scaling_factor_ = nullptr;
};

/// Speed-scaled position commands; getHandle() claims the joint.
class ScaledPositionJointInterface
  : public hardware_interface::HardwareResourceManager<ScaledJointHandle, hardware_interface::ClaimResources>
{
};

/// Speed-scaled velocity commands; getHandle() claims the joint.
class ScaledVelocityJointInterface
  : public hardware_interface::HardwareResourceManager<ScaledJointHandle, hardware_interface::ClaimResources>
{
};

}  // namespace scaled_controllers
