/*
 * Forwards the urcl library's log messages to rosconsole under the default logger, keeping the
 * file and line given by the caller.
 */
#include "tervala/korvan_log_handler.h"

#include <memory>

#include <ros/console.h>

namespace korvan
{
void KorvanLogHandler::log(const char* file, int line, urcl::LogLevel loglevel, const char* message)
{
  ros::console::levels::Level level;
  switch (loglevel)
  {
    case urcl::LogLevel::DEBUG:
      level = ros::console::levels::Debug;
      break;
    case urcl::LogLevel::INFO:
      level = ros::console::levels::Info;
      break;
    case urcl::LogLevel::WARN:
      level = ros::console::levels::Warn;
      break;
    case urcl::LogLevel::ERROR:
      level = ros::console::levels::Error;
      break;
    case urcl::LogLevel::FATAL:
      level = ros::console::levels::Fatal;
      break;
    // A level without a ROS counterpart is dropped here, so level is set whenever the code below
    // runs.
    default:
      return;
  }

  ROSCONSOLE_DEFINE_LOCATION(true, level, ROSCONSOLE_DEFAULT_NAME);
  if (ROS_UNLIKELY(__rosconsole_define_location__enabled))
  {
    ros::console::print(nullptr, __rosconsole_define_location__loc.logger_, level, file, line, "", "%s", message);
  }
}

void registerUrclLogHandler()
{
  urcl::registerLogHandler(std::make_unique<KorvanLogHandler>());
  // DEBUG lets the library hand over its debug messages too; the ROS logger level then decides
  // what is printed.
  urcl::setLogLevel(urcl::LogLevel::DEBUG);
}
}  // namespace korvan
