/*
 * Writes log lines with a level to stderr and drops those below a process-wide threshold, which
 * starts at Info. The threshold is atomic, so it can change while other threads log.
 */
#include "robot_sim/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace robot_sim
{
namespace
{
std::atomic<int> g_level{ static_cast<int>(LogLevel::Info) };
std::mutex g_mutex;
const char* const kNames[] = { "DEBUG", "INFO", "WARN", "ERROR" };
}  // namespace

void setLogLevel(LogLevel level)
{
  g_level = static_cast<int>(level);
}

LogLevel parseLogLevel(const std::string& text)
{
  if (text == "debug")
    return LogLevel::Debug;
  if (text == "info")
    return LogLevel::Info;
  if (text == "warn")
    return LogLevel::Warn;
  if (text == "error")
    return LogLevel::Error;
  if (text == "none")
    return LogLevel::None;
  throw std::invalid_argument("unknown log level: '" + text + "'");
}

void log(LogLevel level, const std::string& text)
{
  // kNames has no entry for None, so that level must not reach the lookup below.
  if (level == LogLevel::None || static_cast<int>(level) < g_level.load())
    return;
  std::lock_guard<std::mutex> lock(g_mutex);
  std::fprintf(stderr, "[robot_sim] %s: %s\n", kNames[static_cast<int>(level)], text.c_str());
  std::fflush(stderr);
}

}  // namespace robot_sim
