/*
 * Runs one script program to its end: the text is given or fetched from a script sender, and is
 * either interpreted directly or, for an external-control program, replaced by a Session that
 * speaks the host's socket protocols. The Session connects out to the host and then repeats one
 * cycle: check close faults, wait for input or the next deadline, decode what arrived, and advance
 * the protocol timers. Trajectory points and low-bandwidth points become motions pushed to the
 * shared SimCore, and their ids are compared with its completed count to tell when a movement is
 * over. Whichever way the run ends, the core is told so with the generation number the program was
 * created with.
 */
#include "robot_sim/external_control.h"

#include "robot_sim/log.h"
#include "robot_sim/net.h"
#include "robot_sim/pacing.h"
#include "robot_sim/rtde_codec.h"
#include "robot_sim/script_program.h"
#include "robot_sim/urscript.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace robot_sim
{
namespace
{
using Clock = SteadyClock;
using std::chrono::milliseconds;

// Covers all attempts to connect together, not a single one.
constexpr milliseconds kConnectWindow(2000);
constexpr milliseconds kSendTimeout(1000);
// While idle, the reverse channel asks for point 0 this often.
constexpr milliseconds kIdlePollPeriod(100);
// How often a request is repeated while a low-bandwidth trajectory is followed or drained.
constexpr milliseconds kKeepAlivePeriod(200);
// Counted from the first request for a point; repeats do not extend it.
constexpr milliseconds kRequestGiveUp(3000);
constexpr milliseconds kFetchTimeout(5000);
// Once a complete program has arrived, this much silence ends the fetch.
constexpr milliseconds kFetchQuiet(100);
// How often the program looks without input: while it waits for motion to finish, and otherwise (faults,
// stop).
constexpr milliseconds kMotionCheckPeriod(10);
constexpr milliseconds kIdleWait(50);
// Upper bound for undecoded bytes in one link's buffer.
constexpr size_t kMaxInput = 65536;

constexpr int32_t kFrameControl = 1;
constexpr int32_t kFramePoint = 2;
constexpr int32_t kControlCancel = -1;
constexpr int32_t kControlNoop = 0;
constexpr int32_t kControlStart = 1;
// These values go to the host as the result of a trajectory.
constexpr int32_t kResultSuccess = 0;
constexpr int32_t kResultCanceled = 1;
constexpr int32_t kResultFailure = 2;

// Does no bounds check: four bytes from `offset` must exist, which the callers ensure by waiting
// for whole frames. The cast restores the sign, so 0xffffffff becomes -1, the cancel code.
int32_t readInt32(const std::string& data, size_t offset)
{
  return static_cast<int32_t>(rtde::readUint32(reinterpret_cast<const uint8_t*>(data.data()) + offset));
}

/// Connects to a host port from the controller's address, retrying refused attempts for a short while
/// (as socket_open does).
Socket connectToHost(const SocketOpen& target, const std::string& local, const std::atomic<bool>& stop)
{
  const auto deadline = Clock::now() + kConnectWindow;
  std::string error;
  while (!stop)
  {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    // An attempt gets at least 100 ms even when less is left: with 30 ms remaining it may run past
    // the deadline, but it is then the last one.
    Socket sock = connectTcp(target.address, static_cast<uint16_t>(target.port), local,
                             std::max(milliseconds(100), left), &error);
    if (sock.valid())
      return sock;
    if (Clock::now() >= deadline)
      break;
    sleepUnlessStopped(milliseconds(100), stop);
  }
  logWarn("socket_open(\"" + target.address + "\", " + std::to_string(target.port) + ", \"" + target.name +
          "\") failed: " + error);
  // An invalid socket tells the caller that the window ran out or the program was stopped.
  return Socket();
}

/// One connection of the program to the host.
struct Link
{
  Channel channel = Channel::Reverse;
  Socket socket;
  // Received bytes not yet decoded; an incomplete frame waits here for its remainder.
  std::string input;
  // The channel's close generation from before the connection was made; a different value later
  // means a close fault was triggered.
  uint64_t close_generation = 0;
};

/// The running external-control program: its links and the three protocol state machines.
class Session
{
public:
  Session(SimCore& core, const std::atomic<bool>& stop) : core_(core), stop_(stop)
  {
  }

  /// Opens the links in program order, each followed by the program's literal socket_send_int calls on it (the script
  /// command greeting); false when one cannot be opened.
  bool open(const std::vector<SocketOpen>& targets, const std::vector<SocketSendInt>& greetings);
  /// Serves the links until the program is stopped or a link fails.
  void serve();

private:
  Link* link(Channel channel)
  {
    for (auto& l : links_)
      if (l.channel == channel)
        return &l;
    return nullptr;
  }
  /// An open link of the channel that is not stalled.
  bool serving(Channel channel) const
  {
    return std::any_of(links_.begin(), links_.end(), [this, channel](const Link& l) {
      return l.channel == channel && !core_.faults().stalled(channel);
    });
  }
  bool send(Channel channel, const std::string& bytes);
  /// When the protocols next have something to do without input.
  Clock::time_point nextWake(Clock::time_point now) const;
  bool readLinks(Clock::time_point until);
  bool processTrajectory(Link& l);
  bool processScriptCommands(Link& l);
  bool processReverse(Link& l);

  bool trajectoryFrame(const TrajectoryFrame& f);
  bool finishTrajectory(int32_t result);
  bool updateTrajectory();
  bool lowBandwidthAnswer(const LowBandwidthPoint& p);
  bool updateLowBandwidth();
  bool sendRequest(int index);

  uint64_t completedMotion() const
  {
    return core_.read([](const SimState& s) { return s.motion().completed(); });
  }
  void stopMotion()
  {
    core_.modify([](SimState& s) { s.stopMotion(); });
  }
  uint64_t pushMotion(const MotionTarget& t)
  {
    return core_.modify([&t](SimState& s) { return s.motion().push(t); });
  }

  SimCore& core_;
  const std::atomic<bool>& stop_;
  std::vector<Link> links_;

  // Trajectory channel.
  bool trajectory_active_ = false;
  // The count announced by the start message, with negative values stored as 0.
  int32_t points_expected_ = 0;
  int32_t points_received_ = 0;
  std::optional<milliseconds> point_timeout_;  // none: wait without limit
  // Time of the start, the latest accepted point or the latest no-op message; the point timeout is
  // measured from here.
  Clock::time_point last_point_;
  // Id of the motion pushed last for this trajectory; 0 means that none has been pushed.
  uint64_t trajectory_last_motion_ = 0;

  // Low-bandwidth client on the reverse channel.
  enum class FollowState
  {
    // Asking for point 0 and waiting for a trajectory to begin.
    Idle,
    // Fetching points one after another and queueing them as motions.
    Following,
    // The end marker has arrived; the motions already queued are still being finished.
    Draining
  };
  FollowState follow_state_ = FollowState::Idle;
  // The index an answer must carry to be accepted while following.
  int next_index_ = 0;
  // Index of the latest accepted answer, repeated as a keep-alive when no new point is wanted.
  int last_index_ = -1;
  bool awaiting_answer_ = false;
  Clock::time_point last_request_;
  // When the outstanding point was first requested, unlike last_request_, which moves with each
  // repeat.
  Clock::time_point request_since_;
  // Time stamp of the previous point, needed because points carry times since the start and
  // motions need durations.
  double last_point_time_ = 0.0;
  uint64_t follow_last_motion_ = 0;
};

bool Session::open(const std::vector<SocketOpen>& targets, const std::vector<SocketSendInt>& greetings)
{
  for (const auto& target : targets)
  {
    Channel channel;
    if (target.name == kReverseSocketName)
      channel = Channel::Reverse;
    else if (target.name == kTrajectorySocketName)
      channel = Channel::Trajectory;
    else if (target.name == kScriptCommandSocketName)
      channel = Channel::ScriptCommand;
    else
      continue;
    // A second socket_open for the same channel is skipped; the first link stays.
    if (link(channel))
      continue;
    // The program runs without the low-bandwidth follower when its reverse socket does not open.
    const bool optional = channel == Channel::Reverse;
    if (core_.faults().refuse(channel))
    {
      logWarn(std::string("external control: not opening the ") + channelName(channel) + " connection (fault)");
      if (optional)
        continue;
      return false;
    }
    Link l;
    l.channel = channel;
    // Read before connecting, so a close fault raised during the attempts takes effect on the
    // first pass of serve().
    l.close_generation = core_.faults().closeGeneration(channel);
    l.socket = connectToHost(target, core_.config().address, stop_);
    if (!l.socket.valid())
    {
      if (optional)
      {
        logInfo("external control: running without the trajectory follower on the reverse connection");
        continue;
      }
      return false;
    }
    logInfo(std::string("external control: ") + channelName(channel) + " connection to " + target.address + ":" +
            std::to_string(target.port) + " open");
    // The link must be stored before its greetings go out, because send() looks it up by channel.
    links_.push_back(std::move(l));
    for (const auto& greeting : greetings)
    {
      std::string bytes;
      rtde::appendInt32(bytes, greeting.value);
      if (greeting.name == target.name && !send(channel, bytes))
        return false;
    }
  }
  // With no link at all there is nothing to serve, so the caller must not go on.
  return !links_.empty();
}

bool Session::send(Channel channel, const std::string& bytes)
{
  Link* l = link(channel);
  // A channel without a link counts as success, so its absence does not end the session.
  if (!l)
    return true;
  // The delay blocks the session's one loop, so the other links wait as well.
  const auto delay = core_.faults().delay(channel);
  if (delay.count() > 0)
    sleepUnlessStopped(delay, stop_);
  if (!sendAll(l->socket.fd(), bytes, kSendTimeout))
  {
    logWarn(std::string("external control: sending on the ") + channelName(channel) + " connection failed");
    return false;
  }
  return true;
}

void Session::serve()
{
  // Dated back by one period, so the first request for point 0 is due at once.
  last_request_ = Clock::now() - kIdlePollPeriod;
  while (!stop_)
  {
    // Checked ahead of reading, so a close fault ends the session before more input is taken in.
    for (const auto& l : links_)
    {
      if (core_.faults().closeGeneration(l.channel) != l.close_generation)
      {
        logInfo(std::string("external control: closing the ") + channelName(l.channel) + " connection (fault)");
        return;
      }
    }
    if (!readLinks(nextWake(Clock::now())))
      return;
    for (auto& l : links_)
    {
      if (core_.faults().stalled(l.channel))
        continue;
      bool ok = true;
      // Input is decoded before the timers are checked, so points that have already arrived
      // restart the point timeout before it is tested. If decoding fails, the update is skipped
      // and the session ends.
      if (l.channel == Channel::Trajectory)
        ok = processTrajectory(l) && updateTrajectory();
      else if (l.channel == Channel::ScriptCommand)
        ok = processScriptCommands(l);
      else if (l.channel == Channel::Reverse)
        ok = processReverse(l) && updateLowBandwidth();
      if (!ok)
        return;
    }
  }
}

Clock::time_point Session::nextWake(Clock::time_point now) const
{
  // Deadlines compared with ">" in the protocols are due one tick after them.
  constexpr Clock::duration after(1);
  // The cap makes the loop notice a stop or a fault within about 50 ms even when no protocol
  // deadline is near.
  auto wake = now + kIdleWait;
  // Deadlines of a stalled channel are left out because its updates do not run; one that had
  // passed would keep the wake time in the past and make the loop spin.
  if (trajectory_active_ && serving(Channel::Trajectory))
  {
    // With all points in, the remaining event is the end of the motion, which is found by checking
    // rather than by input.
    if (points_received_ >= points_expected_)
      wake = std::min(wake, now + kMotionCheckPeriod);
    else if (point_timeout_)
      wake = std::min(wake, last_point_ + *point_timeout_ + after);
  }
  if (serving(Channel::Reverse))
  {
    switch (follow_state_)
    {
      case FollowState::Idle:
        wake = std::min(wake, last_request_ + kIdlePollPeriod);
        break;
      case FollowState::Following:
        wake = std::min(wake, last_request_ + kKeepAlivePeriod);
        // While an answer is outstanding the give-up time counts; otherwise motion progress
        // decides when the next point is requested.
        wake = std::min(wake, awaiting_answer_ ? request_since_ + kRequestGiveUp + after : now + kMotionCheckPeriod);
        break;
      case FollowState::Draining:
        wake = std::min({ wake, last_request_ + kKeepAlivePeriod, now + kMotionCheckPeriod });
        break;
    }
  }
  return wake;
}

bool Session::readLinks(Clock::time_point until)
{
  std::vector<pollfd> fds;
  // Runs parallel to `fds`: entry i is the link behind descriptor i. The pointers hold because
  // links_ is not changed here.
  std::vector<Link*> polled;
  for (auto& l : links_)
  {
    if (core_.faults().stalled(l.channel))
      continue;
    fds.push_back(pollfd{ l.socket.fd(), POLLIN, 0 });
    polled.push_back(&l);
  }
  if (fds.empty())
  {
    // With each link stalled there is no descriptor to wait on; the pause keeps the loop from
    // spinning.
    std::this_thread::sleep_for(milliseconds(10));
    return true;
  }
  // A timeout is no failure: the caller goes on so that the timers get their turn.
  if (pollUntil(fds.data(), fds.size(), until) <= 0)
    return true;
  for (size_t i = 0; i < fds.size(); ++i)
  {
    // Hang-up and error are let through as well, so that receiveSome() reports them and the
    // session can end.
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
      continue;
    Link& l = *polled[i];
    const auto result = receiveSome(l.socket.fd(), l.input, kMaxInput - l.input.size());
    if (result == ReceiveResult::Closed || result == ReceiveResult::Error)
    {
      logInfo(std::string("external control: the host closed the ") + channelName(l.channel) + " connection");
      // Losing any one link ends the whole session, including the reverse link, which is optional
      // only while opening.
      return false;
    }
  }
  return true;
}

bool Session::processTrajectory(Link& l)
{
  constexpr size_t frame_size = kTrajectoryFrameInts * 4;
  size_t offset = 0;
  bool ok = true;
  // Takes whole frames only. Several may have arrived together, and a shorter tail stays in the
  // buffer for the next round.
  while (ok && l.input.size() - offset >= frame_size)
  {
    TrajectoryFrame f{};
    for (size_t i = 0; i < kTrajectoryFrameInts; ++i)
      f[i] = readInt32(l.input, offset + 4 * i);
    offset += frame_size;
    ok = trajectoryFrame(f);
  }
  // Erased once after the loop, and after a failure too, so frames already handled are not decoded
  // again.
  l.input.erase(0, offset);
  return ok;
}

// Element 0 is the frame type. A control frame has its command in 1, and for a start the point
// count in 2 and the timeout in milliseconds in 3. A point frame has positions in 1 to 6,
// velocities in 7 to 12, accelerations in 13 to 18, the duration in 19 and the kind in 21. Returns
// false only when sending a result fails; odd frames are logged and survived.
bool Session::trajectoryFrame(const TrajectoryFrame& f)
{
  core_.records().addTrajectoryFrame(f);
  if (f[0] == kFrameControl)
  {
    switch (f[1])
    {
      case kControlStart:
        // A start during a running trajectory ends the old one first, so the host receives its
        // canceled result before the new one begins.
        if (trajectory_active_)
        {
          stopMotion();
          if (!finishTrajectory(kResultCanceled))
            return false;
        }
        trajectory_active_ = true;
        // A count of 0 or less gives an empty trajectory, which updateTrajectory() reports as
        // successful straight away.
        points_expected_ = std::max(0, f[2]);
        points_received_ = 0;
        // Zero or a negative value means no timeout; 200 allows 200 ms between points.
        point_timeout_ = f[3] > 0 ? std::optional<milliseconds>(f[3]) : std::nullopt;
        last_point_ = Clock::now();
        trajectory_last_motion_ = 0;
        logInfo("external control: trajectory of " + std::to_string(points_expected_) + " points started");
        return true;
      case kControlCancel:
        if (!trajectory_active_)
          return true;
        logInfo("external control: trajectory canceled");
        stopMotion();
        return finishTrajectory(kResultCanceled);
      case kControlNoop:
        // Restarts the point timeout, so a host can keep a trajectory alive without sending a
        // point.
        last_point_ = Clock::now();
        return true;
      default:
        logWarn("external control: unknown trajectory control message " + std::to_string(f[1]));
        return true;
    }
  }
  if (f[0] != kFramePoint)
  {
    logWarn("external control: unknown trajectory frame type " + std::to_string(f[0]));
    return true;
  }
  if (!trajectory_active_)
  {
    logWarn("external control: trajectory point without a started trajectory ignored");
    return true;
  }
  MotionTarget t;
  switch (f[21])
  {
    case 0:
      t.kind = MotionTarget::Kind::Joint;
      break;
    case 1:
      t.kind = MotionTarget::Kind::Cartesian;
      break;
    case 2:
      t.kind = MotionTarget::Kind::CubicSpline;
      break;
    case 3:
      t.kind = MotionTarget::Kind::QuinticSpline;
      break;
    default:
      logWarn("external control: unknown trajectory point kind " + std::to_string(f[21]) + ", trajectory failed");
      // One unusable point fails the whole trajectory. Points that follow are ignored with a
      // warning, as no trajectory is active any more.
      stopMotion();
      return finishTrajectory(kResultFailure);
  }
  for (size_t i = 0; i < 6; ++i)
  {
    // Values arrive as scaled integers; dividing by kFrameMult restores the real numbers.
    t.positions[i] = f[1 + i] / kFrameMult;
    t.velocities[i] = f[7 + i] / kFrameMult;
    t.accelerations[i] = f[13 + i] / kFrameMult;
  }
  t.duration = f[19] / kFrameMult;
  // Keeping just the latest id suffices, since success is reported once the completed count
  // reaches it.
  trajectory_last_motion_ = pushMotion(t);
  ++points_received_;
  last_point_ = Clock::now();
  return true;
}

// Closes the bookkeeping and reports to the host, but does not halt the robot: callers that abort
// must call stopMotion() first.
bool Session::finishTrajectory(int32_t result)
{
  trajectory_active_ = false;
  core_.records().addTrajectoryResult(result);
  logInfo("external control: trajectory ended with result " + std::to_string(result));
  std::string bytes;
  rtde::appendInt32(bytes, result);
  return send(Channel::Trajectory, bytes);
}

bool Session::updateTrajectory()
{
  if (!trajectory_active_)
    return true;
  // The timeout applies only while points are missing; once the last one is in, the motion may
  // take as long as it needs.
  if (points_received_ < points_expected_)
  {
    if (point_timeout_ && Clock::now() - last_point_ > *point_timeout_)
    {
      logWarn("external control: received " + std::to_string(points_received_) + " of " +
              std::to_string(points_expected_) + " trajectory points before the timeout, trajectory failed");
      stopMotion();
      return finishTrajectory(kResultFailure);
    }
    return true;
  }
  // If the last push returned id 7, success goes out once the completed count is at least 7. An id
  // of 0 means an empty trajectory with nothing to wait for.
  if (trajectory_last_motion_ == 0 || completedMotion() >= trajectory_last_motion_)
    return finishTrajectory(kResultSuccess);
  return true;
}

bool Session::processScriptCommands(Link& l)
{
  constexpr size_t frame_size = kScriptCommandFrameInts * 4;
  size_t offset = 0;
  while (l.input.size() - offset >= frame_size)
  {
    ScriptCommandFrame f{};
    for (size_t i = 0; i < kScriptCommandFrameInts; ++i)
      f[i] = readInt32(l.input, offset + 4 * i);
    offset += frame_size;
    // Commands are recorded and then applied in order of arrival, and none of them can end the
    // session.
    core_.records().addScriptCommand(f);
    core_.applyScriptCommand(f);
  }
  l.input.erase(0, offset);
  return true;
}

// Expects 15 comma-separated numbers: the end flag, the index, six positions, six velocities and
// the time. Returns nothing for any other count or when parsing throws.
std::optional<LowBandwidthPoint> parseAnswer(const std::string& text)
{
  std::vector<std::string> fields;
  size_t start = 0;
  while (true)
  {
    const size_t comma = text.find(',', start);
    fields.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos)
      break;
    start = comma + 1;
  }
  // Guards the fixed indices below, the highest of which is 14. Empty text gives one empty field
  // and is turned down here too.
  if (fields.size() != 15)
    return std::nullopt;
  try
  {
    LowBandwidthPoint p;
    p.sentinel = parseDouble(fields[0]) != 0.0;
    // The index is parsed as a floating-point number and truncated, so "3.0" is accepted as 3.
    p.index = static_cast<int>(parseDouble(fields[1]));
    for (size_t i = 0; i < 6; ++i)
    {
      p.positions[i] = parseDouble(fields[2 + i]);
      p.velocities[i] = parseDouble(fields[8 + i]);
    }
    p.time = parseDouble(fields[14]);
    return p;
  }
  catch (const std::exception&)
  {
    return std::nullopt;
  }
}

bool Session::processReverse(Link& l)
{
  while (true)
  {
    const size_t close = l.input.find(')');
    if (close == std::string::npos)
      break;
    // Searching backwards from the closing bracket finds the nearest opening one, so leftovers of
    // a broken answer in front are dropped: "(0,1(0,2,...)" is read from the second bracket.
    const size_t open = l.input.rfind('(', close);
    std::optional<LowBandwidthPoint> point;
    if (open != std::string::npos)
      point = parseAnswer(l.input.substr(open + 1, close - open - 1));
    size_t end = close + 1;
    // Terminators that arrive later do no harm: they end up ahead of the next opening bracket and
    // are discarded with that answer.
    while (end < l.input.size() && (l.input[end] == '\r' || l.input[end] == '\n' || l.input[end] == '\0'))
      ++end;
    l.input.erase(0, end);
    if (!point)
    {
      logWarn("external control: unreadable answer on the reverse connection ignored");
      continue;
    }
    if (!lowBandwidthAnswer(*point))
      return false;
  }
  // Reached when no closing bracket is left, so the size is that of one unfinished answer.
  if (l.input.size() > 4096)
  {
    logWarn("external control: no answer frame in 4096 bytes on the reverse connection, closing it");
    return false;
  }
  return true;
}

bool Session::sendRequest(int index)
{
  // Set for each request whatever its index, so any request postpones the next keep-alive or idle
  // poll.
  last_request_ = Clock::now();
  return send(Channel::Reverse, std::to_string(index) + "\n");
}

// Accepts point 0 when idle and the expected next index when following. Other answers, such as
// duplicates caused by repeated requests, are recorded and otherwise ignored.
bool Session::lowBandwidthAnswer(const LowBandwidthPoint& p)
{
  core_.records().addLowBandwidthPoint(p);
  if (p.sentinel)
  {
    // Repeated requests while draining may bring the end marker again; the first one has already
    // been handled.
    if (follow_state_ == FollowState::Draining)
      return true;
    follow_state_ = FollowState::Draining;
    awaiting_answer_ = false;
    last_index_ = p.index;
    return true;
  }
  const bool first = follow_state_ == FollowState::Idle && p.index == 0;
  const bool next = follow_state_ == FollowState::Following && p.index == next_index_;
  if (!first && !next)
    return true;
  if (first)
    last_point_time_ = 0.0;
  MotionTarget t;
  t.kind = MotionTarget::Kind::CubicSpline;
  t.positions = p.positions;
  t.velocities = p.velocities;
  // Turns time stamps into a duration: points at 0.5 and 0.8 give 0.3 for the second. The first
  // point counts from 0.
  t.duration = p.time - last_point_time_;
  last_point_time_ = p.time;
  follow_last_motion_ = pushMotion(t);
  last_index_ = p.index;
  next_index_ = p.index + 1;
  awaiting_answer_ = false;
  follow_state_ = FollowState::Following;
  return true;
}

bool Session::updateLowBandwidth()
{
  const auto now = Clock::now();
  switch (follow_state_)
  {
    case FollowState::Idle:
      // Polls with index 0 until the host answers with a first point.
      if (now - last_request_ >= kIdlePollPeriod)
        return sendRequest(0);
      return true;
    case FollowState::Following:
      if (awaiting_answer_)
      {
        if (now - request_since_ > kRequestGiveUp)
        {
          logWarn("external control: no answer for point " + std::to_string(next_index_) +
                  ", leaving the trajectory");
          // Returns to polling without stopping the motions already queued.
          follow_state_ = FollowState::Idle;
          awaiting_answer_ = false;
          return true;
        }
        if (now - last_request_ >= kKeepAlivePeriod)
          return sendRequest(next_index_);
        return true;
      }
      // Keep at most one point queued behind the one being executed.
      if (follow_last_motion_ <= completedMotion() + 1)
      {
        awaiting_answer_ = true;
        request_since_ = now;
        return sendRequest(next_index_);
      }
      if (now - last_request_ >= kKeepAlivePeriod)
        return sendRequest(last_index_);
      return true;
    case FollowState::Draining:
      // The robot finishes what is queued before -1 is sent and polling for a new trajectory
      // resumes.
      if (completedMotion() >= follow_last_motion_)
      {
        follow_state_ = FollowState::Idle;
        return sendRequest(-1);
      }
      if (now - last_request_ >= kKeepAlivePeriod)
        return sendRequest(last_index_);
      return true;
  }
  return true;
}
}  // namespace

