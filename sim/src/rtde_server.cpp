/*
 * Runs the RTDE service, with one session object per client connection. A session negotiates the
 * protocol version, accepts recipes that name the fields to send or to receive, and once started
 * streams data packages on the controller's cycle grid. Its loop checks the injected faults,
 * queues the packages due, flushes, and then waits for client data until the next cycle. Output
 * collects in one string, so replies and data keep their order. The server itself keeps the table
 * of which client owns which input field, shared by all sessions under a mutex.
 */
#include "robot_sim/rtde_server.h"

#include "robot_sim/log.h"
#include "robot_sim/pacing.h"
#include "robot_sim/rtde_codec.h"

#include <cmath>
#include <optional>

namespace robot_sim
{
namespace
{
using Clock = SteadyClock;

/// Longest wait for the client while nothing is due, so that faults and the stop flag are noticed.
constexpr std::chrono::milliseconds kIdleWait(20);
/// A session that wakes up late sends the packages of the cycles it missed at once, unless it is later
/// than this: then the stream goes on from the current cycle.
constexpr std::chrono::milliseconds kMaxCatchUp(50);

// One answered output setup. Names and types run in parallel by index, also for a refused recipe,
// where unknown fields get a placeholder type.
struct OutputRecipe
{
  uint8_t id = 0;
  std::vector<std::string> names;
  std::vector<FieldType> types;
  std::vector<SimState::FieldRef> fields;  // when valid
  bool valid = false;
  Clock::duration period{};
  size_t size = 0;  // bytes of a data package's payload
};

// Names and types have the same length, and index i in both describes the same field of an
// incoming package.
struct InputRecipe
{
  std::vector<std::string> names;
  std::vector<FieldType> types;
};

/// One RTDE client connection.
class RtdeSession
{
public:
  RtdeSession(SimCore& core, RtdeServer& server, Socket socket, uint64_t client, const std::atomic<bool>& stop)
    : core_(core)
    , server_(server)
    , socket_(std::move(socket))
    , client_(client)
    , stop_(stop)
    , start_(core.read([](const SimState& s) { return s.startTime(); }))
  {
  }
  // Tied to destruction so that the inputs become free for other clients however the session ends.
  ~RtdeSession()
  {
    server_.releaseInputs(client_);
  }

  void run();

private:
  bool handle(const rtde::Package& package);
  void reply(uint8_t type, const std::string& payload);
  void setupOutputs(const std::string& payload);
  void setupInputs(const std::string& payload);
  void inputData(const std::string& payload);
  void sendDataPackage(Clock::time_point cycle);
  void sendMalformed(Malformed kind);
  void textMessage(const std::string& text, uint8_t level);

  SimCore& core_;
  RtdeServer& server_;
  Socket socket_;
  uint64_t client_;
  // Held by reference and polled by the loop, so the flag must outlive the session.
  const std::atomic<bool>& stop_;
  // Data packages go out on the controller's cycle grid (its start plus whole periods) and carry the
  // time of their cycle as timestamp.
  const Clock::time_point start_;

