/*
 * Appends numbers in big-endian order and raw string bytes to a growing byte buffer, and can
 * overwrite a 16-bit field already written.
 */
#include "ur_client_library/comm/package_serializer.h"

#include <cstring>

namespace urcl
{
namespace comm
{
namespace
{
// Emits the highest byte first: 258 in 2 bytes gives 258 >> 8 = 1, then 2.
void appendBigEndian(std::vector<uint8_t>& buffer, uint64_t value, size_t bytes)
{
  for (size_t i = bytes; i > 0; --i)
    buffer.push_back(static_cast<uint8_t>(value >> (8 * (i - 1))));
}
}  // namespace

void PackageSerializer::serialize(std::vector<uint8_t>& buffer, uint8_t value)
{
  buffer.push_back(value);
}

void PackageSerializer::serialize(std::vector<uint8_t>& buffer, uint16_t value)
{
  appendBigEndian(buffer, value, 2);
}

void PackageSerializer::serialize(std::vector<uint8_t>& buffer, uint32_t value)
{
  appendBigEndian(buffer, value, 4);
}

void PackageSerializer::serialize(std::vector<uint8_t>& buffer, int32_t value)
{
  appendBigEndian(buffer, static_cast<uint32_t>(value), 4);
}

void PackageSerializer::serialize(std::vector<uint8_t>& buffer, uint64_t value)
{
  appendBigEndian(buffer, value, 8);
}

void PackageSerializer::serialize(std::vector<uint8_t>& buffer, double value)
{
  // The bit pattern is copied unchanged, so the double survives exactly.
  uint64_t raw;
  std::memcpy(&raw, &value, sizeof(raw));
  appendBigEndian(buffer, raw, 8);
}

void PackageSerializer::serialize(std::vector<uint8_t>& buffer, const std::string& value)
{
  // Neither a length nor a terminator is written.
  buffer.insert(buffer.end(), value.begin(), value.end());
}

void PackageSerializer::patchUInt16(std::vector<uint8_t>& buffer, size_t offset, uint16_t value)
{
  // at() throws std::out_of_range when the offset lies outside the buffer; the buffer never grows
  // here.
  buffer.at(offset) = static_cast<uint8_t>(value >> 8);
  buffer.at(offset + 1) = static_cast<uint8_t>(value);
}
}  // namespace comm
}  // namespace urcl
