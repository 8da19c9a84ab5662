// Small controllers for the switching tests, loaded by the controller manager through class_loader.
// A claiming controller claims the names in its parameter "resources" (a list of strings) on its
// interface, as a real controller does when it takes command handles; the state reader takes the
// joint state handles and claims nothing.
#include <string>
#include <vector>

#include <class_loader/register_macro.hpp>
#include <controller_interface/controller.h>
#include <hardware_interface/joint_command_interface.h>
#include <hardware_interface/joint_state_interface.h>
#include <pass_through_controllers/trajectory_types.h>
#include <ros_controllers_cartesian/cartesian_command_interface.h>
#include <scaled_controllers/scaled_joint_command_interface.h>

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
