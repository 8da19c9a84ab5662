/*
 * Runs robot script text line by line: a line may add a global, open or close a socket, apply a
 * builtin or start a motion. A motion becomes joint samples with a duration, queued in SimState
 * inside one core_.modify call; the interpreter then waits until the completed count reaches the
 * queued sequence number, so moves run one after another. Planning errors thrown as ScriptError
 * unwind to ScriptProgram::run, which logs them and ends the program.
 */
#include "robot_sim/script_program.h"

#include "robot_sim/kinematics.h"
#include "robot_sim/log.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace robot_sim
{
namespace
{
constexpr std::chrono::milliseconds kSocketOpenTimeout(2000);
// A movel path is checked and followed at least this finely.
constexpr double kPathStep = 0.002;       // m
constexpr double kPathAngleStep = 0.005;  // rad
// Caps the work for one movel: beyond 10 m (5000 x 0.002) or 25 rad (5000 x 0.005) the samples lie
// further apart instead of growing in number.
constexpr size_t kMaxPathSamples = 5000;
// Largest joint change between two path samples; more means the path passes a singularity.
constexpr double kMaxSampleJump = 0.25;  // rad

std::string vectorText(const Vec6& v, bool pose)
{
  std::string text = pose ? "p[" : "[";
  for (size_t i = 0; i < 6; ++i)
    text += (i ? ", " : "") + formatDouble(v[i]);
  return text + "]";
}

// Differences are plain, not wrapped at a full turn: going from 3.1 to -3.1 counts as 6.2 rad.
double largestChange(const Vec6& a, const Vec6& b)
{
  double largest = 0.0;
  for (size_t i = 0; i < 6; ++i)
    largest = std::max(largest, std::fabs(b[i] - a[i]));
  return largest;
}

uint64_t queuePath(SimState& state, std::vector<Vec6> path, const MoveTiming& timing)
{
  MotionTarget target;
  target.kind = MotionTarget::Kind::Path;
  // The path needs at least one sample for back(), and this must be read before the vector is
  // moved into target.path below.
  target.positions = path.back();
  target.duration = timing.duration;
  target.ramp = timing.ramp;
  target.path = std::make_shared<const std::vector<Vec6>>(std::move(path));
  return state.motion().push(target);
}

// A joint target is used as it is; a pose is first solved by inverse kinematics starting from the
// current joints. The joint with the longest way to go sets the duration, and only the two end
// points are queued.
uint64_t queueMoveJ(SimState& state, const DhParameters& dh, const MotionCall& call)
{
  const Vec6 start = state.arm().q;
  Vec6 target = call.target;
  if (call.pose)
  {
    const Vec6 tcp_offset = std::get<Vec6>(state.value("tcp_offset"));
    const auto solution = inverseKinematics(dh, call.target, tcp_offset, start);
    if (!solution)
      throw ScriptError("movej: no inverse kinematics solution for " + vectorText(call.target, true) +
                        " next to the current joint positions");
    target = *solution;
  }
  const MoveTiming timing = moveTiming(largestChange(start, target), call.a, call.v, call.t);
  logInfo("movej to " + vectorText(target, false) + " in " + formatDouble(timing.duration) + " s");
  return queuePath(state, { start, target }, timing);
}

// Solves the whole line before anything is queued, so a path that fails halfway throws and leaves
// the arm where it is. Each sample is solved from the one before it, which keeps neighbouring
// solutions close together.
uint64_t queueMoveL(SimState& state, const DhParameters& dh, const MotionCall& call)
{
  const Vec6 tcp_offset = std::get<Vec6>(state.value("tcp_offset"));
  const Vec6 start = state.arm().q;
  const Vec6 from = forwardKinematics(dh, start, tcp_offset);
  const Vec6 to = call.pose ? call.target : forwardKinematics(dh, call.target, tcp_offset);
  const double distance = poseDistance(from, to);
  const double angle = poseAngle(from, to);
  // The finer of the two limits wins: 0.101 m with a turn of 0.1 rad needs 51 steps for the
  // distance and about 20 for the angle, so 51 are taken. The minimum of 1 keeps the division for
  // s valid when the arm is already at the target.
  const size_t steps = static_cast<size_t>(std::min<double>(
      kMaxPathSamples, std::max({ 1.0, std::ceil(distance / kPathStep), std::ceil(angle / kPathAngleStep) })));
  std::vector<Vec6> path{ start };
  path.reserve(steps + 1);
  for (size_t i = 1; i <= steps; ++i)
  {
    const double s = static_cast<double>(i) / static_cast<double>(steps);
    const auto q = inverseKinematics(dh, interpolatePose(from, to, s), tcp_offset, path.back());
    if (!q || largestChange(path.back(), *q) > kMaxSampleJump)
      throw ScriptError("movel: the straight path to " + vectorText(to, true) + " " +
                        (q ? "passes a singularity" : "leaves the arm's reach") + " at " +
                        formatDouble(std::round(s * 100)) + " % of its length");
    path.push_back(*q);
  }
  // A pure rotation is timed with v and a taken as rad/s and rad/s^2.
  const MoveTiming timing = moveTiming(distance > 1e-6 ? distance : angle, call.a, call.v, call.t);
  logInfo("movel to " + vectorText(to, true) + " in " + formatDouble(timing.duration) + " s");
  return queuePath(state, std::move(path), timing);
}

// The stop time is speed divided by deceleration, and the slowest part to stop decides: with
// stopj, a fastest joint at 1 rad/s and a = 2 gives 0.5 s. An arm at rest gives 0.
uint64_t queueStop(SimState& state, const DhParameters& dh, const MotionCall& call)
{
  ArmState& arm = state.arm();
  double duration = 0.0;
  if (call.kind == MotionCall::Kind::StopJ)
  {
    for (double v : arm.qd)
      duration = std::max(duration, std::fabs(v) / call.a);
  }
  else
  {
    // Tool speed from the pose change over a short step along the joint velocities.
    const Vec6 tcp_offset = std::get<Vec6>(state.value("tcp_offset"));
    const double h = 1e-4;
    Vec6 ahead = arm.q;
    for (size_t i = 0; i < 6; ++i)
      ahead[i] += arm.qd[i] * h;
    const Vec6 now = forwardKinematics(dh, arm.q, tcp_offset);
    const Vec6 next = forwardKinematics(dh, ahead, tcp_offset);
    // Dividing by h turns the small pose change into a speed: 0.00005 m over 0.0001 s is 0.5 m/s,
    // which takes 0.5 s to stop at a = 1.
    duration = std::max(poseDistance(now, next) / h / call.a, poseAngle(now, next) / h / call.a_rot);
  }
  return state.motion().decelerate(arm, duration);
}
}  // namespace

uint64_t queueMotion(SimState& state, const DhParameters& kinematics, const MotionCall& call)
{
  switch (call.kind)
  {
    case MotionCall::Kind::MoveJ:
      return queueMoveJ(state, kinematics, call);
    case MotionCall::Kind::MoveL:
      return queueMoveL(state, kinematics, call);
    case MotionCall::Kind::StopJ:
    case MotionCall::Kind::StopL:
      return queueStop(state, kinematics, call);
  }
  return state.motion().lastIssued();
}

// The parsers are tried in turn and the first match consumes the line; a line that none of them
// recognises is ignored without a message.
void ScriptInterpreter::execute(const std::string& line, const std::atomic<bool>& stop)
{
  if (stop)
    return;
  if (const auto global = parseGlobal(line))
  {
    core_.records().addGlobal(GlobalVariable{ global->name, global->type, global->value });
    logDebug("program global " + global->name + " = " + global->value);
    return;
  }
  if (const auto open = parseSocketOpen(line))
  {
    std::string error;
    Socket sock = connectTcp(open->address, static_cast<uint16_t>(open->port), core_.config().address,
                             kSocketOpenTimeout, &error);
    if (!sock.valid())
    {
      logWarn("socket_open(\"" + open->address + "\", " + std::to_string(open->port) + ") failed: " + error);
      return;
    }
    logInfo("socket_open: connected to " + open->address + ":" + std::to_string(open->port) + " as '" + open->name +
            "'");
    // A second socket_open under the same name replaces the socket held there. A failed one
    // returned above, so the earlier socket stays and the script goes on.
    sockets_[open->name] = std::move(sock);
    return;
  }
  if (const auto name = parseSocketClose(line))
  {
    sockets_.erase(*name);
    return;
  }
  if (const auto builtin = parseBuiltin(line))
  {
    core_.applyBuiltin(*builtin);
    return;
  }
  std::optional<MotionCall> motion;
  try
  {
    motion = parseMotion(line);
  }
  catch (const std::invalid_argument& e)
  {
    // Bad motion arguments end a primary program, as the moves after it would start from the wrong
    // place; elsewhere only the line is dropped.
    if (program_)
      throw ScriptError(e.what());
    logWarn(std::string("line skipped: ") + e.what());
    return;
  }
  if (motion)
  {
    if (!program_)
    {
      logWarn(std::string(motionName(motion->kind)) + " skipped: motion commands run only in a primary program");
      return;
    }
    move(*motion, stop);
  }
}

void ScriptInterpreter::move(const MotionCall& call, const std::atomic<bool>& stop)
{
  const bool stopping = call.kind == MotionCall::Kind::StopJ || call.kind == MotionCall::Kind::StopL;
  // The carried velocity is good for one motion call of any kind: it is cleared even when this
  // call is a move and does not use it.
  const std::optional<Vec6> carried = carried_velocity_;
  carried_velocity_.reset();
  const DhParameters& dh = core_.config().kinematics;
  const uint64_t sequence = core_.modify([&](SimState& s) {
    // queueStop works out its duration from arm.qd, so the velocity must be in place before
    // queueMotion runs. It is restored only while no motion is queued, since otherwise qd belongs
    // to the running move.
    if (stopping && carried && s.motion().idle())
      s.arm().qd = *carried;
    return queueMotion(s, dh, call);
  });
  while (!stop)
  {
    // A wait that runs out after 500 ms is simply repeated. When stop is set, the loop ends
    // without waiting for the motion to complete.
    if (core_.waitFor([sequence](const SimState& s) { return s.motion().completed() >= sequence; },
                      std::chrono::milliseconds(500), stop))
      return;
  }
}

void ScriptInterpreter::executeProgram(const std::string& text, const std::atomic<bool>& stop)
{
  const auto lines = scriptLines(text);
  for (size_t i = 0; i < lines.size() && !stop; ++i)
  {
    // A header counts only as the first line, while end lines are skipped wherever they stand and
    // do not finish the loop.
    if ((i == 0 && programHeader(lines[i])) || isProgramEnd(lines[i]))
      continue;
    execute(lines[i], stop);
  }
}

void ScriptProgram::run(const std::atomic<bool>& stop)
{
  try
  {
    ScriptInterpreter interpreter(core_, true, carried_velocity_);
    interpreter.executeProgram(text_, stop);
  }
  catch (const ScriptError& e)
  {
    logError(std::string("program stopped: ") + e.what());
  }
  // Runs after a normal end, a stop or a script error. The generation keeps it from ending a newer
  // program that has started meanwhile.
  core_.modify([this](SimState& s) { s.endProgram(generation_); });
}

}  // namespace robot_sim
