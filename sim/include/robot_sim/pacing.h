// Waiting for absolute steady-clock deadlines at sub-millisecond resolution, and the deadlines of
// periodic work on a fixed time grid.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>

namespace robot_sim
{
using SteadyClock = std::chrono::steady_clock;

/// Waits for events on `fds` until `deadline` (ppoll). Returns the number of ready descriptors, 0
/// when the deadline has come (at once if it has passed), -1 on error or signal.
int pollUntil(pollfd* fds, size_t count, SteadyClock::time_point deadline);

/// Sleeps until `deadline` (clock_nanosleep on the monotonic clock with an absolute time).
void sleepUntil(SteadyClock::time_point deadline);

/// Deadlines origin + k * period of a periodic activity: a late wake-up does not shift later
/// deadlines.
class PeriodicDeadline
{
public:
  /// The first deadline is `origin`. Throws std::invalid_argument for a period that is not positive.
  PeriodicDeadline(SteadyClock::time_point origin, SteadyClock::duration period);

  SteadyClock::time_point next() const
  {
    return next_;
  }
  SteadyClock::duration period() const
  {
    return period_;
  }
  /// The cycle due at next() is served: the next deadline is one period later.
  void advance()
  {
    next_ += period_;
  }
  /// Drops the deadlines before `now`: the next one becomes the first grid point at or after `now`.
  void skipTo(SteadyClock::time_point now);

private:
  SteadyClock::time_point origin_;
  SteadyClock::duration period_;
  SteadyClock::time_point next_;
};

}  // namespace robot_sim