  // Version 1 applies until the client has asked for another; it decides the layout of setup
  // requests, data packages and text messages.
  uint16_t protocol_ = 1;
  // Output and input recipes draw from the same counter, and refused ones use up a number too. An
  // output setup followed by an input setup gets 1 and 2.
  uint8_t next_recipe_id_ = 1;
  std::optional<OutputRecipe> outputs_;
  std::map<uint8_t, InputRecipe> inputs_;
  // Version 1 data packages carry no recipe number, so they belong to the recipe accepted last.
  uint8_t last_input_id_ = 0;
  bool started_ = false;
  bool streaming_ = false;  // the stream was on in the last turn of the loop
  // The period is provisional, as setupOutputs() replaces the whole schedule. Its origin relies on
  // start_ being declared, and thus initialised, before it.
  PeriodicDeadline cycle_{ start_, std::chrono::milliseconds(2) };
  std::string out_;
  rtde::PackageReader reader_;
  uint64_t skipped_ = 0;
};

void RtdeSession::run()
{
  Faults& faults = core_.faults();
  // Later comparisons are made with the counters found here, so faults triggered before this
  // connection have no effect on it.
  const uint64_t close_generation = faults.closeGeneration(Channel::Rtde);
  std::array<uint64_t, kMalformedCount> malformed{};
  for (size_t i = 0; i < kMalformedCount; ++i)
    malformed[i] = faults.malformedGeneration(static_cast<Malformed>(i));

  while (!stop_)
  {
    if (faults.closeGeneration(Channel::Rtde) != close_generation)
    {
      logInfo("rtde: closing connection (fault)");
      return;
    }
    if (faults.stalled(Channel::Rtde))
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Makes the first turn after the stall skip to the current cycle, instead of sending the
      // cycles missed in the meantime.
      streaming_ = false;
      continue;
    }
    for (size_t i = 0; i < kMalformedCount; ++i)
    {
      const auto kind = static_cast<Malformed>(i);
      const uint64_t generation = faults.malformedGeneration(kind);
      if (generation != malformed[i])
      {
        // Stored before sending, so several triggers of one kind between two turns lead to one
        // malformed package.
        malformed[i] = generation;
        sendMalformed(kind);
      }
    }

    // Needs a start request and a valid recipe, in either order, and no hold in force.
    const bool streaming = started_ && outputs_ && outputs_->valid && !faults.rtdeStreamHeld();
    const auto now = Clock::now();
    // A stream that starts (or goes on after a hold, a stall or a long hold-up) begins with the current
    // cycle.
    if (streaming && (!streaming_ || now - cycle_.next() > kMaxCatchUp))
      cycle_.skipTo(now);
    streaming_ = streaming;
    // One package per cycle due, with that cycle's own timestamp. At a 2 ms period a wake-up 10 ms
    // late sends the missed cycles in one go, so the client sees no gap in the timestamps.
    while (streaming && cycle_.next() <= now)
    {
      if (out_.size() < RtdeServer::kMaxQueuedBytes)
        sendDataPackage(cycle_.next());
      else
        ++skipped_;
      // Advances for dropped cycles too. A client that reads again finds a gap in the timestamps,
      // but what follows is current.
      cycle_.advance();
    }
    if (!faults.stalled(Channel::Rtde) && !flushSome(socket_.fd(), out_))
      return;
    // Data packages are held back at the first limit, but replies and text messages are queued
    // regardless. This second limit bounds them.
    if (out_.size() > 2 * RtdeServer::kMaxQueuedBytes)
    {
      logWarn("rtde: client does not read, closing connection");
      return;
    }

    // Wait for the client until the next package is due.
    const auto wake = streaming ? std::min(cycle_.next(), now + kIdleWait) : now + kIdleWait;
    pollfd pfd{ socket_.fd(), static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0 };
    // A timeout, a failed poll or a socket that is merely writable ends the turn; the next one
    // flushes and looks at the clock again.
    if (pollUntil(&pfd, 1, wake) <= 0 || !(pfd.revents & (POLLIN | POLLHUP | POLLERR)))
      continue;
    std::string bytes;
    const auto result = receiveSome(socket_.fd(), bytes);
    if (result == ReceiveResult::Closed || result == ReceiveResult::Error)
      return;
    reader_.append(bytes);
    try
    {
      // Handles all packages completed by this read before waiting again. An exception from the
      // reader or a handler ends the connection, because the position in the stream or the state
      // of the session can no longer be relied on.
      while (auto package = reader_.next())
        if (!handle(*package))
          return;
    }
    catch (const std::exception& e)
    {
      logWarn(std::string("rtde: malformed data from client, closing connection: ") + e.what());
      return;
    }
  }
}

// The injected delay puts the session's own thread to sleep, so its data stream pauses as well.
// The package is only queued here; a later flush in run() sends it.
void RtdeSession::reply(uint8_t type, const std::string& payload)
{
  const auto delay = core_.faults().delay(Channel::Rtde);
  if (delay.count() > 0)
    sleepUnlessStopped(delay, stop_);
  out_ += rtde::encodePackage(type, payload);
}

// Queued without the injected delay that reply() applies.
void RtdeSession::textMessage(const std::string& text, uint8_t level)
{
  out_ += rtde::encodePackage(rtde::kTextMessage, protocol_ == 2 ? rtde::textMessageV2(text, "Controller", level) :
                                                                   rtde::textMessageV1(text, level));
}

// Distinguishes two kinds of bad input: a request of the wrong length throws and closes the
// connection, while an unknown type is answered with an error message and the session goes on.
bool RtdeSession::handle(const rtde::Package& package)
{
  const std::string& payload = package.payload;
  switch (package.type)
  {
    case rtde::kRequestProtocolVersion:
    {
      if (payload.size() != 2)
        throw std::runtime_error("protocol version request with " + std::to_string(payload.size()) + " bytes");
      const uint16_t requested = rtde::readUint16(reinterpret_cast<const uint8_t*>(payload.data()));
      const bool accepted = requested == 1 || requested == 2;
      // A refused version leaves the current one in force, and the client learns of it from the 0
      // in the answer.
      if (accepted)
        protocol_ = requested;
      std::string answer;
      rtde::appendUint8(answer, accepted ? 1 : 0);
      reply(rtde::kRequestProtocolVersion, answer);
      return true;
    }
    case rtde::kGetUrcontrolVersion:
    {
      const SoftwareVersion v = core_.config().effectiveVersion();
      std::string answer;
      rtde::appendUint32(answer, v.major);
      rtde::appendUint32(answer, v.minor);
      rtde::appendUint32(answer, v.bugfix);
      rtde::appendUint32(answer, v.build);
      reply(rtde::kGetUrcontrolVersion, answer);
      return true;
    }
    case rtde::kTextMessage:
    {
      std::string text = payload;
      if (protocol_ == 2 && !payload.empty())
      {
        // Version 2 puts a length byte before the text and more fields behind it, which are left
        // out of the log. A length beyond the payload is cut by substr. Version 1 begins with a
        // level byte, skipped below.
        const size_t length = static_cast<uint8_t>(payload[0]);
        text = payload.substr(1, length);
      }
      else if (!payload.empty())
      {
        text = payload.substr(1);
      }
      logInfo("rtde: client message: " + text);
      return true;
    }
    case rtde::kSetupOutputs:
      setupOutputs(payload);
      return true;
    case rtde::kSetupInputs:
      setupInputs(payload);
      return true;
    case rtde::kStart:
    {
      // A client without an output recipe may start too, for example to send inputs only. A
      // refused recipe makes the start fail until a valid one replaces it.
      const bool accepted = !outputs_ || outputs_->valid;
      if (accepted)
        started_ = true;
      std::string answer;
      rtde::appendUint8(answer, accepted ? 1 : 0);
      reply(rtde::kStart, answer);
      return true;
    }
    case rtde::kPause:
    {
      // Recipes stay in place, so another start request resumes the stream without a new setup.
      started_ = false;
      std::string answer;
      rtde::appendUint8(answer, 1);
      reply(rtde::kPause, answer);
      return true;
    }
    case rtde::kDataPackage:
      inputData(payload);
      return true;
    default:
      logWarn("rtde: package of unknown type " + std::to_string(package.type) + " ignored");
      textMessage("unknown package type " + std::to_string(package.type), rtde::kLevelError);
      return true;
  }
}

// Answers with one type name per requested field, NOT_FOUND for those that cannot be had, and
// makes the recipe the session's only output recipe whether it is valid or not.
void RtdeSession::setupOutputs(const std::string& payload)
{
  OutputRecipe recipe;
  std::string names = payload;
  double frequency = core_.config().maxRtdeFrequency();
  if (protocol_ == 2)
  {
    if (payload.size() < 8)
      throw std::runtime_error("output setup without frequency");
    const double requested = rtde::readDouble(reinterpret_cast<const uint8_t*>(payload.data()));
    names = payload.substr(8);
    // Limited to between 1 Hz and the controller's maximum. With a maximum of 500, a request for
    // 1000 gives 500 and one for 0 gives 1. NaN and infinity leave the maximum, which version 1
    // clients get as well.
    if (std::isfinite(requested))
      frequency = std::max(1.0, std::min(requested, frequency));
  }
  recipe.names = rtde::splitNames(names);
  // An overlong list refuses the whole recipe, and the loop below then reports each of its fields
  // as NOT_FOUND.
  recipe.valid = !recipe.names.empty() && names.size() <= rtde::kMaxNameListLength;
  std::vector<std::string> type_names;
  for (const auto& name : recipe.names)
  {
    const auto type = rtde::outputFieldType(name, core_.config().series);
    if (type && names.size() <= rtde::kMaxNameListLength)
    {
      recipe.size += rtde::wireSize(*type);
      recipe.types.push_back(*type);
      type_names.push_back(rtde::typeName(*type));
    }
    else
    {
      recipe.valid = false;
      // The placeholder keeps types aligned with names; a refused recipe streams nothing, but
      // sendMalformed() still adds up its types.
      recipe.types.push_back(FieldType::Bool);
      type_names.push_back("NOT_FOUND");
    }
  }
  // Rounded to the nearest clock tick: 500 Hz gives 2 ms, 125 Hz gives 8 ms.
  recipe.period = std::chrono::round<Clock::duration>(std::chrono::duration<double>(1.0 / frequency));
  recipe.id = next_recipe_id_++;
  std::string answer;
  if (protocol_ == 2)
    rtde::appendUint8(answer, recipe.id);
  answer += rtde::joinNames(type_names);
  // Names are resolved to field references once at setup, which spares the stream a lookup by name
  // in every cycle.
  if (recipe.valid)
    recipe.fields = core_.read([&recipe](const SimState& s) {
      std::vector<SimState::FieldRef> fields;
      for (const auto& name : recipe.names)
        fields.push_back(s.fieldRef(name));
      return fields;
    });
  else
    logWarn("rtde: output recipe refused: " + names);
  // A refused recipe also displaces an earlier valid one, so a running stream ends here until a
  // valid setup follows.
  outputs_ = recipe;
  // The grid starts at the controller's start and not at this request, which lines up the cycles
  // of all clients with the same period.
  cycle_ = PeriodicDeadline(start_, recipe.period);
  // The new schedule begins far in the past. Clearing the flag makes run() skip to the current
  // cycle first.
  streaming_ = false;
  reply(rtde::kSetupOutputs, answer);
}

// Accepts a recipe when all names are known and none belongs to another client. The answer lists a
// type, NOT_FOUND or IN_USE for each name.
void RtdeSession::setupInputs(const std::string& payload)
{
  InputRecipe recipe;
  recipe.names = rtde::splitNames(payload);
  bool valid = !recipe.names.empty() && payload.size() <= rtde::kMaxNameListLength;
  std::vector<std::string> type_names(recipe.names.size());
  for (size_t i = 0; i < recipe.names.size(); ++i)
  {
    const auto type = rtde::inputFieldType(recipe.names[i]);
    if (!type || payload.size() > rtde::kMaxNameListLength)
    {
      valid = false;
      type_names[i] = "NOT_FOUND";
      recipe.types.push_back(FieldType::Bool);
      continue;
    }
    recipe.types.push_back(*type);
    type_names[i] = rtde::typeName(*type);
  }
  // Claim only when every name is usable; report other owners either way.
  const std::vector<bool> in_use =
      valid ? server_.claimInputs(client_, recipe.names) : std::vector<bool>(recipe.names.size(), false);
  // A conflict found by the claim overrides the type name and refuses the recipe. In that case the
  // server has registered none of the names.
  for (size_t i = 0; i < in_use.size(); ++i)
  {
    if (in_use[i])
    {
      type_names[i] = "IN_USE";
      valid = false;
    }
  }
  const uint8_t id = next_recipe_id_++;
  if (valid)
  {
    // Earlier input recipes stay usable, so a version 2 client can switch between several by
    // number.
    inputs_[id] = recipe;
    last_input_id_ = id;
  }
  else
  {
    logWarn("rtde: input recipe refused: " + payload);
  }
  std::string answer;
  if (protocol_ == 2)
    rtde::appendUint8(answer, id);
  answer += rtde::joinNames(type_names);
  reply(rtde::kSetupInputs, answer);
}

// Applies a package completely or not at all: the values are decoded into a list first, and a
// wrong length drops the package with a warning while the connection stays open.
void RtdeSession::inputData(const std::string& payload)
{
  size_t offset = 0;
  uint8_t id = last_input_id_;
  if (protocol_ == 2)
  {
    if (payload.empty())
    {
      logWarn("rtde: empty input data package ignored");
      return;
    }
    id = static_cast<uint8_t>(payload[0]);
    offset = 1;
  }
  const auto it = inputs_.find(id);
  if (it == inputs_.end())
  {
    logWarn("rtde: input data package for unknown recipe " + std::to_string(id) + " ignored");
    textMessage("unknown input recipe " + std::to_string(id), rtde::kLevelError);
    return;
  }
  std::vector<std::pair<std::string, Value>> values;
  try
  {
    for (size_t i = 0; i < it->second.names.size(); ++i)
      values.emplace_back(it->second.names[i], rtde::readValue(it->second.types[i], payload, offset));
  }
  catch (const std::exception&)
  {
    logWarn("rtde: input data package too short for recipe " + std::to_string(id) + ", ignored");
    return;
  }
  // Surplus bytes mean that client and recipe disagree about the layout. A recipe of one UINT32
  // and one DOUBLE takes exactly 12 bytes, or 13 in version 2 with the recipe number in front.
  if (offset != payload.size())
  {
    logWarn("rtde: input data package longer than recipe " + std::to_string(id) + ", ignored");
    return;
  }
  core_.applyRtdeInputs(values);
}

// Needs a valid output recipe, which run() checks before calling.
void RtdeSession::sendDataPackage(Clock::time_point cycle)
{
  // Written straight behind what is queued: header first, its size patched in at the end.
  const size_t start = out_.size();
  // Holds the place of the size, which is known only after the fields have been written.
  rtde::appendUint16(out_, 0);
  rtde::appendUint8(out_, rtde::kDataPackage);
  if (protocol_ == 2)
    rtde::appendUint8(out_, outputs_->id);
  // Seconds from the controller's start to the cycle, not to the moment of sending, so packages
  // sent late still carry evenly spaced times.
  const double t = std::chrono::duration<double>(cycle - start_).count();
  // All fields are taken within one read of the state, so they belong together.
  core_.read([this, t](const SimState& s) {
    for (const auto& field : outputs_->fields)
      rtde::appendValue(out_, s.valueAt(field, t));
    return 0;
  });
  const size_t size = out_.size() - start;
  if (size > rtde::kMaxPackageSize)
  {
    // Removes the partly written package, leaving the queue as it was before the call.
    out_.resize(start);
    throw std::length_error("RTDE package too large: " + std::to_string(size) + " bytes");
  }
  // Same byte order as appendUint16: a size of 300 is stored as 01 2c.
  out_[start] = static_cast<char>(size >> 8);
  out_[start + 1] = static_cast<char>(size & 0xff);
}

// Queues one deliberately wrong package. Its frame is correct, so the client can find the end of
// it and meets the error in the type or the payload.
void RtdeSession::sendMalformed(Malformed kind)
{
  switch (kind)
  {
    case Malformed::RtdeTruncated:
    {
      // A data package whose payload is half of what the output recipe needs.
      size_t needed = 8;
      if (outputs_)
      {
        // For a recipe of two VECTOR6D fields the loop finds 96 bytes, and 48 are sent.
        needed = 0;
        for (auto type : outputs_->types)
          needed += rtde::wireSize(type);
      }
      std::string payload;
      rtde::appendUint8(payload, outputs_ ? outputs_->id : 1);
      payload.append(needed / 2, '\0');
      out_ += rtde::encodePackage(rtde::kDataPackage, payload);
      break;
    }
    case Malformed::RtdeOversized:
    {
      std::string payload;
      rtde::appendUint8(payload, outputs_ ? outputs_->id : 1);
      // The 1 accounts for the recipe number already written, so the package has exactly the
      // maximum size and encodePackage() does not throw.
      payload.append(rtde::kMaxPackageSize - rtde::kHeaderSize - 1, '\0');
      out_ += rtde::encodePackage(rtde::kDataPackage, payload);
      break;
    }
    case Malformed::RtdeUnknownType:
      out_ += rtde::encodePackage('X', std::string("\x01\x02\x03\x04", 4));
      break;
    // run() goes through all kinds, so those meant for other channels arrive here too and send
    // nothing.
    case Malformed::PrimaryGarbage:
    case Malformed::DashboardGarbage:
      break;
  }
}
}  // namespace

