/*
 * Converts steady-clock deadlines into the timespecs that the POSIX wait calls take, and keeps a
 * periodic schedule on a grid fixed by its origin.
 */
#include "robot_sim/pacing.h"

#include <cerrno>
#include <ctime>
#include <stdexcept>

namespace robot_sim
{
namespace
{
// steady_clock is CLOCK_MONOTONIC, so its time points are that clock's readings.
timespec toTimespec(SteadyClock::duration d)
{
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return timespec{ static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000) };
}
}  // namespace

// A deadline already past becomes a zero timeout, so the descriptors are still checked once
// without blocking; a negative timespec would make ppoll fail.
int pollUntil(pollfd* fds, size_t count, SteadyClock::time_point deadline)
{
  const auto left = deadline - SteadyClock::now();
  const timespec timeout = toTimespec(left > SteadyClock::duration::zero() ? left : SteadyClock::duration::zero());
  return ::ppoll(fds, static_cast<nfds_t>(count), &timeout, nullptr);
}

void sleepUntil(SteadyClock::time_point deadline)
{
  const timespec at = toTimespec(deadline.time_since_epoch());
  // The wake time is absolute, so starting again after a signal does not lengthen the sleep.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR)
  {
  }
}

PeriodicDeadline::PeriodicDeadline(SteadyClock::time_point origin, SteadyClock::duration period)
  : origin_(origin), period_(period), next_(origin)
{
  if (period <= SteadyClock::duration::zero())
    throw std::invalid_argument("period must be positive");
}

// Moves to the first grid point not before now, and never backwards. With origin 0, a 100 ms
// period and now at 250 ms, cycles is 3 and the next deadline 300 ms; now at exactly 200 ms gives
// 200 ms.
void PeriodicDeadline::skipTo(SteadyClock::time_point now)
{
  if (next_ >= now)
    return;
  // Whole periods from the origin, rounded up.
  const auto cycles = (now - origin_ + period_ - SteadyClock::duration(1)) / period_;
  next_ = origin_ + cycles * period_;
}

}  // namespace robot_sim
