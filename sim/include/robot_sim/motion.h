// Motion of the simulated arm: a queue of segments that the control tick advances.
// Not thread-safe; the owner guards it.
#pragma once

#include "robot_sim/types.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

namespace robot_sim
{
/// One motion target.
struct MotionTarget
{
  enum class Kind
  {
    Joint,         // smooth joint move to `positions`, standing still at both ends
    Cartesian,     // straight TCP move to the pose in `positions`
    CubicSpline,   // joint move reaching `positions` with `velocities`
    QuinticSpline  // joint move reaching `positions` with `velocities` and `accelerations`
  };
  Kind kind = Kind::Joint;
  Vec6 positions{};
  Vec6 velocities{};
  Vec6 accelerations{};
  double duration = 0.0;  // seconds; 0 or less reaches the target at once
};

/// Joint and TCP state that the engine moves.
struct ArmState
{
  Vec6 q{};
  Vec6 qd{};
  Vec6 qdd{};
  /// TCP pose set by a Cartesian move or by hand; empty while the pose follows the joints.
  std::optional<Vec6> tcp_pose_override;
};

class MotionEngine
{
public:
  /// Appends a target; returns its sequence number (1, 2, ...).
  uint64_t push(const MotionTarget& target);
  /// Drops every queued target and stops the arm where it is. Dropped targets count as completed.
  void clear(ArmState& arm);
  /// Advances the motion by `dt` seconds of trajectory time. `tcp_pose` gives the current TCP pose
  /// (needed when a Cartesian move starts).
  void advance(double dt, ArmState& arm, const std::function<Vec6()>& tcp_pose);

  /// Sequence number of the last target pushed.
  uint64_t lastIssued() const
  {
    return next_sequence_ - 1;
  }
  /// Every target up to this sequence number has been reached or dropped.
  uint64_t completed() const
  {
    return completed_;
  }
  bool idle() const
  {
    return queue_.empty();
  }

private:
  struct Entry
  {
    MotionTarget target;
    uint64_t sequence = 0;
  };
  void begin(ArmState& arm, const std::function<Vec6()>& tcp_pose);
  void finish(ArmState& arm);

  std::deque<Entry> queue_;
  bool active_ = false;
  double elapsed_ = 0.0;
  Vec6 start_q_{};
  Vec6 start_qd_{};
  Vec6 start_qdd_{};
  Vec6 start_pose_{};
  uint64_t next_sequence_ = 1;
  uint64_t completed_ = 0;
};

}  // namespace robot_sim
