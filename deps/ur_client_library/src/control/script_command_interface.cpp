#include "ur_client_library/control/script_command_interface.h"

#include "ur_client_library/exceptions.h"
#include "ur_client_library/log.h"
#include "ur_client_library/ur/robot_program.h"

namespace urcl
{
namespace control
{
ScriptCommandFrame encodeZeroFTSensor()
{
  ScriptCommandFrame frame{};
  frame[0] = static_cast<int32_t>(ScriptCommand::ZERO_FTSENSOR);
  return frame;
}

ScriptCommandFrame encodeSetPayload(double mass, const vector3d_t& cog)
{
  ScriptCommandFrame frame{};
  frame[0] = static_cast<int32_t>(ScriptCommand::SET_PAYLOAD);
  if (mass < 0.0)
    throw UrException("Cannot send payload mass " + scriptNumber(mass) + ": a mass must not be negative");
  frame[1] = toWireValue(mass, "payload mass");
  for (size_t i = 0; i < cog.size(); ++i)
    frame[2 + i] = toWireValue(cog[i], "payload centre of gravity");
  return frame;
}

ScriptCommandFrame encodeSetToolVoltage(ToolVoltage voltage)
{
  ScriptCommandFrame frame{};
  frame[0] = static_cast<int32_t>(ScriptCommand::SET_TOOL_VOLTAGE);
  frame[1] = toWireValue(toUnderlying(voltage), "tool voltage");
  return frame;
}

ScriptCommandInterface::ScriptCommandInterface(uint32_t port, const std::string& robot_ip,
                                               std::function<void(bool)> connection_state_callback)
  : HostChannel(port, robot_ip, 1), connection_state_callback_(std::move(connection_state_callback))
{
  start();
}

ScriptCommandInterface::~ScriptCommandInterface()
{
  stop();
}

bool ScriptCommandInterface::zeroFTSensor()
{
  return writeFrame(encodeZeroFTSensor());
}

bool ScriptCommandInterface::setPayload(double mass, const vector3d_t& cog)
{
  try
  {
    return writeFrame(encodeSetPayload(mass, cog));
  }
  catch (const UrException& e)
  {
    URCL_LOG_ERROR("%s", e.what());
    return false;
  }
}

bool ScriptCommandInterface::setToolVoltage(ToolVoltage voltage)
{
  return writeFrame(encodeSetToolVoltage(voltage));
}

void ScriptCommandInterface::report(bool connected)
{
  if (connection_state_callback_)
    callGuarded("Program state callback", [&] { connection_state_callback_(connected); });
}

void ScriptCommandInterface::onConnect(socket_t)
{
  URCL_LOG_INFO("Robot program connected to the script command channel");
  report(true);
}

void ScriptCommandInterface::onDisconnect(socket_t)
{
  URCL_LOG_INFO("Robot program disconnected from the script command channel");
  report(false);
}

void ScriptCommandInterface::onMessage(socket_t, const char*, size_t size)
{
  URCL_LOG_WARN("Ignoring %zu unexpected bytes on the script command channel", size);
}
}  // namespace control
}  // namespace urcl
