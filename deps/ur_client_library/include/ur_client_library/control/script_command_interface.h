// Script command channel (host port, default 50004): commands the robot program executes.
//
// Host to robot, frames of 8 big-endian int32 (32 bytes): [0] command, [1..7] arguments, unused 0; floating values are
// value * MULT (1000000), rounded to nearest.
//   0 zero_ftsensor: no arguments
//   1 set_payload: [1] mass kg * MULT, [2..4] centre of gravity x, y, z m *
//   MULT 2 set_tool_voltage: [1] voltage V * MULT Robot to host: first the greeting SCRIPT_COMMAND_HELLO (one int32),
//   then nothing. A client that has greeted means the robot program runs.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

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

/// The int32 the robot program sends first on the script command channel: "URC1".
constexpr int32_t SCRIPT_COMMAND_HELLO = 0x55524331;
using ScriptCommandFrame = std::array<int32_t, SCRIPT_COMMAND_FRAME_LENGTH>;

ScriptCommandFrame encodeZeroFTSensor();
/// Throws UrException for a negative mass and for values that are not finite or do not fit.
ScriptCommandFrame encodeSetPayload(double mass, const vector3d_t& cog);
ScriptCommandFrame encodeSetToolVoltage(ToolVoltage voltage);

/// Listener of the script command channel (one robot client, robot address only). A client is the robot program once it
/// has sent SCRIPT_COMMAND_HELLO; one that sends anything else first, or nothing within HELLO_TIMEOUT, is closed
/// (logged once), and until it has greeted a new client takes its place. Reports the connection state of the robot
/// program through the callback: true when it has greeted, false when it disconnects (on the server thread). Bytes
/// after the greeting are logged once per connection and ignored.
class ScriptCommandInterface : public HostChannel
{
public:
  static constexpr std::chrono::milliseconds HELLO_TIMEOUT{ 3000 };

  ScriptCommandInterface(uint32_t port, const std::string& robot_ip,
                         std::function<void(bool)> connection_state_callback);
  ~ScriptCommandInterface() override;

  /// True while a client that has greeted as the robot program is connected.
  bool programConnected() const
  {
    return program_fd_.load() != INVALID_SOCKET;
  }

  /// Replaces the connection state callback (none: reports go nowhere). It waits for a report in progress, so the old
  /// callback is not called after it returns. With report_current, the new callback is told true at once when the
  /// program is connected (in order with the reports of the server thread). Returns whether the program was connected
  /// at the switch: reports of later changes go to the new callback.
  bool setConnectionStateCallback(std::function<void(bool)> connection_state_callback, bool report_current);

  /// Each is false when no robot program is connected, a value is invalid (logged) or writing failed.
  bool zeroFTSensor();
  bool setPayload(double mass, const vector3d_t& cog);
  bool setToolVoltage(ToolVoltage voltage);

protected:
  void onConnect(socket_t fd) override;
  void onDisconnect(socket_t fd) override;
  void onMessage(socket_t fd, const char* data, size_t size) override;

private:
  /// Sets the program's descriptor from `from` to `to` and reports the change, in one step; false (nothing done) when
  /// it was not `from`.
  bool changeProgramState(socket_t from, socket_t to);
  bool writeCommand(const ScriptCommandFrame& frame);
  void unexpectedBytes(size_t size);

  std::mutex report_mutex_;  // guards the callback; reports are made under it
  std::function<void(bool)> connection_state_callback_;
  std::atomic<socket_t> program_fd_{ INVALID_SOCKET };

  // Server thread only: the current client's bytes before its greeting, and whether its unexpected bytes were logged.
  std::string greeting_;
  bool unexpected_logged_ = false;
};
}  // namespace control
}  // namespace urcl
