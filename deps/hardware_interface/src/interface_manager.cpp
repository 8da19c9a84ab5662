/*
 * Stores interfaces as untyped pointers under their type names and resolves lookups and listings
 * recursively through nested managers.
 */
#include <hardware_interface/internal/interface_manager.h>

#include <algorithm>
#include <set>

#include <ros/console.h>

namespace hardware_interface
{
void InterfaceManager::registerInterfaceManager(InterfaceManager* iface_man)
{
  interface_managers_.push_back(iface_man);
}

std::vector<std::string> InterfaceManager::getNames() const
{
  // The set sorts the names and merges those found in several managers.
  std::set<std::string> names;
  for (const auto& entry : interfaces_)
  {
    names.insert(entry.first);
  }
  for (const InterfaceManager* manager : interface_managers_)
  {
    const std::vector<std::string> nested = manager->getNames();
    names.insert(nested.begin(), nested.end());
  }
  return std::vector<std::string>(names.begin(), names.end());
}

void InterfaceManager::registerInterfaceByName(const std::string& name, void* iface)
{
  if (interfaces_.count(name) != 0)
  {
    ROS_WARN_STREAM("Replacing previously registered interface '" << name << "'.");
  }
  // The void pointer must stem from the type that name denotes, because get() casts it straight
  // back to that type.
  interfaces_[name] = iface;
}

void* InterfaceManager::findInterface(const std::string& name) const
{
  const auto it = interfaces_.find(name);
  if (it != interfaces_.end())
  {
    return it->second;
  }
  // Depth first: a nested manager's own children are searched before its next sibling.
  for (const InterfaceManager* manager : interface_managers_)
  {
    if (void* iface = manager->findInterface(name))
    {
      return iface;
    }
  }
  return nullptr;
}

}  // namespace hardware_interface
