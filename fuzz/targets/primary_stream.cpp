// The bytes the primary (30001) or secondary (30002) interface sends, handled as PrimaryClient
// handles them: messages cut off the stream by their size field, each parsed for the version
// message and the kinematics info.
#include <cctype>
#include <string>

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
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  fuzz::quietLibraryLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  size_t offset = 0;
  while (size - offset >= HEADER_SIZE)
  {
    const auto header = fuzz::copyOf(data + offset, HEADER_SIZE);
    size_t message_size;
    try
    {
      message_size = messageSize(header.data());
    }
    catch (const UrException&)
    {
      return 0;  // the client drops the connection
    }
    FUZZ_CHECK(message_size >= HEADER_SIZE && message_size <= MAX_MESSAGE_SIZE);
    if (message_size > size - offset)
      return 0;  // truncated: the client times out
    const auto message = fuzz::copyOf(data + offset, message_size);
    offset += message_size;
    try
    {
      const ParsedMessage parsed = parseMessage(message.data(), message.size());
      FUZZ_CHECK(parsed.type == message[4]);
      if (parsed.version)
      {
        FUZZ_CHECK(parsed.type == static_cast<uint8_t>(MessageType::ROBOT_MESSAGE));
        FUZZ_CHECK(parsed.version->project_name.size() <= 127);
        FUZZ_CHECK(parsed.version->build_date.size() < message.size());
      }
      if (parsed.kinematics)
      {
        FUZZ_CHECK(parsed.type == static_cast<uint8_t>(MessageType::ROBOT_STATE));
        FUZZ_CHECK(isCalibrationHash(parsed.kinematics->toHash()));
      }
    }
    catch (const UrException&)
    {
      // Refused as the client refuses it; anything else escaping is a fault.
    }
  }
  return 0;
}
