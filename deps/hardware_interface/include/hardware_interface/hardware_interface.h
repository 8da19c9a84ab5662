#pragma once

#include <exception>
#include <set>
#include <string>

namespace hardware_interface
{
/// Base of every hardware interface. Records the resources that a controller claims while it is
/// initialised, so that the controller manager can tell which controllers use which resources.
/// Claims are made and read during controller loading, which the controller manager serialises.
class HardwareInterface
{
public:
  virtual ~HardwareInterface() = default;

  /// Records resource as claimed.
  void claim(const std::string& resource);

  /// The resources claimed since the last clearClaims().
  std::set<std::string> getClaims() const;

  /// Forgets all claims.
  void clearClaims();

protected:
  std::set<std::string> claims_;
};

/// Error raised by hardware interfaces and their handles.
class HardwareInterfaceException : public std::exception
{
public:
  explicit HardwareInterfaceException(const std::string& message);
  const char* what() const noexcept override;

private:
  std::string msg_;
};

}  // namespace hardware_interface
