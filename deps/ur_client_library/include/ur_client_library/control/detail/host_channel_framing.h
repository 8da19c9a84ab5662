// Framing of the bytes the robot program sends on the host channels. Pure code without I/O,
// internal to this library (not part of ur_client_library's API); the channels and the fuzz
// tests use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace urcl
{
namespace control
{
namespace detail
{
/// Appends `data` to `pending` and takes every complete big-endian int32 off its front, in order.
/// An incomplete value stays in `pending` (at most 3 bytes) for the next call.
std::vector<int32_t> takeInt32Values(std::vector<uint8_t>& pending, const char* data, size_t size);

/// What takeLines found.
struct Lines
{
  /// Complete lines, in order, without their line end.
  std::vector<std::string> lines;
  /// Bytes without a line end, dropped for exceeding the limit.
  std::string dropped;
};

/// Appends `data` to `pending` and takes every complete line off its front. A line ends with '\n';
/// the line end, and one '\r' right before it, are not part of the line. When more than
/// `max_length` bytes without a line end are left, they are taken off as dropped.
Lines takeLines(std::string& pending, const char* data, size_t size, size_t max_length);
}  // namespace detail
}  // namespace control
}  // namespace urcl
