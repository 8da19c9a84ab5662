#pragma once

#include <string>

#include <hardware_interface/hardware_interface.h>
#include <hardware_interface/internal/hardware_resource_manager.h>

namespace scaled_controllers
{
/// Read access to the robot's speed scaling factor.
class SpeedScalingHandle
{
public:
  SpeedScalingHandle() = default;

  /// @throws hardware_interface::HardwareInterfaceException when scaling_factor is null.
  SpeedScalingHandle(const std::string& name, const double* scaling_factor)
    : name_(name), scaling_factor_(scaling_factor)
  {
    if (!scaling_factor)
    {
      throw hardware_interface::HardwareInterfaceException("Cannot create handle '" + name +
                                                           "'. Scaling factor data pointer is null.");
    }
  }

  std::string getName() const { return name_; }
  /// Pointer to the factor (1.0 = full speed).
  const double* getScalingFactor() const { return scaling_factor_; }

private:
  std::string name_;
  const double* scaling_factor_ = nullptr;
};

/// Speed scaling handles; reading them claims nothing.
class SpeedScalingInterface : public hardware_interface::HardwareResourceManager<SpeedScalingHandle>
{
};

}  // namespace scaled_controllers
