// Writing RTDE inputs: speed slider and standard, configurable, tool and analog outputs.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "ur_client_library/rtde/data_package.h"
#include "ur_client_library/ur/datatypes.h"

namespace urcl
{
namespace rtde_interface
{
/// Builds input DATA_PACKAGEs from the input recipe and sends them. Each call sets the value
/// and the mask bit of one output, sends the whole input package, then clears the mask again so
/// later packages leave that output alone. Out-of-range pins or values (and NaN) log an error,
/// send nothing and return false; so does a field that the input recipe lacks. Thread-safe.
class RTDEWriter
{
public:
  /// Sends one complete package; true when it went out.
  using SendFunction = std::function<bool(const std::vector<uint8_t>&)>;

  /// input_package: the accepted input recipe with its types and the controller's recipe id.
  RTDEWriter(const DataPackage& input_package, SendFunction send);

  /// Speed slider fraction 0..1 (speed_slider_mask, speed_slider_fraction).
  bool sendSpeedSlider(double speed_slider_fraction);
  /// Standard digital output 0..7.
  bool sendStandardDigitalOutput(uint8_t output_pin, bool value);
  /// Configurable digital output 0..7.
  bool sendConfigurableDigitalOutput(uint8_t output_pin, bool value);
  /// Tool digital output 0..1.
  bool sendToolDigitalOutput(uint8_t output_pin, bool value);
  /// Standard analog output 0..1 with a value 0..1 of its range. CURRENT and VOLTAGE also set
  /// the pin's bit of standard_analog_output_type; SET_ON_TEACH_PENDANT leaves that field as it is.
  bool sendStandardAnalogOutput(uint8_t output_pin, double value,
                                const AnalogOutputType type = AnalogOutputType::SET_ON_TEACH_PENDANT);

private:
  bool sendDigital(const char* kind, const char* mask_name, const char* value_name, uint8_t pin, uint8_t max_pin,
                   bool value);
  bool hasFields(std::initializer_list<const char*> names) const;
  /// Sends the package, then zeroes the given mask fields.
  bool sendAndClear(std::initializer_list<const char*> masks);

  std::mutex mutex_;
  DataPackage package_;
  SendFunction send_;
};
}  // namespace rtde_interface
}  // namespace urcl
