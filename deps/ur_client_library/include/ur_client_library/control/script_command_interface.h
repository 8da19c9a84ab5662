// Script command channel (host port, default 50004): commands the robot program executes.
//
// Host to robot, frames of 8 big-endian int32 (32 bytes): [0] command, [1..7] arguments, unused 0;
// floating values are value * MULT (1000000), rounded to nearest.
//   0 zero_ftsensor: no arguments
//   1 set_payload: [1] mass kg * MULT, [2..4] centre of gravity x, y, z m * MULT
//   2 set_tool_voltage: [1] voltage V * MULT
// Robot to host: nothing. A connected client means the robot program runs.
#pragma once

#include <array>
#include <functional>

#include "ur_client_library/control/host_channel.h"
#include "ur_client_library/types.h"
#include "ur_client_library/ur/tool_communication.h"

namespace urcl
{
namespace control
{
enum class ScriptCommand : int32_t
{
  ZERO_FTSENSOR = 0,
  SET_PAYLOAD = 1,
  SET_TOOL_VOLTAGE = 2
};

constexpr size_t SCRIPT_COMMAND_FRAME_LENGTH = 8;
using ScriptCommandFrame = std::array<int32_t, SCRIPT_COMMAND_FRAME_LENGTH>;

ScriptCommandFrame encodeZeroFTSensor();
/// Throws UrException for a negative mass and for values that are not finite or do not fit.
ScriptCommandFrame encodeSetPayload(double mass, const vector3d_t& cog);
ScriptCommandFrame encodeSetToolVoltage(ToolVoltage voltage);

/// Listener of the script command channel (one robot client, robot address only). Reports the
/// connection state of the robot program through the given callback: true when it connects,
/// false when it disconnects (on the server thread).
class ScriptCommandInterface : public HostChannel
{
public:
  ScriptCommandInterface(uint32_t port, const std::string& robot_ip,
                         std::function<void(bool)> connection_state_callback);
  ~ScriptCommandInterface() override;

  /// Each is false when no robot program is connected, a value is invalid (logged) or writing failed.
  bool zeroFTSensor();
  bool setPayload(double mass, const vector3d_t& cog);
  bool setToolVoltage(ToolVoltage voltage);

protected:
  void onConnect(socket_t fd) override;
  void onDisconnect(socket_t fd) override;
  void onMessage(socket_t fd, const char* data, size_t size) override;

private:
  void report(bool connected);

  std::function<void(bool)> connection_state_callback_;
};
}  // namespace control
}  // namespace urcl
