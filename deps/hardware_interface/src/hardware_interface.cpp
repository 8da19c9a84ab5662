/*
 * Implements the claim set that controller loading fills and reads, and the exception that carries
 * its own copy of the text.
 */
#include <hardware_interface/hardware_interface.h>

namespace hardware_interface
{
void HardwareInterface::claim(const std::string& resource)
{
  // Claiming a resource again leaves a single entry.
  claims_.insert(resource);
}

std::set<std::string> HardwareInterface::getClaims() const
{
  return claims_;
}

void HardwareInterface::clearClaims()
{
  claims_.clear();
}

HardwareInterfaceException::HardwareInterfaceException(const std::string& message) : msg_(message)
{
}

const char* HardwareInterfaceException::what() const noexcept
{
  return msg_.c_str();
}

}  // namespace hardware_interface
