#pragma once

#include <geometry_msgs/Pose.h>
#include <geometry_msgs/Twist.h>
#include <hardware_interface/internal/hardware_resource_manager.h>
#include <ros_controllers_cartesian/cartesian_state_handle.h>

namespace ros_controllers_cartesian
{
/// A Cartesian state handle plus a pose command that controllers write.
class PoseCommandHandle : public CartesianStateHandle
{
public:
  PoseCommandHandle() = default;

  /// @throws hardware_interface::HardwareInterfaceException when cmd is null.
  PoseCommandHandle(const CartesianStateHandle& state_handle, geometry_msgs::Pose* cmd)
    : CartesianStateHandle(state_handle), cmd_(cmd)
  {
    checkNotNull(cmd, "Command");
  }

  void setCommand(const geometry_msgs::Pose& pose) { *cmd_ = pose; }
  geometry_msgs::Pose getCommand() const { return *cmd_; }

private:
  geometry_msgs::Pose* cmd_ = nullptr;
};

/// A Cartesian state handle plus a twist command that controllers write.
class TwistCommandHandle : public CartesianStateHandle
{
public:
  TwistCommandHandle() = default;

  /// @throws hardware_interface::HardwareInterfaceException when cmd is null.
  TwistCommandHandle(const CartesianStateHandle& state_handle, geometry_msgs::Twist* cmd)
    : CartesianStateHandle(state_handle), cmd_(cmd)
  {
    checkNotNull(cmd, "Command");
  }

  void setCommand(const geometry_msgs::Twist& twist) { *cmd_ = twist; }
  geometry_msgs::Twist getCommand() const { return *cmd_; }

private:
  geometry_msgs::Twist* cmd_ = nullptr;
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
