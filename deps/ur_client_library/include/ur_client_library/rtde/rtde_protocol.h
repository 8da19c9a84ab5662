// RTDE protocol version 2: constants, the field-type table, and packing and parsing of every
// package as pure functions without I/O.
//
// Package layout (both directions): uint16 size including the 3 header bytes, uint8 type, payload.
// All values are big-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ur_client_library/ur/version_information.h"

namespace urcl
{
namespace rtde_interface
{
/// The RTDE protocol version this library speaks.
constexpr uint16_t PROTOCOL_VERSION = 2;
/// Header bytes: uint16 size, uint8 type.
constexpr size_t HEADER_SIZE = 3;
/// Longest comma-separated name list a controller accepts in a setup request.
constexpr size_t MAX_RECIPE_TEXT_LENGTH = 2048;
/// Output frequencies: e-Series (major >= 5) and CB3.
constexpr double E_SERIES_FREQUENCY = 500.0;
constexpr double CB3_FREQUENCY = 125.0;

/// Package types; a reply carries the type of its request.
enum class PackageType : uint8_t
{
  RTDE_REQUEST_PROTOCOL_VERSION = 86,       // 'V'
  RTDE_GET_URCONTROL_VERSION = 118,         // 'v'
  RTDE_TEXT_MESSAGE = 77,                   // 'M'
  RTDE_DATA_PACKAGE = 85,                   // 'U'
  RTDE_CONTROL_PACKAGE_SETUP_OUTPUTS = 79,  // 'O'
  RTDE_CONTROL_PACKAGE_SETUP_INPUTS = 73,   // 'I'
  RTDE_CONTROL_PACKAGE_START = 83,          // 'S'
  RTDE_CONTROL_PACKAGE_PAUSE = 80           // 'P'
};

/// True for the eight types above.
bool isKnownPackageType(uint8_t type);

/// Value types on the wire.
enum class RtdeType
{
  BOOL,           ///< 1 byte, non-zero is true
  UINT8,          ///< 1 byte
  UINT32,         ///< 4 bytes
  UINT64,         ///< 8 bytes
  INT32,          ///< 4 bytes
  DOUBLE,         ///< 8 bytes IEEE-754
  VECTOR3D,       ///< 3 doubles
  VECTOR6D,       ///< 6 doubles
  VECTOR6INT32,   ///< 6 int32
  VECTOR6UINT32   ///< 6 uint32
};

/// Type names as the controller writes them in setup replies.
std::string typeName(RtdeType type);
/// The type of a name from a setup reply; empty for anything else (NOT_FOUND, IN_USE, ...).
std::optional<RtdeType> typeFromName(const std::string& name);
/// Bytes of one value on the wire.
size_t wireSize(RtdeType type);

/// Slot texts of a refused recipe entry.
constexpr const char* NOT_FOUND = "NOT_FOUND";
constexpr const char* IN_USE = "IN_USE";

/// The type of a standard RTDE output or input field (registers included); empty for unknown names.
/// This is the one table of field names and types.
std::optional<RtdeType> fieldType(const std::string& name);

/// A package split off a byte stream.
struct Package
{
  PackageType type;
  std::vector<uint8_t> payload;
};

/// Total size announced by a 3-byte header; throws UrException when it is smaller than the header.
size_t packageSize(const uint8_t* header);

// Client -> controller packages (complete, header included).
std::vector<uint8_t> encodeRequestProtocolVersion(uint16_t version = PROTOCOL_VERSION);
std::vector<uint8_t> encodeGetUrcontrolVersion();
/// Frequency in Hz, then the names joined by ','. Throws UrException for names that are empty or
/// contain anything but letters, digits and '_', and for a joined text over MAX_RECIPE_TEXT_LENGTH.
std::vector<uint8_t> encodeSetupOutputs(double frequency, const std::vector<std::string>& names);
/// The names joined by ','; same checks as encodeSetupOutputs.
std::vector<uint8_t> encodeSetupInputs(const std::vector<std::string>& names);
std::vector<uint8_t> encodeStart();
std::vector<uint8_t> encodePause();

/// A text message of either direction.
struct TextMessage
{
  enum Level : uint8_t
  {
    EXCEPTION = 0,
    ERROR = 1,
    WARNING = 2,
    INFO = 3
  };
  std::string message;
  std::string source;
  uint8_t level = INFO;
};
std::vector<uint8_t> encodeTextMessage(const TextMessage& message);

// Controller -> client payloads (header removed). Each throws UrException for a payload of the
// wrong size or content.

/// Accept flag of REQUEST_PROTOCOL_VERSION, START and PAUSE replies (exactly 1 byte).
bool decodeAccepted(const std::vector<uint8_t>& payload);
/// GET_URCONTROL_VERSION reply (exactly 16 bytes).
VersionInformation decodeUrcontrolVersion(const std::vector<uint8_t>& payload);
/// Version 2 text message.
TextMessage decodeTextMessage(const std::vector<uint8_t>& payload);

/// SETUP_OUTPUTS / SETUP_INPUTS reply: recipe id and one type text per requested name.
struct SetupReply
{
  uint8_t recipe_id = 0;
  std::vector<std::string> types;
};
SetupReply decodeSetupReply(const std::vector<uint8_t>& payload);

/// Checks a setup reply against the requested names and returns their types. Throws UrException
/// naming the field for NOT_FOUND, IN_USE, an unknown type text, a type that contradicts the
/// field table, or a count that differs from the request. `direction` is "output" or "input".
std::vector<RtdeType> checkSetupReply(const SetupReply& reply, const std::vector<std::string>& names,
                                      const std::string& direction);
}  // namespace rtde_interface
}  // namespace urcl
