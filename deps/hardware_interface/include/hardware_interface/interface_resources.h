#pragma once

#include <set>
#include <string>

namespace hardware_interface
{
/// The resources a controller claims on one hardware interface.
struct InterfaceResources
{
  InterfaceResources() = default;
  InterfaceResources(const std::string& hw_iface, const std::set<std::string>& res)
    : hardware_interface(hw_iface), resources(res)
  {
  }

  /// Demangled type name of the interface, e.g. "hardware_interface::PositionJointInterface".
  std::string hardware_interface;

  /// Names of the claimed resources.
  std::set<std::string> resources;
};

}  // namespace hardware_interface
