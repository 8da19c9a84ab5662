// Routes ur_client_library's log output into the ROS log.
#ifndef TERVALA_KORVAN_LOG_HANDLER_H
#define TERVALA_KORVAN_LOG_HANDLER_H

#include <ur_client_library/log.h>

namespace korvan
{
/// Forwards each library message to rosconsole with its source file and line, under the
/// driver's logger.
class KorvanLogHandler : public urcl::LogHandler
{
public:
  void log(const char* file, int line, urcl::LogLevel loglevel, const char* message) override;
};

/// Installs `KorvanLogHandler` as ur_client_library's log handler. Call once at start-up.
void registerUrclLogHandler();
}  // namespace korvan

#endif  // TERVALA_KORVAN_LOG_HANDLER_H
