/*
 * Connects to one robot through RTDE, the primary interface and the channels on which this host
 * listens, and sends commands over them. init runs connect, which opens these in that order and,
 * in headless mode, sends the filled program last; if a step throws, disconnect takes everything
 * down again. Tool voltage, sensor zeroing and payload use the script command channel while the
 * program is connected there, and a secondary program otherwise. On disconnect the channels of a
 * connected program are offered to HostChannelKeeper, from which openHostChannels can take them
 * over, so that the program need not be sent again.
 */
#include "ur_client_library/ur/ur_driver.h"

#include <fstream>
#include <sstream>

#include "ur_client_library/comm/tcp_socket.h"
#include "ur_client_library/log.h"
#include "ur_client_library/ur/robot_program.h"

namespace urcl
{
namespace
{
std::string readScriptFile(const std::string& path)
{
  std::ifstream file(path);
  if (!file)
    throw UrException("Cannot read the robot program file '" + path + "'");
  std::stringstream content;
  // An empty file inserts nothing and yields an empty string, not an exception.
  content << file.rdbuf();
  return content.str();
}

bool validToolVoltage(ToolVoltage voltage)
{
  // A variable of an enum type can hold a number without a name, for instance after a cast, so the
  // allowed values are compared one by one.
  return voltage == ToolVoltage::OFF || voltage == ToolVoltage::_12V || voltage == ToolVoltage::_24V;
}
}  // namespace

UrDriver::~UrDriver()
{
  // After a failed init this is the second disconnect; it finds null pointers and a cleared flag
  // and reports nothing again.
  disconnect();
}

void UrDriver::disconnect()
{
  // openHostChannels sets channel_owner_ after it has filled both the trajectory and the script
  // command interface, which is why trajectory_interface_ is used below without a check. A connect
  // that failed earlier skips the hand-over.
  if (channel_owner_ && script_command_interface_)
  {
    // From here on the program's state goes with the channels: this driver reports nothing more.
    if (script_command_interface_->setConnectionStateCallback(nullptr, false))
    {
      trajectory_interface_->endForHandover();
      HostChannels channels{ std::move(script_sender_), std::move(trajectory_interface_),
                             std::move(script_command_interface_) };
      // The program state callback goes to the keeper together with the channels. Once they are
      // parked, the flag is cleared here so that the end of this function does not report the
      // program as gone. If parking is refused, the flag stays set and the report is made.
      if (HostChannelKeeper::instance().park(channels, *channel_owner_, handle_program_state_))
        program_connected_ = false;
      // Whatever park leaves in the struct returns to the members, so the resets below close it in
      // the same order as without a hand-over.
      script_sender_ = std::move(channels.script_sender);
      trajectory_interface_ = std::move(channels.trajectory);
      script_command_interface_ = std::move(channels.script_command);
    }
  }
  // Listeners first: after this no library thread calls back.
  script_command_interface_.reset();
  trajectory_interface_.reset();
  script_sender_.reset();
  rtde_client_.reset();
  primary_client_.reset();
  // exchange reads and clears the flag in one step, so the loss of a connected program is reported
  // once, however often disconnect runs.
  if (program_connected_.exchange(false) && handle_program_state_)
    control::callGuarded("Program state callback", [this] { handle_program_state_(false); });
}

void UrDriver::init(const UrDriverConfiguration& config)
{
  // The flag is set only after connect has succeeded, so init may be called again after a failed
  // attempt.
  if (initialized_)
    throw UrException("UrDriver::init called twice");
  try
  {
    connect(config);
  }
  catch (const UrException&)
  {
    // connect can stop halfway, so what is already open is closed before the exception goes on. A
    // UrException keeps its own type.
    disconnect();
    throw;
  }
  catch (const std::exception& e)
  {
    // Other standard exceptions are wrapped, so the caller has one base type to catch.
    disconnect();
    throw UrException(std::string("Connecting to the robot failed: ") + e.what());
  }
  initialized_ = true;
}

void UrDriver::connect(const UrDriverConfiguration& config)
{
  // Local files first: nothing goes on the wire when one is missing.
  const std::string program_template = readScriptFile(config.script_file);
  const auto output_recipe = rtde_interface::RTDEClient::readRecipe(config.output_recipe_file);
  const auto input_recipe = rtde_interface::RTDEClient::readRecipe(config.input_recipe_file);

  headless_mode_ = config.headless_mode;
  non_blocking_read_ = config.non_blocking_read;
  handle_program_state_ = config.handle_program_state;

  URCL_LOG_INFO("Connecting to the RTDE interface of %s", config.robot_ip.c_str());
  rtde_client_ =
      std::make_unique<rtde_interface::RTDEClient>(config.robot_ip, output_recipe, input_recipe, config.rtde_port);
  // The version check runs inside the RTDE start-up, before the primary interface is opened or a
  // program is sent. The lambda holds config by reference and must not be used after connect has
  // returned.
  rtde_client_->init([&config](const VersionInformation& version) {
    if (config.tool_comm_setup && version.major < 5)
      throw ToolCommNotAvailable("Tool communication setup requested, but this robot version does not support using "
                                 "the tool communication interface. Please check your configuration.",
                                 5, version.major);
  });

  URCL_LOG_INFO("Connecting to the primary interface of %s", config.robot_ip.c_str());
  primary_client_ = std::make_unique<primary_interface::PrimaryClient>(config.robot_ip, config.primary_port);
  primary_client_->start();
  primary_client_->waitForInitialData(PRIMARY_DATA_TIMEOUT);

  RobotProgramParameters parameters;
  // With no address configured, the local end of the RTDE connection is used, an address on the
  // route to the robot. This needs the RTDE client to be connected already.
  parameters.reverse_ip = config.reverse_ip.empty() ? rtde_client_->getLocalIP() : config.reverse_ip;
  parameters.reverse_port = config.reverse_port;
  parameters.trajectory_port = config.trajectory_port;
  parameters.script_command_port = config.script_command_port;
  parameters.servoj_gain = config.servoj_gain;
  parameters.servoj_lookahead_time = config.servoj_lookahead_time;
  parameters.servoj_time_waiting = config.servoj_time_waiting;
  parameters.max_joint_difference = config.max_joint_difference;
  // Must come before openHostChannels, which puts program_ into the owner record and the script
  // sender. A null pointer leaves the tool communication lines out.
  program_ = fillRobotProgram(program_template, parameters, config.tool_comm_setup.get());

  // The channels have to listen before the program is sent, because it connects back to the ports
  // written into it.
  const bool program_kept = openHostChannels(config);

  if (headless_mode_ && program_kept)
  {
    URCL_LOG_INFO("The robot program kept running; it is not sent again");
  }
  else if (headless_mode_)
  {
    URCL_LOG_INFO("Sending the robot program through the primary interface");
    if (!primary_client_->sendScript(program_))
      throw UrException("Sending the robot program to " + config.robot_ip + " failed");
  }
}

bool UrDriver::openHostChannels(const UrDriverConfiguration& config)
{
  HostChannelOwner owner;
  owner.robot_address = comm::resolveIPv4(config.robot_ip);
  owner.trajectory_port = static_cast<int>(config.trajectory_port);
  owner.script_command_port = static_cast<int>(config.script_command_port);
  // The filled text is part of the record, so a parameter change that alters the program also
  // alters the owner.
  owner.program = program_;
  std::vector<int> ports = { owner.trajectory_port, owner.script_command_port };
  // Outside headless mode the robot fetches the program from this host, which takes one more
  // listening port.
  if (!headless_mode_)
    ports.push_back(static_cast<int>(config.script_sender_port));

  // Captures this, so the channels must drop the callback before the driver goes away; disconnect
  // sees to that.
  const auto on_program_state = [this](bool connected) { programStateChanged(connected); };
  bool program_connected = false;
  auto kept = HostChannelKeeper::instance().takeOver(owner, ports);
  if (kept)
  {
    trajectory_interface_ = std::move(kept->trajectory);
    script_command_interface_ = std::move(kept->script_command);
    // A parked sender is reused only if this driver needs one and it listens on the configured
    // port.
    if (!headless_mode_ && kept->script_sender &&
        kept->script_sender->port() == static_cast<int>(config.script_sender_port))
      script_sender_ = std::move(kept->script_sender);
    // A sender that did not fit is closed here; if one is still needed, it is created below on the
    // configured port.
    kept->script_sender.reset();
    // The result tells connect whether the program is still connected. For newly created channels
    // it stays false, so headless mode sends the program.
    program_connected = script_command_interface_->setConnectionStateCallback(on_program_state, true);
  }
  else
  {
    trajectory_interface_ =
        std::make_unique<control::TrajectoryPointInterface>(config.trajectory_port, config.robot_ip);
    script_command_interface_ = std::make_unique<control::ScriptCommandInterface>(config.script_command_port,
                                                                                  config.robot_ip, on_program_state);
  }
  channel_owner_ = owner;
  if (!headless_mode_ && !script_sender_)
    script_sender_ = std::make_unique<control::ScriptSender>(config.script_sender_port, config.robot_ip, program_);
  return program_connected;
}

void UrDriver::programStateChanged(bool connected)
{
  // The flag comes first: even if the handler throws, disconnect knows whether a final false is
  // due.
  program_connected_ = connected;
  if (handle_program_state_)
    handle_program_state_(connected);
}

void UrDriver::requireInitialized() const
{
  if (!initialized_)
    throw UrException("UrDriver used before a successful init");
}

bool UrDriver::checkCalibration(const std::string& checksum)
{
  requireInitialized();
  const auto kinematics = primary_client_->getKinematicsInfo();
  // The caller gets false both for a different calibration and for missing data; only the log
  // tells them apart.
  if (!kinematics)
  {
    URCL_LOG_ERROR("The robot sent no kinematics info; cannot check the calibration");
    return false;
  }
  return kinematics->toHash() == checksum;
}

void UrDriver::startRTDECommunication()
{
  requireInitialized();
  // A failed start is only logged; the caller gets neither a result nor an exception.
  if (!rtde_client_->start())
    URCL_LOG_ERROR("The RTDE stream could not be started");
}

std::unique_ptr<rtde_interface::DataPackage> UrDriver::getDataPackage()
{
  requireInitialized();
  // Non-blocking mode does not wait, so callers have to expect a null pointer when no package is
  // ready.
  return rtde_client_->getDataPackage(non_blocking_read_ ? std::chrono::milliseconds(0) : DATA_PACKAGE_TIMEOUT);
}

VersionInformation UrDriver::getVersion() const
{
  requireInitialized();
  return rtde_client_->getVersion();
}

rtde_interface::RTDEWriter& UrDriver::getRTDEWriter()
{
  requireInitialized();
  return rtde_client_->getWriter();
}

bool UrDriver::sendScript(const std::string& program)
{
  requireInitialized();
  if (program.empty())
  {
    URCL_LOG_ERROR("Refusing to send an empty script");
    return false;
  }
  return primary_client_->sendScript(program);
}

bool UrDriver::sendRobotProgram()
{
  requireInitialized();
  // Without headless mode the robot gets the program from the script sender, so it is not pushed
  // from here.
  if (!headless_mode_)
  {
    URCL_LOG_ERROR("Tried to send the robot program directly while not in headless mode");
    return false;
  }
  return primary_client_->sendScript(program_);
}

bool UrDriver::sendSecondaryProgram(const std::string& name, const std::string& body)
{
  // A "sec" program runs beside the main program without stopping it. Name "tool_voltage" and body
  // "set_tool_voltage(24)" give "sec tool_voltage():", the indented body and "end", each on its
  // own line.
  return sendScript("sec " + name + "():\n  " + body + "\nend\n");
}

bool UrDriver::setToolVoltage(const ToolVoltage voltage)
{
  requireInitialized();
  if (!validToolVoltage(voltage))
  {
    URCL_LOG_ERROR("Tool voltage %d V is not one of 0, 12, 24", toUnderlying(voltage));
    return false;
  }
  // The path is chosen once: if the channel reports a failure, it is returned and no secondary
  // program is tried.
  if (script_command_interface_->programConnected())
    return script_command_interface_->setToolVoltage(voltage);
  return sendSecondaryProgram("tool_voltage", "set_tool_voltage(" + std::to_string(toUnderlying(voltage)) + ")");
}

bool UrDriver::zeroFTSensor()
{
  requireInitialized();
  if (script_command_interface_->programConnected())
    return script_command_interface_->zeroFTSensor();
  return sendSecondaryProgram("zero_ftsensor", "zero_ftsensor()");
}

bool UrDriver::setPayload(const float mass, const vector3d_t& cog)
{
  requireInitialized();
  // One check for both paths: what the script command channel refuses does not go out as URScript.
  try
  {
    // Called only for its checks, which throw; the encoded message is dropped.
    control::encodeSetPayload(mass, cog);
  }
  catch (const UrException& e)
  {
    URCL_LOG_ERROR("%s", e.what());
    return false;
  }
  if (script_command_interface_->programConnected())
    return script_command_interface_->setPayload(mass, cog);
  // mass is a float widened to double, so 1.1f is written as 1.100000023841858.
  return sendSecondaryProgram("payload", "set_payload(" + scriptNumber(mass) + ", [" + scriptNumber(cog[0]) + ", " +
                                             scriptNumber(cog[1]) + ", " + scriptNumber(cog[2]) + "])");
}

bool UrDriver::writeTrajectoryControlMessage(const control::TrajectoryControlMessage trajectory_action,
                                             const int point_number, const RobotReceiveTimeout& robot_receive_timeout)
{
  requireInitialized();
  return trajectory_interface_->writeTrajectoryControlMessage(trajectory_action, point_number, robot_receive_timeout);
}

bool UrDriver::writeTrajectoryPoint(const vector6d_t& positions, const bool cartesian, const float goal_time,
                                    const float blend_radius)
{
  requireInitialized();
  return trajectory_interface_->writeTrajectoryPoint(positions, cartesian, goal_time, blend_radius);
}

bool UrDriver::writeTrajectorySplinePoint(const vector6d_t& positions, const vector6d_t& velocities,
                                          const float goal_time)
{
  requireInitialized();
  // The null pointer says that no accelerations are given, which differs from passing zeros.
  return trajectory_interface_->writeTrajectorySplinePoint(positions, velocities, nullptr, goal_time);
}

bool UrDriver::writeTrajectorySplinePoint(const vector6d_t& positions, const vector6d_t& velocities,
                                          const vector6d_t& accelerations, const float goal_time)
{
  requireInitialized();
  return trajectory_interface_->writeTrajectorySplinePoint(positions, velocities, &accelerations, goal_time);
}

control::TrajectoryPointInterface& UrDriver::getTrajectoryPointInterface()
{
  requireInitialized();
  // The reference ends with disconnect, which destroys or hands over the interface.
  return *trajectory_interface_;
}

void UrDriver::registerTrajectoryDoneCallback(std::function<void(control::TrajectoryResult)> trajectory_done_cb)
{
  // The getter also makes the init check. The callback belongs to the trajectory channel, not to
  // the driver.
  getTrajectoryPointInterface().addTrajectoryEndCallback(trajectory_done_cb);
}
}  // namespace urcl
