/*
 * Answers a line-based text protocol over a socket by translating each command into calls on a
 * Controller. ControlPort's listener passes a connection to serve, which reads a line, gives it to
 * ControlCommands::execute and sends back the lines that returns. execute splits the line into
 * words and lets run pick the branch: get, set, fault, or a listing of what was received. Parsing
 * and validation report errors by throwing, and execute turns the exception into one "ERR" line,
 * so a bad command doesn't end the connection. Listings start with "OK <count>", and their items
 * are escaped so that one item stays on one line.
 */
#include "robot_sim/control_port.h"

#include "robot_sim/log.h"
#include "robot_sim/rtde_codec.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace robot_sim
{
namespace
{
const char* const kHelp[] = {
  "ping                                  answers OK pong",
  "get <name>                            RTDE output field, or: robot_mode_name, safety_mode_name,",
  "                                      loaded_program, remote_control, teach_button, external_control,",
  "                                      calibration_hash, version, series, digital_in_<n>, digital_out_<n>",
  "set <name> <value>                    RTDE output field (vectors comma-separated), robot_mode and",
  "                                      safety_mode (name or number), loaded_program, remote_control,",
  "                                      teach_button, program_duration, digital_in_<n>, digital_out_<n>",
  "scripts | dashboard_commands | dashboard_raw | rtde_inputs | rtde_input_packages | trajectory_frames |",
  "trajectory_results | script_commands | lowbandwidth_points | globals    what was received",
  "clear                                 forget what was received",
  "fault close <channel>                 channels: rtde dashboard primary secondary reverse",
  "fault stall <channel> on|off                    trajectory script_command script_sender",
  "fault delay <channel> <ms>",
  "fault refuse <channel> on|off",
  "fault malformed rtde_truncated|rtde_oversized|rtde_unknown_type|primary_garbage",
  "fault rtde_hold on|off",
  "fault dashboard_drop <count>          next <count> dashboard commands get no answer and lose",
  "                                      their connection; -1: every command, 0: off",
  "fault dashboard_answer <text>         the next dashboard command gets <text> as its answer",
  "quit                                  close this connection",
};

std::vector<std::string> splitWords(const std::string& line)
{
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string word;
  while (in >> word)
    words.push_back(word);
  return words;
}

/// Text after the first `count` words of the line.
std::string restAfter(const std::string& line, size_t count)
{
  // Works on the raw line, not on the split words, so spaces inside the remaining text survive.
  // With count 2, "set loaded_program  my prog.urp" gives "my prog.urp". When nothing follows, pos
  // equals the line's size and substr returns an empty string.
  size_t pos = 0;
  for (size_t i = 0; i < count; ++i)
  {
    while (pos < line.size() && line[pos] == ' ')
      ++pos;
    while (pos < line.size() && line[pos] != ' ')
      ++pos;
  }
  while (pos < line.size() && line[pos] == ' ')
    ++pos;
  return line.substr(pos);
}

// The comparison is case-sensitive, and a word outside both groups throws instead of counting as
// off.
bool onOff(const std::string& word)
{
  if (word == "on" || word == "1" || word == "true")
    return true;
  if (word == "off" || word == "0" || word == "false")
    return false;
  throw std::invalid_argument("expected on or off, got '" + word + "'");
}

// The count comes first so that a client knows how many lines to read after it. This holds only
// because escapeLine removes line breaks from the items: a script of ten lines is still one line
// here. An empty list answers "OK 0".
std::vector<std::string> list(const std::vector<std::string>& items)
{
  std::vector<std::string> out;
  out.push_back("OK " + std::to_string(items.size()));
  for (const auto& item : items)
    out.push_back(escapeLine(item));
  return out;
}

// Works for any container with size() and indexing, so the vector and array-like frames share it.
// The separator is left out for index 0: values 1, 2, 3 become "1 2 3".
template <class A>
std::string joinInts(const A& values)
{
  std::string out;
  for (size_t i = 0; i < values.size(); ++i)
    out += (i ? " " : "") + std::to_string(values[i]);
  return out;
}

/// Pin number of a digital_in_<n> / digital_out_<n> name; -1 when the name is not one.
int pinOf(const std::string& name, const std::string& prefix)
{
  // A foreign prefix returns -1 so the caller can try the next kind of name. Once the prefix
  // matches, a bad number throws instead: "digital_in_17" gives 17, while "digital_in_18" is an
  // error and never reaches the RTDE field lookup.
  if (name.compare(0, prefix.size(), prefix) != 0)
    return -1;
  const int64_t pin = parseInteger(name.substr(prefix.size()));
  if (pin < 0 || pin > 17)
    throw std::invalid_argument("digital pin must be 0..17");
  return static_cast<int>(pin);
}
}  // namespace

// Makes text fit on one protocol line. The backslash itself is doubled, so a literal backslash
// followed by n in the input stays distinguishable from an escaped line break.
std::string escapeLine(const std::string& text)
{
  std::string out;
  // The loop variable must be unsigned: with a signed char, bytes from 0x80 up would be negative,
  // pass the c < 0x20 test and be hex-escaped. As it is, UTF-8 text goes through unchanged.
  for (unsigned char c : text)
  {
    switch (c)
    {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
        {
          // Four characters and the terminator are written, such as \x1b for byte 0x1b, so eight
          // bytes are enough.
          char hex[8];
          std::snprintf(hex, sizeof(hex), "\\x%02x", c);
          out += hex;
        }
        else
        {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// Resets close before anything can fail, so an error leaves the connection open. Only quit sets it
// to true.
std::vector<std::string> ControlCommands::execute(const std::string& line, bool& close)
{
  close = false;
  try
  {
    const auto words = splitWords(line);
    // Lines of nothing but whitespace end here too, which lets run read words[0] without a check.
    if (words.empty())
      return { "ERR empty command" };
    return run(words, line, close);
  }
  catch (const std::exception& e)
  {
    return { std::string("ERR ") + e.what() };
  }
}

std::vector<std::string> ControlCommands::run(const std::vector<std::string>& words, const std::string& line,
                                              bool& close)
{
  const std::string& cmd = words[0];
  if (cmd == "ping")
    return { "OK pong" };
  // Only raises the flag. serve sends this answer first and closes the connection afterwards.
  if (cmd == "quit")
  {
    close = true;
    return { "OK" };
  }
  if (cmd == "help")
    return list(std::vector<std::string>(std::begin(kHelp), std::end(kHelp)));
  if (cmd == "get")
  {
    if (words.size() != 2)
      throw std::invalid_argument("usage: get <name>");
    return { "OK " + get(words[1]) };
  }
  if (cmd == "set")
  {
    // A missing value is let through as an empty string, because for some names that is
    // meaningful: "set loaded_program" clears the loaded program. Names that need a value leave it
    // to their parser.
    if (words.size() < 2)
      throw std::invalid_argument("usage: set <name> <value>");
    set(words[1], restAfter(line, 2));
    return { "OK" };
  }
  if (cmd == "fault")
    return fault(words, line);
  if (cmd == "clear")
  {
    controller_.clearRecords();
    return { "OK" };
  }
  // The commands from here on are single words, so stray arguments are rejected once for all of
  // them. An unknown command with arguments gets this error too, and not the one that points to
  // help.
  if (words.size() != 1)
    throw std::invalid_argument("'" + cmd + "' takes no arguments");
  std::vector<std::string> items;
  if (cmd == "scripts")
  {
    for (const auto& s : controller_.receivedScripts())
      items.push_back(std::string(channelName(s.channel)) + " " + s.text);
  }
  else if (cmd == "dashboard_commands")
  {
    items = controller_.dashboardCommands();
  }
  else if (cmd == "dashboard_raw")
  {
    items = controller_.dashboardRawCommands();
  }
  else if (cmd == "rtde_inputs")
  {
    for (const auto& entry : controller_.rtdeInputs())
      items.push_back(entry.first + " " + formatValue(entry.second));
  }
  else if (cmd == "rtde_input_packages")
  {
    // Returns directly because the number is the answer itself. Going through list would put an
    // item count in front of it.
    return { "OK " + std::to_string(controller_.rtdeInputPackages()) };
  }
  else if (cmd == "trajectory_frames")
  {
    for (const auto& f : controller_.trajectoryFrames())
      items.push_back(joinInts(f));
  }
  else if (cmd == "trajectory_results")
  {
    for (int32_t r : controller_.trajectoryResults())
      items.push_back(std::to_string(r));
  }
  else if (cmd == "script_commands")
  {
    for (const auto& f : controller_.scriptCommands())
      items.push_back(joinInts(f));
  }
  else if (cmd == "lowbandwidth_points")
  {
    // Each point becomes one line: 1 or 0 for the sentinel flag, then index, positions, velocities
    // and time.
    for (const auto& p : controller_.lowBandwidthPoints())
      items.push_back(std::string(p.sentinel ? "1 " : "0 ") + std::to_string(p.index) + " " +
                      formatValue(p.positions) + " " + formatValue(p.velocities) + " " + formatDouble(p.time));
  }
  else if (cmd == "globals")
  {
    for (const auto& g : controller_.globals())
      items.push_back(g.name + " " + g.type + " " + g.value);
  }
  else
  {
    throw std::invalid_argument("unknown command '" + cmd + "' (try help)");
  }
  return list(items);
}

// Names with special handling are tested first, and what remains is read as an RTDE field. That is
// why "robot_mode" yields the field's value while "robot_mode_name" yields its text.
std::string ControlCommands::get(const std::string& name)
{
  if (name == "robot_mode_name")
    return robotModeName(controller_.robotMode());
  if (name == "safety_mode_name")
    return safetyModeName(controller_.safetyMode());
  if (name == "loaded_program")
    return escapeLine(controller_.loadedProgram());
  if (name == "remote_control")
    return controller_.remoteControl() ? "1" : "0";
  if (name == "teach_button")
    return controller_.teachButtonPressed() ? "1" : "0";
  if (name == "external_control")
    return controller_.externalControlConnected() ? "1" : "0";
  if (name == "calibration_hash")
    return controller_.calibrationHash();
  if (name == "version")
    return controller_.config().effectiveVersion().text();
  if (name == "series")
    return controller_.config().series == Series::ESeries ? "e-series" : "cb3";
  // Shifts the wanted bit down to position 0: with bits equal to 4, pin 2 gives 1 and pin 1 gives
  // 0. A name without the prefix yields -1 and falls through to the next test.
  if (const int pin = pinOf(name, "digital_in_"); pin >= 0)
    return (controller_.digitalInputs() >> pin) & 1 ? "1" : "0";
  if (const int pin = pinOf(name, "digital_out_"); pin >= 0)
    return (controller_.digitalOutputs() >> pin) & 1 ? "1" : "0";
  return formatValue(controller_.field(name));
}

void ControlCommands::set(const std::string& name, const std::string& value)
{
  if (name == "robot_mode")
    return controller_.setRobotMode(parseRobotMode(value));
  if (name == "safety_mode")
    return controller_.setSafetyMode(parseSafetyMode(value));
  if (name == "loaded_program")
    return controller_.setLoadedProgram(value);
  if (name == "remote_control")
    return controller_.setRemoteControl(std::get<bool>(parseValue(FieldType::Bool, value)));
  if (name == "teach_button")
    return controller_.setTeachButtonPressed(std::get<bool>(parseValue(FieldType::Bool, value)));
  if (name == "program_duration")
    return controller_.setProgramDuration(parseDouble(value));
  if (const int pin = pinOf(name, "digital_in_"); pin >= 0)
    return controller_.setDigitalInput(static_cast<unsigned>(pin), std::get<bool>(parseValue(FieldType::Bool, value)));
  if (const int pin = pinOf(name, "digital_out_"); pin >= 0)
  {
    uint64_t bits = controller_.digitalOutputs();
    // Pin 3 gives the mask 8, so setting or clearing it leaves the other outputs as they were. The
    // shift is done on a 64-bit constant to match the width of the bits.
    const uint64_t bit = 1ULL << pin;
    bits = std::get<bool>(parseValue(FieldType::Bool, value)) ? (bits | bit) : (bits & ~bit);
    return controller_.setDigitalOutputs(bits);
  }
  // The text can only be parsed once the field's type is known, and which fields exist depends on
  // the robot series, so the lookup comes before parseValue.
  const auto type = rtde::outputFieldType(name, controller_.config().series);
  if (!type)
    throw std::invalid_argument("unknown name '" + name + "'");
  controller_.setField(name, parseValue(*type, value));
}

// Matches on the kind together with the number of words, so a missing or extra argument ends in an
// error. Only dashboard_answer leaves the count open, since its text may contain spaces.
std::vector<std::string> ControlCommands::fault(const std::vector<std::string>& words, const std::string& line)
{
  if (words.size() < 3)
    throw std::invalid_argument("usage: fault <kind> <arguments>");
  const std::string& kind = words[1];
  if (kind == "dashboard_drop" && words.size() == 3)
  {
    controller_.setDashboardDrops(parseInteger(words[2]));
    return { "OK" };
  }
  if (kind == "dashboard_answer")
  {
    controller_.queueDashboardAnswer(restAfter(line, 2));
    return { "OK" };
  }
  if (kind == "malformed" && words.size() == 3)
  {
    controller_.sendMalformed(parseMalformed(words[2]));
    return { "OK" };
  }
  if (kind == "rtde_hold" && words.size() == 3)
  {
    controller_.setRtdeStreamHeld(onOff(words[2]));
    return { "OK" };
  }
  // The kinds handled above have no channel in their third word, so they must be matched before it
  // is parsed as one.
  const Channel channel = parseChannel(words[2]);
  if (kind == "close" && words.size() == 3)
    controller_.closeChannel(channel);
  else if (kind == "stall" && words.size() == 4)
    controller_.setStalled(channel, onOff(words[3]));
  else if (kind == "refuse" && words.size() == 4)
    controller_.setRefuseConnections(channel, onOff(words[3]));
  else if (kind == "delay" && words.size() == 4)
  {
    // Checked as a plain integer before it becomes a duration. The upper limit equals ten minutes.
    const int64_t ms = parseInteger(words[3]);
    if (ms < 0 || ms > 600000)
      throw std::invalid_argument("delay must be 0..600000 ms");
    controller_.setAnswerDelay(channel, std::chrono::milliseconds(ms));
  }
  else
    throw std::invalid_argument("unknown fault command (try help)");
  return { "OK" };
}

ControlPort::ControlPort(Controller& controller, const std::string& address, uint16_t port)
  : controller_(controller)
  , listener_("control", address, port, [this](Socket s, const std::atomic<bool>& stop) { serve(std::move(s), stop); })
{
}

void ControlPort::start()
{
  listener_.start();
}

void ControlPort::stop()
{
  listener_.stop();
}

// Runs one connection until stop is set, the peer goes away, a line is too long, sending fails or
// quit arrives. The command object and the input buffer belong to this connection alone; the
// Controller is shared.
void ControlPort::serve(Socket socket, const std::atomic<bool>& stop)
{
  ControlCommands commands(controller_);
  // Lives outside the loop because it carries received bytes from one readLine call to the next,
  // including a line that is still incomplete at a timeout.
  std::string input;
  while (!stop)
  {
    std::string line;
    const LineResult read = readLine(socket.fd(), input, line, kMaxLineLength, 50);
    // The timeout is no error: it brings control back to the loop condition, so an idle connection
    // notices stop.
    if (read == LineResult::Timeout)
      continue;
    if (read == LineResult::TooLong)
      logWarn("control: command line too long, closing connection");
    if (read != LineResult::Line)
      return;
    bool close = false;
    std::string answer;
    for (const auto& l : commands.execute(line, close))
      answer += l + "\n";
    // The answer is sent before close is looked at, which is how quit still gets its "OK".
    if (!sendAll(socket.fd(), answer, std::chrono::milliseconds(5000)) || close)
      return;
  }
}

}  // namespace robot_sim