// The listener gets two callbacks: one serves an accepted socket, the other asks the fault
// settings whether to refuse connections.
RtdeServer::RtdeServer(SimCore& core)
  : core_(core)
  , listener_("rtde", core.config().address, core.config().rtde_port,
              [this](Socket s, const std::atomic<bool>& stop) { serve(std::move(s), stop); },
              [&core] { return core.faults().refuse(Channel::Rtde); })
{
}

void RtdeServer::start()
{
  listener_.start();
}

void RtdeServer::stop()
{
  listener_.stop();
}

// Claims all names or none, and marks those held by other clients. If another client owns b, a
// request for a and b returns {false, true} and leaves a unclaimed.
std::vector<bool> RtdeServer::claimInputs(uint64_t client, const std::vector<std::string>& names)
{
  std::lock_guard<std::mutex> lock(owners_mutex_);
  std::vector<bool> in_use(names.size(), false);
  bool any = false;
  for (size_t i = 0; i < names.size(); ++i)
  {
    const auto it = input_owners_.find(names[i]);
    // A client's own earlier claim is no conflict, so it may use a field in several recipes.
    in_use[i] = it != input_owners_.end() && it->second != client;
    any = any || in_use[i];
  }
  if (!any)
    for (const auto& name : names)
      input_owners_[name] = client;
  return in_use;
}

void RtdeServer::releaseInputs(uint64_t client)
{
  std::lock_guard<std::mutex> lock(owners_mutex_);
  for (auto it = input_owners_.begin(); it != input_owners_.end();)
  {
    // erase() returns the iterator behind the removed entry; incrementing the old one would be
    // invalid.
    if (it->second == client)
      it = input_owners_.erase(it);
    else
      ++it;
  }
}

// Runs for as long as the connection lasts. The client number identifies this session's claims in
// the owner table, and the session's destructor releases them on return.
void RtdeServer::serve(Socket socket, const std::atomic<bool>& stop)
{
  RtdeSession session(core_, *this, std::move(socket), next_client_++, stop);
  session.run();
}

}  // namespace robot_sim
