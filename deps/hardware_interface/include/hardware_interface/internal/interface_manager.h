#pragma once

#include <map>
#include <string>
#include <vector>

#include <hardware_interface/internal/demangle_symbol.h>

namespace hardware_interface
{
/// Keeps hardware interfaces by their demangled type name. Interfaces are registered while the
/// hardware is set up, before the controller manager exists; not synchronised for concurrent
/// registration. The manager does not own the interfaces.
class InterfaceManager
{
public:
  virtual ~InterfaceManager() = default;

  /// Registers iface under the demangled name of T, replacing an interface of the same type.
  template <class T>
  void registerInterface(T* iface)
  {
    registerInterfaceByName(internal::demangledTypeName<T>(), iface);
  }

  /// Adds a nested manager whose interfaces get<T>() and getNames() also see.
  void registerInterfaceManager(InterfaceManager* iface_man);

  /// The interface of type T: this manager's own first, then the nested managers' in the order
  /// they were added. Null when none is registered.
  template <class T>
  T* get()
  {
    return static_cast<T*>(findInterface(internal::demangledTypeName<T>()));
  }

  /// Demangled type names of all interfaces, own and nested, sorted and without repeats.
  std::vector<std::string> getNames() const;

protected:
  void registerInterfaceByName(const std::string& name, void* iface);
  void* findInterface(const std::string& name) const;

  std::map<std::string, void*> interfaces_;
  std::vector<InterfaceManager*> interface_managers_;
};

}  // namespace hardware_interface
