// A controller for the controller manager tests. Parameters under its name: "resource" (claimed
// when given) and "fail_init" (init fails when true). It logs starting and stopping.

#include <string>

#include <class_loader/register_macro.hpp>
#include <controller_interface/controller.h>

#include "recording_interface.h"

namespace controller_manager_test
{
class RecordingController : public controller_interface::Controller<RecordingInterface>
{
public:
  bool init(RecordingInterface* hw, ros::NodeHandle& controller_nh) override
  {
    hw_ = hw;
    const std::string ns = controller_nh.getNamespace();
    name_ = ns.substr(ns.rfind('/') + 1);
    std::string resource;
    if (controller_nh.getParam("resource", resource))
    {
      hw->claim(resource);
    }
    return !controller_nh.param("fail_init", false);
  }

  void starting(const ros::Time& /*time*/) override { hw_->record(name_, "starting"); }
  void update(const ros::Time& /*time*/, const ros::Duration& /*period*/) override {}
  void stopping(const ros::Time& /*time*/) override { hw_->record(name_, "stopping"); }

private:
  RecordingInterface* hw_ = nullptr;
  std::string name_;
};

}  // namespace controller_manager_test

CLASS_LOADER_REGISTER_CLASS(controller_manager_test::RecordingController, controller_interface::ControllerBase)