ExternalControlProgram::ExternalControlProgram(SimCore& core, std::string script, uint64_t generation)
  : core_(core), script_(std::move(script)), generation_(generation)
{
}

std::unique_ptr<ExternalControlProgram> ExternalControlProgram::fetching(SimCore& core, uint64_t generation)
{
  auto program = std::make_unique<ExternalControlProgram>(core, std::string(), generation);
  // Makes run() fetch the text itself; the empty script passed above is not used.
  program->fetch_ = true;
  return program;
}

// Returns the received text unchanged, or an empty string after any failure, which run() takes as
// nothing to execute.
std::string ExternalControlProgram::fetchScript(const std::atomic<bool>& stop)
{
  const Config& config = core_.config();
  if (core_.faults().refuse(Channel::ScriptSender))
  {
    logWarn("external control: not asking the script sender for the program (fault)");
    return "";
  }
  SocketOpen target;
  target.address = config.effectiveHostAddress();
  target.port = config.script_sender_port;
  target.name = "script_sender";
  Socket sock = connectToHost(target, config.address, stop);
  if (!sock.valid())
    return "";
  if (!sendAll(sock.fd(), std::string("request_program\n"), kSendTimeout))
  {
    logWarn("external control: sending request_program failed");
    return "";
  }
  std::string text;
  ScriptAssembler assembler;
  bool complete = false;
  auto last_data = Clock::now();
  // Starts after the connection is made, so the time spent connecting comes on top.
  const auto deadline = Clock::now() + kFetchTimeout;
  while (!stop && Clock::now() < deadline)
  {
    // Reading goes on for a while after the first complete block because more text may follow;
    // each new chunk restarts the quiet period.
    if (complete && Clock::now() - last_data >= kFetchQuiet)
      break;
    // The short wait lets the loop notice a stop, the deadline or the end of the quiet period
    // without data.
    if (!waitReadable(sock.fd(), 20))
      continue;
    std::string chunk;
    const auto result = receiveSome(sock.fd(), chunk);
    // A closed connection is a normal end if a complete block has already arrived.
    if (result == ReceiveResult::Closed || result == ReceiveResult::Error)
      break;
    if (chunk.empty())
      continue;
    last_data = Clock::now();
    text += chunk;
    if (text.size() > ScriptAssembler::kMaxProgramSize)
    {
      logWarn("external control: program from the script sender is too long");
      return "";
    }
    try
    {
      for (const auto& unit : assembler.append(chunk))
        if (unit.kind != ScriptUnit::Kind::Statement)
          complete = true;
    }
    catch (const std::exception& e)
    {
      logWarn(std::string("external control: program from the script sender rejected: ") + e.what());
      return "";
    }
  }
  if (!complete)
    logWarn("external control: the script sender's program has no complete def ... end block");
  return complete ? text : "";
}

void ExternalControlProgram::run(const std::atomic<bool>& stop)
{
  std::string script = script_;
  if (fetch_)
  {
    script = fetchScript(stop);
    if (!script.empty())
      core_.records().addScript(Channel::ScriptSender, script);
  }
  // A stop during the fetch skips execution, yet the program is still reported as ended below.
  if (!script.empty() && !stop)
  {
    if (!isExternalControlProgram(script))
    {
      ScriptInterpreter interpreter(core_);
      interpreter.executeProgram(script, stop);
    }
    else
    {
      Session session(core_, stop);
      // If a required link cannot be opened, the connected flag is never set and the run just
      // ends.
      if (session.open(socketOpens(script), socketSendInts(script)))
      {
        core_.modify([](SimState& s) { s.setExternalControlConnected(true); });
        // Blocks until a stop, a close fault or a failed link, so the flag is set for exactly this
        // time.
        session.serve();
        core_.modify([](SimState& s) { s.setExternalControlConnected(false); });
      }
    }
  }
  // Reached on every path, including a failed fetch, so the core does not keep waiting for a
  // program that is gone.
  core_.modify([this](SimState& s) { s.endProgram(generation_); });
}

}  // namespace robot_sim
