// The bytes the controller's secondary interface (30002) sends first, read as the IO adapter reads
// them for its banner check, whatever the read boundaries: line feeds left out, "URControl" looked
// for in everything received until it shows up or the limit is reached.
//
// Input: chunks, each a length byte and that many bytes.
// fuzz-sources: io_adapter/src/ur_program_loader.cpp
// fuzz-libraries: roscpp rosconsole roscpp_serialization rostime
#include <string>

#include <zantor_ur_io_adapter/ur_program_loader.h>

#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string expected = "URControl";
  fuzz::Reader input(data, size);
  std::string reply;
  std::string stream;
  bool complete = false;
  while (!input.empty() && !complete && stream.size() < UrProgramLoader::maxReplyBytes)
  {
    const auto chunk = input.bytes(input.value<uint8_t>());
    stream.append(chunk.begin(), chunk.end());
    complete = UrProgramLoader::addReplyBytes(reply, chunk.data(), chunk.size(), expected);
    std::string without_line_feeds;
    for (const char c : stream)
      if (c != '\n')
        without_line_feeds += c;
    FUZZ_CHECK(reply == without_line_feeds);
    FUZZ_CHECK(complete == (without_line_feeds.find(expected) != std::string::npos));
  }
  return 0;
}
