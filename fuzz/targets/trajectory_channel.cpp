// The trajectory channel: the result stream the robot program sends, cut into values as the
// channel cuts it, whatever the read boundaries; and the frames the host writes for points and
// control messages, from any values a caller may pass.
//
// Input: one byte choosing the part (even: results, odd: frames), then
// - results: chunks, each a length byte and that many bytes;
// - frames: per round a point (18 numbers, goal time and blend radius as raw floats, kind byte)
//   and a control message (message byte, point count, timeout in seconds or milliseconds).
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include <ur_client_library/control/detail/host_channel_framing.h>
#include <ur_client_library/control/trajectory_point_interface.h>
#include <ur_client_library/exceptions.h>

#include "fuzz_util.h"

using namespace urcl;
using namespace urcl::control;

namespace
{
// The value of a decoded result; -1 for none (a decoder may refuse values that are no result, or
// take them as failure).
template <typename Decoded>
int32_t codeOf(const Decoded& decoded)
{
  if constexpr (std::is_same_v<Decoded, TrajectoryResult>)
    return static_cast<int32_t>(decoded);
  else
    return decoded ? static_cast<int32_t>(*decoded) : -1;
}

void checkResults(fuzz::Reader& input)
{
  std::vector<uint8_t> pending;
  std::vector<uint8_t> stream;
  std::vector<int32_t> values;
  while (!input.empty())
  {
    const auto chunk = input.bytes(input.value<uint8_t>());
    stream.insert(stream.end(), chunk.begin(), chunk.end());
    const auto taken = detail::takeInt32Values(pending, chunk.data(), chunk.size());
    values.insert(values.end(), taken.begin(), taken.end());
    FUZZ_CHECK(pending.size() < 4);
    FUZZ_CHECK(values.size() * 4 + pending.size() == stream.size());
  }
  for (size_t i = 0; i < values.size(); ++i)
  {
    FUZZ_CHECK(values[i] == fuzz::bigEndianInt32(&stream[4 * i]));
    const int32_t code = codeOf(decodeTrajectoryResult(values[i]));
    const bool known = values[i] >= 0 && values[i] <= 2;
    FUZZ_CHECK(known ? code == values[i] : (code == 2 || code == -1));
  }
}

void checkSlot(int32_t slot, double value)
{
  FUZZ_CHECK(std::fabs(static_cast<double>(slot) - value * MULT) <= 0.5);
}

void checkPoint(fuzz::Reader& input)
{
  vector6d_t values[3];
  bool all_fit = true;
  for (auto& vector : values)
    for (auto& value : vector)
    {
      value = input.number();
      all_fit = all_fit && fuzz::fitsWireValue(value);
    }
  const auto goal_time = input.value<float>();
  const auto blend_radius = input.value<float>();
  all_fit = all_fit && fuzz::fitsWireValue(goal_time) && fuzz::fitsWireValue(blend_radius);
  const auto kind = static_cast<TrajectoryPointKind>(input.value<uint8_t>() % 4);
  try
  {
    const auto frame = encodeTrajectoryPoint(kind, values[0], values[1], values[2], goal_time, blend_radius);
    FUZZ_CHECK(all_fit);
    FUZZ_CHECK(frame[0] == static_cast<int32_t>(TrajectoryFrameType::POINT));
    for (size_t i = 0; i < 18; ++i)
      checkSlot(frame[1 + i], values[i / 6][i % 6]);
    checkSlot(frame[19], goal_time);
    checkSlot(frame[20], blend_radius);
    FUZZ_CHECK(frame[21] == static_cast<int32_t>(kind));
    fuzz::checkFrameBytes(frame);
  }
  catch (const UrException&)
  {
    FUZZ_CHECK(!all_fit);
  }
}

void checkControl(fuzz::Reader& input)
{
  const auto message = static_cast<TrajectoryControlMessage>(input.value<uint8_t>() % 3 - 1);
  const auto points = input.value<int32_t>();
  const bool in_seconds = input.value<uint8_t>() % 2 == 1;
  const auto seconds = input.value<float>();
  const auto milliseconds = input.value<uint32_t>();
  try
  {
    const auto timeout = in_seconds ? RobotReceiveTimeout::sec(seconds) : RobotReceiveTimeout::millisec(milliseconds);
    const auto frame = encodeTrajectoryControl(message, points, timeout);
    FUZZ_CHECK(points >= 0);
    FUZZ_CHECK(frame[0] == static_cast<int32_t>(TrajectoryFrameType::CONTROL));
    FUZZ_CHECK(frame[1] == static_cast<int32_t>(message));
    FUZZ_CHECK(frame[2] == (message == TrajectoryControlMessage::TRAJECTORY_START ? points : 0));
    FUZZ_CHECK(frame[3] >= 0 && frame[3] == timeout.getAsMilliseconds().count());
    if (in_seconds)
      FUZZ_CHECK(std::fabs(frame[3] - static_cast<double>(seconds) * 1000.0) <= 0.5);
    else
      FUZZ_CHECK(static_cast<uint32_t>(frame[3]) == milliseconds);
    fuzz::checkFrameBytes(frame);
  }
  catch (const UrException&)
  {
    const bool valid_seconds = std::isfinite(seconds) && seconds >= 0.0f && seconds <= 2.0e6f;
    FUZZ_CHECK(points < 0 || (in_seconds ? !valid_seconds : milliseconds > std::numeric_limits<int32_t>::max()));
  }
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  fuzz::quietLibraryLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  fuzz::Reader input(data, size);
  if (input.value<uint8_t>() % 2 == 0)
  {
    checkResults(input);
    return 0;
  }
  while (!input.empty())
  {
    checkPoint(input);
    checkControl(input);
  }
  return 0;
}
