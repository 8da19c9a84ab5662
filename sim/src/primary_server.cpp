#include "robot_sim/primary_server.h"

#include "robot_sim/log.h"
#include "robot_sim/primary_codec.h"
#include "robot_sim/urscript.h"

#include <poll.h>

namespace robot_sim
{
namespace
{
using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kStatePeriod(100);
constexpr size_t kMaxQueuedBytes = 64 * 1024;
}  // namespace

PrimaryServer::PrimaryServer(SimCore& core, Channel channel)
  : core_(core)
  , channel_(channel)
  , listener_(channelName(channel), core.config().address,
              channel == Channel::Primary ? core.config().primary_port : core.config().secondary_port,
              [this](Socket s, const std::atomic<bool>& stop) { serve(std::move(s), stop); },
              [&core, channel] { return core.faults().refuse(channel); })
{
}

void PrimaryServer::start()
{
  listener_.start();
}

void PrimaryServer::stop()
{
  listener_.stop();
}

void PrimaryServer::serve(Socket socket, const std::atomic<bool>& stop)
{
  Faults& faults = core_.faults();
  const std::string name = channelName(channel_);
  const uint64_t close_generation = faults.closeGeneration(channel_);
  uint64_t garbage_generation = faults.malformedGeneration(Malformed::PrimaryGarbage);
  const auto timestamp = static_cast<uint64_t>(core_.read([](const SimState& s) { return s.elapsed(); }) * 1e6);
  std::string out = primary::versionMessage(core_.config().effectiveVersion(), timestamp);
  auto next_state = Clock::now();
  ScriptAssembler assembler;
  while (!stop)
  {
    if (faults.closeGeneration(channel_) != close_generation)
    {
      logInfo(name + ": closing connection (fault)");
      return;
    }
    if (faults.stalled(channel_))
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      next_state = Clock::now();
      continue;
    }
    if (channel_ == Channel::Primary && faults.malformedGeneration(Malformed::PrimaryGarbage) != garbage_generation)
    {
      garbage_generation = faults.malformedGeneration(Malformed::PrimaryGarbage);
      // A length field no message can have, a robot-state type byte, then noise.
      out += std::string("\x7f\xff\xff\xf0\x10", 5) + std::string(32, '\xab');
    }
    if (Clock::now() >= next_state)
    {
      if (out.size() < kMaxQueuedBytes)
        out += core_.read([this](const SimState& s) {
          return primary::robotStateMessage(s.robotStateData(), core_.config().series);
        });
      next_state += kStatePeriod;
      if (next_state < Clock::now())
        next_state = Clock::now() + kStatePeriod;
    }
    if (!faults.stalled(channel_) && !flushSome(socket.fd(), out))
      return;
    const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(next_state - Clock::now()).count();
    pollfd pfd{ socket.fd(), static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0 };
    ::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(until, 20))));
    if (!(pfd.revents & (POLLIN | POLLHUP | POLLERR)))
      continue;
    std::string bytes;
    const auto result = receiveSome(socket.fd(), bytes);
    if (result == ReceiveResult::Closed || result == ReceiveResult::Error)
      return;
    try
    {
      for (const auto& unit : assembler.append(bytes))
      {
        logDebug(name + ": received script:\n" + unit.text);
        core_.receiveScript(unit, channel_);
      }
    }
    catch (const std::length_error& e)
    {
      logWarn(name + ": " + e.what() + ", closing connection");
      return;
    }
  }
}

}  // namespace robot_sim
