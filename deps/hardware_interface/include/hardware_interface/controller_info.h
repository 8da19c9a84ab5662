#pragma once

#include <string>
#include <vector>

#include <hardware_interface/interface_resources.h>

namespace hardware_interface
{
/// What the controller manager tells the robot hardware about a controller when switching.
struct ControllerInfo
{
  /// Controller name as loaded.
  std::string name;

  /// Controller type as read from the parameter "<name>/type".
  std::string type;

  /// One entry per interface the controller works on, with the resources it claims there (an empty
  /// set for a controller that only reads).
  std::vector<InterfaceResources> claimed_resources;
};

}  // namespace hardware_interface
