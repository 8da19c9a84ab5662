/*
 * Turns the type names that typeid gives into readable ones through the C++ ABI's demangler.
 */
#include <hardware_interface/internal/demangle_symbol.h>

#include <cstdlib>
#include <cxxabi.h>
#include <memory>

namespace hardware_interface
{
namespace internal
{
std::string demangleSymbol(const char* name)
{
  int status = 0;
  // The demangler allocates its result with malloc, so the pointer's deleter must be free.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  if (status != 0 || !demangled)
  {
    return name;
  }
  return demangled.get();
}

}  // namespace internal
}  // namespace hardware_interface
