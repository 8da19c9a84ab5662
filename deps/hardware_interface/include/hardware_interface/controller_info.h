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

  /// One entry per interface on which the controller claims resources; empty when it claims none.
  std::vector<InterfaceResources> claimed_resources;
};

}  // namespace hardware_interface
