// Bounds-checked reading of big-endian (network order) binary data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ur_client_library/types.h"

namespace urcl
{
namespace comm
{
/// Reads big-endian values from a byte range it does not own. Reading past the end throws
/// UrException naming `context`, so a truncated package never reads out of bounds.
class BinParser
{
public:
  BinParser(const uint8_t* data, size_t size, const std::string& context);
  /// As above with a context that outlives the parser (a literal); nothing is copied.
  BinParser(const uint8_t* data, size_t size, const char* context);
  BinParser(const BinParser&) = delete;
  BinParser& operator=(const BinParser&) = delete;

  uint8_t parseUInt8();
  int8_t parseInt8();
  uint16_t parseUInt16();
  uint32_t parseUInt32();
  int32_t parseInt32();
  uint64_t parseUInt64();
  float parseFloat();
  double parseDouble();
  bool parseBool();
  vector3d_t parseVector3d();
  vector6d_t parseVector6d();
  vector6int32_t parseVector6Int32();
  vector6uint32_t parseVector6UInt32();

  /// The next `length` bytes as text.
  std::string parseString(size_t length);
  /// All bytes left, as text.
  std::string parseRemainder();
  /// Skips `length` bytes.
  void skip(size_t length);

  size_t remaining() const
  {
    return size_ - pos_;
  }
  /// Current position, counted from the start of the range.
  size_t position() const
  {
    return pos_;
  }
  const uint8_t* current() const
  {
    return data_ + pos_;
  }

private:
  void require(size_t length) const;

  template <typename Array, typename Element>
  Array parseArray(Element (BinParser::*parse_element)())
  {
    require(sizeof(Array));
    Array values;
    for (auto& value : values)
      value = (this->*parse_element)();
    return values;
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  std::string own_context_;
  const char* context_;
};
}  // namespace comm
}  // namespace urcl
