// Small controllers for the switching and control-loop tests, loaded by the controller manager through
// class_loader. A claiming controller claims the names in its parameter "resources" (a list of
// strings) on its interface, as a real controller does when it takes command handles; the state
// reader takes the joint state handles and claims nothing; the reset recorder counts its starts and
// stops.
#include <cstdint>
#include <string>
#include <vector>

#include <class_loader/register_macro.hpp>
#include <controller_interface/controller.h>
#include <hardware_interface/joint_command_interface.h>
#include <hardware_interface/joint_state_interface.h>
#include <pass_through_controllers/trajectory_types.h>
#include <ros/ros.h>
#include <ros_controllers_cartesian/cartesian_command_interface.h>
#include <scaled_controllers/scaled_joint_command_interface.h>
#include <std_msgs/UInt32.h>

namespace tervala_test
{
template <class Interface>
class ClaimingController : public controller_interface::Controller<Interface>
{
public:
  bool init(Interface* hw, ros::NodeHandle& controller_nh) override
  {
    std::vector<std::string> resources;
    if (!controller_nh.getParam("resources", resources))
    {
      ROS_ERROR_STREAM("Test controller " << controller_nh.getNamespace() << " needs the parameter 'resources'");
      return false;
    }
    for (const std::string& resource : resources)
    {
      hw->claim(resource);
    }
    return true;
  }

  void update(const ros::Time& /*time*/, const ros::Duration& /*period*/) override
  {
  }
};

using ScaledPositionController = ClaimingController<scaled_controllers::ScaledPositionJointInterface>;
using PositionController = ClaimingController<hardware_interface::PositionJointInterface>;
using ScaledVelocityController = ClaimingController<scaled_controllers::ScaledVelocityJointInterface>;
using VelocityController = ClaimingController<hardware_interface::VelocityJointInterface>;
using JointTrajectoryController = ClaimingController<hardware_interface::JointTrajectoryInterface>;
using CartesianTrajectoryController = ClaimingController<hardware_interface::CartesianTrajectoryInterface>;
using TwistController = ClaimingController<ros_controllers_cartesian::TwistCommandInterface>;
using PoseController = ClaimingController<ros_controllers_cartesian::PoseCommandInterface>;
// Claims on an interface that no flag belongs to.
using JointStateClaimingController = ClaimingController<hardware_interface::JointStateInterface>;

/// Reads every joint state handle, as a joint state controller does; claims nothing.
class StateReader : public controller_interface::Controller<hardware_interface::JointStateInterface>
{
public:
  bool init(hardware_interface::JointStateInterface* hw, ros::NodeHandle& /*controller_nh*/) override
  {
    for (const std::string& name : hw->getNames())
    {
      handles_.push_back(hw->getHandle(name));
    }
    return !handles_.empty();
  }

  void update(const ros::Time& /*time*/, const ros::Duration& /*period*/) override
  {
    for (const auto& handle : handles_)
    {
      sum_ += handle.getPosition();
    }
  }

private:
  std::vector<hardware_interface::JointStateHandle> handles_;
  double sum_ = 0.0;
};

/// Counts how often the controller manager starts and stops it and publishes both counts on the
/// latched topics "<controller>/starts" and "<controller>/stops". The controller manager resets a
/// running controller by stopping and starting it. Claims nothing.
class ResetRecordingController : public controller_interface::Controller<hardware_interface::JointStateInterface>
{
public:
  bool init(hardware_interface::JointStateInterface* /*hw*/, ros::NodeHandle& controller_nh) override
  {
    starts_publisher_ = controller_nh.advertise<std_msgs::UInt32>("starts", 1, true);
    stops_publisher_ = controller_nh.advertise<std_msgs::UInt32>("stops", 1, true);
    publish(stops_publisher_, 0);
    publish(starts_publisher_, 0);
    return true;
  }

  void starting(const ros::Time& /*time*/) override
  {
    publish(starts_publisher_, ++starts_);
  }

  void update(const ros::Time& /*time*/, const ros::Duration& /*period*/) override
  {
  }

  void stopping(const ros::Time& /*time*/) override
  {
    publish(stops_publisher_, ++stops_);
  }

private:
  static void publish(ros::Publisher& publisher, uint32_t count)
  {
    std_msgs::UInt32 msg;
    msg.data = count;
    publisher.publish(msg);
  }

  // Touched only by the control loop's thread.
  uint32_t starts_ = 0;
  uint32_t stops_ = 0;
  ros::Publisher starts_publisher_;
  ros::Publisher stops_publisher_;
};
}  // namespace tervala_test

CLASS_LOADER_REGISTER_CLASS(tervala_test::ScaledPositionController, controller_interface::ControllerBase)
CLASS_LOADER_REGISTER_CLASS(tervala_test::PositionController, controller_interface::ControllerBase)
CLASS_LOADER_REGISTER_CLASS(tervala_test::ScaledVelocityController, controller_interface::ControllerBase)
CLASS_LOADER_REGISTER_CLASS(tervala_test::VelocityController, controller_interface::ControllerBase)
CLASS_LOADER_REGISTER_CLASS(tervala_test::JointTrajectoryController, controller_interface::ControllerBase)
CLASS_LOADER_REGISTER_CLASS(tervala_test::CartesianTrajectoryController, controller_interface::ControllerBase)
CLASS_LOADER_REGISTER_CLASS(tervala_test::TwistController, controller_interface::ControllerBase)
CLASS_LOADER_REGISTER_CLASS(tervala_test::PoseController, controller_interface::ControllerBase)
CLASS_LOADER_REGISTER_CLASS(tervala_test::JointStateClaimingController, controller_interface::ControllerBase)
CLASS_LOADER_REGISTER_CLASS(tervala_test::StateReader, controller_interface::ControllerBase)
CLASS_LOADER_REGISTER_CLASS(tervala_test::ResetRecordingController, controller_interface::ControllerBase)
