// The bytes the primary (30001) or secondary (30002) interface sends, handled as PrimaryClient
// handles them: messages cut off the stream by their size field, each parsed for the version
// message and the kinematics info, whose values are compared with the bytes at their offsets.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include <ur_client_library/exceptions.h>
#include <ur_client_library/primary/primary_parser.h>

#include "fuzz_util.h"

using namespace urcl;
using namespace urcl::primary_interface;

namespace
{
bool isCalibrationHash(const std::string& text)
{
  if (text.size() != 22 || text.compare(0, 6, "calib_") != 0)
    return false;
  for (size_t i = 6; i < text.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i])) && (text[i] < 'a' || text[i] > 'f'))
      return false;
  return true;
}

uint32_t bigEndianUInt32(const uint8_t* p)
{
  return static_cast<uint32_t>(fuzz::bigEndianInt32(p));
}

// A double against the 8 big-endian bytes at `p`, bit for bit (NaN included).
void checkSameBits(double value, const uint8_t* p)
{
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  FUZZ_CHECK(bits == ((static_cast<uint64_t>(bigEndianUInt32(p)) << 32) | bigEndianUInt32(p + 4)));
}

// A parsed robot state: its sub-packages, walked by their size fields, fill the message exactly, and
// the kinematics info holds the values at the fixed offsets of the last KINEMATICS_INFO sub-package.
void checkRobotState(const std::vector<uint8_t>& message, const ParsedMessage& parsed)
{
  size_t offset = HEADER_SIZE;
  const uint8_t* kinematics = nullptr;
  while (offset < message.size())
  {
    FUZZ_CHECK(message.size() - offset >= HEADER_SIZE);
    const uint32_t size = bigEndianUInt32(&message[offset]);
    FUZZ_CHECK(size >= HEADER_SIZE && size <= message.size() - offset);
    if (message[offset + 4] == static_cast<uint8_t>(RobotStateType::KINEMATICS_INFO))
      kinematics = &message[offset];
    offset += size;
  }
  FUZZ_CHECK(parsed.kinematics.has_value() == (kinematics != nullptr));
  if (!kinematics)
    return;
  const KinematicsInfo& info = *parsed.kinematics;
  for (size_t i = 0; i < 6; ++i)
  {
    FUZZ_CHECK(info.checksum[i] == bigEndianUInt32(kinematics + 5 + 4 * i));
    checkSameBits(info.dh_theta[i], kinematics + 29 + 8 * i);
    checkSameBits(info.dh_a[i], kinematics + 77 + 8 * i);
    checkSameBits(info.dh_d[i], kinematics + 125 + 8 * i);
    checkSameBits(info.dh_alpha[i], kinematics + 173 + 8 * i);
  }
  FUZZ_CHECK(info.calibration_status == bigEndianUInt32(kinematics + 221));
  FUZZ_CHECK(isCalibrationHash(info.toHash()));
}

// A parsed robot message: a version message exactly when its sub-type is 3, holding the fields at
// their offsets: timestamp 8, source 1, sub-type 1, name length 1, the name, major 1, minor 1,
// bugfix 4, build 4, then the build date to the end.
void checkRobotMessage(const std::vector<uint8_t>& message, const ParsedMessage& parsed)
{
  const bool is_version = message.size() > 14 && message[14] == 3;
  FUZZ_CHECK(parsed.version.has_value() == is_version);
  if (!is_version)
    return;
  const VersionMessage& version = *parsed.version;
  const size_t name_length = message[15];
  FUZZ_CHECK(name_length <= 127 && message.size() >= 16 + name_length + 10);
  const auto name = message.begin() + 16;
  FUZZ_CHECK(version.project_name == std::string(name, name + name_length));
  const uint8_t* numbers = &message[16 + name_length];
  FUZZ_CHECK(version.major_version == numbers[0] && version.minor_version == numbers[1]);
  FUZZ_CHECK(version.svn_version == fuzz::bigEndianInt32(numbers + 2));
  FUZZ_CHECK(version.build_number == fuzz::bigEndianInt32(numbers + 6));
  FUZZ_CHECK(version.build_date == std::string(name + name_length + 10, message.end()));
}

void checkMessage(const std::vector<uint8_t>& message)
{
  const ParsedMessage parsed = parseMessage(message.data(), message.size());
  FUZZ_CHECK(parsed.type == message[4]);
  if (parsed.type == static_cast<uint8_t>(MessageType::ROBOT_STATE))
    checkRobotState(message, parsed);
  else
    FUZZ_CHECK(!parsed.kinematics);
  if (parsed.type == static_cast<uint8_t>(MessageType::ROBOT_MESSAGE))
    checkRobotMessage(message, parsed);
  else
    FUZZ_CHECK(!parsed.version);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  fuzz::quietLibraryLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  fuzz::forEachPackage<UrException>(data, size, HEADER_SIZE, MAX_MESSAGE_SIZE, messageSize, checkMessage);
  return 0;
}
