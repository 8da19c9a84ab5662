/*
 * Sends trajectory control and point frames to the robot and matches the results it returns to the
 * trajectories started. Each START that was sent adds an entry to started_, and each result takes
 * the oldest one, so the robot must answer in the order of the starts. Entries stay until
 * answered, even when cancelled or already reported as ended, to keep that match. Where locks
 * nest, report_mutex_ comes first; trajectory_mutex_ and callbacks_mutex_ are released before end
 * callbacks run.
 */
#include "ur_client_library/control/trajectory_point_interface.h"

#include <limits>
#include <optional>

#include "ur_client_library/control/detail/host_channel_framing.h"
#include "ur_client_library/exceptions.h"
#include "ur_client_library/log.h"

namespace urcl
{
namespace control
{
namespace
{
void putVector(TrajectoryFrame& frame, size_t first, const vector6d_t& values, const char* what)
{
  for (size_t i = 0; i < values.size(); ++i)
    frame[first + i] = toWireValue(values[i], what);
}

// The frame `encode` makes, or none (logged) when the values do not fit.
template <typename Encode>
std::optional<TrajectoryFrame> encodeLogged(const Encode& encode)
{
  try
  {
    return encode();
  }
  catch (const UrException& e)
  {
    URCL_LOG_ERROR("%s", e.what());
    return std::nullopt;
  }
}

// The text after the switch covers values outside the enumeration, which a cast can produce.
const char* resultText(TrajectoryResult result)
{
  switch (result)
  {
    case TrajectoryResult::TRAJECTORY_RESULT_SUCCESS:
      return "success";
    case TrajectoryResult::TRAJECTORY_RESULT_CANCELED:
      return "canceled";
    case TrajectoryResult::TRAJECTORY_RESULT_FAILURE:
      return "failure";
  }
  return "unknown";
}
}  // namespace

// Builds a control frame, with the point count filled in for TRAJECTORY_START and zero for other
// messages. Count and timeout go out unscaled, and a negative count or a timeout beyond int32
// milliseconds throws.
TrajectoryFrame encodeTrajectoryControl(TrajectoryControlMessage message, int point_number,
                                        const RobotReceiveTimeout& timeout)
{
  if (point_number < 0)
    throw UrException("Trajectory point count must not be negative (" + std::to_string(point_number) + ")");
  const auto timeout_ms = timeout.getAsMilliseconds().count();
  if (timeout_ms < 0 || timeout_ms > std::numeric_limits<int32_t>::max())
    throw UrException("Robot receive timeout out of range");
  TrajectoryFrame frame{};
  frame[0] = static_cast<int32_t>(TrajectoryFrameType::CONTROL);
  frame[1] = static_cast<int32_t>(message);
  frame[2] = message == TrajectoryControlMessage::TRAJECTORY_START ? point_number : 0;
  frame[3] = static_cast<int32_t>(timeout_ms);
  return frame;
}

// Slot 0 holds the frame type, 1 to 6 the positions, 7 to 12 the velocities, 13 to 18 the
// accelerations, then goal time, blend radius and kind. The third velocity, for example, lands in
// slot 7 + 2 = 9. Type and kind are not scaled; a value that does not fit throws.
TrajectoryFrame encodeTrajectoryPoint(TrajectoryPointKind kind, const vector6d_t& positions,
                                      const vector6d_t& velocities, const vector6d_t& accelerations,
                                      float goal_time, float blend_radius)
{
  TrajectoryFrame frame{};
  frame[0] = static_cast<int32_t>(TrajectoryFrameType::POINT);
  putVector(frame, 1, positions, "trajectory position");
  putVector(frame, 7, velocities, "trajectory velocity");
  putVector(frame, 13, accelerations, "trajectory acceleration");
  frame[19] = toWireValue(goal_time, "trajectory goal time");
  frame[20] = toWireValue(blend_radius, "trajectory blend radius");
  frame[21] = static_cast<int32_t>(kind);
  return frame;
}

void checkTrajectoryPoint(const vector6d_t& positions, const vector6d_t& velocities, const vector6d_t& accelerations,
                          float goal_time, float blend_radius)
{
  // Encodes just for the exception and drops the frame. The kind has no influence on the range
  // checks, so any would do.
  encodeTrajectoryPoint(TrajectoryPointKind::JOINT, positions, velocities, accelerations, goal_time, blend_radius);
}

// Translates the number from the wire case by case, so that an unknown one becomes nullopt instead
// of an invalid enumeration value.
std::optional<TrajectoryResult> decodeTrajectoryResult(int32_t value)
{
  switch (value)
  {
    case 0:
      return TrajectoryResult::TRAJECTORY_RESULT_SUCCESS;
    case 1:
      return TrajectoryResult::TRAJECTORY_RESULT_CANCELED;
    case 2:
      return TrajectoryResult::TRAJECTORY_RESULT_FAILURE;
    default:
      return std::nullopt;
  }
}

TrajectoryPointInterface::TrajectoryPointInterface(uint32_t port, const std::string& robot_ip)
  : HostChannel(port, robot_ip, 1)
{
  start();
}

TrajectoryPointInterface::~TrajectoryPointInterface()
{
  // The server stops first so that no further result competes with the final reports, which still
  // need the callbacks.
  stop();
  failStarted("The trajectory channel closed while the robot ran a trajectory");
}

bool TrajectoryPointInterface::writeTrajectoryControlMessage(TrajectoryControlMessage message, int point_number,
                                                             const RobotReceiveTimeout& timeout)
{
  if (!clientConnected())
  {
    URCL_LOG_ERROR("Cannot send a trajectory control message: the robot program is not connected to the "
                   "trajectory channel");
    return false;
  }
  TrajectoryFrame frame;
  try
  {
    frame = encodeTrajectoryControl(message, point_number, timeout);
  }
  catch (const UrException& e)
  {
    URCL_LOG_ERROR("%s", e.what());
    return false;
  }
  const bool start = message == TrajectoryControlMessage::TRAJECTORY_START;
  // Held over both sending and adding the entry. onMessage() takes the same lock, so a fast answer
  // cannot be handled before its trajectory is in started_.
  std::lock_guard<std::mutex> lock(trajectory_mutex_);
  if (start && !started_.empty() && !started_.back().cancel_sent)
  {
    // The robot ends the running trajectory on the cancel and answers for it before the new one.
    URCL_LOG_INFO("A trajectory starts while the robot still runs the previous one; cancelling that one first");
    if (!writeCancel())
      return false;
    // The robot now owes two answers. With A running and B starting, started_ becomes A, B; the
    // first answer goes to A and the next to B.
    started_.back().cancel_sent = true;
  }
  if (!writeFrame(frame))
    return false;
  // Added only after the frame was sent, since the robot does not answer for a start it did not
  // get.
  if (start)
    started_.emplace_back();
  return true;
}

bool TrajectoryPointInterface::writeTrajectoryPoint(const vector6d_t& positions, bool cartesian, float goal_time,
                                                    float blend_radius)
{
  const auto kind = cartesian ? TrajectoryPointKind::CARTESIAN : TrajectoryPointKind::JOINT;
  return writePoint(
      encodeLogged([&] { return encodeTrajectoryPoint(kind, positions, {}, {}, goal_time, blend_radius); }));
}

bool TrajectoryPointInterface::writeTrajectorySplinePoint(const vector6d_t& positions, const vector6d_t& velocities,
                                                          const vector6d_t* accelerations, float goal_time)
{
  // Without accelerations the point is a cubic spline and its acceleration slots are filled with
  // zeros.
  const auto kind = accelerations ? TrajectoryPointKind::QUINTIC_SPLINE : TrajectoryPointKind::CUBIC_SPLINE;
  return writePoint(encodeLogged([&] {
    return encodeTrajectoryPoint(kind, positions, velocities, accelerations ? *accelerations : vector6d_t{}, goal_time,
                                 0.0f);
  }));
}

// Sends one point. If it is missing or cannot be sent, the newest trajectory is marked as failed
// and cancelled on the robot; its end is reported later, when the robot answers or disconnects.
bool TrajectoryPointInterface::writePoint(const std::optional<TrajectoryFrame>& frame)
{
  if (frame && writeFrame(*frame))
    return true;
  // The robot must not go on with part of a trajectory.
  std::lock_guard<std::mutex> lock(trajectory_mutex_);
  // Only the first failure acts. Later points of the same trajectory that fail just return false,
  // without another cancel or log entry.
  if (started_.empty() || started_.back().send_failed || started_.back().ended)
    return false;
  started_.back().send_failed = true;
  URCL_LOG_ERROR("A trajectory point could not be sent; cancelling the trajectory on the robot");
  if (!started_.back().cancel_sent && !writeCancel())
    URCL_LOG_ERROR("Sending the cancel failed; the trajectory ends with the robot's connection");
  // Set even if the cancel could not be sent, so it is not tried again for this trajectory.
  started_.back().cancel_sent = true;
  return false;
}

// Callers hold trajectory_mutex_, which keeps the cancel in order with starts and with the
// cancel_sent flags.
bool TrajectoryPointInterface::writeCancel()
{
  return writeFrame(
      encodeTrajectoryControl(TrajectoryControlMessage::TRAJECTORY_CANCEL, 0, RobotReceiveTimeout::off()));
}

uint32_t TrajectoryPointInterface::addTrajectoryEndCallback(const std::function<void(TrajectoryResult)>& callback)
{
  std::lock_guard<std::mutex> lock(callbacks_mutex_);
  const uint32_t id = next_callback_id_++;
  callbacks_.emplace(id, callback);
  return id;
}

// reportResult() works on a copy of the list, so a callback may still run once after its removal
// if a report is under way.
void TrajectoryPointInterface::removeTrajectoryEndCallback(const uint32_t handler_id)
{
  std::lock_guard<std::mutex> lock(callbacks_mutex_);
  callbacks_.erase(handler_id);
}

// Reports the trajectories not yet ended as failed and then drops the callbacks, so that the next
// owner starts with none. The connection stays open.
void TrajectoryPointInterface::endForHandover()
{
  std::lock_guard<std::mutex> report_lock(report_mutex_);
  size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(trajectory_mutex_);
    for (auto& started : started_)
    {
      if (!started.ended)
        ++count;
      // The entry is kept because the robot will still answer for it; onMessage() then takes it
      // out without a second report.
      started.ended = true;
    }
    if (!started_.empty() && !started_.back().cancel_sent)
    {
      URCL_LOG_INFO("Cancelling the running trajectory: its owner goes");
      if (writeCancel())
        started_.back().cancel_sent = true;
    }
  }
  for (size_t i = 0; i < count; ++i)
    reportResult(TrajectoryResult::TRAJECTORY_RESULT_FAILURE);
  // Cleared after the reports, which the leaving owner still has to receive.
  std::lock_guard<std::mutex> lock(callbacks_mutex_);
  callbacks_.clear();
}

// Ends what is left when no more answers can come. Entries already ended are not counted, so with
// one ended and one running trajectory a single failure is reported.
void TrajectoryPointInterface::failStarted(const char* why)
{
  std::lock_guard<std::mutex> report_lock(report_mutex_);
  size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(trajectory_mutex_);
    for (const auto& started : started_)
      count += started.ended ? 0 : 1;
    started_.clear();
  }
  if (count > 0)
    URCL_LOG_ERROR("%s", why);
  // Runs after trajectory_mutex_ is released, so a callback may itself send control messages or
  // points. report_mutex_ is still held, so it must not call endForHandover().
  for (size_t i = 0; i < count; ++i)
    reportResult(TrajectoryResult::TRAJECTORY_RESULT_FAILURE);
}

