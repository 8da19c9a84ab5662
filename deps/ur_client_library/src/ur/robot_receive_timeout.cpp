/*
 * Builds timeouts in whole milliseconds from milliseconds or seconds, with zero standing for
 * off().
 */
#include "ur_client_library/ur/robot_receive_timeout.h"

#include <cmath>

#include "ur_client_library/exceptions.h"

namespace urcl
{
RobotReceiveTimeout RobotReceiveTimeout::millisec(const unsigned int milliseconds)
{
  return RobotReceiveTimeout(std::chrono::milliseconds(milliseconds));
}

RobotReceiveTimeout RobotReceiveTimeout::sec(const float seconds)
{
  // The upper bound of 2.0e6 s is 2,000,000,000 ms, which still fits a signed 32-bit integer.
  if (!std::isfinite(seconds) || seconds < 0.0f || seconds > 2.0e6f)
    throw UrException("Robot receive timeout of " + std::to_string(seconds) + " s is not valid");
  // Rounds instead of truncating: 0.02f is slightly below 0.02 and would otherwise give 19 ms, not
  // 20.
  return RobotReceiveTimeout(std::chrono::milliseconds(std::lround(static_cast<double>(seconds) * 1000.0)));
}

RobotReceiveTimeout RobotReceiveTimeout::off()
{
  return RobotReceiveTimeout(std::chrono::milliseconds(0));
}
}  // namespace urcl
