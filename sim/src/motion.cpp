/*
 * Runs a queue of motion targets and turns elapsed time into joint states or a tool pose. push
 * numbers each target. advance starts the front one through begin, which records the arm's state,
 * then evaluates the motion at the elapsed time; at the end finish lands on the target and records
 * its number as completed. clear and decelerate discard the queue and count the dropped targets as
 * completed.
 */
#include "robot_sim/motion.h"

#include "robot_sim/kinematics.h"

#include <algorithm>
#include <cmath>

namespace robot_sim
{
namespace
{
/// Quintic polynomial on [0, T] matching position, velocity and acceleration at both ends.
struct Quintic
{
  double c[6] = {};

  // t must be positive because it is a divisor; advance finishes targets without a duration before
  // it builds a polynomial.
  Quintic(double p0, double v0, double a0, double p1, double v1, double a1, double t)
  {
    const double t2 = t * t, t3 = t2 * t, t4 = t3 * t, t5 = t4 * t;
    c[0] = p0;
    c[1] = v0;
    c[2] = a0 / 2;
    c[3] = (20 * (p1 - p0) - (8 * v1 + 12 * v0) * t - (3 * a0 - a1) * t2) / (2 * t3);
    c[4] = (30 * (p0 - p1) + (14 * v1 + 16 * v0) * t + (3 * a0 - 2 * a1) * t2) / (2 * t4);
    c[5] = (12 * (p1 - p0) - (6 * v1 + 6 * v0) * t - (a0 - a1) * t2) / (2 * t5);
  }
  double position(double t) const
  {
    return c[0] + t * (c[1] + t * (c[2] + t * (c[3] + t * (c[4] + t * c[5]))));
  }
  double velocity(double t) const
  {
    return c[1] + t * (2 * c[2] + t * (3 * c[3] + t * (4 * c[4] + t * 5 * c[5])));
  }
  double acceleration(double t) const
  {
    return 2 * c[2] + t * (6 * c[3] + t * (12 * c[4] + t * 20 * c[5]));
  }
};

/// Cubic polynomial on [0, T] matching position and velocity at both ends.
struct Cubic
{
  double c[4] = {};

