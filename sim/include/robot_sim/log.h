// Minimal process-wide logging to stderr.
#pragma once

#include <string>

namespace robot_sim
{
enum class LogLevel
{
  Debug,
  Info,
  Warn,
  Error,
  None
};

/// Sets the lowest level that is written (default Info).
void setLogLevel(LogLevel level);
/// Parses "debug", "info", "warn", "error" or "none". Throws std::invalid_argument.
LogLevel parseLogLevel(const std::string& text);
/// Writes one line "[robot_sim] LEVEL: text" to stderr if the level is enabled. Thread-safe.
void log(LogLevel level, const std::string& text);

inline void logDebug(const std::string& text)
{
  log(LogLevel::Debug, text);
}
inline void logInfo(const std::string& text)
{
  log(LogLevel::Info, text);
}
inline void logWarn(const std::string& text)
{
  log(LogLevel::Warn, text);
}
inline void logError(const std::string& text)
{
  log(LogLevel::Error, text);
}

}  // namespace robot_sim
