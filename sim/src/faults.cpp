#include "robot_sim/faults.h"

#include <stdexcept>

namespace robot_sim
{
namespace
{
const char* const kNames[] = { "rtde_truncated", "rtde_oversized", "rtde_unknown_type", "primary_garbage" };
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

}  // namespace robot_sim
