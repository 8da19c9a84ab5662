#pragma once

#include <string>

#include <hardware_interface/internal/hardware_resource_manager.h>
#include <hardware_interface/joint_state_interface.h>

namespace hardware_interface
{
/// A joint state handle plus one command value that controllers write.
class JointHandle : public JointStateHandle
{
public:
  JointHandle() = default;

  /// @throws HardwareInterfaceException when cmd is null.
  JointHandle(const JointStateHandle& js, double* cmd) : JointStateHandle(js), cmd_(cmd)
  {
    if (!cmd)
    {
      throw HardwareInterfaceException("Cannot create handle '" + js.getName() + "'. Command data pointer is null.");
    }
  }

  void setCommand(double command) { *cmd_ = command; }
  double getCommand() const { return *cmd_; }
  const double* getCommandPtr() const { return cmd_; }

private:
  double* cmd_ = nullptr;
};

/// Joint command handles; getHandle() claims the joint.
class JointCommandInterface : public HardwareResourceManager<JointHandle, ClaimResources>
{
};

/// Position commands.
class PositionJointInterface : public JointCommandInterface
{
};

/// Velocity commands.
class VelocityJointInterface : public JointCommandInterface
{
};

/// Effort commands.
class EffortJointInterface : public JointCommandInterface
{
};

}  // namespace hardware_interface
