// Routes ur_client_library's log output into the ROS log.
#ifndef TERVALA_KORVAN_LOG_HANDLER_H
#define TERVALA_KORVAN_LOG_HANDLER_H

#include <atomic>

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

/// Set once the driver stops (SIGINT or a shutdown request). From then on the library's ERROR
/// messages are logged at INFO: connections that end while the driver stops (a simulated robot
/// stopped with it) are part of the stop. Lock-free, so a signal handler may set it.
extern std::atomic<bool> g_urcl_stopping;
}  // namespace korvan

#endif  // TERVALA_KORVAN_LOG_HANDLER_H
