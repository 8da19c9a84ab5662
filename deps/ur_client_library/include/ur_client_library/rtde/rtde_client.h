// RTDE connection: version negotiation, recipe setup, streaming.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
/// empty. start(): START; from then a thread receives the stream, keeps the newest data package
/// and logs the controller's text messages. While waiting for a reply, packages of other types
/// are skipped (text messages logged).
class RTDEClient
{
public:
  static constexpr int DEFAULT_PORT = 30004;
  /// Longest wait for a reply and for the rest of a started package.
  static constexpr std::chrono::milliseconds REPLY_TIMEOUT{ 2000 };

  RTDEClient(const std::string& robot_ip, const std::vector<std::string>& output_recipe,
             const std::vector<std::string>& input_recipe, int port = DEFAULT_PORT);
  /// Stops the receiving thread and closes the connection.
  ~RTDEClient();

  /// Reads a recipe file: one field name per line; blank lines are skipped and surrounding white
  /// space is removed. Throws UrException when the file cannot be read or holds no name.
  static std::vector<std::string> readRecipe(const std::string& recipe_file);

  /// Connects, negotiates and sets up both recipes (not started). If `before_setup` is given it
  /// runs once the controller version is known, before the recipes are sent. Throws UrException.
  void init(const std::function<void(const VersionInformation&)>& before_setup = {});

  /// Sends START and starts receiving. True when the controller accepted; a second call only
  /// reports true.
  bool start();

  /// The newest data package that was not handed out yet. Waits up to `timeout` for one (zero:
  /// no wait). Null when none came or the stream ended.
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
  void receiveLoop();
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
  std::atomic<bool> keep_running_{ false };
  std::thread receive_thread_;

  std::mutex package_mutex_;
  std::condition_variable package_cv_;
  std::unique_ptr<DataPackage> latest_package_;
  bool stream_ended_ = false;
};
}  // namespace rtde_interface
}  // namespace urcl
