// Motion of the simulated arm: a queue of segments that the control tick advances.
// Not thread-safe; the owner guards it.
#pragma once

#include "robot_sim/types.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace robot_sim
{
/// One motion target.
struct MotionTarget
{
  enum class Kind
  {
    Joint,          // smooth joint move to `positions`, standing still at both ends
    Cartesian,      // straight TCP move to the pose in `positions`
    CubicSpline,    // joint move reaching `positions` with `velocities`
    QuinticSpline,  // joint move reaching `positions` with `velocities` and `accelerations`
    Path            // joint move along `path` with trapezoidal timing, standing still at both ends
  };
  Kind kind = Kind::Joint;
  Vec6 positions{};
  Vec6 velocities{};
  Vec6 accelerations{};
  double duration = 0.0;  // seconds; 0 or less reaches the target at once
  /// Path: joint positions at equal steps of the path parameter, from the move's start to `positions`
  /// (its last entry). Should the arm stand elsewhere when the move begins, that offset fades out
  /// along the move.
  std::shared_ptr<const std::vector<Vec6>> path;
  /// Path: time spent accelerating (and as long decelerating), at most duration / 2; 0: constant speed.
  double ramp = 0.0;
};

/// Progress 0..1 at `time` of a trapezoidal velocity profile over `duration` with `ramp` seconds of
/// constant acceleration at the start and of deceleration at the end.
double trapezoidProgress(double time, double duration, double ramp);

/// Timing of a move over `distance` at speed v with acceleration a (trapezoid, or triangle when the
/// distance is too short to reach v). With t > 0 the move takes t, accelerating at a when that is
/// enough, otherwise faster.
struct MoveTiming
{
  double duration = 0.0;
  double ramp = 0.0;
};
MoveTiming moveTiming(double distance, double a, double v, double t);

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
  /// Drops every queued target (they count as completed) and brings the joints to a stop from their
  /// current velocities, each at a constant deceleration, within `duration` seconds. Returns the
  /// sequence number of the stop, or lastIssued() when the arm stops at once (not moving, a Cartesian
  /// move running, or a duration of 0).
  uint64_t decelerate(ArmState& arm, double duration);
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
  /// Joint positions of a Path target at progress s.
  Vec6 pathPosition(const MotionTarget& t, double s) const;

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