  Cubic(double p0, double v0, double p1, double v1, double t)
  {
    c[0] = p0;
    c[1] = v0;
    c[2] = (3 * (p1 - p0) - (2 * v0 + v1) * t) / (t * t);
    c[3] = (2 * (p0 - p1) + (v0 + v1) * t) / (t * t * t);
  }
  double position(double t) const
  {
    return c[0] + t * (c[1] + t * (c[2] + t * c[3]));
  }
  double velocity(double t) const
  {
    return c[1] + t * (2 * c[2] + t * 3 * c[3]);
  }
  double acceleration(double t) const
  {
    return 2 * c[2] + 6 * c[3] * t;
  }
};

/// Smooth 0..1 progress with zero velocity and acceleration at both ends.
double smoothStep(double s)
{
  return s * s * s * (10 + s * (-15 + 6 * s));
}
}  // namespace

// Share of the move covered when speeding up for ramp, cruising, then slowing down for ramp. With
// duration 2 and ramp 0.5, peak is 2/3, the first ramp ends at 1/6, and time 1 gives 1/6 + 2/3 *
// 0.5 = 0.5.
double trapezoidProgress(double time, double duration, double ramp)
{
  if (duration <= 0.0 || time >= duration)
    return 1.0;
  if (time <= 0.0)
    return 0.0;
  // Both ramps must fit into the duration. A ramp of zero never reaches the divisions by ramp,
  // because the remaining times fall into the middle branch.
  ramp = std::clamp(ramp, 0.0, duration / 2);
  const double peak = 1.0 / (duration - ramp);  // progress per second at full speed
  if (time < ramp)
    return 0.5 * peak / ramp * time * time;
  if (time <= duration - ramp)
    return 0.5 * peak * ramp + peak * (time - ramp);
  const double left = duration - time;
  return 1.0 - 0.5 * peak / ramp * left * left;
}

// A positive t fixes the duration, and v is then ignored. Otherwise, with a = 1 and v = 0.5, a
// distance of 1 gives ramp 0.5 and duration 2 + 0.5 = 2.5.
MoveTiming moveTiming(double distance, double a, double v, double t)
{
  MoveTiming timing;
  distance = std::fabs(distance);
  if (t > 0.0)
  {
    timing.duration = t;
    // distance = a * ramp * (t - ramp): the ramp at acceleration a, if a suffices.
    const double disc = t * t - 4.0 * distance / a;
    // The smaller root is the ramp: t = 2, a = 1 and distance 0.75 give disc 1 and ramp 0.5. A
    // negative disc means a is too low for the given time, and the two ramps then fill the whole
    // move.
    timing.ramp = disc >= 0.0 ? (t - std::sqrt(disc)) / 2 : t / 2;
    return timing;
  }
  if (distance <= 0.0)
    return timing;
  if (distance >= v * v / a)
  {
    timing.ramp = v / a;
    timing.duration = distance / v + v / a;
  }
  else
  {
    // Too short to reach v: half the distance is spent speeding up, half slowing down.
    timing.ramp = std::sqrt(distance / a);
    timing.duration = 2 * timing.ramp;
  }
  return timing;
}

uint64_t MotionEngine::push(const MotionTarget& target)
{
  queue_.push_back(Entry{ target, next_sequence_ });
  return next_sequence_++;
}

void MotionEngine::clear(ArmState& arm)
{
  queue_.clear();
  active_ = false;
  elapsed_ = 0.0;
  completed_ = next_sequence_ - 1;
  arm.qd = Vec6{};
  arm.qdd = Vec6{};
}

uint64_t MotionEngine::decelerate(ArmState& arm, double duration)
{
  // Has to be read before the queue is cleared. A Cartesian move drives the pose override and not
  // the joints, so it is stopped at once instead of ramped down.
  const bool cartesian = active_ && !queue_.empty() && queue_.front().target.kind == MotionTarget::Kind::Cartesian;
  bool moving = false;
  for (double v : arm.qd)
    moving = moving || v != 0.0;
  queue_.clear();
  active_ = false;
  elapsed_ = 0.0;
  completed_ = next_sequence_ - 1;
  if (cartesian || !moving || duration <= 0.0)
  {
    arm.qd = Vec6{};
    arm.qdd = Vec6{};
    return lastIssued();
  }
  // A cubic from (q, v) to (q + v T / 2, 0) over T is the constant deceleration v / T.
  MotionTarget stop;
  stop.kind = MotionTarget::Kind::CubicSpline;
  // Half the speed times the duration is the stopping distance: a joint at speed 1 with duration
  // 0.5 ends 0.25 further on.
  for (size_t i = 0; i < 6; ++i)
    stop.positions[i] = arm.q[i] + arm.qd[i] * duration / 2;
  stop.duration = duration;
  arm.qdd = Vec6{};
  return push(stop);
}

void MotionEngine::begin(ArmState& arm, const std::function<Vec6()>& tcp_pose)
{
  active_ = true;
  elapsed_ = 0.0;
  // Motions are evaluated from this fixed start and not from the previous step, so errors do not
  // build up over many small steps.
  start_q_ = arm.q;
  start_qd_ = arm.qd;
  start_qdd_ = arm.qdd;
  const MotionTarget& t = queue_.front().target;
  if (t.kind == MotionTarget::Kind::Cartesian)
    start_pose_ = tcp_pose();
  if (t.kind == MotionTarget::Kind::Path)
    arm.tcp_pose_override.reset();  // the pose follows the joints again
}

Vec6 MotionEngine::pathPosition(const MotionTarget& t, double s) const
{
  if (!t.path || t.path->empty())
    return t.positions;
  const std::vector<Vec6>& path = *t.path;
  // With three points and s = 0.75, x is 1.5, halfway between points 1 and 2. At s = 1, j is held
  // at the last point.
  const double x = std::clamp(s, 0.0, 1.0) * static_cast<double>(path.size() - 1);
  const size_t i = std::min(static_cast<size_t>(x), path.size() - 1);
  const size_t j = std::min(i + 1, path.size() - 1);
  const double f = x - static_cast<double>(i);
  Vec6 q{};
  // The last term fades out the gap between the arm's real start and the path's first point, so
  // the arm neither jumps at the start nor misses the end.
  for (size_t k = 0; k < 6; ++k)
    q[k] = path[i][k] + (path[j][k] - path[i][k]) * f + (1.0 - s) * (start_q_[k] - path.front()[k]);
  return q;
}

// Sets the target values exactly instead of leaving the last computed step. Splines keep their end
// velocity, which begin picks up as the start velocity of the next target.
void MotionEngine::finish(ArmState& arm)
{
  const MotionTarget& t = queue_.front().target;
  if (t.kind == MotionTarget::Kind::Cartesian)
  {
    arm.tcp_pose_override = t.positions;
    arm.qd = Vec6{};
    arm.qdd = Vec6{};
  }
  else
  {
    arm.q = t.positions;
    arm.tcp_pose_override.reset();
    const bool spline = t.kind == MotionTarget::Kind::CubicSpline || t.kind == MotionTarget::Kind::QuinticSpline;
    arm.qd = spline ? t.velocities : Vec6{};
    arm.qdd = t.kind == MotionTarget::Kind::QuinticSpline ? t.accelerations : Vec6{};
  }
  completed_ = queue_.front().sequence;
  queue_.pop_front();
  active_ = false;
}

void MotionEngine::advance(double dt, ArmState& arm, const std::function<Vec6()>& tcp_pose)
{
  // Time left over from a finished target goes to the next one in the same call: with elapsed_ at
  // 0.9, dt 0.2 and a duration of 1.0, the next target starts with 0.1.
  while (!queue_.empty())
  {
    if (!active_)
      begin(arm, tcp_pose);
    const MotionTarget& t = queue_.front().target;
    elapsed_ += dt;
    dt = 0.0;
    if (t.duration <= 0.0 || elapsed_ >= t.duration)
    {
      // Computed before finish, which removes the entry that t refers to.
      dt = t.duration > 0.0 ? elapsed_ - t.duration : 0.0;
      finish(arm);
      if (queue_.empty())
      {
        // Nothing follows: the arm stands still at the last target.
        arm.qd = Vec6{};
        arm.qdd = Vec6{};
        return;
      }
      continue;
    }
    const double T = t.duration;
    const double time = elapsed_;
    switch (t.kind)
    {
      case MotionTarget::Kind::Joint:
      {
        const double s = smoothStep(time / T);
        const double h = 1e-4;
        // Second sample for a forward difference. The cap holds progress at 1, since the
        // polynomial of smoothStep does not stay there past the end.
        const double s2 = smoothStep(std::min(1.0, (time + h) / T));
        for (size_t i = 0; i < 6; ++i)
        {
          arm.q[i] = start_q_[i] + (t.positions[i] - start_q_[i]) * s;
          arm.qd[i] = (t.positions[i] - start_q_[i]) * (s2 - s) / h;
          arm.qdd[i] = 0.0;
        }
        break;
      }
      case MotionTarget::Kind::Path:
      {
        const double h = 1e-4;
        const Vec6 q = pathPosition(t, trapezoidProgress(time, T, t.ramp));
        const Vec6 q2 = pathPosition(t, trapezoidProgress(time + h, T, t.ramp));
        for (size_t i = 0; i < 6; ++i)
        {
          arm.q[i] = q[i];
          arm.qd[i] = (q2[i] - q[i]) / h;
          arm.qdd[i] = 0.0;
        }
        break;
      }
      case MotionTarget::Kind::Cartesian:
      {
        arm.tcp_pose_override = interpolatePose(start_pose_, t.positions, smoothStep(time / T));
        break;
      }
      case MotionTarget::Kind::CubicSpline:
        for (size_t i = 0; i < 6; ++i)
        {
          const Cubic c(start_q_[i], start_qd_[i], t.positions[i], t.velocities[i], T);
          arm.q[i] = c.position(time);
          arm.qd[i] = c.velocity(time);
          arm.qdd[i] = c.acceleration(time);
        }
        break;
      case MotionTarget::Kind::QuinticSpline:
        for (size_t i = 0; i < 6; ++i)
        {
          const Quintic c(start_q_[i], start_qd_[i], start_qdd_[i], t.positions[i], t.velocities[i],
                          t.accelerations[i], T);
          arm.q[i] = c.position(time);
          arm.qd[i] = c.velocity(time);
          arm.qdd[i] = c.acceleration(time);
        }
        break;
    }
    return;
  }
}

}  // namespace robot_sim
