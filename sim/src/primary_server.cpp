/*
 * Serves the primary or the secondary channel, chosen at construction: a client first gets the
 * version message, then a robot state message every 100 ms, and may send script text at any time.
 * The listener passes an accepted socket to serve(), whose loop checks the injected faults, queues
 * output, flushes what the socket takes and waits for input. Output goes through one string, so a
 * slow client does not block the loop. Script bytes pass through an assembler, and the finished
 * units go to the simulator core.
 */
#include "robot_sim/primary_server.h"

#include "robot_sim/log.h"
#include "robot_sim/pacing.h"
#include "robot_sim/primary_codec.h"
#include "robot_sim/urscript.h"

namespace robot_sim
{
namespace
{
using Clock = SteadyClock;
constexpr std::chrono::milliseconds kStatePeriod(100);
/// Longest wait for the client, so that faults and the stop flag are noticed.
constexpr std::chrono::milliseconds kIdleWait(50);
// Above this backlog no further state messages are queued, so a client that does not read cannot
// make the queue grow with them.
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
  // Counters are noted at the start and compared later, so a fault raised before this client
  // connected does not hit it.
  const uint64_t close_generation = faults.closeGeneration(channel_);
  uint64_t garbage_generation = faults.malformedGeneration(Malformed::PrimaryGarbage);
  // The factor 1e6 turns seconds into microseconds: 1.5 becomes 1500000.
  const auto timestamp = static_cast<uint64_t>(core_.read([](const SimState& s) { return s.elapsed(); }) * 1e6);
  std::string out = primary::versionMessage(core_.config().effectiveVersion(), timestamp);
  // The origin is the present moment, so the first state message is due in the first turn, right
  // behind the version message.
  PeriodicDeadline state_cycle(Clock::now(), kStatePeriod);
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
      // Without this the schedule would lag behind by the length of the stall.
      state_cycle.skipTo(Clock::now());
      continue;
    }
    if (channel_ == Channel::Primary && faults.malformedGeneration(Malformed::PrimaryGarbage) != garbage_generation)
    {
      // Taking over the counter makes this a single burst, even if the fault was triggered several
      // times since the last turn.
      garbage_generation = faults.malformedGeneration(Malformed::PrimaryGarbage);
      // A length field no message can have, a robot-state type byte, then noise.
      out += std::string("\x7f\xff\xff\xf0\x10", 5) + std::string(32, '\xab');
    }
    const auto now = Clock::now();
    if (now >= state_cycle.next())
    {
      if (out.size() < kMaxQueuedBytes)
        out += core_.read([this](const SimState& s) {
          return primary::robotStateMessage(s.robotStateData(), core_.config().series);
        });
      state_cycle.advance();
      // At most one state message goes out per turn, however late it is. If the one due at 0 ms is
      // handled at 350 ms, advance() gives 100 and skipTo() 400, so the missed ones are dropped.
      state_cycle.skipTo(now);
    }
    // The stall is asked for again because it may have begun since the top of the loop.
    if (!faults.stalled(channel_) && !flushSome(socket.fd(), out))
      return;
    // POLLOUT is requested only with output left over; an idle socket is nearly always writable,
    // and the wait would end at once.
    pollfd pfd{ socket.fd(), static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0 };
    // A timeout, a failed poll or mere writability leads back to the top, where the rest is
    // flushed.
    if (pollUntil(&pfd, 1, std::min(state_cycle.next(), now + kIdleWait)) <= 0 ||
        !(pfd.revents & (POLLIN | POLLHUP | POLLERR)))
      continue;
    std::string bytes;
    const auto result = receiveSome(socket.fd(), bytes);
    if (result == ReceiveResult::Closed || result == ReceiveResult::Error)
      return;
    try
    {
      // The assembler lives as long as the connection, so a script may arrive in pieces over
      // several reads, and one read may yield several units.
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
