/*
 * Recognizes a small part of the URScript language in text, without running it. ScriptAssembler
 * cuts an incoming byte stream into whole programs and single statements. The line parsers strip
 * the comment, find a call by name with callArguments, split its arguments and accept literals
 * only. A line that does not match gives nullopt, but parseMotion throws for a motion call it
 * cannot evaluate. Functions that take a whole program work line by line through scriptLines, so a
 * call has to stand complete on one line to be found. Only ScriptAssembler keeps state between
 * calls.
 */
#include "robot_sim/urscript.h"

#include "robot_sim/types.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <map>
#include <stdexcept>

namespace robot_sim
{
// Socket names that mark an external control program; opening any one of them is enough for
// isExternalControlProgram.
const char* const kReverseSocketName = "reverse_socket";
const char* const kTrajectorySocketName = "trajectory_socket";
const char* const kScriptCommandSocketName = "script_command_socket";

namespace
{
std::string trim(const std::string& text)
{
  size_t begin = 0;
  size_t end = text.size();
  // The cast is needed because isspace and its relatives are undefined for negative char values,
  // which bytes of UTF-8 text can have.
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
    ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
    --end;
  return text.substr(begin, end - begin);
}

bool isIdentifier(const std::string& text)
{
  if (text.empty() || std::isdigit(static_cast<unsigned char>(text[0])))
    return false;
  for (char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
      return false;
  return true;
}

/// Text between the "(" following `name` and its matching ")"; nothing when the call is absent or
/// unbalanced. `name` must not be preceded by an identifier character.
std::optional<std::string> callArguments(const std::string& line, const std::string& name)
{
  size_t pos = 0;
  while ((pos = line.find(name, pos)) != std::string::npos)
  {
    // Without this test, a search for "movej" would also match inside "my_movej(". The other side
    // needs no such test, since only spaces may stand between the name and the parenthesis.
    const bool boundary =
        pos == 0 || !(std::isalnum(static_cast<unsigned char>(line[pos - 1])) || line[pos - 1] == '_');
    size_t open = pos + name.size();
    while (open < line.size() && line[open] == ' ')
      ++open;
    if (boundary && open < line.size() && line[open] == '(')
    {
      // Parentheses and brackets share one counter and are ignored inside double quotes. For
      // "f(g(1), [2])" the depth runs 1, 2, 1, 2, 1, 0 and the result is "g(1), [2]".
      int depth = 0;
      bool in_string = false;
      for (size_t i = open; i < line.size(); ++i)
      {
        const char c = line[i];
        if (c == '"')
          in_string = !in_string;
        if (in_string)
          continue;
        if (c == '(' || c == '[')
          ++depth;
        else if (c == ')' || c == ']')
        {
          --depth;
          if (depth == 0)
            return line.substr(open + 1, i - open - 1);
        }
      }
      // The first call found decides; an unbalanced one ends the search instead of moving on to a
      // later match.
      return std::nullopt;
    }
    pos += name.size();
  }
  return std::nullopt;
}

/// Splits call arguments at top-level commas.
std::vector<std::string> splitArguments(const std::string& text)
{
  // Commas inside nested brackets or strings do not split, so "1, [2, 3]" gives "1" and "[2, 3]".
  std::vector<std::string> args;
  std::string current;
  int depth = 0;
  bool in_string = false;
  for (char c : text)
  {
    if (c == '"')
      in_string = !in_string;
    if (!in_string)
    {
      if (c == '(' || c == '[')
        ++depth;
      else if (c == ')' || c == ']')
        --depth;
      else if (c == ',' && depth == 0)
      {
        args.push_back(trim(current));
        current.clear();
        continue;
      }
    }
    current += c;
  }
  // Blank text means no arguments at all, but after a comma even a blank last piece counts: "1,"
  // gives two arguments, the second empty.
  if (!trim(current).empty() || !args.empty())
    args.push_back(trim(current));
  return args;
}

// Returns the text between the outer quotes as it stands; backslashes have no special meaning.
// Text not quoted at both ends, such as a variable, gives nullopt.
std::optional<std::string> stringLiteral(const std::string& text)
{
  const std::string t = trim(text);
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"')
    return t.substr(1, t.size() - 2);
  return std::nullopt;
}

// Turns the exception of parseDouble into nullopt, so variables and expressions can simply be
// tried. inf and nan still count as numbers here.
std::optional<double> number(const std::string& text)
{
  try
  {
    return parseDouble(trim(text));
  }
  catch (const std::exception&)
  {
    return std::nullopt;
  }
}

std::string stripComment(const std::string& line)
{
  // A # within a string is ordinary text, so the quote state has to be followed from the start of
  // the line.
  bool in_string = false;
  for (size_t i = 0; i < line.size(); ++i)
  {
    if (line[i] == '"')
      in_string = !in_string;
    else if (line[i] == '#' && !in_string)
      return line.substr(0, i);
  }
  return line;
}
}  // namespace

// The keyword must stand in the first column, and the line must end in a colon once comment and
// blanks are gone: "def prog(): # main" is a header, an indented "def" is not.
std::optional<ScriptUnit::Kind> programHeader(const std::string& line)
{
  ScriptUnit::Kind kind;
  if (line.compare(0, 4, "def ") == 0)
    kind = ScriptUnit::Kind::Program;
  else if (line.compare(0, 4, "sec ") == 0)
    kind = ScriptUnit::Kind::SecondaryProgram;
  else
    return std::nullopt;
  const std::string rest = trim(stripComment(line.substr(4)));
  const size_t paren = rest.find('(');
  // back() is reached only after a parenthesis was found, so rest is not empty there.
  if (paren == std::string::npos || !isIdentifier(trim(rest.substr(0, paren))) || rest.back() != ':')
    return std::nullopt;
  return kind;
}

// Only an unindented end closes a program; the indented ones of blocks inside it do not. "end #
// done" counts, "ending" does not.
bool isProgramEnd(const std::string& line)
{
  if (line.compare(0, 3, "end") != 0)
    return false;
  return trim(stripComment(line.substr(3))).empty();
}

// The input may be cut anywhere, even inside a line: the unfinished line and program stay in the
// members until later bytes complete them. One call can return no unit or several, in stream
// order.
std::vector<ScriptUnit> ScriptAssembler::append(const std::string& bytes)
{
  std::vector<ScriptUnit> units;
  for (char c : bytes)
  {
    if (c != '\n')
    {
      partial_line_ += c;
      // The limit covers the unfinished line plus the program gathered so far, and is tested while
      // the line is still arriving.
      if (partial_line_.size() + program_.size() > kMaxProgramSize)
        throw std::length_error("script program or line longer than " + std::to_string(kMaxProgramSize) + " bytes");
      continue;
    }
    std::string line = partial_line_;
    partial_line_.clear();
    // Windows line ends are reduced to a plain newline, so the text of a unit has one form of line
    // end.
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (in_program_)
    {
      program_ += line + "\n";
      // The line is already part of the program at this point, so the closing end is included in
      // the unit.
      if (isProgramEnd(line))
      {
        units.push_back(ScriptUnit{ program_kind_, program_ });
        program_.clear();
        in_program_ = false;
      }
      continue;
    }
    // Headers are looked for only outside a program, so a def within one is just another of its
    // lines.
    if (const auto kind = programHeader(line))
    {
      in_program_ = true;
      program_kind_ = *kind;
      program_ = line + "\n";
      continue;
    }
    // Outside a program a non-blank line is a unit of its own. Blank lines are dropped here but
    // kept within programs.
    if (!trim(line).empty())
      units.push_back(ScriptUnit{ ScriptUnit::Kind::Statement, line + "\n" });
  }
  return units;
}

// A final newline does not add an empty line: "a\n\nb\n" gives "a", "" and "b". An unterminated
// last line is included.
std::vector<std::string> scriptLines(const std::string& text)
{
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size())
  {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

namespace
{
/// The socket name of a call's name argument: a string literal, positionally or as socket_name=.
std::optional<std::string> socketName(const std::string& argument)
{
  std::string name_arg = argument;
  const size_t eq = name_arg.find('=');
  // Only the socket_name keyword is removed. A literal that itself holds an equals sign, such as
  // "a=b", stays whole because the part before the sign differs.
  if (eq != std::string::npos && trim(name_arg.substr(0, eq)) == "socket_name")
    name_arg = name_arg.substr(eq + 1);
  return stringLiteral(name_arg);
}

/// The calls that `parse` finds in the lines of a program, in order.
template <typename Parse>
auto everyCall(const std::string& program, Parse parse)
{
  // The element type comes from the optional that parse returns. As parse yields at most one
  // result, a line adds at most one call.
  std::vector<typename decltype(parse(std::string()))::value_type> calls;
  for (const auto& line : scriptLines(program))
    if (const auto call = parse(line))
      calls.push_back(*call);
  return calls;
}
}  // namespace

// Reads calls such as socket_open("host", 50001, "reverse_socket"). A port that is a variable or
// lies outside 1 to 65535 gives nullopt.
std::optional<SocketOpen> parseSocketOpen(const std::string& raw_line)
{
  const auto args_text = callArguments(stripComment(raw_line), "socket_open");
  if (!args_text)
    return std::nullopt;
  const auto args = splitArguments(*args_text);
  if (args.size() < 2)
    return std::nullopt;
  SocketOpen open;
  const auto address = stringLiteral(args[0]);
  if (!address)
    return std::nullopt;
  open.address = *address;
  try
  {
    const int64_t port = parseInteger(args[1]);
    if (port < 1 || port > 65535)
      return std::nullopt;
    open.port = static_cast<int>(port);
  }
  catch (const std::exception&)
  {
    return std::nullopt;
  }
  // Without a third argument the name keeps the default of SocketOpen. A name that is given but is
  // not a literal rejects the call, since the default would then be wrong.
  if (args.size() >= 3)
  {
    const auto name = socketName(args[2]);
    if (!name)
      return std::nullopt;
    open.name = *name;
  }
  return open;
}

std::vector<SocketOpen> socketOpens(const std::string& program)
{
  return everyCall(program, parseSocketOpen);
}

std::optional<SocketSendInt> parseSocketSendInt(const std::string& raw_line)
{
  const auto args_text = callArguments(stripComment(raw_line), "socket_send_int");
  if (!args_text)
    return std::nullopt;
  const auto args = splitArguments(*args_text);
  if (args.empty() || args.size() > 2)
    return std::nullopt;
  SocketSendInt send;
  try
  {
    // Read as 64 bits first, so 2147483648 is seen as out of range and rejected instead of
    // wrapping in the cast.
    const int64_t value = parseInteger(args[0]);
    if (value < INT32_MIN || value > INT32_MAX)
      return std::nullopt;
    send.value = static_cast<int32_t>(value);
  }
  catch (const std::exception&)
  {
    return std::nullopt;
  }
  if (args.size() == 2)
  {
    const auto name = socketName(args[1]);
    if (!name)
      return std::nullopt;
    send.name = *name;
  }
  return send;
}

std::vector<SocketSendInt> socketSendInts(const std::string& program)
{
  return everyCall(program, parseSocketSendInt);
}

bool isExternalControlProgram(const std::string& program)
{
  for (const auto& open : socketOpens(program))
    if (open.name == kReverseSocketName || open.name == kTrajectorySocketName || open.name == kScriptCommandSocketName)
      return true;
  return false;
}

// "global x = 5" gives name x, value 5 and type int. The value stays source text; only its form is
// examined to choose the type.
std::optional<GlobalAssignment> parseGlobal(const std::string& raw_line)
{
  const std::string line = trim(stripComment(raw_line));
  if (line.compare(0, 7, "global ") != 0)
    return std::nullopt;
  const size_t eq = line.find('=', 7);
  // A comparison such as "global a == b" is not an assignment. The length test keeps the
  // look-ahead within the line.
  if (eq == std::string::npos || (eq + 1 < line.size() && line[eq + 1] == '='))
    return std::nullopt;
  GlobalAssignment g;
  g.name = trim(line.substr(7, eq - 7));
  g.value = trim(line.substr(eq + 1));
  if (!isIdentifier(g.name) || g.value.empty())
    return std::nullopt;
  const std::string& v = g.value;
  if (v == "True" || v == "False")
    g.type = "bool";
  else if (stringLiteral(v))
    g.type = "string";
  else if (v.size() > 2 && v.compare(0, 2, "p[") == 0 && v.back() == ']')
    g.type = "pose";
  else if (v.front() == '[' && v.back() == ']')
    g.type = "list";
  else
  {
    // Integers are tried before floats because number would accept "5" as well. An integer too
    // large for int64_t falls through to float, and what is neither becomes an expression.
    bool integer = true;
    try
    {
      parseInteger(v);
    }
    catch (const std::exception&)
    {
      integer = false;
    }
    if (integer)
      g.type = "int";
    else if (number(v))
      g.type = "float";
    else
      g.type = "expression";
  }
  return g;
}

// The names are tried in a fixed order and the first one found decides: unusable arguments give
// nullopt at once, without trying the next name.
std::optional<BuiltinCall> parseBuiltin(const std::string& raw_line)
{
  const std::string line = stripComment(raw_line);
  if (const auto args = callArguments(line, "zero_ftsensor"))
  {
    if (!trim(*args).empty())
      return std::nullopt;
    return BuiltinCall{ BuiltinCall::Kind::ZeroFtSensor, {} };
  }
  if (const auto args_text = callArguments(line, "set_payload"))
  {
    const auto args = splitArguments(*args_text);
    if (args.empty())
      return std::nullopt;
    // arguments ends up with one value or four: set_payload(1.5, [0, 0, 0.1]) gives 1.5, 0, 0,
    // 0.1, so its size tells whether the second argument was given.
    BuiltinCall call{ BuiltinCall::Kind::SetPayload, {} };
    const auto mass = number(args[0]);
    if (!mass)
      return std::nullopt;
    call.arguments.push_back(*mass);
    if (args.size() >= 2)
    {
      std::string cog = trim(args[1]);
      if (cog.size() < 2 || cog.front() != '[' || cog.back() != ']')
        return std::nullopt;
      const auto parts = splitArguments(cog.substr(1, cog.size() - 2));
      if (parts.size() != 3)
        return std::nullopt;
      for (const auto& p : parts)
      {
        const auto v = number(p);
        if (!v)
          return std::nullopt;
        call.arguments.push_back(*v);
      }
    }
    return call;
  }
  if (const auto args_text = callArguments(line, "set_tool_voltage"))
  {
    const auto v = number(*args_text);
    if (!v)
      return std::nullopt;
    return BuiltinCall{ BuiltinCall::Kind::SetToolVoltage, { *v } };
  }
  return std::nullopt;
}

// An empty argument list stands for socket_0. A name that is not a string literal gives nullopt,
// so it is not mistaken for that default.
std::optional<std::string> parseSocketClose(const std::string& raw_line)
{
  const auto args_text = callArguments(stripComment(raw_line), "socket_close");
  if (!args_text)
    return std::nullopt;
  if (trim(*args_text).empty())
    return std::string("socket_0");
  std::string arg = *args_text;
  const size_t eq = arg.find('=');
  if (eq != std::string::npos && trim(arg.substr(0, eq)) == "socket_name")
    arg = arg.substr(eq + 1);
  return stringLiteral(arg);
}

namespace
{
// The order must match MotionCall::Kind, because motionName and parseMotion cast between index and
// enumerator.
const char* const kMotionNames[] = { "movej", "movel", "stopj", "stopl" };

/// Six numbers of a literal list "[...]" or pose "p[...]".
Vec6 vectorLiteral(const std::string& text, bool& pose, const std::string& command)
{
  std::string t = trim(text);
  // pose tells the caller which form was written. The p is then dropped so that both forms share
  // the parsing below.
  pose = t.size() >= 2 && t[0] == 'p' && t[1] == '[';
  if (pose)
    t = t.substr(1);
  if (t.size() < 2 || t.front() != '[' || t.back() != ']')
    throw std::invalid_argument(command +
                                ": the target must be a list [q1, ..., q6] or a pose p[x, y, z, rx, ry, rz]; got '" +
                                trim(text) + "' (variables and expressions are not evaluated)");
  const auto parts = splitArguments(t.substr(1, t.size() - 2));
  if (parts.size() != 6)
    throw std::invalid_argument(command + ": the target needs 6 values; got " + std::to_string(parts.size()));
  Vec6 values{};
  for (size_t i = 0; i < 6; ++i)
  {
    const auto v = number(parts[i]);
    // isfinite is needed because number accepts inf and nan.
    if (!v || !std::isfinite(*v))
      throw std::invalid_argument(command + ": target value '" + parts[i] + "' is not a number");
    values[i] = *v;
  }
  return values;
}
}  // namespace

const char* motionName(MotionCall::Kind kind)
{
  return kMotionNames[static_cast<int>(kind)];
}

// Returns nullopt when the line has no motion call, and throws std::invalid_argument with the
// reason when its arguments cannot be used. For example, movej([0,0,0,0,0,0], 2, v=0.5) gives a =
// 2 by position, v = 0.5 by name, and the defaults t = 0 and r = 0.
std::optional<MotionCall> parseMotion(const std::string& raw_line)
{
  const std::string line = stripComment(raw_line);
  for (int k = 0; k < 4; ++k)
  {
    const auto args_text = callArguments(line, kMotionNames[k]);
    if (!args_text)
      continue;
    const std::string command = kMotionNames[k];
    MotionCall call;
    call.kind = static_cast<MotionCall::Kind>(k);
    const bool move = call.kind == MotionCall::Kind::MoveJ || call.kind == MotionCall::Kind::MoveL;
    // Parameter names in positional order, and their defaults.
    std::vector<std::string> names;
    // The stop commands get no defaults, so a missing a shows as an absent key after the loop.
    std::map<std::string, double> values;
    if (call.kind == MotionCall::Kind::MoveJ)
    {
      names = { "q", "a", "v", "t", "r" };
      values = { { "a", 1.4 }, { "v", 1.05 }, { "t", 0.0 }, { "r", 0.0 } };
    }
    else if (call.kind == MotionCall::Kind::MoveL)
    {
      names = { "pose", "a", "v", "t", "r" };
      values = { { "a", 1.2 }, { "v", 0.25 }, { "t", 0.0 }, { "r", 0.0 } };
    }
    else if (call.kind == MotionCall::Kind::StopJ)
      names = { "a" };
    else
      names = { "a", "aRot" };

    std::optional<std::string> target;
    const auto args = splitArguments(*args_text);
    bool named_seen = false;
    for (size_t i = 0; i < args.size(); ++i)
    {
      std::string name;
      std::string value = args[i];
      const size_t eq = value.find('=');
      // An equals sign makes a named argument only when an identifier stands before it and it does
      // not begin "==".
      if (eq != std::string::npos && isIdentifier(trim(value.substr(0, eq))) && value.compare(eq, 2, "==") != 0)
      {
        name = trim(value.substr(0, eq));
        value = trim(value.substr(eq + 1));
        named_seen = true;
      }
      else if (named_seen)
        throw std::invalid_argument(command + ": positional argument '" + value + "' after a named one");
      else if (i < names.size())
        name = names[i];
      else
        throw std::invalid_argument(command + ": too many arguments");
      // The map would take any key, so an unknown name has to be stopped here.
      if (std::find(names.begin(), names.end(), name) == names.end())
        throw std::invalid_argument(command + ": unknown argument '" + name + "'");
      // The first parameter of a move is its target, kept as text because it is a list and not a
      // number; vectorLiteral reads it after the loop.
      if (move && name == names[0])
      {
        target = value;
        continue;
      }
      const auto v = number(value);
      if (!v || !std::isfinite(*v))
        throw std::invalid_argument(command + ": " + name + " = '" + value +
                                    "' is not a number (variables and expressions are not evaluated)");
      values[name] = *v;
    }
    if (move && !target)
      throw std::invalid_argument(command + ": no target given");
    if (!move && values.count("a") == 0)
      throw std::invalid_argument(command + ": no deceleration a given");
    if (target)
      call.target = vectorLiteral(*target, call.pose, command);
    // By now a is present for all four kinds, through a default or the check above, so this lookup
    // does not insert a zero.
    call.a = values["a"];
    call.v = move ? values["v"] : 0.0;
    call.t = move ? values["t"] : 0.0;
    call.r = move ? values["r"] : 0.0;
    // aRot is optional for stopl and unknown to the other kinds, so it falls back to a: stopl(2)
    // gives a_rot = 2.
    call.a_rot = values.count("aRot") ? values["aRot"] : call.a;
    if (!(call.a > 0.0) || !(call.a_rot > 0.0))
      throw std::invalid_argument(command + ": the acceleration must be positive");
    if (move && !(call.v > 0.0))
      throw std::invalid_argument(command + ": the speed v must be positive");
    if (call.t < 0.0 || call.r < 0.0)
      throw std::invalid_argument(command + ": t and r must not be negative");
    return call;
  }
  return std::nullopt;
}

// Looks for the calls but not at their arguments, so it is also true for movej(target), where
// parseMotion would throw.
bool hasMotionCommand(const std::string& text)
{
  for (const auto& line : scriptLines(text))
  {
    const std::string code = stripComment(line);
    for (const char* name : kMotionNames)
      if (callArguments(code, name))
        return true;
  }
  return false;
}

}  // namespace robot_sim
