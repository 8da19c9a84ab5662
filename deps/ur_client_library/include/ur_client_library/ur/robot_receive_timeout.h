// How long the robot-side program waits for the host.
#pragma once

#include <chrono>

namespace urcl
{
/// Time the robot-side program waits for the next message from the host before it gives up.
/// Zero means it waits without limit.
class RobotReceiveTimeout
{
public:
  RobotReceiveTimeout() = delete;
  ~RobotReceiveTimeout() = default;

  static RobotReceiveTimeout millisec(const unsigned int milliseconds = 20);
  /// Rounded to whole milliseconds. Throws UrException for a negative or non-finite value.
  static RobotReceiveTimeout sec(const float seconds = 0.02);
  /// No limit.
  static RobotReceiveTimeout off();

  std::chrono::milliseconds getAsMilliseconds() const
  {
    return timeout_;
  }

private:
  explicit RobotReceiveTimeout(std::chrono::milliseconds timeout) : timeout_(timeout)
  {
  }

  std::chrono::milliseconds timeout_;
};
}  // namespace urcl
