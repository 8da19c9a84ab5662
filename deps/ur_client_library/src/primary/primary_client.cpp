/*
 * Keeps a connection to the robot's primary interface, with a background thread that reads
 * messages and stores the version, the kinematics and whether a robot state has arrived.
 * data_mutex_ guards these results and the connection status, and data_cv_ wakes
 * waitForInitialData when they change. Scripts are written from the caller's thread, which
 * reconnects first if the reader has reported the end of the connection. send_mutex_ serialises
 * connecting and sending; where both mutexes are needed, it is taken first.
 */
#include "ur_client_library/primary/primary_client.h"

#include <vector>

#include "ur_client_library/exceptions.h"
#include "ur_client_library/log.h"

namespace urcl
{
namespace primary_interface
{
namespace
{
// Poll slice of the reading thread; a started message must be complete within MESSAGE_TIMEOUT.
constexpr std::chrono::milliseconds READ_POLL{ 100 };
constexpr std::chrono::milliseconds MESSAGE_TIMEOUT{ 2000 };
}  // namespace

PrimaryClient::PrimaryClient(const std::string& robot_ip, int port) : robot_ip_(robot_ip), port_(port)
{
}

PrimaryClient::~PrimaryClient()
{
  // The reader uses the socket, so it has to be joined before the socket is closed.
  stopReader();
  socket_.close();
}

void PrimaryClient::start()
{
  std::lock_guard<std::mutex> lock(send_mutex_);
  connect();
}

// Callers hold send_mutex_ but not data_mutex_, which is locked here and by the reader that is
// being joined.
void PrimaryClient::connect()
{
  // Assigning to a std::thread that is still joinable terminates the program. Joining also lets
  // the old reader finish its last step, connected_ = false, before the flag is set to true below.
  stopReader();
  if (!socket_.setup(robot_ip_, port_))
    throw UrException("Cannot connect to the primary interface at " + robot_ip_ + ":" + std::to_string(port_));
  {
    std::lock_guard<std::mutex> lock(data_mutex_);
    connected_ = true;
    stream_error_.clear();
  }
  // Set before the thread starts, otherwise the new loop could see false and end at once.
  keep_running_ = true;
  reader_thread_ = std::thread(&PrimaryClient::readLoop, this);
}

void PrimaryClient::stopReader()
{
  keep_running_ = false;
  if (reader_thread_.joinable())
    reader_thread_.join();
}

// Failures inside the loop are thrown and caught here, since an exception leaving a thread
// function would terminate the process. Their text ends up in stream_error_ for the waiting
// caller.
void PrimaryClient::readLoop()
{
  std::string error;
  try
  {
    std::vector<uint8_t> message;
    while (keep_running_)
    {
      if (socket_.getState() != comm::SocketState::Connected)
        throw UrException("the connection was lost");
      // A quiet poll is no error; it leads back to the keep_running_ test, so a stop request is
      // noticed while the robot is silent.
      if (!socket_.waitReadable(READ_POLL))
        continue;
      uint8_t header[HEADER_SIZE];
      auto status = socket_.readExact(header, HEADER_SIZE, MESSAGE_TIMEOUT);
      if (status == comm::ReadStatus::OK)
      {
        // Throws for a size below the header size, so the subtraction for the body cannot wrap
        // around.
        const size_t size = messageSize(header);
        message.assign(header, header + HEADER_SIZE);
        message.resize(size);
        status = socket_.readExact(message.data() + HEADER_SIZE, size - HEADER_SIZE, MESSAGE_TIMEOUT);
      }
      if (status == comm::ReadStatus::CLOSED)
        throw UrException("the controller closed the connection");
      if (status != comm::ReadStatus::OK)
        throw UrException("reading failed or a message stayed incomplete");

      const ParsedMessage parsed = parseMessage(message.data(), message.size());
      // Messages without anything to store skip the lock and the wake-up.
      if (!parsed.version && !parsed.kinematics && parsed.type != static_cast<uint8_t>(MessageType::ROBOT_STATE))
        continue;
      std::lock_guard<std::mutex> lock(data_mutex_);
      if (parsed.version)
        version_ = parsed.version;
      if (parsed.kinematics)
        kinematics_ = parsed.kinematics;
      if (parsed.type == static_cast<uint8_t>(MessageType::ROBOT_STATE))
        robot_state_seen_ = true;
      data_cv_.notify_all();
    }
  }
  catch (const std::exception& e)
  {
    error = e.what();
    URCL_LOG_ERROR("Primary interface of %s: %s", robot_ip_.c_str(), e.what());
  }
  // Status and reason change under one lock, so a waiter that sees connected_ false also finds the
  // matching text.
  std::lock_guard<std::mutex> lock(data_mutex_);
  connected_ = false;
  stream_error_ = error.empty() ? "the connection was stopped" : error;
  data_cv_.notify_all();
}

void PrimaryClient::waitForInitialData(std::chrono::milliseconds timeout)
{
  std::unique_lock<std::mutex> lock(data_mutex_);
  // A lost connection ends the wait early. The data is tested first afterwards, so a connection
  // that drops after delivering everything still counts as success.
  data_cv_.wait_for(lock, timeout, [this] { return (version_.has_value() && robot_state_seen_) || !connected_; });
  if (version_.has_value() && robot_state_seen_)
  {
    if (!kinematics_)
      URCL_LOG_WARN("The primary interface of %s sent no kinematics info; the calibration cannot be checked",
                    robot_ip_.c_str());
    return;
  }
  if (!connected_)
    throw UrException("Primary interface of " + robot_ip_ + ": " + stream_error_);
  throw UrException("Primary interface of " + robot_ip_ + ": no " +
                    std::string(version_ ? "robot state" : "version message") + " within " +
                    std::to_string(timeout.count()) + " ms");
}

bool PrimaryClient::sendScript(const std::string& program)
{
  std::lock_guard<std::mutex> lock(send_mutex_);
  bool connected;
  {
    // This lock is released before connect(), which takes the same non-recursive mutex.
    std::lock_guard<std::mutex> data_lock(data_mutex_);
    connected = connected_;
  }
  if (!connected)
  {
    try
    {
      URCL_LOG_INFO("Reconnecting to the primary interface of %s", robot_ip_.c_str());
      connect();
    }
    catch (const UrException& e)
    {
      URCL_LOG_ERROR("Cannot send script: %s", e.what());
      return false;
    }
  }
  size_t written = 0;
  if (!socket_.write(reinterpret_cast<const uint8_t*>(program.data()), program.size(), written))
  {
    URCL_LOG_ERROR("Sending a script to the primary interface of %s failed", robot_ip_.c_str());
    return false;
  }
  return true;
}

std::optional<VersionMessage> PrimaryClient::getVersionMessage() const
{
  std::lock_guard<std::mutex> lock(data_mutex_);
  return version_;
}

std::optional<KinematicsInfo> PrimaryClient::getKinematicsInfo() const
{
  std::lock_guard<std::mutex> lock(data_mutex_);
  return kinematics_;
}
}  // namespace primary_interface
}  // namespace urcl
