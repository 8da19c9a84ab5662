// Library logging: printf-style messages routed to one replaceable handler.
#pragma once

#include <memory>

#define URCL_LOG_DEBUG(...) urcl::log(__FILE__, __LINE__, urcl::LogLevel::DEBUG, __VA_ARGS__)
#define URCL_LOG_INFO(...) urcl::log(__FILE__, __LINE__, urcl::LogLevel::INFO, __VA_ARGS__)
#define URCL_LOG_WARN(...) urcl::log(__FILE__, __LINE__, urcl::LogLevel::WARN, __VA_ARGS__)
#define URCL_LOG_ERROR(...) urcl::log(__FILE__, __LINE__, urcl::LogLevel::ERROR, __VA_ARGS__)
#define URCL_LOG_FATAL(...) urcl::log(__FILE__, __LINE__, urcl::LogLevel::FATAL, __VA_ARGS__)

namespace urcl
{
enum class LogLevel
{
  DEBUG = 0,
  INFO,
  WARN,
  ERROR,
  FATAL,
  NONE
};

/// Receives every message at or above the current log level.
class LogHandler
{
public:
  virtual ~LogHandler() = default;

  /// Called with the formatted message; may be called from any library thread, one call at a time.
  virtual void log(const char* file, int line, LogLevel loglevel, const char* message) = 0;
};

/// Replaces the handler (the default prints to the console). Thread-safe.
void registerLogHandler(std::unique_ptr<LogHandler> loghandler);

/// Restores the default console handler. Thread-safe.
void unregisterLogHandler();

/// Messages below this level are dropped before formatting. The default is WARN.
void setLogLevel(LogLevel level);

/// Formats a printf-style message and hands it to the registered handler.
void log(const char* file, int line, LogLevel level, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
}  // namespace urcl
