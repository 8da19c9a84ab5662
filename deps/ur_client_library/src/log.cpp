/*
 * Formats printf-style log messages and passes them to one process-wide handler, which is the
 * console handler until another is registered. Messages below the global level are dropped before
 * any formatting. The level is atomic, so that test needs no lock, while handler changes and calls
 * share a mutex.
 */
#include "ur_client_library/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace urcl
{
namespace
{
class ConsoleLogHandler : public LogHandler
{
public:
  void log(const char* file, int line, LogLevel loglevel, const char* message) override
  {
    static const char* const names[] = { "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "NONE" };
    FILE* out = loglevel >= LogLevel::WARN ? stderr : stdout;
    std::fprintf(out, "[%s] %s:%d: %s\n", names[static_cast<int>(loglevel)], file, line, message);
  }
};

std::mutex g_handler_mutex;  // guards g_handler and serialises handler calls
std::unique_ptr<LogHandler> g_handler = std::make_unique<ConsoleLogHandler>();
std::atomic<LogLevel> g_level{ LogLevel::WARN };
}  // namespace

void registerLogHandler(std::unique_ptr<LogHandler> loghandler)
{
  std::lock_guard<std::mutex> lock(g_handler_mutex);
  if (loghandler)
    g_handler = std::move(loghandler);
  else
    g_handler = std::make_unique<ConsoleLogHandler>();
}

void unregisterLogHandler()
{
  std::lock_guard<std::mutex> lock(g_handler_mutex);
  g_handler = std::make_unique<ConsoleLogHandler>();
}

void setLogLevel(LogLevel level)
{
  g_level = level;
}

void log(const char* file, int line, LogLevel level, const char* fmt, ...)
{
  // NONE works as a threshold that silences everything, so a message carrying that level is
  // dropped too.
  if (level < g_level.load() || level == LogLevel::NONE)
    return;

  va_list args;
  va_start(args, fmt);
  // Measuring consumes an argument list, so it runs on a copy and args stays usable for the real
  // formatting.
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  // One extra byte holds the terminator; a failed or empty format leaves an empty string.
  std::vector<char> buffer(needed > 0 ? static_cast<size_t>(needed) + 1 : 1, '\0');
  if (needed > 0)
    std::vsnprintf(buffer.data(), buffer.size(), fmt, args);
  va_end(args);

  std::lock_guard<std::mutex> lock(g_handler_mutex);
  g_handler->log(file, line, level, buffer.data());
}
}  // namespace urcl
