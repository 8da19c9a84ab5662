// The script command channel: the frames the host writes for zero_ftsensor, set_payload and
// set_tool_voltage, from any values a caller may pass (the robot sends nothing back).
//
// Input: per round the payload mass and centre of gravity (4 numbers) and a tool voltage byte.
#include <cmath>

#include <ur_client_library/control/script_command_interface.h>
#include <ur_client_library/exceptions.h>

#include "fuzz_util.h"

using namespace urcl;
using namespace urcl::control;

namespace
{
void checkFrame(const ScriptCommandFrame& frame, ScriptCommand command, const double* values, size_t count)
{
  FUZZ_CHECK(frame[0] == static_cast<int32_t>(command));
  for (size_t i = 0; i < count; ++i)
    FUZZ_CHECK(std::fabs(frame[1 + i] - values[i] * MULT) <= 0.5);
  for (size_t i = 1 + count; i < frame.size(); ++i)
    FUZZ_CHECK(frame[i] == 0);
  fuzz::checkFrameBytes(frame);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  fuzz::quietLibraryLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  fuzz::Reader input(data, size);
  checkFrame(encodeZeroFTSensor(), ScriptCommand::ZERO_FTSENSOR, nullptr, 0);
  while (!input.empty())
  {
    const double payload[4] = { input.number(), input.number(), input.number(), input.number() };
    bool valid = payload[0] >= 0.0;
    for (const double value : payload)
      valid = valid && fuzz::fitsWireValue(value);
    try
    {
      const auto frame = encodeSetPayload(payload[0], { payload[1], payload[2], payload[3] });
      FUZZ_CHECK(valid);
      checkFrame(frame, ScriptCommand::SET_PAYLOAD, payload, 4);
    }
    catch (const UrException&)
    {
      FUZZ_CHECK(!valid);
    }

    const ToolVoltage voltages[] = { ToolVoltage::OFF, ToolVoltage::_12V, ToolVoltage::_24V };
    const ToolVoltage voltage = voltages[input.value<uint8_t>() % 3];
    const double volts = static_cast<double>(toUnderlying(voltage));
    checkFrame(encodeSetToolVoltage(voltage), ScriptCommand::SET_TOOL_VOLTAGE, &volts, 1);
  }
  return 0;
}
