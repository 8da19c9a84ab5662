#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <hardware_interface/internal/demangle_symbol.h>
#include <hardware_interface/robot_hw.h>

/// Registers interfaces with a RobotHW, checking each one's demangled name, then checks that
/// every interface is found again under its own type and that no two share a name.
class InterfaceTable
{
public:
  template <class T>
  void add(T* iface, const std::string& expected_name)
  {
    EXPECT_EQ(expected_name, hardware_interface::internal::demangledTypeName<T>());
    hw_.registerInterface(iface);
    names_.push_back(expected_name);
    lookups_.push_back([this, iface, expected_name] { EXPECT_EQ(iface, hw_.get<T>()) << expected_name; });
  }

  void verify()
  {
    for (const auto& lookup : lookups_)
    {
      lookup();
    }
    std::sort(names_.begin(), names_.end());
    EXPECT_EQ(names_, hw_.getNames());
  }

private:
  hardware_interface::RobotHW hw_;
  std::vector<std::string> names_;
  std::vector<std::function<void()>> lookups_;
};
