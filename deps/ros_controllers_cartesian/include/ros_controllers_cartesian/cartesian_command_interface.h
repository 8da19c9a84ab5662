#pragma once

#include <geometry_msgs/Pose.h>
#include <geometry_msgs/Twist.h>
#include <hardware_interface/internal/hardware_resource_manager.h>
#include <ros_controllers_cartesian/cartesian_state_handle.h>

namespace ros_controllers_cartesian
{
namespace internal
{
/// A Cartesian state handle plus a command of type Command that controllers write.
template <class Command>
class CommandHandle : public CartesianStateHandle
{
public:
  CommandHandle() = default;

  /// @throws hardware_interface::HardwareInterfaceException when cmd is null.
  CommandHandle(const CartesianStateHandle& state_handle, Command* cmd) : CartesianStateHandle(state_handle), cmd_(cmd)
  {
    checkNotNull(cmd, "Command");
  }

  void setCommand(const Command& command) { *cmd_ = command; }
  Command getCommand() const { return *cmd_; }

private:
  Command* cmd_ = nullptr;
};
}  // namespace internal

/// A Cartesian state handle plus a pose command.
class PoseCommandHandle : public internal::CommandHandle<geometry_msgs::Pose>
{
public:
  using internal::CommandHandle<geometry_msgs::Pose>::CommandHandle;
};

/// A Cartesian state handle plus a twist command.
class TwistCommandHandle : public internal::CommandHandle<geometry_msgs::Twist>
{
public:
  using internal::CommandHandle<geometry_msgs::Twist>::CommandHandle;
};

/// Pose commands; getHandle() claims the frame.
class PoseCommandInterface
  : public hardware_interface::HardwareResourceManager<PoseCommandHandle, hardware_interface::ClaimResources>
{
};

/// Twist commands; getHandle() claims the frame.
class TwistCommandInterface
  : public hardware_interface::HardwareResourceManager<TwistCommandHandle, hardware_interface::ClaimResources>
{
};

}  // namespace ros_controllers_cartesian
