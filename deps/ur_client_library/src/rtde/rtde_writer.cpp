/*
 * Turns single output commands into RTDE input packages, all built in one stored package that
 * mutex_ guards. Each sender checks its arguments, takes the lock, confirms that the recipe has
 * the fields it needs, sets the value and a mask bit, and ends in sendAndClear. The values stay in
 * the package between calls while the masks return to zero, so a later package carries old values
 * without marking them for use.
 */
#include "ur_client_library/rtde/rtde_writer.h"

#include <cmath>

#include "ur_client_library/log.h"

namespace urcl
{
namespace rtde_interface
{
RTDEWriter::RTDEWriter(const DataPackage& input_package, SendFunction send)
  : package_(input_package), send_(std::move(send))
{
  package_.initEmpty();
}

// Call with mutex_ held. The senders run it before changing the fields it names, so a refused
// command leaves those untouched.
bool RTDEWriter::hasFields(std::initializer_list<const char*> names) const
{
  for (const char* name : names)
  {
    if (!package_.getType(name))
    {
      URCL_LOG_ERROR("Cannot write RTDE input: the input recipe lacks '%s'", name);
      return false;
    }
  }
  return true;
}

// The masks are cleared even when sending fails; otherwise the next command would carry the failed
// one along. The caller must hold mutex_ and have checked the masks with hasFields.
bool RTDEWriter::sendAndClear(std::initializer_list<const char*> masks)
{
  const bool sent = send_(package_.serializePackage());
  for (const char* mask : masks)
  {
    // speed_slider_mask is UINT32, while the digital and analog masks are UINT8, so the zero is
    // written in the matching width.
    if (package_.getType(mask) == RtdeType::UINT32)
      package_.setData(mask, uint32_t{ 0 });
    else
      package_.setData(mask, uint8_t{ 0 });
  }
  if (!sent)
    URCL_LOG_ERROR("Sending the RTDE input package failed");
  return sent;
}

bool RTDEWriter::sendSpeedSlider(double speed_slider_fraction)
{
  // Written as a negated range because NaN fails both comparisons and is thereby refused too.
  if (!(speed_slider_fraction >= 0.0 && speed_slider_fraction <= 1.0))
  {
    URCL_LOG_ERROR("Speed slider fraction %f is outside [0, 1]", speed_slider_fraction);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!hasFields({ "speed_slider_mask", "speed_slider_fraction" }))
    return false;
  package_.setData("speed_slider_mask", uint32_t{ 1 });
  package_.setData("speed_slider_fraction", speed_slider_fraction);
  return sendAndClear({ "speed_slider_mask" });
}

bool RTDEWriter::sendDigital(const char* kind, const char* mask_name, const char* value_name, uint8_t pin,
                             uint8_t max_pin, bool value)
{
  if (pin > max_pin)
  {
    URCL_LOG_ERROR("%s digital output pin %u is outside [0, %u]", kind, static_cast<unsigned>(pin),
                   static_cast<unsigned>(max_pin));
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!hasFields({ mask_name, value_name }))
    return false;
  const auto bit = static_cast<uint8_t>(1u << pin);
  uint8_t values = 0;
  package_.getData(value_name, values);
  // Changes one pin and keeps what was last commanded for the others. With values 0b101, switching
  // pin 1 on gives 0b111 and switching pin 0 off gives 0b100; the mask holds just the addressed
  // pin.
  values = value ? static_cast<uint8_t>(values | bit) : static_cast<uint8_t>(values & ~bit);
  package_.setData(mask_name, bit);
  package_.setData(value_name, values);
  return sendAndClear({ mask_name });
}

bool RTDEWriter::sendStandardDigitalOutput(uint8_t output_pin, bool value)
{
  return sendDigital("Standard", "standard_digital_output_mask", "standard_digital_output", output_pin, 7, value);
}

bool RTDEWriter::sendConfigurableDigitalOutput(uint8_t output_pin, bool value)
{
  return sendDigital("Configurable", "configurable_digital_output_mask", "configurable_digital_output", output_pin, 7,
                     value);
}

bool RTDEWriter::sendToolDigitalOutput(uint8_t output_pin, bool value)
{
  return sendDigital("Tool", "tool_digital_output_mask", "tool_digital_output", output_pin, 1, value);
}

bool RTDEWriter::sendStandardAnalogOutput(uint8_t output_pin, double value, const AnalogOutputType type)
{
  if (output_pin > 1)
  {
    URCL_LOG_ERROR("Standard analog output pin %u is outside [0, 1]", static_cast<unsigned>(output_pin));
    return false;
  }
  if (!(value >= 0.0 && value <= 1.0))
  {
    URCL_LOG_ERROR("Standard analog output value %f is outside [0, 1]", value);
    return false;
  }
  if (type != AnalogOutputType::SET_ON_TEACH_PENDANT && type != AnalogOutputType::CURRENT &&
      type != AnalogOutputType::VOLTAGE)
  {
    URCL_LOG_ERROR("Unknown analog output type %d", static_cast<int>(type));
    return false;
  }
  const char* value_name = output_pin == 0 ? "standard_analog_output_0" : "standard_analog_output_1";
  std::lock_guard<std::mutex> lock(mutex_);
  if (!hasFields({ "standard_analog_output_mask", value_name }))
    return false;
  const auto bit = static_cast<uint8_t>(1u << output_pin);
  // SET_ON_TEACH_PENDANT leaves the type field alone, so the recipe need not contain it. Otherwise
  // the pin's bit is set for VOLTAGE and cleared for CURRENT.
  if (type != AnalogOutputType::SET_ON_TEACH_PENDANT)
  {
    if (!hasFields({ "standard_analog_output_type" }))
      return false;
    uint8_t types = 0;
    package_.getData("standard_analog_output_type", types);
    types = type == AnalogOutputType::VOLTAGE ? static_cast<uint8_t>(types | bit) : static_cast<uint8_t>(types & ~bit);
    package_.setData("standard_analog_output_type", types);
  }
  package_.setData("standard_analog_output_mask", bit);
  package_.setData(value_name, value);
  return sendAndClear({ "standard_analog_output_mask" });
}
}  // namespace rtde_interface
}  // namespace urcl
