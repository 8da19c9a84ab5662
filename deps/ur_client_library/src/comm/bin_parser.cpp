/*
 * Reads big-endian numbers, fixed-size vectors and strings one after another from a byte buffer
 * that the caller owns and must keep alive. Each scalar or string read first checks through
 * require() that enough bytes are left, then converts them and moves pos_ forward. Reads therefore
 * have to follow the order of the fields in the message, and truncated input ends in a UrException
 * that names the context.
 */
#include "ur_client_library/comm/bin_parser.h"

#include <cstring>

#include "ur_client_library/exceptions.h"

namespace urcl
{
namespace comm
{
namespace
{
// Works the same on little-endian and big-endian hosts, because the value is built by shifts and
// not by copying the bytes in host order.
template <typename T>
T readBigEndian(const uint8_t* data)
{
  using U = std::conditional_t<sizeof(T) == 1, uint8_t,
                               std::conditional_t<sizeof(T) == 2, uint16_t,
                                                  std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
  U raw = 0;
  // The first byte ends up highest: for 01 02, raw goes 0, 1, then 1 * 256 + 2 = 258.
  for (size_t i = 0; i < sizeof(T); ++i)
    raw = static_cast<U>((static_cast<uint64_t>(raw) << 8) | data[i]);
  // Copying the bits gives floats and signed types their value: 3F 80 00 00 becomes 1.0f, and FF
  // as int8_t becomes -1.
  T value;
  std::memcpy(&value, &raw, sizeof(T));
  return value;
}
}  // namespace

// context_ points into own_context_, so own_context_ has to be initialized first.
BinParser::BinParser(const uint8_t* data, size_t size, const std::string& context)
  : data_(data), size_(size), own_context_(context), context_(own_context_.c_str())
{
}

// Keeps only the pointer, so the context text must outlive the parser.
BinParser::BinParser(const uint8_t* data, size_t size, const char* context)
  : data_(data), size_(size), context_(context)
{
}

void BinParser::require(size_t length) const
{
  // Comparing with remaining() avoids the sum pos_ + length, which could wrap for a huge length
  // taken from a message.
  if (length > remaining())
    throw UrException(std::string(context_) + ": truncated data (needed " + std::to_string(length) +
                      " more bytes at offset " + std::to_string(pos_) + ", " + std::to_string(remaining()) + " left)");
}

// The check comes before the read and the advance, so a failed read leaves pos_ where it was.
#define URCL_PARSE_SCALAR(NAME, TYPE)                                                                                \
  TYPE BinParser::NAME()                                                                                             \
  {                                                                                                                  \
    require(sizeof(TYPE));                                                                                           \
    const TYPE value = readBigEndian<TYPE>(data_ + pos_);                                                            \
    pos_ += sizeof(TYPE);                                                                                            \
    return value;                                                                                                    \
  }

URCL_PARSE_SCALAR(parseUInt8, uint8_t)
URCL_PARSE_SCALAR(parseInt8, int8_t)
URCL_PARSE_SCALAR(parseUInt16, uint16_t)
URCL_PARSE_SCALAR(parseUInt32, uint32_t)
URCL_PARSE_SCALAR(parseInt32, int32_t)
URCL_PARSE_SCALAR(parseUInt64, uint64_t)
URCL_PARSE_SCALAR(parseFloat, float)
URCL_PARSE_SCALAR(parseDouble, double)
#undef URCL_PARSE_SCALAR

bool BinParser::parseBool()
{
  // Any non-zero byte counts as true, for example 2.
  return parseUInt8() != 0;
}

vector3d_t BinParser::parseVector3d()
{
  return parseArray<vector3d_t>(&BinParser::parseDouble);
}

vector6d_t BinParser::parseVector6d()
{
  return parseArray<vector6d_t>(&BinParser::parseDouble);
}

vector6int32_t BinParser::parseVector6Int32()
{
  return parseArray<vector6int32_t>(&BinParser::parseInt32);
}

vector6uint32_t BinParser::parseVector6UInt32()
{
  return parseArray<vector6uint32_t>(&BinParser::parseUInt32);
}

std::string BinParser::parseString(size_t length)
{
  require(length);
  // The bytes are taken as they are, including zero bytes; a length of 0 gives an empty string.
  std::string text(reinterpret_cast<const char*>(data_ + pos_), length);
  pos_ += length;
  return text;
}

std::string BinParser::parseRemainder()
{
  // At the end of the data this returns an empty string and does not throw.
  return parseString(remaining());
}

void BinParser::skip(size_t length)
{
  require(length);
  pos_ += length;
}
}  // namespace comm
}  // namespace urcl
