/*
 * Holds the fault settings a simulator acts on: names for kinds of malformed messages, counters of
 * faults still to fire, and a first-in, first-out queue of dashboard answers guarded by a mutex.
 */
#include "robot_sim/faults.h"

#include <stdexcept>

namespace robot_sim
{
namespace
{
const char* const kNames[] = { "rtde_truncated", "rtde_oversized", "rtde_unknown_type", "primary_garbage",
                               "dashboard_garbage" };
}

const char* malformedName(Malformed kind)
{
  return kNames[static_cast<size_t>(kind)];
}

Malformed parseMalformed(const std::string& name)
{
  for (size_t i = 0; i < kMalformedCount; ++i)
    if (name == kNames[i])
      return static_cast<Malformed>(i);
  throw std::invalid_argument("unknown malformed kind: '" + name + "'");
}

// Takes one from the counter. Zero means nothing is due; a negative count is left as it is and
// fires every time. A failed exchange reloads count, so two threads cannot take the same one.
bool Faults::takeOne(std::atomic<int64_t>& counter)
{
  int64_t count = counter.load();
  while (count != 0)
  {
    if (count < 0)
      return true;
    if (counter.compare_exchange_weak(count, count - 1))
      return true;
  }
  return false;
}

void Faults::queueDashboardAnswer(const std::string& text)
{
  std::lock_guard<std::mutex> lock(answers_mutex_);
  dashboard_answers_.push_back(text);
}

bool Faults::takeDashboardAnswer(std::string& text)
{
  std::lock_guard<std::mutex> lock(answers_mutex_);
  if (dashboard_answers_.empty())
    return false;
  text = dashboard_answers_.front();
  dashboard_answers_.pop_front();
  return true;
}

}  // namespace robot_sim
