#pragma once

#include <string>

#include <controller_interface/controller_base.h>
#include <hardware_interface/internal/demangle_symbol.h>
#include <hardware_interface/robot_hw.h>
#include <ros/console.h>
#include <ros/node_handle.h>

namespace controller_interface
{
/// A controller that works on one hardware interface of type T. Derived classes override one of
/// the init() overloads and take their handles from the interface there; what they take with
/// claiming interfaces becomes their claimed resources.
template <class T>
class Controller : public virtual ControllerBase
{
public:
  /// Initialises the controller; hw is the robot's interface of type T.
  virtual bool init(T* /*hw*/, ros::NodeHandle& /*controller_nh*/) { return true; }

  /// Initialises the controller; hw is the robot's interface of type T.
  virtual bool init(T* /*hw*/, ros::NodeHandle& /*root_nh*/, ros::NodeHandle& /*controller_nh*/) { return true; }

  bool initRequest(hardware_interface::RobotHW* robot_hw, ros::NodeHandle& root_nh, ros::NodeHandle& controller_nh,
                   ClaimedResources& claimed_resources) override
  {
    if (state_ != ControllerState::CONSTRUCTED)
    {
      ROS_ERROR("Cannot initialize this controller because it failed to be constructed");
      return false;
    }

    T* hw = robot_hw->get<T>();
    if (!hw)
    {
      ROS_ERROR("This controller requires a hardware interface of type '%s'. Make sure this is registered in the "
                "hardware_interface::RobotHW class.",
                getHardwareInterfaceType().c_str());
      return false;
    }

    hw->clearClaims();
    if (!init(hw, controller_nh) || !init(hw, root_nh, controller_nh))
    {
      ROS_ERROR("Failed to initialize the controller");
      hw->clearClaims();
      return false;
    }

    // One entry for the interface, also when its set is empty (a controller that only reads).
    claimed_resources.assign(1, hardware_interface::InterfaceResources(getHardwareInterfaceType(), hw->getClaims()));
    hw->clearClaims();

    state_ = ControllerState::INITIALIZED;
    return true;
  }

protected:
  /// Demangled name of T, as it appears in the claimed resources.
  std::string getHardwareInterfaceType() const { return hardware_interface::internal::demangledTypeName<T>(); }
};

}  // namespace controller_interface
