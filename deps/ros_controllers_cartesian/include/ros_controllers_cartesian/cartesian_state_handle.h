#pragma once

#include <string>

#include <geometry_msgs/Accel.h>
#include <geometry_msgs/Pose.h>
#include <geometry_msgs/Twist.h>
#include <hardware_interface/hardware_interface.h>
#include <hardware_interface/internal/hardware_resource_manager.h>

namespace ros_controllers_cartesian
{
/// Read access to the Cartesian state of one frame relative to a reference frame. The handle's
/// name is the frame.
class CartesianStateHandle
{
public:
  CartesianStateHandle() = default;

  /// @throws hardware_interface::HardwareInterfaceException when a pointer is null.
  CartesianStateHandle(const std::string& ref_frame_id, const std::string& frame_id, const geometry_msgs::Pose* pose,
                       const geometry_msgs::Twist* twist, const geometry_msgs::Accel* accel,
                       const geometry_msgs::Accel* jerk)
    : frame_id_(frame_id), ref_frame_id_(ref_frame_id), pose_(pose), twist_(twist), accel_(accel), jerk_(jerk)
  {
    checkNotNull(pose, "Pose");
    checkNotNull(twist, "Twist");
    checkNotNull(accel, "Accel");
    checkNotNull(jerk, "Jerk");
  }

  /// The frame, which is also the handle's name.
  std::string getName() const { return frame_id_; }
  std::string getReferenceFrame() const { return ref_frame_id_; }
  geometry_msgs::Pose getPose() const { return *pose_; }
  geometry_msgs::Twist getTwist() const { return *twist_; }
  geometry_msgs::Accel getAccel() const { return *accel_; }
  geometry_msgs::Accel getJerk() const { return *jerk_; }

protected:
  void checkNotNull(const void* pointer, const std::string& what) const
  {
    if (!pointer)
    {
      throw hardware_interface::HardwareInterfaceException("Cannot create Cartesian handle '" + frame_id_ + "'. " +
                                                           what + " data pointer is null.");
    }
  }

private:
  std::string frame_id_;
  std::string ref_frame_id_;
  const geometry_msgs::Pose* pose_ = nullptr;
  const geometry_msgs::Twist* twist_ = nullptr;
  const geometry_msgs::Accel* accel_ = nullptr;
  const geometry_msgs::Accel* jerk_ = nullptr;
};

/// Cartesian state handles; reading them claims nothing.
class CartesianStateInterface : public hardware_interface::HardwareResourceManager<CartesianStateHandle>
{
};

}  // namespace ros_controllers_cartesian
