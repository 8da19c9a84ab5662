/*
 * Supplies the behaviour a robot inherits when it overrides nothing: setup and switches succeed at
 * once, and reading and writing do nothing. Only the conflict check computes something, and it
 * works from its argument alone, without stored state.
 */
#include <hardware_interface/robot_hw.h>

#include <map>

#include <ros/console.h>

namespace hardware_interface
{
bool RobotHW::init(ros::NodeHandle& /*root_nh*/, ros::NodeHandle& /*robot_hw_nh*/)
{
  return true;
}

bool RobotHW::checkForConflict(const std::list<ControllerInfo>& info) const
{
  // Resource name -> names of the controllers that claim it.
  std::map<std::string, std::vector<std::string>> claimants;
  for (const ControllerInfo& controller : info)
  {
    for (const InterfaceResources& claimed : controller.claimed_resources)
    {
      for (const std::string& resource : claimed.resources)
      {
        // The interface name is left out of the key, so claims on one joint through a position and
        // a velocity interface land in the same list.
        claimants[resource].push_back(controller.name);
      }
    }
  }

  bool in_conflict = false;
  // The loop goes on after a hit, so one call logs every contested resource.
  for (const auto& entry : claimants)
  {
    if (entry.second.size() > 1)
    {
      std::string names;
      for (const std::string& name : entry.second)
      {
        names += (names.empty() ? "" : ", ") + name;
      }
      ROS_WARN_STREAM("Resource conflict on [" << entry.first << "]. Controllers = [" << names << "]");
      in_conflict = true;
    }
  }
  return in_conflict;
}

bool RobotHW::prepareSwitch(const std::list<ControllerInfo>& /*start_list*/,
                            const std::list<ControllerInfo>& /*stop_list*/)
{
  return true;
}

void RobotHW::doSwitch(const std::list<ControllerInfo>& /*start_list*/, const std::list<ControllerInfo>& /*stop_list*/)
{
}

RobotHW::SwitchState RobotHW::switchResult() const
{
  // doSwitch() does nothing by default, so there is never a switch left to wait for.
  return SwitchState::DONE;
}

RobotHW::SwitchState RobotHW::switchResult(const ControllerInfo& /*controller*/) const
{
  return SwitchState::DONE;
}

void RobotHW::read(const ros::Time& /*time*/, const ros::Duration& /*period*/)
{
}

void RobotHW::write(const ros::Time& /*time*/, const ros::Duration& /*period*/)
{
}

}  // namespace hardware_interface
