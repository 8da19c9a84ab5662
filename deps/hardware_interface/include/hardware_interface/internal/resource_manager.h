#pragma once

#include <map>
#include <string>
#include <vector>

#include <hardware_interface/hardware_interface.h>
#include <hardware_interface/internal/demangle_symbol.h>

namespace hardware_interface
{
/// Common base of resource managers.
class ResourceManagerBase
{
public:
  virtual ~ResourceManagerBase() = default;
};

/// Keeps handles by name. Handles are registered while the hardware is set up, before controllers
/// are loaded; lookups happen later while controllers are initialised.
template <class ResourceHandle>
class ResourceManager : public ResourceManagerBase
{
public:
  /// Names of all registered handles, sorted.
  std::vector<std::string> getNames() const
  {
    std::vector<std::string> names;
    names.reserve(resource_map_.size());
    for (const auto& entry : resource_map_)
    {
      names.push_back(entry.first);
    }
    return names;
  }

  /// Registers handle under handle.getName(), replacing a handle of the same name.
  void registerHandle(const ResourceHandle& handle)
  {
    resource_map_.insert_or_assign(handle.getName(), handle);
  }

  /// The handle registered under name.
  /// @throws HardwareInterfaceException when there is none.
  ResourceHandle getHandle(const std::string& name)
  {
    const auto it = resource_map_.find(name);
    if (it == resource_map_.end())
    {
      throw HardwareInterfaceException("Could not find resource '" + name + "' in '" +
                                       internal::demangledTypeName(*this) + "'.");
    }
    return it->second;
  }

protected:
  using ResourceMap = std::map<std::string, ResourceHandle>;
  ResourceMap resource_map_;
};

}  // namespace hardware_interface
