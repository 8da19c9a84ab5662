// Primary/secondary client interface: message framing, the version message and the kinematics
// info of the robot state, as pure parsing without I/O.
//
// Every message: int32 size (including itself), uint8 type, body. ROBOT_STATE (16) holds
// sub-packages, each int32 size (including itself), uint8 type, data. Readers skip by the size
// fields and tolerate bytes beyond the fields they know. All values are big-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ur_client_library/types.h"

namespace urcl
{
namespace primary_interface
{
/// Message header: int32 size, uint8 type.
constexpr size_t HEADER_SIZE = 5;
/// Largest message accepted; anything bigger is taken for a broken stream.
constexpr size_t MAX_MESSAGE_SIZE = 1 << 20;

enum class MessageType : uint8_t
{
  ROBOT_STATE = 16,
  ROBOT_MESSAGE = 20
};

enum class RobotStateType : uint8_t
{
  KINEMATICS_INFO = 5
};

enum class RobotMessageType : uint8_t
{
  ROBOT_MESSAGE_VERSION = 3
};

/// ROBOT_MESSAGE sub-type VERSION: uint64 timestamp, int8 source, uint8 sub-type (3),
/// int8 name length n, n chars project name, uint8 major, uint8 minor, int32 bugfix,
/// int32 build, build date text to the end.
struct VersionMessage
{
  std::string project_name;
  uint8_t major_version = 0;
  uint8_t minor_version = 0;
  int32_t svn_version = 0;  ///< bugfix
  int32_t build_number = 0;
  std::string build_date;
};

/// KINEMATICS_INFO sub-package (type 5) of ROBOT_STATE: 6 uint32 checksums, then DH theta[6],
/// a[6], d[6], alpha[6] as doubles, then uint32 calibration status (225 bytes with its header).
struct KinematicsInfo
{
  vector6uint32_t checksum{};
  vector6d_t dh_theta{};
  vector6d_t dh_a{};
  vector6d_t dh_d{};
  vector6d_t dh_alpha{};
  uint32_t calibration_status = 0;

  /// "calib_" + 16 lower-case hex digits of FNV-1a 64 (offset basis 0xcbf29ce484222325, prime
  /// 0x100000001b3) over the 8-byte big-endian IEEE-754 encodings of theta[0..5], a[0..5],
  /// d[0..5], alpha[0..5] in this order.
  std::string toHash() const;
};

/// What one message carried that this library uses.
struct ParsedMessage
{
  uint8_t type = 0;
  std::optional<VersionMessage> version;
  std::optional<KinematicsInfo> kinematics;  ///< only from a ROBOT_STATE that contains it
};

/// Size announced by a message header (5 bytes). Throws UrException when it is below the header
/// size or above MAX_MESSAGE_SIZE.
size_t messageSize(const uint8_t* header);

/// Parses one complete message (header included). Unknown message, sub-package and robot
/// message types are skipped. Throws UrException for sizes that do not fit and for truncated
/// version or kinematics data.
ParsedMessage parseMessage(const uint8_t* data, size_t size);
}  // namespace primary_interface
}  // namespace urcl
