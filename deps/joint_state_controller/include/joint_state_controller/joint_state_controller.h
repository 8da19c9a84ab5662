#pragma once

#include <memory>
#include <vector>

#include <controller_interface/controller.h>
#include <hardware_interface/joint_state_interface.h>
#include <realtime_tools/realtime_publisher.h>
#include <ros/node_handle.h>
#include <ros/time.h>
#include <sensor_msgs/JointState.h>

namespace joint_state_controller
{
/// Publishes the state of every joint of the joint state interface as sensor_msgs/JointState on
/// "joint_states" in the controller manager's namespace (the root node handle), at "publish_rate"
/// (Hz, required, in the controller's namespace). Joints appear in the interface's (sorted) order;
/// the header stamp is the control cycle's time. Publishing goes through a realtime publisher, so
/// update never waits; a cycle whose message slot is still busy publishes in a later cycle.
class JointStateController : public controller_interface::Controller<hardware_interface::JointStateInterface>
{
public:
  JointStateController() = default;

  using controller_interface::Controller<hardware_interface::JointStateInterface>::init;
  bool init(hardware_interface::JointStateInterface* hw, ros::NodeHandle& root_nh,
            ros::NodeHandle& controller_nh) override;
  void starting(const ros::Time& time) override;
  void update(const ros::Time& time, const ros::Duration& period) override;
  void stopping(const ros::Time& time) override;

private:
  std::vector<hardware_interface::JointStateHandle> joint_state_;
  std::shared_ptr<realtime_tools::RealtimePublisher<sensor_msgs::JointState>> realtime_pub_;
  ros::Time last_publish_time_;
  double publish_rate_ = 0.0;
};

}  // namespace joint_state_controller
