/*
 * Runs the client side of an RTDE session: init() connects, negotiates and registers the recipes,
 * start() begins the stream, and getDataPackage() then delivers packages. Until the stream runs,
 * replies are read package by package through request(). Afterwards bytes are received in bulk
 * into stream_buffer_, where the range from stream_begin_ to stream_end_ is still unread. A reader
 * that falls far behind skips to the newest package, and an error in the stream ends it for good.
 * Sending goes through sendPackage() under a mutex.
 */
#include "ur_client_library/rtde/rtde_client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "ur_client_library/exceptions.h"
#include "ur_client_library/log.h"

namespace urcl
{
namespace rtde_interface
{
namespace
{
// Largest package the 16-bit size field can announce, and the stream buffer: room for several.
constexpr size_t MAX_PACKAGE_SIZE = 0xffff;
constexpr size_t STREAM_BUFFER_SIZE = 4 * (MAX_PACKAGE_SIZE + 1);
// Data packages a reader may be behind and still get every one in order.
constexpr size_t MAX_CATCH_UP = 4;

// Shows the type byte as a character. Unknown types may not be printable, so handleUnsolicited
// logs those as numbers.
std::string packageTypeText(PackageType type)
{
  return std::string("'") + static_cast<char>(type) + "'";
}

void logTextMessage(const TextMessage& text)
{
  const char* source = text.source.c_str();
  switch (text.level)
  {
    case TextMessage::EXCEPTION:
    case TextMessage::ERROR:
      URCL_LOG_ERROR("RTDE message from %s: %s", source, text.message.c_str());
      break;
    case TextMessage::WARNING:
      URCL_LOG_WARN("RTDE message from %s: %s", source, text.message.c_str());
      break;
    default:
      URCL_LOG_INFO("RTDE message from %s: %s", source, text.message.c_str());
      break;
  }
}
}  // namespace

RTDEClient::RTDEClient(const std::string& robot_ip, const std::vector<std::string>& output_recipe,
                       const std::vector<std::string>& input_recipe, int port)
  : robot_ip_(robot_ip), port_(port), output_recipe_(output_recipe), input_recipe_(input_recipe)
{
}

RTDEClient::~RTDEClient()
{
  stop();
}

std::vector<std::string> RTDEClient::readRecipe(const std::string& recipe_file)
{
  std::ifstream file(recipe_file);
  if (!file)
    throw UrException("Cannot read RTDE recipe file '" + recipe_file + "'");
  std::vector<std::string> recipe;
  std::string line;
  while (std::getline(file, line))
  {
    // Carriage returns count as blanks, so files with Windows line endings work, and blank lines
    // are skipped.
    const auto first = line.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
      continue;
    const auto last = line.find_last_not_of(" \t\r\n");
    // For two spaces, "timestamp", a space and a carriage return, first is 2 and last is 10, which
    // gives length 9.
    recipe.push_back(line.substr(first, last - first + 1));
  }
  if (recipe.empty())
    throw UrException("RTDE recipe file '" + recipe_file + "' names no field");
  return recipe;
}

bool RTDEClient::sendPackage(const std::vector<uint8_t>& bytes)
{
  // Held for the whole package, so bytes of packages sent from different threads do not mix.
  std::lock_guard<std::mutex> lock(write_mutex_);
  size_t written = 0;
  return socket_.write(bytes.data(), bytes.size(), written);
}

// The given timeout covers the header. Once that has arrived the rest is due within REPLY_TIMEOUT,
// so a short timeout does not cut a package in half. Failures are thrown, with a separate text for
// a package that stops midway.
Package RTDEClient::readPackage(std::chrono::milliseconds timeout)
{
  uint8_t header[HEADER_SIZE];
  auto status = socket_.readExact(header, HEADER_SIZE, timeout);
  if (status == comm::ReadStatus::OK)
  {
    // The payload length below relies on this being at least HEADER_SIZE.
    const size_t size = packageSize(header);
    Package package{ static_cast<PackageType>(header[2]), std::vector<uint8_t>(size - HEADER_SIZE) };
    status = socket_.readExact(package.payload.data(), package.payload.size(), REPLY_TIMEOUT);
    if (status == comm::ReadStatus::OK)
      return package;
    if (status == comm::ReadStatus::TIMEOUT)
      throw UrException("Truncated RTDE package: " + std::to_string(size) + " bytes announced, the rest did not come");
  }
  switch (status)
  {
    case comm::ReadStatus::TIMEOUT:
      throw UrException("No answer from the RTDE interface of " + robot_ip_ + " within " +
                        std::to_string(timeout.count()) + " ms");
    case comm::ReadStatus::CLOSED:
      throw UrException("The RTDE interface of " + robot_ip_ + " closed the connection");
    default:
      throw UrException("Reading from the RTDE interface of " + robot_ip_ + " failed");
  }
}

// Sends a request and reads until a package of the reply type arrives; others in between go to
// handleUnsolicited. Replies are matched by type alone, so one request has to be finished before
// the next is sent.
Package RTDEClient::request(const std::vector<uint8_t>& bytes, PackageType reply_type)
{
  if (!sendPackage(bytes))
    throw UrException("Sending to the RTDE interface of " + robot_ip_ + " failed");
  const auto deadline = std::chrono::steady_clock::now() + REPLY_TIMEOUT;
  while (true)
  {
    // Recomputed for each package, so a flow of unrelated packages cannot keep renewing the wait.
    // Less than one millisecond left rounds to 0 and counts as expired.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      throw UrException("No RTDE reply of type " + packageTypeText(reply_type) + " from " + robot_ip_ + " within " +
                        std::to_string(REPLY_TIMEOUT.count()) + " ms");
    Package package = readPackage(left);
    if (package.type == reply_type)
      return package;
    handleUnsolicited(package);
  }
}

void RTDEClient::handleUnsolicited(const Package& package)
{
  if (package.type == PackageType::RTDE_TEXT_MESSAGE)
    logTextMessage(decodeTextMessage(package.payload));
  else if (!isKnownPackageType(static_cast<uint8_t>(package.type)))
    URCL_LOG_WARN("Skipping RTDE package of unknown type %u (%zu bytes)", static_cast<unsigned>(package.type),
                  package.payload.size() + HEADER_SIZE);
  else
    URCL_LOG_DEBUG("Skipping RTDE package of type %s", packageTypeText(package.type).c_str());
}

// The order matters: the version decides the output frequency, and both recipes have to be set up
// before their packages can be built with the controller's types and ids. A refusal or a missing
// answer throws.
void RTDEClient::init(const std::function<void(const VersionInformation&)>& before_setup)
{
  if (!socket_.setup(robot_ip_, port_))
    throw UrException("Cannot connect to the RTDE interface at " + robot_ip_ + ":" + std::to_string(port_));

  auto reply = request(encodeRequestProtocolVersion(PROTOCOL_VERSION), PackageType::RTDE_REQUEST_PROTOCOL_VERSION);
  if (!decodeAccepted(reply.payload))
    throw UrException("The controller refused RTDE protocol version " + std::to_string(PROTOCOL_VERSION));

  reply = request(encodeGetUrcontrolVersion(), PackageType::RTDE_GET_URCONTROL_VERSION);
  version_ = decodeUrcontrolVersion(reply.payload);
  URCL_LOG_INFO("Controller software version %s", version_.toString().c_str());
  // The callback runs before any recipe is sent, so by throwing it can reject a controller on its
  // version.
  if (before_setup)
    before_setup(version_);

  frequency_ = version_.isESeries() ? E_SERIES_FREQUENCY : CB3_FREQUENCY;
  reply = request(encodeSetupOutputs(frequency_, output_recipe_), PackageType::RTDE_CONTROL_PACKAGE_SETUP_OUTPUTS);
  auto setup = decodeSetupReply(reply.payload);
  output_template_ = std::make_unique<DataPackage>(output_recipe_, checkSetupReply(setup, output_recipe_, "output"));
  // Received packages are checked against this id, and copies of the template carry it along.
  output_template_->setRecipeID(setup.recipe_id);

  std::unique_ptr<DataPackage> input_package;
  if (!input_recipe_.empty())
  {
    reply = request(encodeSetupInputs(input_recipe_), PackageType::RTDE_CONTROL_PACKAGE_SETUP_INPUTS);
    setup = decodeSetupReply(reply.payload);
    input_package = std::make_unique<DataPackage>(input_recipe_, checkSetupReply(setup, input_recipe_, "input"));
    input_package->setRecipeID(setup.recipe_id);
  }
  else
  {
    // With an empty recipe the writer still gets a valid package, one without fields, and
    // getWriter() works the same way.
    input_package = std::make_unique<DataPackage>(std::vector<std::string>{});
  }
  // The callback captures this, so the writer must not send after the client is gone.
  writer_ = std::make_unique<RTDEWriter>(*input_package,
                                         [this](const std::vector<uint8_t>& bytes) { return sendPackage(bytes); });
}

// Returns true at once if already started. Errors are logged and reported as false, not thrown.
// The stream state is reset after the controller accepts, and started_ is set last.
bool RTDEClient::start()
{
  if (started_)
    return true;
  if (!output_template_)
  {
    URCL_LOG_ERROR("RTDE start requested before set-up");
    return false;
  }
  try
  {
    const auto reply = request(encodeStart(), PackageType::RTDE_CONTROL_PACKAGE_START);
    if (!decodeAccepted(reply.payload))
    {
      URCL_LOG_ERROR("The controller refused to start the RTDE stream");
      return false;
    }
  }
  catch (const UrException& e)
  {
    URCL_LOG_ERROR("Starting the RTDE stream failed: %s", e.what());
    return false;
  }
  stream_buffer_.assign(STREAM_BUFFER_SIZE, 0);
  stream_begin_ = 0;
  stream_end_ = 0;
  stream_ended_ = false;
  started_ = true;
  return true;
}

// Returns the next package, or null when the time is up or the stream has ended. Exceptions from
// receiving or parsing do not reach the caller; they end the stream.
std::unique_ptr<DataPackage> RTDEClient::getDataPackage(std::chrono::milliseconds timeout)
{
  if (!started_ || stream_ended_)
  {
    // Nothing will come: wait as a caller in blocking mode expects, then report none.
    if (!started_ && timeout.count() > 0)
      std::this_thread::sleep_for(timeout);
    return nullptr;
  }
  // Fixed once, so that several partial reads together stay within the caller's timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::chrono::milliseconds wait = timeout;
  try
  {
    while (true)
    {
      // A reader a few packages behind catches up in order; one further behind gets the newest.
      if (dropStaleData(MAX_CATCH_UP) > 0)
        return takeFrontData();
      // Reached when no complete data package is buffered; at most the start of one may be waiting
      // for its remaining bytes.
      if (!receiveMore(wait))
        return nullptr;
      // A read that filled the buffer to its end suggests more is waiting. Dropping all but the
      // newest package makes room, and reads without waiting go on until the socket is empty or a
      // read leaves space.
      while (stream_end_ == stream_buffer_.size())
      {
        // The socket may hold more than the buffer took: a stalled reader, which gets the newest.
        dropStaleData(0);
        if (!receiveMore(std::chrono::milliseconds(0)))
          break;
      }
      // A package may need more than one read; later reads wait only for what is left.
      wait =
          std::max(std::chrono::milliseconds(0),
                   std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    }
  }
  catch (const std::exception& e)
  {
    endStream(e.what());
  }
  return nullptr;
}

// Counts complete data packages without consuming them. The walk moves past whole packages only,
// so at does not pass stream_end_ and the unsigned difference cannot wrap.
size_t RTDEClient::bufferedDataPackages() const
{
  size_t count = 0;
  for (size_t at = stream_begin_; stream_end_ - at >= HEADER_SIZE;)
  {
    const uint8_t* header = stream_buffer_.data() + at;
    const size_t size = packageSize(header);
    // The tail is an unfinished package; its remaining bytes come with a later read.
    if (stream_end_ - at < size)
      break;
    if (static_cast<PackageType>(header[2]) == PackageType::RTDE_DATA_PACKAGE)
      ++count;
    at += size;
  }
  return count;
}

// Works off the front of the buffer until a data package worth keeping is there, and returns how
// many data packages remain. A result above 0 therefore means that a complete data package is at
// the front, which takeFrontData() relies on. Packages of other types on the way are handled and
// removed.
size_t RTDEClient::dropStaleData(size_t catch_up)
{
  size_t data = bufferedDataPackages();
  // With catch_up 4, three packages are kept as they are and the oldest is next; with five, four
  // are dropped and the newest stays. With catch_up 0, at most one is kept.
  const size_t keep = data > catch_up ? 1 : data;
  while (stream_end_ - stream_begin_ >= HEADER_SIZE)
  {
    const uint8_t* begin = stream_buffer_.data() + stream_begin_;
    const size_t size = packageSize(begin);
    if (stream_end_ - stream_begin_ < size)
      break;
    const auto type = static_cast<PackageType>(begin[2]);
    if (type == PackageType::RTDE_DATA_PACKAGE)
    {
      if (data <= keep)
        break;
      // A malformed package ends the stream whether or not it is read.
      output_template_->check(begin + HEADER_SIZE, size - HEADER_SIZE);
      --data;
    }
    else
    {
      // Copies the payload, since the buffer space is released right after.
      handleUnsolicited(Package{ type, std::vector<uint8_t>(begin + HEADER_SIZE, begin + size) });
    }
    consume(size);
  }
  return data;
}

// Needs a complete data package at the front, so it is called after dropStaleData() has returned
// more than 0.
std::unique_ptr<DataPackage> RTDEClient::takeFrontData()
{
  const uint8_t* begin = stream_buffer_.data() + stream_begin_;
  const size_t size = packageSize(begin);
  // Copying the template brings the layout and recipe id, and can reuse pooled memory.
  auto package = std::make_unique<DataPackage>(*output_template_);
  package->parse(begin + HEADER_SIZE, size - HEADER_SIZE);
  // Comes after parsing, because begin points into the buffer.
  consume(size);
  return package;
}

void RTDEClient::consume(size_t size)
{
  stream_begin_ += size;
  // An empty buffer starts again at 0, which spares receiveMore() from moving bytes.
  if (stream_begin_ == stream_end_)
    stream_begin_ = stream_end_ = 0;
}

// Appends what one recv delivers and returns true, or returns false if nothing came in time. A
// closed connection or any other error throws. New bytes may hold part of a package or several, so
// the caller has to look at the buffer again.
bool RTDEClient::receiveMore(std::chrono::milliseconds wait)
{
  // Room for the largest package behind what is buffered.
  if (stream_buffer_.size() - stream_end_ < MAX_PACKAGE_SIZE)
  {
    // Moves the unread bytes to the front, keeping a partial package contiguous. memmove is needed
    // because source and target may overlap.
    std::memmove(stream_buffer_.data(), stream_buffer_.data() + stream_begin_, stream_end_ - stream_begin_);
    stream_end_ -= stream_begin_;
    stream_begin_ = 0;
  }
  const socket_t fd = socket_.getSocketFD();
  if (fd == INVALID_SOCKET)
    throw UrException("The RTDE connection to " + robot_ip_ + " is closed");
  int flags = 0;
  // A receive timeout of zero would mean waiting forever, so a zero wait uses a non-blocking call
  // instead.
  if (wait.count() == 0)
  {
    flags = MSG_DONTWAIT;
  }
  else if (wait.count() != socket_timeout_ms_)
  {
    // The socket is in blocking mode: recv waits for the next bytes, at most this long.
    const timeval limit{ static_cast<time_t>(wait.count() / 1000),
                         static_cast<suseconds_t>(wait.count() % 1000 * 1000) };
    // 1500 ms becomes 1 s and 500000 us. The option stays on the socket, so it is set again only
    // when the wait differs from the remembered one.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) != 0)
      throw UrException(std::string("Cannot set the RTDE receive timeout: ") + std::strerror(errno));
    socket_timeout_ms_ = wait.count();
  }
  ssize_t received;
  // A signal can interrupt recv before any data arrives; that is no error, so the call is
  // repeated.
  do
  {
    received = ::recv(fd, stream_buffer_.data() + stream_end_, stream_buffer_.size() - stream_end_, flags);
  } while (received < 0 && errno == EINTR);
  if (received > 0)
  {
    stream_end_ += static_cast<size_t>(received);
    return true;
  }
  // Reports both an expired receive timeout and an empty socket in the non-blocking case.
  if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    return false;
  if (received == 0)
    throw UrException("The RTDE interface of " + robot_ip_ + " closed the connection");
  throw UrException("Reading from the RTDE interface of " + robot_ip_ + " failed: " + std::strerror(errno));
}

// Once the flag is set, getDataPackage() returns null at once without touching the socket.
void RTDEClient::endStream(const std::string& reason)
{
  stream_ended_ = true;
  URCL_LOG_ERROR("RTDE stream ended: %s", reason.c_str());
}

RTDEWriter& RTDEClient::getWriter()
{
  if (!writer_)
    throw UrException("The RTDE writer is used before the RTDE set-up");
  return *writer_;
}

// Closes the socket and leaves the stream flags and the writer as they are.
void RTDEClient::stop()
{
  socket_.close();
}
}  // namespace rtde_interface
}  // namespace urcl
