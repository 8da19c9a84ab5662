#pragma once

#include <string>
#include <type_traits>

#include <hardware_interface/hardware_interface.h>
#include <hardware_interface/internal/resource_manager.h>

namespace hardware_interface
{
/// Policy: getHandle() does not claim the resource (state interfaces).
struct DontClaimResources
{
};

/// Policy: getHandle() claims the resource (command interfaces).
struct ClaimResources
{
};

/// A hardware interface that holds handles of one type. With ClaimResources, every getHandle()
/// claims the resource for the controller being initialised.
template <class ResourceHandle, class ClaimPolicy = DontClaimResources>
class HardwareResourceManager : public HardwareInterface, public ResourceManager<ResourceHandle>
{
  static_assert(std::is_same<ClaimPolicy, DontClaimResources>::value ||
                    std::is_same<ClaimPolicy, ClaimResources>::value,
                "ClaimPolicy must be DontClaimResources or ClaimResources");

public:
  /// The handle registered under name, claimed when the policy says so.
  /// @throws HardwareInterfaceException when there is none.
  ResourceHandle getHandle(const std::string& name)
  {
    ResourceHandle handle = ResourceManager<ResourceHandle>::getHandle(name);
    if constexpr (std::is_same<ClaimPolicy, ClaimResources>::value)
    {
      claim(name);
    }
    return handle;
  }
};

}  // namespace hardware_interface
