// Robot program control for the IO adapter: the dashboard operations (through the driver's dashboard
// services), the program autostart, and "run_program" with its variable-writing script sent to the
// controller's port 30002 and confirmed by a connection back to port 50000.
#ifndef ZANTOR_UR_IO_ADAPTER_UR_PROGRAM_LOADER_H
#define ZANTOR_UR_IO_ADAPTER_UR_PROGRAM_LOADER_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <ros/ros.h>

#include <geometry_msgs/Quaternion.h>
#include <pelvadra_msgs/RunProgram.h>
#include <ur_dashboard_msgs/RobotMode.h>

/// Port of the confirmation listener on this host; the variable-writing script connects back to it.
constexpr int reverseServerPort = 50000;

/// One-shot listener for the controller's confirmation connection, on every local IPv4 address.
/// Only a connection from the controller's address counts; any other is closed and the wait goes on.
class ReverseServer
{
public:
  static constexpr std::chrono::milliseconds defaultTimeout{ 5000 };

  /// Listens on 0.0.0.0:port (address reuse on, backlog 4096) from construction on; connections are
  /// queued by the system before any wait starts. Throws boost::system::system_error when the port
  /// cannot be bound.
  explicit ReverseServer(const boost::asio::ip::address& controller, int port = reverseServerPort,
                         std::chrono::milliseconds timeout = defaultTimeout);
  ReverseServer(const ReverseServer&) = delete;
  ReverseServer& operator=(const ReverseServer&) = delete;

  /// The context that the socket given to acceptWithTimeout must be created on.
  boost::asio::io_context& getIoContext()
  {
    return ioContext;
  }

  /// Waits at most the timeout for a connection from the controller and accepts it into `socket` (a
  /// closed socket made on getIoContext()). Returns false when the time ran out first. May be called
  /// again.
  bool acceptWithTimeout(boost::asio::ip::tcp::socket& socket);

  void timeoutCallback(const boost::system::error_code& error);
  void acceptCallback(const boost::system::error_code& error);

private:
  void startAccept();

  boost::asio::io_context ioContext;
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::steady_timer timer;
  std::atomic<bool> accepted{ false };
  // Set when the timer ran out; no accept is started after that.
  std::atomic<bool> timedOut{ false };
  const boost::asio::ip::address controller;
  const std::chrono::milliseconds timeout;
  // Socket of the wait in progress; only used inside acceptWithTimeout.
  boost::asio::ip::tcp::socket* waitSocket = nullptr;
};

/// "run_program" and the autostart. All operations run on the node's single callback thread.
class UrProgramLoader
{
public:
  /// Bounds of the script channel (port 30002) for a peer that never answers.
  static constexpr std::chrono::milliseconds resolveTimeout{ 5000 };
  static constexpr std::chrono::milliseconds connectTimeout{ 5000 };
  static constexpr std::chrono::milliseconds replyTimeout{ 5000 };
  static constexpr std::chrono::milliseconds writeTimeout{ 5000 };
  /// Most bytes read while looking for the controller's banner.
  static constexpr std::size_t maxReplyBytes = 65536;

  UrProgramLoader(std::string ur_ip, const ros::NodeHandle& node_handle);
  // ROS holds this object's address for its callbacks.
  UrProgramLoader(const UrProgramLoader&) = delete;
  UrProgramLoader& operator=(const UrProgramLoader&) = delete;

  /// Advertises "run_program", reads the autostart parameters and, with autostart on, subscribes to
  /// the driver's robot mode.
  void init();

  /// Whether the controller runs a program. Throws std::runtime_error on failure.
  bool isProgramRunning();
  /// The loaded program's path as the dashboard reports it. Throws std::runtime_error on failure.
  std::string getLoadedProgram();
  /// Loads the program file, waits (at most 5 s) until the controller reports it as loaded, plays it.
  void startProgram(std::string program);
  /// Stops the running program and returns once the controller reports none running.
  void stopProgram();

  /// robot_mode callback: the autostart, on every change of the mode into RUNNING. Never throws.
  void robotModeChangedCallback(const ur_dashboard_msgs::RobotMode& msg);
  /// One autostart attempt; true when the configured program was restarted.
  bool resetAutostartProgram();

  /// "run_program": writes the request's variables, runs program_name + ".urp" to its end and restarts
  /// the program loaded before.
  bool runProgram(pelvadra_msgs::RunProgram::Request& req, pelvadra_msgs::RunProgram::Response& res);

  /// Whether the loaded program's path names the program `name`: it equals the name or ends in "/"
  /// followed by it, compared literally.
  static bool programMatches(const std::string& loaded, const std::string& name);

  /// Resolves `host`, connects `socket` (made on `io`) and checks that the controller's first bytes
  /// carry "URControl". Each step is bounded in time.
  static void openScriptChannel(boost::asio::io_context& io, boost::asio::ip::tcp::socket& socket,
                                const std::string& host, int port);
  /// Reads the controller's reply until its bytes (line breaks left out) contain `expected`, the peer
  /// closes, maxReplyBytes are read or replyTimeout passes; returns the bytes without line breaks.
  /// Throws boost::system::system_error when the connection fails or ends before `expected` arrived,
  /// or nothing arrives in time.
  static std::string readNextLine(boost::asio::ip::tcp::socket& socket, const std::string& expected);
  /// Adds the bytes of one read to a reply that is read until it contains `expected`: line feeds are
  /// left out. True when the reply then contains `expected`. Pure: readNextLine and the fuzz tests use it.
  static bool addReplyBytes(std::string& reply, const char* data, std::size_t size, const std::string& expected);
  /// Reads the reply and throws std::runtime_error unless it contains `expected`.
  static void verifyRobotResponse(boost::asio::ip::tcp::socket& socket, std::string expected);

  /// The variable-writing program for the request's five written lists, with the confirmation line
  /// connecting to `local_address`. Throws std::runtime_error for a name that is no URScript
  /// identifier, a string value with a control character, a number that is not finite or a pose
  /// orientation that gives no rotation.
  static std::string variableScript(const pelvadra_msgs::RunProgram::Request& req, const std::string& local_address);
  /// The orientation as a rotation vector (axis times angle); normalises a quaternion that is far from
  /// unit length. Throws std::runtime_error naming `name` when the result is not a number.
  static std::array<double, 3> rotationVector(const geometry_msgs::Quaternion& q, const std::string& name);
  /// printf "%f" in the C locale, whatever the process locale.
  static std::string formatNumber(double value);

private:
  template <typename Service>
  void callDashboard(const std::string& service, Service& srv, const std::string& failure_text);
  // Steps of runProgram that talk to the controller directly.
  void writeVariables(const pelvadra_msgs::RunProgram::Request& req, boost::asio::ip::tcp::socket& socket);
  void runRobotProgram(const std::string& program);

  std::string urIp;
  int32_t urScriptPort = 30002;
  int32_t dashboardServerPort = 29999;
  int8_t lastRobotMode = 0;
  std::string autostartUrProgramName;
  double autostartSleepOnRetry = 5.0;
  ros::NodeHandle nodeHandle;
  ros::ServiceServer runProgramService;
  ros::Subscriber robotModeSubscriber;
};

#endif