void TrajectoryPointInterface::reportResult(TrajectoryResult result)
{
  URCL_LOG_INFO("Trajectory ended: %s", resultText(result));
  // The callbacks are copied and called without callbacks_mutex_, so one of them may add or remove
  // callbacks without a deadlock or a broken iteration.
  std::vector<std::function<void(TrajectoryResult)>> callbacks;
  {
    std::lock_guard<std::mutex> lock(callbacks_mutex_);
    for (const auto& entry : callbacks_)
      callbacks.push_back(entry.second);
  }
  for (const auto& callback : callbacks)
    callGuarded("Trajectory end callback", [&] { callback(result); });
}

void TrajectoryPointInterface::protocolViolation(socket_t fd, const std::string& what)
{
  URCL_LOG_ERROR("Trajectory channel: %s; closing the robot's connection", what.c_str());
  // Makes onMessage() ignore what still arrives on this connection; the next onConnect() resets
  // it.
  closing_ = true;
  pending_.clear();
  closeClient(fd);
}

void TrajectoryPointInterface::onConnect(socket_t)
{
  // Half a value left from the previous connection would shift all values of this one.
  pending_.clear();
  closing_ = false;
  URCL_LOG_INFO("Robot connected to the trajectory channel");
}

void TrajectoryPointInterface::onDisconnect(socket_t)
{
  URCL_LOG_INFO("Robot disconnected from the trajectory channel");
  pending_.clear();
  failStarted("The robot disconnected during a trajectory");
}

