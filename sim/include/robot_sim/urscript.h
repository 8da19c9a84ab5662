// URScript text handling: cutting a byte stream into programs and statements, and reading the few
// statements the simulated controller acts on. Pure code, no I/O.
#pragma once

#include "robot_sim/types.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace robot_sim
{
/// What arrived on a script port.
struct ScriptUnit
{
  enum class Kind
  {
    Program,           // def ... end
    SecondaryProgram,  // sec ... end
    Statement          // a single line outside a program
  };
  Kind kind = Kind::Statement;
  std::string text;  // exactly as received, lines ended by "\n"
};

/// Collects bytes from a script port and emits complete programs and single statements.
class ScriptAssembler
{
public:
  /// Largest program or line kept while waiting for its end.
  static constexpr size_t kMaxProgramSize = 1 << 20;

  /// Appends bytes and returns the units completed by them. Throws std::length_error when a program or
  /// line grows past kMaxProgramSize.
  std::vector<ScriptUnit> append(const std::string& bytes);

private:
  std::string partial_line_;
  std::string program_;
  bool in_program_ = false;
  ScriptUnit::Kind program_kind_ = ScriptUnit::Kind::Program;
};

/// Whether a line opens a program: "def name():" or "sec name():" in column 0.
std::optional<ScriptUnit::Kind> programHeader(const std::string& line);
/// Whether a line closes a top-level program: "end" in column 0 (trailing blanks allowed).
bool isProgramEnd(const std::string& line);

/// Splits program text into lines (without line ends; a trailing "\r" is removed).
std::vector<std::string> scriptLines(const std::string& text);

/// A socket_open(address, port[, name]) call.
struct SocketOpen
{
  std::string address;
  int port = 0;
  std::string name = "socket_0";
};

/// The socket_open call in a line, if any. The name may be given positionally or as socket_name=.
/// Returns nothing for a line without a readable call (address not a string literal, port not a number).
std::optional<SocketOpen> parseSocketOpen(const std::string& line);

/// Every socket_open call of a program, in order.
std::vector<SocketOpen> socketOpens(const std::string& program);

/// A socket_send_int(value[, name]) call with an integer literal.
struct SocketSendInt
{
  int32_t value = 0;
  std::string name = "socket_0";
};

/// The socket_send_int call in a line, if its value is an integer literal (not a variable).
std::optional<SocketSendInt> parseSocketSendInt(const std::string& line);

/// Every socket_send_int call with an integer literal of a program, in order.
std::vector<SocketSendInt> socketSendInts(const std::string& program);

/// Names of the three connections of the external-control program.
extern const char* const kReverseSocketName;
extern const char* const kTrajectorySocketName;
extern const char* const kScriptCommandSocketName;

/// True when the program opens a socket named reverse_socket, trajectory_socket or script_command_socket.
bool isExternalControlProgram(const std::string& program);

/// A global variable assignment "global name = value".
struct GlobalAssignment
{
  std::string name;
  std::string type;   // "bool", "int", "float", "string", "pose", "list" or "expression"
  std::string value;  // as written, blanks around it removed
};

/// The assignment in a line, if the line is one.
std::optional<GlobalAssignment> parseGlobal(const std::string& line);

/// A call of one of the builtins the simulator applies to its state.
struct BuiltinCall
{
  enum class Kind
  {
    ZeroFtSensor,
    SetPayload,
    SetToolVoltage
  };
  Kind kind = Kind::ZeroFtSensor;
  std::vector<double> arguments;  // set_payload: mass [, cog x, y, z]; set_tool_voltage: volts
};

/// zero_ftsensor(), set_payload(m[, [x, y, z]]) or set_tool_voltage(v) in a line, if present with
/// numeric arguments.
std::optional<BuiltinCall> parseBuiltin(const std::string& line);

/// socket_close(name): the name, if the line is such a call ("socket_0" when none is given).
std::optional<std::string> parseSocketClose(const std::string& line);

/// A motion command: movej(q, a=1.4, v=1.05, t=0, r=0), movel(pose, a=1.2, v=0.25, t=0, r=0),
/// stopj(a) or stopl(a[, aRot]). Arguments are positional or named; the target is a literal list of
/// six joint positions [..] or a pose p[x, y, z, rx, ry, rz].
struct MotionCall
{
  enum class Kind
  {
    MoveJ,
    MoveL,
    StopJ,
    StopL
  };
  Kind kind = Kind::MoveJ;
  bool pose = false;  // target given as p[...]
  Vec6 target{};
  double a = 0.0;      // movej, stopj: rad/s^2 of the leading joint; movel, stopl: m/s^2 of the tool
  double v = 0.0;      // movej: rad/s of the leading joint; movel: m/s of the tool
  double t = 0.0;      // seconds; > 0: the move takes this long
  double r = 0.0;      // blend radius, m
  double a_rot = 0.0;  // stopl: rad/s^2 of the tool's rotation (a when not given)
};

/// Name of the command ("movej", "movel", "stopj", "stopl").
const char* motionName(MotionCall::Kind kind);

/// The motion command in a line, if the line calls movej, movel, stopj or stopl. Throws
/// std::invalid_argument, naming the command, when its arguments cannot be read (variables and
/// expressions are not evaluated) or are out of range (a, v not positive and finite; t, r negative).
std::optional<MotionCall> parseMotion(const std::string& line);

/// Whether any line of the text calls movej, movel, stopj or stopl.
bool hasMotionCommand(const std::string& text);

}  // namespace robot_sim
