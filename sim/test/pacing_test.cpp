// Deadline waits and the periodic deadline grid.
#include "robot_sim/pacing.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <stdexcept>
#include <vector>

using namespace robot_sim;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

namespace
{
TEST(PeriodicDeadlineTest, SkipToTakesTheFirstGridPointAtOrAfterNowAndNeverGoesBack)
{
  const SteadyClock::time_point origin{ std::chrono::seconds(100) };
  const milliseconds period(2);
  struct Case
  {
    nanoseconds next;  // after origin, before skipTo
    nanoseconds now;   // after origin
    nanoseconds expected;
  };
  const std::vector<Case> cases = {
    { nanoseconds(0), milliseconds(-1), nanoseconds(0) },  // not due yet
    { nanoseconds(0), nanoseconds(0), nanoseconds(0) },    // due now
    { nanoseconds(0), nanoseconds(1), milliseconds(2) },   // just missed
    { nanoseconds(0), milliseconds(2), milliseconds(2) },  // on a grid point
    { nanoseconds(0), milliseconds(7) + nanoseconds(1), milliseconds(8) },
    { milliseconds(10), milliseconds(3), milliseconds(10) },  // later than now already
  };
  for (const auto& c : cases)
  {
    PeriodicDeadline deadline(origin, period);
    // The deadline can be moved forward just one period at a time, so `next` in a case has to be a
    // grid point: 10 ms takes five steps of 2 ms.
    while (deadline.next() < origin + c.next)
      deadline.advance();
    // With a 2 ms period, 7 ms + 1 ns gives 8 ms, the next multiple. A deadline already at 10 ms
    // stays there when now is 3 ms.
    deadline.skipTo(origin + c.now);
    EXPECT_EQ(deadline.next() - origin, c.expected) << "next " << c.next.count() << " now " << c.now.count();
  }
}

TEST(PeriodicDeadlineTest, AdvanceKeepsTheGridWhateverTheTime)
{
  const SteadyClock::time_point origin{ std::chrono::seconds(5) };
  PeriodicDeadline deadline(origin, microseconds(8000));
  for (int i = 0; i < 1000; ++i)
    deadline.advance();
  // 1000 steps of 8000 us are exactly 8 s: each step adds to the previous deadline and not to the
  // current time, so no delay accumulates.
  EXPECT_EQ(deadline.next() - origin, std::chrono::seconds(8));
  // A period of zero would give no grid to advance along, so the constructor rejects it.
  EXPECT_THROW(PeriodicDeadline(origin, nanoseconds(0)), std::invalid_argument);
}

TEST(DeadlineWaitTest, WaitsEndAtTheDeadlineNotBefore)
{
  // Deadlines with sub-millisecond parts: a wait rounded to whole milliseconds would end early.
  for (int i = 1; i <= 20; ++i)
  {
    // The waits run from 137 us to 2740 us. Cut to whole milliseconds, the last would end 740 us
    // early.
    const auto deadline = SteadyClock::now() + microseconds(137 * i);
    sleepUntil(deadline);
    EXPECT_GE(SteadyClock::now(), deadline) << i;

    int fds[2];
    // Nothing is written and the write end stays open, so the poll can end neither by data nor by
    // hang-up; the expected 0 means the deadline was reached.
    ASSERT_EQ(::pipe(fds), 0);
    pollfd pfd{ fds[0], POLLIN, 0 };
    const auto poll_deadline = SteadyClock::now() + microseconds(137 * i);
    EXPECT_EQ(pollUntil(&pfd, 1, poll_deadline), 0) << i;
    EXPECT_GE(SteadyClock::now(), poll_deadline) << i;
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

TEST(DeadlineWaitTest, PollEndsWhenTheDescriptorIsReadyOrTheDeadlineHasPassed)
{
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pollfd pfd{ fds[0], POLLIN, 0 };
  // A deadline in the past must return at once. Passed on to poll() as a negative timeout, it
  // would wait without limit.
  EXPECT_EQ(pollUntil(&pfd, 1, SteadyClock::now() - milliseconds(5)), 0);

  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  // The 30 s deadline is far off, so returning 1 before it shows that the waiting byte ended the
  // poll and not the time.
  const auto deadline = SteadyClock::now() + std::chrono::seconds(30);
  EXPECT_EQ(pollUntil(&pfd, 1, deadline), 1);
  EXPECT_TRUE(pfd.revents & POLLIN);
  EXPECT_LT(SteadyClock::now(), deadline);
  ::close(fds[0]);
  ::close(fds[1]);
}
}  // namespace
