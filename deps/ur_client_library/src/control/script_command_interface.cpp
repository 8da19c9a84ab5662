/*
 * Sends commands to the robot program over a channel with one client, as frames of int32 values. A
 * connected client counts as the robot program only after it has sent the SCRIPT_COMMAND_HELLO
 * greeting; onMessage() then puts its descriptor into program_fd_, and writeCommand() refuses to
 * send before that. changeProgramState() switches program_fd_ and reports the change under
 * report_mutex_, so the callback sees connects and disconnects in the order they happened.
 */
#include "ur_client_library/control/script_command_interface.h"

#include "ur_client_library/comm/bin_parser.h"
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

// Slot 0 holds the command, slot 1 the mass and slots 2 to 4 the centre of gravity. A NaN mass
// passes the sign check but is refused by toWireValue(). Slots that are not set stay zero.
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
  // The voltage is scaled like other values, unlike the command number in slot 0, which goes out
  // as it is.
  frame[1] = toWireValue(toUnderlying(voltage), "tool voltage");
  return frame;
}

ScriptCommandInterface::ScriptCommandInterface(uint32_t port, const std::string& robot_ip,
                                               std::function<void(bool)> connection_state_callback)
  : HostChannel(port, robot_ip, 1), connection_state_callback_(std::move(connection_state_callback))
{
  // Comes last because the server may call the hooks from its own thread as soon as it runs, and
  // they use the members set up before.
  start();
}

ScriptCommandInterface::~ScriptCommandInterface()
{
  // Stops the server while this class's hooks and members still exist; the base destructor would
  // be too late for that.
  stop();
}

// With report_current, a program that is already connected is reported at once, so the new
// callback does not miss it. The callback runs with report_mutex_ held and must not call this
// method, since the mutex is not recursive.
bool ScriptCommandInterface::setConnectionStateCallback(std::function<void(bool)> connection_state_callback,
                                                        bool report_current)
{
  std::lock_guard<std::mutex> lock(report_mutex_);
  connection_state_callback_ = std::move(connection_state_callback);
  // The server thread changes the state and reports it in one step under this lock.
  const bool connected = programConnected();
  if (report_current && connected && connection_state_callback_)
    callGuarded("Program state callback", [&] { connection_state_callback_(true); });
  return connected;
}

bool ScriptCommandInterface::writeCommand(const ScriptCommandFrame& frame)
{
  return programConnected() && writeFrame(frame);
}

bool ScriptCommandInterface::zeroFTSensor()
{
  return writeCommand(encodeZeroFTSensor());
}

bool ScriptCommandInterface::setPayload(double mass, const vector3d_t& cog)
{
  // Values that cannot be encoded end in a log entry and false, so the caller sees no exception
  // and no frame is sent.
  try
  {
    return writeCommand(encodeSetPayload(mass, cog));
  }
  catch (const UrException& e)
  {
    URCL_LOG_ERROR("%s", e.what());
    return false;
  }
}

bool ScriptCommandInterface::setToolVoltage(ToolVoltage voltage)
{
  return writeCommand(encodeSetToolVoltage(voltage));
}

// Moves program_fd_ from one expected value to another and returns false, without a report, if it
// held something else. Connecting goes from INVALID_SOCKET to the descriptor, disconnecting the
// other way.
bool ScriptCommandInterface::changeProgramState(socket_t from, socket_t to)
{
  std::lock_guard<std::mutex> lock(report_mutex_);
  if (!program_fd_.compare_exchange_strong(from, to))
    return false;
  const bool connected = to != INVALID_SOCKET;
  URCL_LOG_INFO("Robot program %s the script command channel", connected ? "connected to" : "disconnected from");
  if (connection_state_callback_)
    callGuarded("Program state callback", [&] { connection_state_callback_(connected); });
  return true;
}

void ScriptCommandInterface::onConnect(socket_t fd)
{
  // Both belong to a single connection; bytes left from the previous client would otherwise be
  // read as part of this greeting.
  greeting_.clear();
  unexpected_logged_ = false;
  // Until it greets, the robot program connecting takes its place.
  setClientReplaceable(fd, true);
  // Sets a time limit for the greeting, which onMessage() removes once it has arrived.
  setClientDeadline(fd, comm::TCPServer::Clock::now() + HELLO_TIMEOUT);
}

void ScriptCommandInterface::onDisconnect(socket_t fd)
{
  if (!changeProgramState(fd, INVALID_SOCKET))
    URCL_LOG_DEBUG("A client left the script command channel without greeting as the robot program");
}

void ScriptCommandInterface::onMessage(socket_t fd, const char* data, size_t size)
{
  if (program_fd_.load() == fd)
  {
    unexpectedBytes(size);
    return;
  }
  greeting_.append(data, size);
  // The greeting may arrive in pieces: after 3 bytes this waits, and the next byte completes it.
  if (greeting_.size() < sizeof(int32_t))
    return;
  comm::BinParser parser(reinterpret_cast<const uint8_t*>(greeting_.data()), greeting_.size(),
                         "script command greeting");
  const int32_t greeting = parser.parseInt32();
  if (greeting != SCRIPT_COMMAND_HELLO)
  {
    URCL_LOG_WARN(
        "A client on the script command channel sent 0x%08x instead of the robot program's greeting; closing the "
        "connection",
        static_cast<uint32_t>(greeting));
    greeting_.clear();
    closeClient(fd);
    return;
  }
  // The terms for clients without a greeting are lifted before the program is announced.
  setClientReplaceable(fd, false);
  setClientDeadline(fd, std::nullopt);
  changeProgramState(INVALID_SOCKET, fd);
  // Bytes sent along with the greeting are counted before the buffer is cleared: 6 received bytes
  // leave 2 unexpected ones.
  const size_t rest = greeting_.size() - sizeof(int32_t);
  greeting_.clear();
  if (rest > 0)
    unexpectedBytes(rest);
}

void ScriptCommandInterface::unexpectedBytes(size_t size)
{
  if (!unexpected_logged_)
    URCL_LOG_WARN(
        "Ignoring %zu unexpected bytes from the robot program on the script command channel (further bytes on this "
        "connection are not logged)",
        size);
  unexpected_logged_ = true;
}
}  // namespace control
}  // namespace urcl
