// Control messages of the trajectory channel.
#pragma once

#include <cstdint>

namespace urcl
{
namespace control
{
/// Carried in slot 1 of a control frame on the trajectory channel.
enum class TrajectoryControlMessage : int32_t
{
  TRAJECTORY_CANCEL = -1,  ///< stop the running trajectory
  TRAJECTORY_NOOP = 0,     ///< nothing
  TRAJECTORY_START = 1     ///< a trajectory of the given number of points follows
};
}  // namespace control
}  // namespace urcl
