/*
 * Answers text commands on a TCP connection, one reply line for each command line, and acts on the
 * simulated robot through the shared SimCore. The listener hands a socket to serve(), which sends
 * the greeting and then loops: it checks the injected faults, reads a line, records it, obtains an
 * answer and sends it. DashboardCommands::answer() maps a line to its reply and tells serve()
 * through `close` whether to end the connection afterwards. Faults can stall, replace, delay,
 * shorten or suppress a reply, and the place of each check in the loop decides whether the command
 * has already taken effect.
 */
#include "robot_sim/dashboard.h"

#include "robot_sim/log.h"

#include <algorithm>
#include <cctype>

namespace robot_sim
{
namespace
{
const char* const kLocalControl = "Command is not allowed in local control mode. Switch the robot to remote control.";

std::string lower(std::string text)
{
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string trimRight(std::string text)
{
  // Removes any trailing whitespace, so "play \r" compares equal to "play".
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.pop_back();
  return text;
}

std::string trimLeft(const std::string& text)
{
  // Skips spaces alone; a leading tab remains part of the argument.
  size_t i = 0;
  while (i < text.size() && text[i] == ' ')
    ++i;
  return text.substr(i);
}

std::string fileName(const std::string& path)
{
  // "/programs/a.urp" gives "a.urp"; a path without a slash is returned whole.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool endsWith(const std::string& text, const std::string& suffix)
{
  // The length test must come first: the sizes are unsigned, so the subtraction would wrap for a
  // text shorter than the suffix.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

/// Argument after a command word when `line` starts with it (case-insensitive); nothing otherwise.
bool withArgument(const std::string& line, const std::string& lowered, const std::string& command, std::string& arg)
{
  if (lowered == command)
  {
    arg.clear();
    return true;
  }
  // The space is part of the comparison, so "popupx" does not match "popup". The match uses the
  // lowered text, but the argument is cut from `line` and keeps its case, which matters for file
  // names. "popup  Hi" yields "Hi".
  if (lowered.compare(0, command.size() + 1, command + " ") != 0)
    return false;
  arg = trimLeft(line.substr(command.size() + 1));
  return true;
}

/// Bytes of every value but the line feed, in a fixed order.
std::string dashboardGarbage()
{
  std::string noise(kDashboardGarbageSize, '\0');
  // The seed is fixed, so each call yields the same bytes. It must not be zero, because the shifts
  // and xors below would then produce zero forever.
  uint32_t x = 2463534242u;
  for (char& c : noise)
  {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
    // Without a line feed the noise does not end a line, so a client reading by lines finds it
    // joined to the front of the next answer.
    if (c == '\n')
      c = '\r';
  }
  return noise;
}
}  // namespace

// Tests run from top to bottom and the first match returns. Queries and the closing commands come
// before the local-control check, and commands that change the robot come after it. The returned
// text has no line feed; serve() adds it.
std::string DashboardCommands::answer(const std::string& raw, bool& close)
{
  close = false;
  const std::string line = trimRight(raw);
  const std::string cmd = lower(line);
  const bool eseries = core_.config().series == Series::ESeries;
  // Outside the e-Series this is false, so the refusal below cannot apply there.
  const bool local = eseries && !core_.read([](const SimState& s) { return s.remoteControl(); });
  std::string arg;

  if (cmd == "quit")
  {
    close = true;
    return "Disconnected";
  }
  if (cmd == "shutdown")
  {
    close = true;
    // Runs before the reply is sent; serve() still sends the text and then leaves because `close`
    // is set.
    core_.shutdown();
    return "Shutting down";
  }
  if (cmd == "robotmode")
    return "Robotmode: " + robotModeName(core_.read([](const SimState& s) { return s.robotMode(); }));
  if (cmd == "safetymode")
    return "Safetymode: " + safetyModeName(core_.read([](const SimState& s) { return s.safetyMode(); }));
  if (cmd == "safetystatus")
    return "Safetystatus: " + safetyModeName(core_.read([](const SimState& s) { return s.safetyMode(); }));
  if (cmd == "running")
  {
    const bool running = core_.read([](const SimState& s) { return s.runtimeState() == runtime_state::kPlaying; });
    return std::string("Program running: ") + (running ? "true" : "false");
  }
  if (cmd == "get loaded program")
  {
    const std::string loaded = core_.read([](const SimState& s) { return s.loadedProgram(); });
    return loaded.empty() ? "No program loaded" : "Loaded program: " + loaded;
  }
  if (cmd == "programstate" || cmd == "isprogramsaved")
  {
    // State and program name are taken in one read, so they describe the same moment; two reads
    // could straddle a program change.
    const auto [state, loaded] = core_.read([](const SimState& s) { return std::make_pair(s.runtimeState(), s.loadedProgram()); });
    const std::string name = loaded.empty() ? "<unnamed>" : fileName(loaded);
    if (cmd == "isprogramsaved")
      return (loaded.empty() ? "false " : "true ") + name;
    // A program that is still pausing is already reported as PAUSED; states other than playing,
    // paused and pausing are reported as STOPPED.
    const char* word = state == runtime_state::kPlaying ? "PLAYING" :
                       (state == runtime_state::kPaused || state == runtime_state::kPausing) ? "PAUSED" :
                                                                                                "STOPPED";
    return std::string(word) + " " + name;
  }
  if (cmd == "polyscopeversion")
    return "URSoftware " + core_.config().effectiveVersion().text() + " (Jun 20 2021)";
  if (withArgument(line, cmd, "popup", arg))
    return "showing popup";
  if (cmd == "close popup")
    return "closing popup";
  if (cmd == "close safety popup")
    return "closing safety popup";
  if (withArgument(line, cmd, "addtolog", arg))
    return arg.empty() ? "No log message to add" : "Added log message";
  if (eseries && cmd == "is in remote control")
    return local ? "false" : "true";
  if (eseries && cmd == "get operational mode")
    return core_.read([](const SimState& s) { return s.operationalMode(); });

  // Commands below change the robot's state: refused in local control.
  const bool changes_state =
      cmd == "power on" || cmd == "power off" || cmd == "brake release" || cmd == "play" || cmd == "pause" ||
      cmd == "stop" || cmd == "unlock protective stop" || cmd == "restart safety" || cmd == "load" ||
      cmd.compare(0, 5, "load ") == 0 || (eseries && (cmd == "clear operational mode" ||
                                                       cmd.compare(0, 21, "set operational mode ") == 0));
  // `changes_state` has to list every command below that must be refused. One added below but not
  // there would also run in local control.
  if (changes_state && local)
    return kLocalControl;

  if (cmd == "power on")
  {
    // The flag separates this from "brake release", which makes the same call with true.
    core_.powerOn(false);
    return "Powering on";
  }
  if (cmd == "power off")
  {
    core_.powerOff();
    return "Powering off";
  }
  if (cmd == "brake release")
  {
    core_.powerOn(true);
    return "Brake releasing";
  }
  if (cmd == "play")
    return core_.play() ? "Starting program" : "Failed to execute: play";
  if (cmd == "pause")
    return core_.pause() ? "Pausing program" : "Failed to execute: pause";
  if (cmd == "stop")
  {
    core_.stopProgram();
    return "Stopped";
  }
  if (cmd == "unlock protective stop")
    return core_.unlockProtectiveStop() ? "Protective stop releasing" :
                                          "Cannot unlock protective stop until 5s after occurrence. Always inspect "
                                          "cause of protective stop before unlocking";
  if (cmd == "restart safety")
  {
    core_.restartSafety();
    return "Restarting safety";
  }
  // Must precede the "load" test, which would also match and take "installation x.installation" as
  // the program name.
  if (withArgument(line, cmd, "load installation", arg))
  {
    // The suffix is compared with its case, so "a.INSTALLATION" is not found; neither is an empty
    // argument.
    if (!endsWith(arg, ".installation"))
      return "File not found: " + arg;
    return "Loading installation: " + arg;
  }
  if (withArgument(line, cmd, "load", arg))
    return core_.load(arg) ? "Loading program: " + arg : "File not found: " + arg;
  if (eseries && withArgument(line, cmd, "set operational mode", arg))
  {
    // The mode is accepted in any case: "Manual" is stored as "MANUAL" and confirmed as 'manual'.
    const std::string mode = lower(arg);
    if (mode != "manual" && mode != "automatic")
      return "Failed setting operational mode: '" + arg + "'";
    const std::string upper = mode == "manual" ? "MANUAL" : "AUTOMATIC";
    core_.modify([&upper](SimState& s) { s.setOperationalMode(upper); });
    return "Operational mode '" + mode + "' is set";
  }
  if (eseries && cmd == "clear operational mode")
  {
    std::string mode = core_.read([](const SimState& s) { return s.operationalMode(); });
    if (mode == "NONE")
      mode = "AUTOMATIC";
    return "No longer controlling the operational mode. Current operational mode: '" + mode + "'.";
  }
  // Quotes the text as it was passed in, with its case and trailing blanks.
  return "could not understand: '" + raw + "'";
}

DashboardServer::DashboardServer(SimCore& core)
  : core_(core)
  , listener_("dashboard", core.config().address, core.config().dashboard_port,
              [this](Socket s, const std::atomic<bool>& stop) { serve(std::move(s), stop); },
              [&core] { return core.faults().refuse(Channel::Dashboard); })
{
}

void DashboardServer::start()
{
  listener_.start();
}

void DashboardServer::stop()
{
  listener_.stop();
}

void DashboardServer::serve(Socket socket, const std::atomic<bool>& stop)
{
  Faults& faults = core_.faults();
  // Taken before the greeting, so a close fault raised while the greeting is being sent is noticed
  // on the first pass of the loop.
  const uint64_t close_generation = faults.closeGeneration(Channel::Dashboard);
  uint64_t garbage_generation = faults.malformedGeneration(Malformed::DashboardGarbage);
  const auto send_line = [&](const std::string& text) {
    return sendAll(socket.fd(), text + "\n", std::chrono::milliseconds(2000));
  };
  if (!send_line(kGreeting))
    return;
  DashboardCommands commands(core_);
  // Lives outside the loop so that bytes readLine() leaves in it are still there for the next
  // call.
  std::string input;
  while (!stop)
  {
    if (faults.closeGeneration(Channel::Dashboard) != close_generation)
    {
      logInfo("dashboard: closing connection (fault)");
      return;
    }
    // During a stall nothing is read, yet the loop goes round about every 10 ms and still reacts
    // to a stop or a close fault.
    if (faults.stalled(Channel::Dashboard))
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (faults.malformedGeneration(Malformed::DashboardGarbage) != garbage_generation)
    {
      // Storing the current generation makes several triggers since the last check cause a single
      // burst.
      garbage_generation = faults.malformedGeneration(Malformed::DashboardGarbage);
      if (!sendAll(socket.fd(), dashboardGarbage(), std::chrono::milliseconds(2000)))
        return;
    }
    std::string line;
    std::string raw;
    // The short 50 ms wait brings the loop back to the stop and fault checks while the client is
    // silent.
    const LineResult read = readLine(socket.fd(), input, line, kMaxLineLength, 50, &raw);
    if (read == LineResult::Timeout)
      continue;
    if (read == LineResult::TooLong)
      logWarn("dashboard: command line too long, closing connection");
    if (read != LineResult::Line)
      return;
    core_.records().addDashboardCommand(line, raw);
    // The command has been recorded by now but not executed, so it has no effect on the robot.
    if (faults.takeDashboardDrop())
    {
      logInfo("dashboard: closing connection without an answer (fault)");
      return;
    }
    // A stall that began while the line was read holds its answer, too.
    while (faults.stalled(Channel::Dashboard) && !stop)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool close = false;
    std::string answer;
    // A prepared answer replaces the command altogether: it is not executed, and `close` stays
    // false even for "quit".
    if (!faults.takeDashboardAnswer(answer))
      answer = commands.answer(line, close);
    logDebug("dashboard: '" + line + "' -> '" + answer + "'");
    const auto delay = faults.delay(Channel::Dashboard);
    if (delay.count() > 0 && !sleepUnlessStopped(delay, stop))
      return;
    if (faults.takeDashboardCut())
    {
      logInfo("dashboard: closing connection in the middle of the answer (fault)");
      // Sends half of the answer, at least one byte, without a line feed: "Powering on" has 11
      // characters, so "Power" goes out. The command itself has already been carried out unless a
      // prepared answer replaced it.
      sendAll(socket.fd(), answer.substr(0, std::max<size_t>(1, answer.size() / 2)), std::chrono::milliseconds(2000));
      return;
    }
    if (!send_line(answer) || close)
      return;
  }
}

}  // namespace robot_sim
