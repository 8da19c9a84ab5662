/*
 * Builds a Config from command-line arguments and prints the help text, both driven by one option
 * table. parseCommandLine matches an argument to a table row and calls that row's apply function,
 * which parses the text and stores the result in the Config. The small parsers above the table
 * throw std::invalid_argument on bad text, and parseCommandLine throws it again with the option's
 * name in front. The software version is settled only when effectiveVersion is called, so the
 * order of the series and version options does not matter.
 */
#include "robot_sim/config.h"

#include <arpa/inet.h>
#include <cmath>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>

namespace robot_sim
{
namespace
{
// The range is checked on the 64-bit value before narrowing; a direct cast would turn 70000 into
// port 4464. Zero passes only with `allow_zero`, which the control port uses for "none".
uint16_t parsePort(const std::string& text, bool allow_zero)
{
  const int64_t v = parseInteger(text);
  if (v < (allow_zero ? 0 : 1) || v > 65535)
    throw std::invalid_argument("port out of range: " + text);
  return static_cast<uint16_t>(v);
}

// inet_pton accepts dotted-quad text only and looks nothing up, so "localhost" is rejected. The
// binary form is dropped, since the Config keeps the text.
std::string parseAddress(const std::string& text)
{
  in_addr addr{};
  if (inet_pton(AF_INET, text.c_str(), &addr) != 1)
    throw std::invalid_argument("not an IPv4 address: '" + text + "'");
  return text;
}

bool parseBool(const std::string& text)
{
  return std::get<bool>(parseValue(FieldType::Bool, text));
}

Vec6 parseVec6(const std::string& text)
{
  return std::get<Vec6>(parseValue(FieldType::Vector6d, text));
}

double parseFinite(const std::string& text)
{
  const double v = parseDouble(text);
  if (!std::isfinite(v))
    throw std::invalid_argument("not a finite number: " + text);
  return v;
}

// `name` includes the leading dashes and must match exactly. `argument` and `help` serve usage()
// only; `apply` reports bad text by throwing.
struct Option
{
  std::string name;
  std::string argument;
  std::string help;
  std::function<void(Config&, const std::string&)> apply;
};

// Built once, on first use, and never changed, so pointers to its rows stay valid. The defaults in
// parentheses are help text and set nothing; they must be kept in step with the real defaults by
// hand.
const std::vector<Option>& options()
{
  static const std::vector<Option> list = {
    { "--address", "IP", "address to bind all servers and robot-side connections to (127.0.0.1)",
      [](Config& c, const std::string& v) { c.address = parseAddress(v); } },
    { "--rtde-port", "PORT", "RTDE port (30004)",
      [](Config& c, const std::string& v) { c.rtde_port = parsePort(v, false); } },
    { "--dashboard-port", "PORT", "dashboard server port (29999)",
      [](Config& c, const std::string& v) { c.dashboard_port = parsePort(v, false); } },
    { "--primary-port", "PORT", "primary interface port (30001)",
      [](Config& c, const std::string& v) { c.primary_port = parsePort(v, false); } },
    { "--secondary-port", "PORT", "secondary interface port (30002)",
      [](Config& c, const std::string& v) { c.secondary_port = parsePort(v, false); } },
    { "--control-port", "PORT", "line-based control port for tests; 0 = none (0)",
      [](Config& c, const std::string& v) { c.control_port = parsePort(v, true); } },
    { "--series", "e-series|cb3", "controller series (e-series)",
      [](Config& c, const std::string& v) {
        // The comparison is case-sensitive.
        if (v == "e-series" || v == "eseries" || v == "e")
          c.series = Series::ESeries;
        else if (v == "cb3")
          c.series = Series::CB3;
        else
          throw std::invalid_argument("unknown series: '" + v + "'");
      } },
    { "--version", "A.B.C.D", "software version (5.11.1.108318 e-Series, 3.15.7.106 CB3)",
      [](Config& c, const std::string& v) { c.version = SoftwareVersion::parse(v); } },
    { "--host-address", "IP", "host asked for the external-control script (same as --address)",
      [](Config& c, const std::string& v) { c.host_address = parseAddress(v); } },
    { "--script-sender-port", "PORT", "host's script sender port (50002)",
      [](Config& c, const std::string& v) { c.script_sender_port = parsePort(v, false); } },
    { "--external-control-program", "NAME", "program file that runs the external-control script "
                                            "(external_control.urp)",
      [](Config& c, const std::string& v) {
        // An empty name can arrive as "--external-control-program=".
        if (v.empty())
          throw std::invalid_argument("empty program name");
        c.external_control_program = v;
      } },
    { "--dh-theta", "6 VALUES", "DH theta offsets, comma-separated (0,0,0,0,0,0)",
      [](Config& c, const std::string& v) { c.kinematics.theta = parseVec6(v); } },
    { "--dh-a", "6 VALUES", "DH a (UR5e)", [](Config& c, const std::string& v) { c.kinematics.a = parseVec6(v); } },
    { "--dh-d", "6 VALUES", "DH d (UR5e)", [](Config& c, const std::string& v) { c.kinematics.d = parseVec6(v); } },
    { "--dh-alpha", "6 VALUES", "DH alpha (UR5e)",
      [](Config& c, const std::string& v) { c.kinematics.alpha = parseVec6(v); } },
    { "--robot-mode", "MODE", "initial robot mode, name or number (RUNNING)",
      [](Config& c, const std::string& v) { c.robot_mode = parseRobotMode(v); } },
    { "--safety-mode", "MODE", "initial safety mode, name or number (NORMAL)",
      [](Config& c, const std::string& v) { c.safety_mode = parseSafetyMode(v); } },
    { "--joints", "6 VALUES", "initial joint positions in rad (0,-1.5708,1.5708,-1.5708,-1.5708,0)",
      [](Config& c, const std::string& v) { c.joint_positions = parseVec6(v); } },
    { "--loaded-program", "PATH", "program loaded at start (none)",
      [](Config& c, const std::string& v) { c.loaded_program = v; } },
    { "--remote-control", "true|false", "e-Series remote control at start (true)",
      [](Config& c, const std::string& v) { c.remote_control = parseBool(v); } },
    { "--program-duration", "SECONDS", "run time of played programs; 0 = until stopped (1)",
      [](Config& c, const std::string& v) { c.program_duration = parseFinite(v); } },
    { "--protective-stop-hold", "SECONDS", "time before a protective stop can be unlocked (5)",
      [](Config& c, const std::string& v) { c.protective_stop_hold = parseFinite(v); } },
    { "--log-level", "LEVEL", "debug, info, warn, error or none (info)",
      [](Config& c, const std::string& v) { c.log_level = parseLogLevel(v); } },
  };
  return list;
}
}  // namespace

SoftwareVersion Config::effectiveVersion() const
{
  // An explicit version wins and is not compared with the series.
  if (version)
    return *version;
  return series == Series::ESeries ? SoftwareVersion{ 5, 11, 1, 108318 } : SoftwareVersion{ 3, 15, 7, 106 };
}

// `args` must not contain the executable's name, because element 0 is already read as an option. A
// repeated option overwrites the earlier value, and the first error ends the parse without a
// result.
CommandLine parseCommandLine(const std::vector<std::string>& args)
{
  CommandLine result;
  for (size_t i = 0; i < args.size(); ++i)
  {
    std::string name = args[i];
    // roslaunch appends remapping arguments such as __name:=robot_sim and __log:=...
    if (name.compare(0, 2, "__") == 0 && name.find(":=") != std::string::npos)
      continue;
    if (name == "-h" || name == "--help")
    {
      // Parsing goes on, so a bad option after --help still throws.
      result.help = true;
      continue;
    }
    std::string value;
    // Kept apart from `value` so that "--loaded-program=" means an empty value instead of
    // consuming the next argument.
    bool have_value = false;
    // Only the first "=" separates: "--loaded-program=a=b.urp" gives the value "a=b.urp".
    const size_t eq = name.find('=');
    if (name.compare(0, 2, "--") == 0 && eq != std::string::npos)
    {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      have_value = true;
    }
    const Option* option = nullptr;
    for (const auto& o : options())
      if (o.name == name)
        option = &o;
    if (!option)
      throw std::invalid_argument("unknown option '" + name + "'");
    if (!have_value)
    {
      if (i + 1 >= args.size())
        throw std::invalid_argument("option " + name + " needs a value");
      // The next argument is taken whatever it looks like, which lets "--joints -1.5,0,0,0,0,0"
      // work. Advancing `i` keeps it from being read as an option too.
      value = args[++i];
    }
    try
    {
      // A failure here reads, for example, "option --rtde-port: port out of range: 70000".
      option->apply(result.config, value);
    }
    catch (const std::exception& e)
    {
      throw std::invalid_argument("option " + name + ": " + e.what());
    }
  }
  return result;
}

std::string usage()
{
  std::ostringstream out;
  out << "Usage: robot_sim [options]\n"
         "Simulated Universal Robots controller (RTDE, dashboard, primary/secondary interfaces).\n\n";
  for (const auto& o : options())
  {
    std::string head = "  " + o.name + " " + o.argument;
    // Help starts at column 34. "  --rtde-port PORT" has 18 characters and gets 16 blanks; a head
    // of 34 or more puts its help on the next line, so the two never touch.
    if (head.size() < 34)
      head.resize(34, ' ');
    else
      head += "\n" + std::string(34, ' ');
    out << head << o.help << "\n";
  }
  // Written by hand because parseCommandLine handles help before the table lookup.
  out << "  -h, --help                      this text\n";
  return out.str();
}

}  // namespace robot_sim
