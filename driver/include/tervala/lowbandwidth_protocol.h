// Reading of the robot's messages on the low-bandwidth trajectory protocol. Pure code without I/O:
// LowBandwidthTrajectoryFollower and the fuzz tests use it.
#ifndef TERVALA_LOWBANDWIDTH_PROTOCOL_H
#define TERVALA_LOWBANDWIDTH_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <optional>

namespace lowbandwidth_protocol
{
/// The number at the start of a robot message, read as strtol reads base 10 (leading white space and a
/// sign accepted, no digits: 0). Empty when it does not fit 32 bits.
inline std::optional<int32_t> parseRequest(const char* text, std::size_t length)
{
  std::size_t i = 0;
  while (i < length && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
  {
    ++i;
  }
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-'))
  {
    negative = text[i] == '-';
    ++i;
  }
  int64_t magnitude = 0;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i)
  {
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > 2147483648LL)
    {
      return std::nullopt;
    }
  }
  const int64_t value = negative ? -magnitude : magnitude;
  if (value > INT32_MAX || value < INT32_MIN)
  {
    return std::nullopt;
  }
  return static_cast<int32_t>(value);
}
}  // namespace lowbandwidth_protocol

#endif  // TERVALA_LOWBANDWIDTH_PROTOCOL_H