void TrajectoryPointInterface::onMessage(socket_t fd, const char* data, size_t size)
{
  if (closing_)
    return;
  // One read may carry several results or only part of one; the part waits in pending_ for the
  // next call.
  for (const int32_t value : detail::takeInt32Values(pending_, data, size))
  {
    const auto decoded = decodeTrajectoryResult(value);
    if (!decoded)
    {
      protocolViolation(fd, "the robot sent " + std::to_string(value) + ", which is no trajectory result");
      return;
    }
    TrajectoryResult result = *decoded;
    // Taken before the entry is removed and held until the report is done, so results reach the
    // callbacks in the order of the trajectories.
    std::lock_guard<std::mutex> report_lock(report_mutex_);
    {
      std::lock_guard<std::mutex> lock(trajectory_mutex_);
      // A result without a started trajectory means both sides no longer agree on what is running,
      // so the connection is closed instead of guessing.
      if (started_.empty())
      {
        protocolViolation(fd, std::string("the robot reported the trajectory result '") + resultText(result) +
                                  "' while no trajectory awaited one");
        return;
      }
      const Started started = started_.front();
      started_.pop_front();
      if (started.ended)
      {
        URCL_LOG_DEBUG("The robot answered '%s' for a trajectory that was ended already", resultText(result));
        // Both locks are scoped to this pass and are released before the next value.
        continue;
      }
      // After a lost point the robot may answer "canceled" to the cancel from writePoint(); the
      // owner did not ask for that, so it is reported as a failure.
      if (started.send_failed)
        result = TrajectoryResult::TRAJECTORY_RESULT_FAILURE;
    }
    reportResult(result);
  }
}
}  // namespace control
}  // namespace urcl
