#include "robot_sim/script_program.h"

#include "robot_sim/log.h"

namespace robot_sim
{
namespace
{
constexpr std::chrono::milliseconds kSocketOpenTimeout(2000);
}

void ScriptInterpreter::execute(const std::string& line, const std::atomic<bool>& stop)
{
  if (stop)
    return;
  if (const auto global = parseGlobal(line))
  {
    core_.records().addGlobal(GlobalVariable{ global->name, global->type, global->value });
    logDebug("program global " + global->name + " = " + global->value);
    return;
  }
  if (const auto open = parseSocketOpen(line))
  {
    std::string error;
    Socket sock = connectTcp(open->address, static_cast<uint16_t>(open->port), core_.config().address,
                             kSocketOpenTimeout, &error);
    if (!sock.valid())
    {
      logWarn("socket_open(\"" + open->address + "\", " + std::to_string(open->port) + ") failed: " + error);
      return;
    }
    logInfo("socket_open: connected to " + open->address + ":" + std::to_string(open->port) + " as '" + open->name +
            "'");
    sockets_[open->name] = std::move(sock);
    return;
  }
  if (const auto name = parseSocketClose(line))
  {
    sockets_.erase(*name);
    return;
  }
  if (const auto builtin = parseBuiltin(line))
  {
    core_.applyBuiltin(*builtin);
    return;
  }
}

void ScriptInterpreter::executeProgram(const std::string& text, const std::atomic<bool>& stop)
{
  const auto lines = scriptLines(text);
  for (size_t i = 0; i < lines.size() && !stop; ++i)
  {
    if ((i == 0 && programHeader(lines[i])) || isProgramEnd(lines[i]))
      continue;
    execute(lines[i], stop);
  }
}

void ScriptProgram::run(const std::atomic<bool>& stop)
{
  {
    ScriptInterpreter interpreter(core_);
    interpreter.executeProgram(text_, stop);
  }
  core_.modify([this](SimState& s) { s.endProgram(generation_); });
}

}  // namespace robot_sim
