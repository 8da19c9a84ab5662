// A message the robot-side program sends to the low-bandwidth trajectory follower, read as the
// follower reads it and compared with strtol in base 10, which the protocol names.
//
// Input: the message, as one read of the server delivers it.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include <tervala/lowbandwidth_protocol.h>

#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const auto message = fuzz::copyOf(data, size);
  const auto parsed = lowbandwidth_protocol::parseRequest(reinterpret_cast<const char*>(message.data()), size);

  const std::string text(message.begin(), message.end());  // NUL-terminated, as the server hands it over
  errno = 0;
  const long expected = std::strtol(text.c_str(), nullptr, 10);
  const bool fits = errno != ERANGE && expected >= INT32_MIN && expected <= INT32_MAX;
  FUZZ_CHECK(parsed.has_value() == fits);
  if (parsed)
    FUZZ_CHECK(*parsed == expected);
  return 0;
}
