// The script sender channel: the request lines the robot sends, cut as the channel cuts them,
// whatever the read boundaries.
//
// Input: chunks, each a length byte (the server hands over at most 4096 bytes at a time; a byte
// of 255 means a 4096-byte chunk) and that many bytes.
#include <sstream>
#include <string>
#include <vector>

#include <ur_client_library/comm/tcp_server.h>
#include <ur_client_library/control/detail/host_channel_framing.h>
#include <ur_client_library/control/script_sender.h>

#include "fuzz_util.h"

using namespace urcl;
using namespace urcl::control;

namespace
{
// The lines of a stream: split at '\n', one '\r' before it removed; the unterminated rest is left out.
std::vector<std::string> linesOf(const std::string& stream)
{
  std::vector<std::string> lines;
  std::istringstream in(stream);
  std::string line;
  while (std::getline(in, line))
  {
    if (in.eof())
      break;  // no line end after it
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    lines.push_back(line);
  }
  return lines;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  fuzz::Reader input(data, size);
  std::string pending;
  std::string stream;
  std::vector<std::string> lines;
  bool dropped = false;
  while (!input.empty())
  {
    const auto length = input.value<uint8_t>();
    const auto chunk = input.bytes(length == 255 ? comm::TCPServer::MAX_MESSAGE_SIZE : length);
    stream.append(chunk.begin(), chunk.end());
    auto taken = detail::takeLines(pending, chunk.data(), chunk.size(), ScriptSender::MAX_REQUEST_LENGTH);
    dropped = dropped || !taken.dropped.empty();
    FUZZ_CHECK(pending.size() <= ScriptSender::MAX_REQUEST_LENGTH);
    FUZZ_CHECK(pending.find('\n') == std::string::npos);
    FUZZ_CHECK(taken.dropped.empty() || (pending.empty() && taken.dropped.size() > ScriptSender::MAX_REQUEST_LENGTH &&
                                         taken.dropped.find('\n') == std::string::npos));
    for (auto& line : taken.lines)
    {
      FUZZ_CHECK(line.find('\n') == std::string::npos);
      lines.push_back(std::move(line));
    }
  }
  if (!dropped)
  {
    FUZZ_CHECK(lines == linesOf(stream));
    FUZZ_CHECK(stream.size() >= pending.size() &&
               stream.compare(stream.size() - pending.size(), pending.size(), pending) == 0);
  }
  return 0;
}
