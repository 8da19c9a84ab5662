#pragma once

#include <string>
#include <typeinfo>

namespace hardware_interface
{
namespace internal
{
/// Demangles a symbol name as typeid gives it; returns the name unchanged when it cannot be demangled.
std::string demangleSymbol(const char* name);

/// Readable name of type T, e.g. "hardware_interface::PositionJointInterface".
/// Interfaces are registered and looked up under this name.
template <class T>
std::string demangledTypeName()
{
  return demangleSymbol(typeid(T).name());
}

/// Readable name of the dynamic type of val.
template <class T>
std::string demangledTypeName(const T& val)
{
  return demangleSymbol(typeid(val).name());
}

}  // namespace internal
}  // namespace hardware_interface
