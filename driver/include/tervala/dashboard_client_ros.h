// The robot controller's dashboard server as ROS services.
#ifndef TERVALA_DASHBOARD_CLIENT_ROS_H
#define TERVALA_DASHBOARD_CLIENT_ROS_H

#include <mutex>
#include <string>

#include <ros/ros.h>
#include <std_srvs/Trigger.h>

#include <ur_client_library/ur/dashboard_client.h>
#include <ur_dashboard_msgs/AddToLog.h>
#include <ur_dashboard_msgs/GetLoadedProgram.h>
#include <ur_dashboard_msgs/GetProgramState.h>
#include <ur_dashboard_msgs/GetRobotMode.h>
#include <ur_dashboard_msgs/GetSafetyMode.h>
#include <ur_dashboard_msgs/IsInRemoteControl.h>
#include <ur_dashboard_msgs/IsProgramRunning.h>
#include <ur_dashboard_msgs/IsProgramSaved.h>
#include <ur_dashboard_msgs/Load.h>
#include <ur_dashboard_msgs/Popup.h>
#include <ur_dashboard_msgs/RawRequest.h>

#include "tervala/dashboard_answers.h"

namespace korvan
{
/// One connection to the robot's dashboard server, offered as 26 services in the namespace of the node
/// handle it is given. Each call sends one command line and checks the answer line against a pattern.
///
/// Threads: the services run on the ROS spinner threads. One lock is held across every request (its
/// sends and reconnects), every connect and every disconnect, so each command is paired with its own
/// answer. After a request that failed, the connection is opened anew before the next command goes out.
class DashboardClientROS
{
public:
  /// Makes one connection attempt (an ERROR when it fails), then advertises the services whether or
  /// not the robot answered.
  DashboardClientROS(const ros::NodeHandle& nh, const std::string& robot_ip);
  DashboardClientROS(const DashboardClientROS&) = delete;
  DashboardClientROS& operator=(const DashboardClientROS&) = delete;
  virtual ~DashboardClientROS() = default;

  /// Closes an open connection, reads "receive_timeout" (whole seconds, default 1), connects and
  /// applies the receive timeout. True when the connection is up.
  bool connect();

  /// Sends a command (ending in "\n") and returns the answer line. A library failure is logged and
  /// followed by a reconnect, twice; the third send's failure leaves as its exception.
  std::string clientSendAndReceive(const std::string& command);

  /// Advertises a std_srvs/Trigger service that sends `command` and checks the answer against `expected`.
  ros::ServiceServer create_dashboard_trigger_srv(const std::string& topic, const std::string& command,
                                                  const std::string& expected);

  // Service handlers. Each returns true; a failed request leaves as an exception, and a refused
  // request field (a line break in it) as std::invalid_argument, with nothing sent. "raw_request"
  // drops one line end at the end of its query first.
  bool handleTrigger(const std::string& command, const std::string& expected, std_srvs::TriggerRequest& req,
                     std_srvs::TriggerResponse& res);
  bool handleProgramRunning(ur_dashboard_msgs::IsProgramRunningRequest& req,
                            ur_dashboard_msgs::IsProgramRunningResponse& res);
  bool handleGetLoadedProgram(ur_dashboard_msgs::GetLoadedProgramRequest& req,
                              ur_dashboard_msgs::GetLoadedProgramResponse& res);
  bool handleLoadInstallation(ur_dashboard_msgs::LoadRequest& req, ur_dashboard_msgs::LoadResponse& res);
  bool handleLoadProgram(ur_dashboard_msgs::LoadRequest& req, ur_dashboard_msgs::LoadResponse& res);
  bool handleProgramSaved(ur_dashboard_msgs::IsProgramSavedRequest& req,
                          ur_dashboard_msgs::IsProgramSavedResponse& res);
  bool handleIsInRemoteControl(ur_dashboard_msgs::IsInRemoteControlRequest& req,
                               ur_dashboard_msgs::IsInRemoteControlResponse& res);
  bool handlePopup(ur_dashboard_msgs::PopupRequest& req, ur_dashboard_msgs::PopupResponse& res);
  bool handleProgramState(ur_dashboard_msgs::GetProgramStateRequest& req,
                          ur_dashboard_msgs::GetProgramStateResponse& res);
  bool handleGetSafetyMode(ur_dashboard_msgs::GetSafetyModeRequest& req, ur_dashboard_msgs::GetSafetyModeResponse& res);
  bool handleGetRobotMode(ur_dashboard_msgs::GetRobotModeRequest& req, ur_dashboard_msgs::GetRobotModeResponse& res);
  bool handleAddToLog(ur_dashboard_msgs::AddToLogRequest& req, ur_dashboard_msgs::AddToLogResponse& res);
  bool handleRawRequest(ur_dashboard_msgs::RawRequestRequest& req, ur_dashboard_msgs::RawRequestResponse& res);
  bool handleConnect(std_srvs::TriggerRequest& req, std_srvs::TriggerResponse& res);
  bool handleQuit(std_srvs::TriggerRequest& req, std_srvs::TriggerResponse& res);

  /// Answers longer than this are not checked against a pattern (they never match): the regular
  /// expression engine recurses once per character.
  static constexpr std::size_t MAX_CHECKED_ANSWER_LENGTH = dashboard_answers::MAX_CHECKED_ANSWER_LENGTH;

protected:
  /// clientSendAndReceive of prefix + value + "\n"; std::invalid_argument, with nothing sent, when
  /// `value` (the request field `field`) holds a line feed or carriage return.
  std::string sendWithField(const std::string& prefix, const char* field, const std::string& value);

  // These expect client_mutex_ to be held.
  bool connectLocked();
  /// Opens the connection anew when the last request failed.
  void resetIfFailed();
  /// One send; any failure closes the connection and marks it for a reset.
  std::string sendOnce(const std::string& command);
  std::string sendWithRetry(const std::string& command);

  ros::NodeHandle node_handle_;
  urcl::DashboardClient client_;
  // Held across every request, connect and disconnect.
  std::mutex client_mutex_;
  // A request failed; the connection is opened anew before the next command (under client_mutex_).
  bool reset_pending_;

  ros::ServiceServer add_to_log_service_;
  ros::ServiceServer brake_release_service_;
  ros::ServiceServer clear_operational_mode_service_;
  ros::ServiceServer close_popup_service_;
  ros::ServiceServer close_safety_popup_service_;
  ros::ServiceServer load_installation_service_;
  ros::ServiceServer load_program_service_;
  ros::ServiceServer pause_service_;
  ros::ServiceServer play_service_;
  ros::ServiceServer popup_service_;
  ros::ServiceServer power_off_service_;
  ros::ServiceServer power_on_service_;
  ros::ServiceServer quit_service_;
  ros::ServiceServer restart_safety_service_;
  ros::ServiceServer shutdown_service_;
  ros::ServiceServer stop_service_;
  ros::ServiceServer unlock_protective_stop_service_;
  ros::ServiceServer program_running_service_;
  ros::ServiceServer get_loaded_program_service_;
  ros::ServiceServer program_saved_service_;
  ros::ServiceServer is_in_remote_control_service_;
  ros::ServiceServer program_state_service_;
  ros::ServiceServer get_safety_mode_service_;
  ros::ServiceServer get_robot_mode_service_;
  ros::ServiceServer raw_request_service_;
  ros::ServiceServer connect_service_;
};

}  // namespace korvan

#endif  // TERVALA_DASHBOARD_CLIENT_ROS_H
