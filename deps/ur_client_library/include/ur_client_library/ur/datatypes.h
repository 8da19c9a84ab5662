// Small enumerations of the robot's IO.
#pragma once

#include <cstdint>

namespace urcl
{
/// Analog output domain for RTDEWriter::sendStandardAnalogOutput.
enum class AnalogOutputType : int8_t
{
  SET_ON_TEACH_PENDANT = -1,  ///< keep the domain chosen on the teach pendant
  CURRENT = 0,                ///< 4-20 mA
  VOLTAGE = 1                 ///< 0-10 V
};
}  // namespace urcl
