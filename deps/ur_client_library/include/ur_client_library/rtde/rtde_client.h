// RTDE connection: version negotiation, recipe setup, streaming.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ur_client_library/comm/tcp_socket.h"
#include "ur_client_library/rtde/data_package.h"
#include "ur_client_library/rtde/rtde_protocol.h"
#include "ur_client_library/rtde/rtde_writer.h"
#include "ur_client_library/ur/version_information.h"

namespace urcl
{
namespace rtde_interface
{
/// One RTDE client connection (protocol version 2, TCP_NODELAY).
///
/// init(): connect, REQUEST_PROTOCOL_VERSION 2 (must be accepted), GET_URCONTROL_VERSION,
/// SETUP_OUTPUTS at 500 Hz (e-Series) or 125 Hz (CB3), SETUP_INPUTS when the input recipe is not
/// empty. start(): START; from then getDataPackage() reads the stream on the caller's thread, the
/// socket being the queue: a reader up to four packages behind gets every package once, in the
/// order received; a reader further behind gets the newest (the older ones are dropped). The
/// controller's text messages met on the way are logged. While waiting for a reply, packages of
/// other types are skipped (text messages logged). One thread at a time may call getDataPackage().
class RTDEClient
{
public:
  static constexpr int DEFAULT_PORT = 30004;
  /// Longest wait for a reply and for the rest of a started package.
  static constexpr std::chrono::milliseconds REPLY_TIMEOUT{ 2000 };

  RTDEClient(const std::string& robot_ip, const std::vector<std::string>& output_recipe,
             const std::vector<std::string>& input_recipe, int port = DEFAULT_PORT);
  /// Closes the connection.
  ~RTDEClient();

  /// Reads a recipe file: one field name per line; blank lines are skipped and surrounding white
  /// space is removed. Throws UrException when the file cannot be read or holds no name.
  static std::vector<std::string> readRecipe(const std::string& recipe_file);

  /// Connects, negotiates and sets up both recipes (not started). If `before_setup` is given it
  /// runs once the controller version is known, before the recipes are sent. Throws UrException.
  void init(const std::function<void(const VersionInformation&)>& before_setup = {});

  /// Sends START. True when the controller accepted; a second call only reports true.
  bool start();

  /// The next data package not handed out yet (see above). Waits up to `timeout` for one (zero:
  /// no wait). Null when none came, before start() and once the stream ended (a closed
  /// connection, a read error or a malformed package, each logged once).
  std::unique_ptr<DataPackage> getDataPackage(std::chrono::milliseconds timeout);

  VersionInformation getVersion() const
  {
    return version_;
  }
  /// Output frequency requested from the controller.
  double getTargetFrequency() const
  {
    return frequency_;
  }
  /// Local IPv4 address of this connection.
  std::string getLocalIP() const
  {
    return socket_.getIP();
  }
  /// Writer for the input recipe (valid after init()).
  RTDEWriter& getWriter();

  const std::vector<std::string>& getOutputRecipe() const
  {
    return output_recipe_;
  }

private:
  Package readPackage(std::chrono::milliseconds timeout);
  bool sendPackage(const std::vector<uint8_t>& bytes);
  Package request(const std::vector<uint8_t>& bytes, PackageType reply_type);
  void handleUnsolicited(const Package& package);
  // Complete data packages in the stream buffer.
  size_t bufferedDataPackages() const;
  // Takes complete packages off the front of the stream buffer, logging those of other types; when
  // more than `catch_up` data packages are buffered, drops all but the newest. Returns the data
  // packages left; when there are any, the front one is complete.
  size_t dropStaleData(size_t catch_up);
  // Parses the complete data package at the front and takes it off.
  std::unique_ptr<DataPackage> takeFrontData();
  void consume(size_t size);
  // Appends what the socket holds to the stream buffer, waiting up to `wait` for the first byte
  // (zero: no wait). False on timeout; throws UrException when the stream ended.
  bool receiveMore(std::chrono::milliseconds wait);
  void endStream(const std::string& reason);
  void stop();

  std::string robot_ip_;
  int port_;
  std::vector<std::string> output_recipe_;
  std::vector<std::string> input_recipe_;

  comm::TCPSocket socket_;
  std::mutex write_mutex_;
  VersionInformation version_;
  double frequency_ = 0.0;
  std::unique_ptr<DataPackage> output_template_;
  std::unique_ptr<RTDEWriter> writer_;

  std::atomic<bool> started_{ false };

  // Stream state after start(), used only by the thread calling getDataPackage().
  std::vector<uint8_t> stream_buffer_;  // received bytes [stream_begin_, stream_end_)
  size_t stream_begin_ = 0;
  size_t stream_end_ = 0;
  int64_t socket_timeout_ms_ = -1;  // receive timeout set on the socket, -1: none yet
  bool stream_ended_ = false;
};
}  // namespace rtde_interface
}  // namespace urcl
