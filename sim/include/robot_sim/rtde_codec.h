// RTDE wire format: package framing, field tables and value encoding. Pure code, no I/O.
#pragma once

#include "robot_sim/types.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace robot_sim
{
namespace rtde
{
constexpr uint8_t kRequestProtocolVersion = 'V';
constexpr uint8_t kGetUrcontrolVersion = 'v';
constexpr uint8_t kTextMessage = 'M';
constexpr uint8_t kDataPackage = 'U';
constexpr uint8_t kSetupOutputs = 'O';
constexpr uint8_t kSetupInputs = 'I';
constexpr uint8_t kStart = 'S';
constexpr uint8_t kPause = 'P';

constexpr size_t kHeaderSize = 3;
constexpr size_t kMaxPackageSize = 65535;
/// Longest name list accepted in a setup request.
constexpr size_t kMaxNameListLength = 2048;

constexpr uint8_t kLevelException = 0;
constexpr uint8_t kLevelError = 1;
constexpr uint8_t kLevelWarning = 2;
constexpr uint8_t kLevelInfo = 3;

/// Type name as it appears in setup replies ("BOOL", "UINT8", ..., "VECTOR6UINT32").
const char* typeName(FieldType type);
/// Bytes a value of the type takes on the wire.
size_t wireSize(FieldType type);

/// Type of an output field, or nothing when the name is unknown to a controller of that series.
std::optional<FieldType> outputFieldType(const std::string& name, Series series);
/// Type of an input field, or nothing when unknown.
std::optional<FieldType> inputFieldType(const std::string& name);
/// Every output field name a controller of that series serves.
std::vector<std::string> outputFieldNames(Series series);

/// One package: its type byte and payload.
struct Package
{
  uint8_t type = 0;
  std::string payload;
};

/// Header (size, type) plus payload. Throws std::length_error when larger than kMaxPackageSize.
std::string encodePackage(uint8_t type, const std::string& payload);

void appendUint8(std::string& out, uint8_t v);
void appendUint16(std::string& out, uint16_t v);
void appendUint32(std::string& out, uint32_t v);
void appendUint64(std::string& out, uint64_t v);
void appendInt32(std::string& out, int32_t v);
void appendDouble(std::string& out, double v);
/// Appends the value in its own type's wire encoding (big-endian, no padding).
void appendValue(std::string& out, const Value& value);

uint16_t readUint16(const uint8_t* p);
uint32_t readUint32(const uint8_t* p);
uint64_t readUint64(const uint8_t* p);
double readDouble(const uint8_t* p);
/// Reads one value of the type at data[offset] and advances offset. Throws std::out_of_range when
/// fewer bytes are left than the type needs.
Value readValue(FieldType type, const std::string& data, size_t& offset);

/// TEXT_MESSAGE payload of protocol version 2 (length-prefixed text and source, then level).
std::string textMessageV2(const std::string& text, const std::string& source, uint8_t level);
/// TEXT_MESSAGE payload of protocol version 1 (level, then text).
std::string textMessageV1(const std::string& text, uint8_t level);

/// Splits a comma-separated name list; an empty list gives no names.
std::vector<std::string> splitNames(const std::string& list);
/// Joins names with ",".
std::string joinNames(const std::vector<std::string>& names);

/// Cuts a byte stream into packages.
class PackageReader
{
public:
  /// Appends received bytes.
  void append(const std::string& bytes);
  /// Next complete package, if any. Throws std::runtime_error on a size field below the header size.
  std::optional<Package> next();
  size_t buffered() const
  {
    return buffer_.size() - offset_;
  }

private:
  std::string buffer_;
  size_t offset_ = 0;
};

}  // namespace rtde
}  // namespace robot_sim
