// The library against the simulated controller (robot_sim) on loopback: one simulator per test on
// its own address 127.0.0.(100 + slot), host ports 21200 + 5 * slot .. + 4, and log capture.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "robot_sim/controller.h"
#include "test_utils.h"
#include "ur_client_library/log.h"
#include "ur_client_library/ur/ur_driver.h"

namespace urcl_test
{
/// Address the robot connects back to.
constexpr const char* HOST_ADDRESS = "127.0.0.1";
/// Waits of these tests: generous, only reached when something is wrong.
constexpr std::chrono::milliseconds LONG_WAIT{ 10000 };

/// The output recipe of the driver (driver/resources/rtde_output_recipe.txt) with the types the
/// robot's RTDE interface gives these fields.
struct RecipeField
{
  const char* name;
  urcl::rtde_interface::RtdeType type;
};
inline const std::vector<RecipeField>& driverOutputRecipe()
{
  using T = urcl::rtde_interface::RtdeType;
  static const std::vector<RecipeField> fields = {
    { "timestamp", T::DOUBLE },
    { "actual_q", T::VECTOR6D },
    { "actual_qd", T::VECTOR6D },
    { "target_q", T::VECTOR6D },
    { "target_qd", T::VECTOR6D },
    { "target_speed_fraction", T::DOUBLE },
    { "speed_scaling", T::DOUBLE },
    { "runtime_state", T::UINT32 },
    { "actual_TCP_force", T::VECTOR6D },
    { "actual_TCP_pose", T::VECTOR6D },
    { "actual_TCP_speed", T::VECTOR6D },
    { "target_TCP_pose", T::VECTOR6D },
    { "target_TCP_speed", T::VECTOR6D },
    { "standard_analog_input0", T::DOUBLE },
    { "standard_analog_input1", T::DOUBLE },
    { "standard_analog_output0", T::DOUBLE },
    { "standard_analog_output1", T::DOUBLE },
    { "tool_mode", T::UINT32 },
    { "tool_analog_input0", T::DOUBLE },
    { "tool_analog_input1", T::DOUBLE },
    { "tool_output_voltage", T::INT32 },
    { "tool_output_current", T::DOUBLE },
    { "tool_temperature", T::DOUBLE },
    { "robot_mode", T::INT32 },
    { "safety_mode", T::INT32 },
    { "robot_status_bits", T::UINT32 },
    { "safety_status_bits", T::UINT32 },
    { "actual_current", T::VECTOR6D },
    { "actual_digital_input_bits", T::UINT64 },
    { "actual_digital_output_bits", T::UINT64 },
    { "analog_io_types", T::UINT32 },
    { "tool_analog_input_types", T::UINT32 },
    { "tcp_offset", T::VECTOR6D },
  };
  return fields;
}

/// The driver's input recipe (driver/resources/rtde_input_recipe.txt).
inline std::string driverInputRecipeText()
{
  return "speed_slider_mask\nspeed_slider_fraction\nstandard_digital_output_mask\nstandard_digital_output\n"
         "configurable_digital_output_mask\nconfigurable_digital_output\ntool_digital_output_mask\n"
         "tool_digital_output\nstandard_analog_output_mask\nstandard_analog_output_type\n"
         "standard_analog_output_0\nstandard_analog_output_1\n";
}

inline std::string driverOutputRecipeText()
{
  std::string text;
  for (const auto& field : driverOutputRecipe())
    text += std::string(field.name) + "\n";
  return text;
}

/// One simulated controller and the ports the library listens on for it.
class SimRig
{
public:
  /// slot 0..39; `tweak` adjusts the simulator's configuration before it starts.
  explicit SimRig(int slot, robot_sim::Series series = robot_sim::Series::ESeries,
                  const std::function<void(robot_sim::Config&)>& tweak = {})
    : address_("127.0.0." + std::to_string(100 + slot)), base_port_(21200 + 5 * slot)
  {
    robot_sim::Config config;
    config.address = address_;
    config.series = series;
    config.host_address = HOST_ADDRESS;
    config.script_sender_port = static_cast<uint16_t>(scriptSenderPort());
    config.log_level = robot_sim::LogLevel::Warn;
    if (tweak)
      tweak(config);
    sim_ = std::make_unique<robot_sim::Controller>(config);
    sim_->start();
  }

  robot_sim::Controller& sim()
  {
    return *sim_;
  }
  const std::string& address() const
  {
    return address_;
  }
  int reversePort() const
  {
    return base_port_;
  }
  int scriptSenderPort() const
  {
    return base_port_ + 1;
  }
  int trajectoryPort() const
  {
    return base_port_ + 2;
  }
  int scriptCommandPort() const
  {
    return base_port_ + 3;
  }

  /// Driver configuration for this simulator with the driver's recipes.
  urcl::UrDriverConfiguration driverConfig(bool headless) const
  {
    urcl::UrDriverConfiguration config;
    config.robot_ip = address_;
    config.script_file = EXTERNAL_CONTROL_SCRIPT;
    config.output_recipe_file = outputRecipeFile().path();
    config.input_recipe_file = inputRecipeFile().path();
    config.headless_mode = headless;
    config.reverse_ip = HOST_ADDRESS;
    config.reverse_port = static_cast<uint32_t>(reversePort());
    config.script_sender_port = static_cast<uint32_t>(scriptSenderPort());
    config.trajectory_port = static_cast<uint32_t>(trajectoryPort());
    config.script_command_port = static_cast<uint32_t>(scriptCommandPort());
    return config;
  }

  /// A driver initialised with driverConfig(headless) and `handle_program_state`.
  std::unique_ptr<urcl::UrDriver> connect(bool headless, std::function<void(bool)> handle_program_state = {}) const
  {
    auto config = driverConfig(headless);
    config.handle_program_state = std::move(handle_program_state);
    auto driver = std::make_unique<urcl::UrDriver>();
    driver->init(config);
    return driver;
  }

  static const TempFile& outputRecipeFile()
  {
    static const TempFile file(driverOutputRecipeText());
    return file;
  }
  static const TempFile& inputRecipeFile()
  {
    static const TempFile file(driverInputRecipeText());
    return file;
  }

private:
  std::string address_;
  int base_port_;
  std::unique_ptr<robot_sim::Controller> sim_;
};

/// Waits for a data package for which `pred` holds.
inline bool packageWhere(urcl::UrDriver& driver,
                         const std::function<bool(const urcl::rtde_interface::DataPackage&)>& pred)
{
  return waitFor(
      [&] {
        const auto package = driver.getDataPackage();
        return package && pred(*package);
      },
      LONG_WAIT);
}

inline bool near(const urcl::vector6d_t& a, const urcl::vector6d_t& b, double tolerance = 1e-6)
{
  for (size_t i = 0; i < a.size(); ++i)
    if (std::abs(a[i] - b[i]) > tolerance)
      return false;
  return true;
}

/// The URScript texts the simulator received on one channel.
inline std::vector<std::string> scriptsOn(const robot_sim::Controller& sim, robot_sim::Channel channel)
{
  std::vector<std::string> texts;
  for (const auto& script : sim.receivedScripts())
    if (script.channel == channel)
      texts.push_back(script.text);
  return texts;
}
}  // namespace urcl_test
