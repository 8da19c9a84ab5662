/*
 * Turns the bytes of a primary interface message into a ParsedMessage. A reader first passes the
 * header to messageSize to learn how many bytes to fetch, then hands the whole message to
 * parseMessage, which picks the parser by message type. Robot states can yield kinematics and
 * robot messages can yield the version; other types leave just the type set. Announced sizes are
 * checked before they are used, and malformed input throws UrException.
 */
#include "ur_client_library/primary/primary_parser.h"

#include <cstring>

#include "ur_client_library/comm/bin_parser.h"
#include "ur_client_library/exceptions.h"

namespace urcl
{
namespace primary_interface
{
namespace
{
// 5 header bytes, 24 of checksum, 4 * 48 of DH parameters and 4 of status: 225.
constexpr size_t KINEMATICS_INFO_SIZE = 225;

// The signed comparison comes first, so a negative size is rejected before the cast to unsigned.
// With a minimum of 5, a size of 3 or -1 throws; callers can then subtract the header size without
// wrapping.
size_t checkedSize(int64_t size, size_t minimum, size_t available, const char* what)
{
  if (size < static_cast<int64_t>(minimum) || static_cast<uint64_t>(size) > available)
    throw UrException(std::string("Malformed primary interface ") + what + ": announced size " + std::to_string(size) +
                      " does not fit (at least " + std::to_string(minimum) + ", at most " + std::to_string(available) +
                      ")");
  return static_cast<size_t>(size);
}

KinematicsInfo parseKinematics(comm::BinParser& parser)
{
  KinematicsInfo info;
  info.checksum = parser.parseVector6UInt32();
  info.dh_theta = parser.parseVector6d();
  info.dh_a = parser.parseVector6d();
  info.dh_d = parser.parseVector6d();
  info.dh_alpha = parser.parseVector6d();
  info.calibration_status = parser.parseUInt32();
  return info;
}

void parseRobotState(comm::BinParser& parser, ParsedMessage& result)
{
  while (parser.remaining() > 0)
  {
    const uint8_t* start = parser.current();
    // Taken before the size field is read, because the announced size counts its own header as
    // well.
    const size_t available = parser.remaining();
    const size_t size = checkedSize(parser.parseInt32(), HEADER_SIZE, available, "robot state sub-package");
    const uint8_t type = parser.parseUInt8();
    if (type == static_cast<uint8_t>(RobotStateType::KINEMATICS_INFO))
    {
      if (size < KINEMATICS_INFO_SIZE)
        throw UrException("Malformed kinematics info: " + std::to_string(size) + " bytes, expected at least " +
                          std::to_string(KINEMATICS_INFO_SIZE));
      // The sub-parser confines reading to this sub-package and leaves the outer parser just
      // behind the header. The skip below therefore fits each type: a size of 225 skips 220 bytes,
      // and extra trailing fields are passed over.
      comm::BinParser sub(start + HEADER_SIZE, size - HEADER_SIZE, "kinematics info");
      result.kinematics = parseKinematics(sub);
    }
    parser.skip(size - HEADER_SIZE);
  }
}

void parseRobotMessage(comm::BinParser& parser, ParsedMessage& result)
{
  parser.parseUInt64();  // timestamp
  parser.parseInt8();    // source
  const uint8_t type = parser.parseUInt8();
  if (type != static_cast<uint8_t>(RobotMessageType::ROBOT_MESSAGE_VERSION))
    return;
  VersionMessage version;
  // The length is signed; a negative one cast to size_t would become huge.
  const int8_t name_length = parser.parseInt8();
  if (name_length < 0)
    throw UrException("Malformed version message: negative project name length");
  version.project_name = parser.parseString(static_cast<size_t>(name_length));
  version.major_version = parser.parseUInt8();
  version.minor_version = parser.parseUInt8();
  version.svn_version = parser.parseInt32();
  version.build_number = parser.parseInt32();
  // Takes whatever is left, so it has to be the last field read.
  version.build_date = parser.parseRemainder();
  result.version = version;
}
}  // namespace

// Hashes the bit patterns of the 24 DH values, so the order of the arrays matters and even 0.0 and
// -0.0 give different results. Checksum and status are left out.
std::string KinematicsInfo::toHash() const
{
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const auto* values : { &dh_theta, &dh_a, &dh_d, &dh_alpha })
  {
    for (const double value : *values)
    {
      uint64_t raw;
      std::memcpy(&raw, &value, sizeof(raw));
      // Shifting from the top byte down makes the result independent of the host's byte order.
      for (int shift = 56; shift >= 0; shift -= 8)
      {
        hash ^= (raw >> shift) & 0xff;
        hash *= 0x100000001b3ULL;
      }
    }
  }
  static const char* const digits = "0123456789abcdef";
  std::string text = "calib_";
  // Leading zeros are kept, so the text has 6 + 16 = 22 characters.
  for (int shift = 60; shift >= 0; shift -= 4)
    text += digits[(hash >> shift) & 0xf];
  return text;
}

size_t messageSize(const uint8_t* header)
{
  comm::BinParser parser(header, HEADER_SIZE, "primary interface message header");
  return checkedSize(parser.parseInt32(), HEADER_SIZE, MAX_MESSAGE_SIZE, "message");
}

ParsedMessage parseMessage(const uint8_t* data, size_t size)
{
  // The length test comes first because messageSize reads a full header.
  if (size < HEADER_SIZE || messageSize(data) != size)
    throw UrException("Malformed primary interface message: size field does not match " + std::to_string(size) +
                      " bytes");
  ParsedMessage result;
  result.type = data[4];
  comm::BinParser parser(data + HEADER_SIZE, size - HEADER_SIZE, "primary interface message");
  if (result.type == static_cast<uint8_t>(MessageType::ROBOT_STATE))
    parseRobotState(parser, result);
  else if (result.type == static_cast<uint8_t>(MessageType::ROBOT_MESSAGE))
    parseRobotMessage(parser, result);
  return result;
}
}  // namespace primary_interface
}  // namespace urcl
