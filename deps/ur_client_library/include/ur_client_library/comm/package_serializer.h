// Appending big-endian (network order) values to a byte buffer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ur_client_library/types.h"

namespace urcl
{
namespace comm
{
/// Appends values in network byte order.
class PackageSerializer
{
public:
  static void serialize(std::vector<uint8_t>& buffer, uint8_t value);
  static void serialize(std::vector<uint8_t>& buffer, uint16_t value);
  static void serialize(std::vector<uint8_t>& buffer, uint32_t value);
  static void serialize(std::vector<uint8_t>& buffer, int32_t value);
  static void serialize(std::vector<uint8_t>& buffer, uint64_t value);
  static void serialize(std::vector<uint8_t>& buffer, double value);
  static void serialize(std::vector<uint8_t>& buffer, const std::string& value);

  /// Writes a 16-bit big-endian value at `offset` (used to fill in a length field).
  static void patchUInt16(std::vector<uint8_t>& buffer, size_t offset, uint16_t value);
};
}  // namespace comm
}  // namespace urcl
