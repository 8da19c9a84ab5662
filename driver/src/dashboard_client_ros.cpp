/*
 * Offers commands of the UR dashboard server as ROS services over one shared connection. A handler
 * builds a command line, sends it, and fills the response from the answer, either by matching a
 * pattern or with a parse function. client_mutex_ covers the connection and reset_pending_;
 * connectLocked, resetIfFailed, sendOnce and sendWithRetry expect the caller to hold it. A failed
 * exchange closes the connection, and it is reopened before another command goes out.
 */
#include "tervala/dashboard_client_ros.h"

#include <sys/time.h>

#include <chrono>
#include <stdexcept>
#include <utility>

#include <ur_client_library/exceptions.h>

namespace korvan
{
namespace
{
const std::chrono::milliseconds RECONNECTION_TIME(10000);

/// Logs an answer too long to be checked; it then matches no pattern.
void warnIfUnchecked(const std::string& answer)
{
  if (answer.size() > dashboard_answers::MAX_CHECKED_ANSWER_LENGTH)
  {
    ROS_WARN_STREAM("[DashboardClient] answer of " << answer.size() << " bytes not checked: longer than "
                                                   << dashboard_answers::MAX_CHECKED_ANSWER_LENGTH << " bytes");
  }
}

bool answerMatches(const std::string& answer, const std::string& pattern)
{
  warnIfUnchecked(answer);
  return dashboard_answers::matches(answer, pattern);
}

/// Fills the response's fields from its answer with `parse`.
template <typename Response>
void parseAnswer(Response& res, void (*parse)(Response&))
{
  warnIfUnchecked(res.answer);
  parse(res);
}

}  // namespace

// A failed connection is logged and the services are advertised all the same, so that a client can
// use the connect service to try again later.
DashboardClientROS::DashboardClientROS(const ros::NodeHandle& nh, const std::string& robot_ip)
  : node_handle_(nh), client_(robot_ip), reset_pending_(false)
{
  if (!connect())
  {
    ROS_ERROR_STREAM("[DashboardClient] Connecting to UR dashboard failed.");
  }

  // The returned handles are kept in members because roscpp withdraws a service when the last copy
  // of its handle is gone.
  brake_release_service_ = create_dashboard_trigger_srv("brake_release", "brake release\n", "Brake releasing");
  // The pattern accepts either of the two modes. The full stops are escaped, since a bare one in a
  // pattern stands for any character.
  clear_operational_mode_service_ = create_dashboard_trigger_srv("clear_operational_mode", "clear operational mode\n",
                                                                 "No longer controlling the operational mode\\. "
                                                                 "Current operational mode: '(MANUAL|AUTOMATIC)'\\.");
  close_popup_service_ = create_dashboard_trigger_srv("close_popup", "close popup\n", "closing popup");
  close_safety_popup_service_ =
      create_dashboard_trigger_srv("close_safety_popup", "close safety popup\n", "closing safety popup");
  pause_service_ = create_dashboard_trigger_srv("pause", "pause\n", "Pausing program");
  play_service_ = create_dashboard_trigger_srv("play", "play\n", "Starting program");
  power_off_service_ = create_dashboard_trigger_srv("power_off", "power off\n", "Powering off");
  power_on_service_ = create_dashboard_trigger_srv("power_on", "power on\n", "Powering on");
  restart_safety_service_ = create_dashboard_trigger_srv("restart_safety", "restart safety\n", "Restarting safety");
  shutdown_service_ = create_dashboard_trigger_srv("shutdown", "shutdown\n", "Shutting down");
  stop_service_ = create_dashboard_trigger_srv("stop", "stop\n", "Stopped");
  unlock_protective_stop_service_ =
      create_dashboard_trigger_srv("unlock_protective_stop", "unlock protective stop\n", "Protective stop releasing");

  program_running_service_ =
      node_handle_.advertiseService("program_running", &DashboardClientROS::handleProgramRunning, this);
  get_loaded_program_service_ =
      node_handle_.advertiseService("get_loaded_program", &DashboardClientROS::handleGetLoadedProgram, this);
  load_installation_service_ =
      node_handle_.advertiseService("load_installation", &DashboardClientROS::handleLoadInstallation, this);
  load_program_service_ = node_handle_.advertiseService("load_program", &DashboardClientROS::handleLoadProgram, this);
  program_saved_service_ =
      node_handle_.advertiseService("program_saved", &DashboardClientROS::handleProgramSaved, this);
  is_in_remote_control_service_ =
      node_handle_.advertiseService("is_in_remote_control", &DashboardClientROS::handleIsInRemoteControl, this);
  popup_service_ = node_handle_.advertiseService("popup", &DashboardClientROS::handlePopup, this);
  program_state_service_ =
      node_handle_.advertiseService("program_state", &DashboardClientROS::handleProgramState, this);
  get_safety_mode_service_ =
      node_handle_.advertiseService("get_safety_mode", &DashboardClientROS::handleGetSafetyMode, this);
  get_robot_mode_service_ =
      node_handle_.advertiseService("get_robot_mode", &DashboardClientROS::handleGetRobotMode, this);
  add_to_log_service_ = node_handle_.advertiseService("add_to_log", &DashboardClientROS::handleAddToLog, this);
  raw_request_service_ = node_handle_.advertiseService("raw_request", &DashboardClientROS::handleRawRequest, this);
  connect_service_ = node_handle_.advertiseService("connect", &DashboardClientROS::handleConnect, this);
  quit_service_ = node_handle_.advertiseService("quit", &DashboardClientROS::handleQuit, this);
}

// Takes the mutex for outside callers. Code that already holds it has to call connectLocked,
// because a std::mutex must not be locked twice by one thread.
bool DashboardClientROS::connect()
{
  std::lock_guard<std::mutex> lock(client_mutex_);
  return connectLocked();
}

// Closes an open connection first, so it also serves as a reset. receive_timeout is read from the
// parameter server on each call, so a new value takes effect at the next reconnect.
bool DashboardClientROS::connectLocked()
{
  if (client_.getState() == urcl::comm::SocketState::Connected)
  {
    client_.disconnect();
  }
  int receive_timeout = node_handle_.param("receive_timeout", 1);
  if (receive_timeout <= 0)
  {
    // The library would wait for an answer without limit.
    ROS_WARN_STREAM("[DashboardClient] receive_timeout is " << receive_timeout
                                                            << " s, must be positive; using 1 s instead.");
    receive_timeout = 1;
  }
  const bool connected = client_.connect(0, RECONNECTION_TIME);
  // Applied at each connect, so a reopened connection has a receive limit just like the first one.
  timeval timeout{};
  timeout.tv_sec = receive_timeout;
  timeout.tv_usec = 0;
  client_.setReceiveTimeout(timeout);
  // Cleared whether or not connect succeeded, so one failed request asks for one reopening.
  reset_pending_ = false;
  return connected;
}

// Reopens at the start of the next request. A caller whose last try failed, or who uses sendOnce
// without a retry, thus gets its error without first waiting for a new connection.
void DashboardClientROS::resetIfFailed()
{
  if (reset_pending_)
  {
    ROS_DEBUG_STREAM("[DashboardClient] reopening the connection after a failed request");
    connectLocked();
  }
}

// Catches exceptions of any type, so that no failed exchange leaves the connection open, and
// rethrows them for the caller to handle. reset_pending_ is set before disconnect, so it stands
// even if disconnect throws.
std::string DashboardClientROS::sendOnce(const std::string& command)
{
  try
  {
    return client_.sendAndReceive(command);
  }
  catch (...)
  {
    // A late answer must never be read as the answer to a later command.
    reset_pending_ = true;
    client_.disconnect();
    throw;
  }
}

// Sends a command up to three times: two tries that reconnect after a urcl::UrException, and a
// last one whose exception goes to the caller. Other exception types leave at once. Since a lost
// answer also counts as a failure, a command that the server has already carried out may be sent
// again.
std::string DashboardClientROS::sendWithRetry(const std::string& command)
{
  for (int attempt = 1; attempt <= 2; ++attempt)
  {
    try
    {
      return sendOnce(command);
    }
    catch (const urcl::UrException& e)
    {
      ROS_ERROR_STREAM("[DashboardClient] request failed: " << e.what());
      ROS_ERROR_STREAM("[DashboardClient] reconnect attempt " << attempt);
      connectLocked();
    }
  }
  return sendOnce(command);
}

// Holds the mutex from the reset to the answer, so that services called at the same time cannot
// receive each other's answers.
std::string DashboardClientROS::clientSendAndReceive(const std::string& command)
{
  std::lock_guard<std::mutex> lock(client_mutex_);
  resetIfFailed();
  return sendWithRetry(command);
}

// Joins prefix, value and a line feed into one command: "load " and "a.urp" give "load a.urp\n".
// `field` is used for the error text alone.
std::string DashboardClientROS::sendWithField(const std::string& prefix, const char* field, const std::string& value)
{
  // A line break would put a second command on the connection and shift every later answer.
  if (value.find_first_of("\r\n") != std::string::npos)
  {
    // roscpp turns an exception from a service callback into a failed call, so the client sees an
    // error and gets no response.
    throw std::invalid_argument(std::string("The ") + field +
                                " holds a line break; nothing was sent to the dashboard server.");
  }
  return clientSendAndReceive(prefix + value + "\n");
}

// The lambda copies command and expected, whose references need not outlast this call. It also
// keeps this, so the object must stay in place while the service is advertised.
ros::ServiceServer DashboardClientROS::create_dashboard_trigger_srv(const std::string& topic,
                                                                    const std::string& command,
                                                                    const std::string& expected)
{
  return node_handle_.advertiseService<std_srvs::TriggerRequest, std_srvs::TriggerResponse>(
      topic, [this, command, expected](std_srvs::TriggerRequest& req, std_srvs::TriggerResponse& res) {
        return handleTrigger(command, expected, req, res);
      });
}

// Returns true even when the answer does not match: the call itself worked, and success in the
// response carries the verdict.
bool DashboardClientROS::handleTrigger(const std::string& command, const std::string& expected,
                                       std_srvs::TriggerRequest& /*req*/, std_srvs::TriggerResponse& res)
{
  res.message = clientSendAndReceive(command);
  res.success = answerMatches(res.message, expected);
  return true;
}

bool DashboardClientROS::handleProgramRunning(ur_dashboard_msgs::IsProgramRunningRequest& /*req*/,
                                              ur_dashboard_msgs::IsProgramRunningResponse& res)
{
  res.answer = clientSendAndReceive("running\n");
  parseAnswer(res, dashboard_answers::parseProgramRunning);
  return true;
}

bool DashboardClientROS::handleGetLoadedProgram(ur_dashboard_msgs::GetLoadedProgramRequest& /*req*/,
                                                ur_dashboard_msgs::GetLoadedProgramResponse& res)
{
  res.answer = clientSendAndReceive("get loaded program\n");
  parseAnswer(res, dashboard_answers::parseLoadedProgram);
  return true;
}

bool DashboardClientROS::handleLoadInstallation(ur_dashboard_msgs::LoadRequest& req,
                                                ur_dashboard_msgs::LoadResponse& res)
{
  res.answer = sendWithField("load installation ", "filename", req.filename);
  // The .+ asks for at least one character after the colon and the space, so an answer that names
  // no installation is not a success.
  res.success = answerMatches(res.answer, "Loading installation: .+");
  return true;
}

bool DashboardClientROS::handleLoadProgram(ur_dashboard_msgs::LoadRequest& req, ur_dashboard_msgs::LoadResponse& res)
{
  res.answer = sendWithField("load ", "filename", req.filename);
  res.success = answerMatches(res.answer, "Loading program: .+");
  return true;
}

bool DashboardClientROS::handleProgramSaved(ur_dashboard_msgs::IsProgramSavedRequest& /*req*/,
                                            ur_dashboard_msgs::IsProgramSavedResponse& res)
{
  res.answer = clientSendAndReceive("isProgramSaved\n");
  parseAnswer(res, dashboard_answers::parseProgramSaved);
  return true;
}

bool DashboardClientROS::handleIsInRemoteControl(ur_dashboard_msgs::IsInRemoteControlRequest& /*req*/,
                                                 ur_dashboard_msgs::IsInRemoteControlResponse& res)
{
  {
    // No retry for this one: a failure fails the call at once.
    std::lock_guard<std::mutex> lock(client_mutex_);
    resetIfFailed();
    res.answer = sendOnce("is in remote control\n");
  }
  // Parsed after the block has released the mutex, so other services need not wait for it.
  parseAnswer(res, dashboard_answers::parseInRemoteControl);
  return true;
}

bool DashboardClientROS::handlePopup(ur_dashboard_msgs::PopupRequest& req, ur_dashboard_msgs::PopupResponse& res)
{
  res.answer = sendWithField("popup ", "message", req.message);
  res.success = answerMatches(res.answer, "showing popup");
  return true;
}

bool DashboardClientROS::handleProgramState(ur_dashboard_msgs::GetProgramStateRequest& /*req*/,
                                            ur_dashboard_msgs::GetProgramStateResponse& res)
{
  res.answer = clientSendAndReceive("programState\n");
  parseAnswer(res, dashboard_answers::parseProgramState);
  return true;
}

bool DashboardClientROS::handleGetSafetyMode(ur_dashboard_msgs::GetSafetyModeRequest& /*req*/,
                                             ur_dashboard_msgs::GetSafetyModeResponse& res)
{
  res.answer = clientSendAndReceive("safetymode\n");
  parseAnswer(res, dashboard_answers::parseSafetyMode);
  return true;
}

bool DashboardClientROS::handleGetRobotMode(ur_dashboard_msgs::GetRobotModeRequest& /*req*/,
                                            ur_dashboard_msgs::GetRobotModeResponse& res)
{
  res.answer = clientSendAndReceive("robotmode\n");
  parseAnswer(res, dashboard_answers::parseRobotMode);
  return true;
}

bool DashboardClientROS::handleAddToLog(ur_dashboard_msgs::AddToLogRequest& req,
                                        ur_dashboard_msgs::AddToLogResponse& res)
{
  res.answer = sendWithField("addToLog ", "message", req.message);
  // Either answer counts as success, so a request that left the server nothing to log is not
  // reported as failed.
  res.success = answerMatches(res.answer, "(Added log message|No log message to add)");
  return true;
}

// Takes off one line ending, since sendWithField adds its own: "play\r\n", "play\n" and "play" all
// go out as "play\n". From "play\n\n" one line feed remains, and the query is refused.
bool DashboardClientROS::handleRawRequest(ur_dashboard_msgs::RawRequestRequest& req,
                                          ur_dashboard_msgs::RawRequestResponse& res)
{
  std::string query = req.query;
  if (query.size() >= 2 && query.compare(query.size() - 2, 2, "\r\n") == 0)
  {
    query.resize(query.size() - 2);
  }
  else if (!query.empty() && (query.back() == '\n' || query.back() == '\r'))
  {
    query.pop_back();
  }
  res.answer = sendWithField("", "query", query);
  return true;
}

// Also replaces a connection that is open, because connectLocked closes it first.
bool DashboardClientROS::handleConnect(std_srvs::TriggerRequest& /*req*/, std_srvs::TriggerResponse& res)
{
  res.success = connect();
  return true;
}

bool DashboardClientROS::handleQuit(std_srvs::TriggerRequest& /*req*/, std_srvs::TriggerResponse& res)
{
  // The disconnect follows the answer under the same lock, so no other command slips in between.
  std::lock_guard<std::mutex> lock(client_mutex_);
  resetIfFailed();
  res.message = sendWithRetry("quit\n");
  res.success = answerMatches(res.message, "Disconnected");
  // Does not set reset_pending_, so the next request does not reopen the connection before its
  // first try.
  client_.disconnect();
  return true;
}

}  // namespace korvan
