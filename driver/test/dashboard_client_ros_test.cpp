// The dashboard services against the simulated controller's dashboard server. Needs a ROS master.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <ros/ros.h>
#include <robot_sim/controller.h>

#include "log_capture.h"
#include "robot_fixture.h"
#include "tervala/dashboard_client_ros.h"

using namespace tervala_test;
namespace dm = ur_dashboard_msgs;
namespace rm = robot_sim::robot_mode;
namespace sm = robot_sim::safety_mode;

namespace
{
// Both addresses lie in the loopback range, so the tests need no network and the two cannot be
// mixed up with a server on 127.0.0.1.
const char* const SIM_ADDRESS = "127.0.0.180";
// Nothing listens here.
const char* const NO_DASHBOARD = "127.0.0.189";
const char* const PROGRAM = "/programs/pick.urp";

/// A simulated controller and a dashboard bridge connected to it, in namespace `ns`.
class DashboardRig
{
public:
  // Starts the simulator before building the bridge, because the bridge already tries to connect
  // in its constructor. With `receive_timeout` 0 the parameter stays unset, and the bridge runs on
  // whatever it uses without one.
  explicit DashboardRig(const std::string& ns, int receive_timeout = 0) : ns_(ns)
  {
    robot_sim::Config config;
    config.address = SIM_ADDRESS;
    config.log_level = robot_sim::LogLevel::Error;
    config.program_duration = 0;  // played programs run until stopped
    config.protective_stop_hold = 0;
    sim_ = std::make_unique<robot_sim::Controller>(config);
    sim_->start();
    ros::NodeHandle nh(ns);
    // The empty name resolves to the namespace itself, so this drops every parameter left under it
    // on the ROS master. It has to come before setParam, or it would delete the timeout set there.
    nh.deleteParam("");
    if (receive_timeout != 0)
    {
      nh.setParam("receive_timeout", receive_timeout);
    }
    bridge_ = std::make_unique<korvan::DashboardClientROS>(nh, SIM_ADDRESS);
  }

  robot_sim::Controller& sim()
  {
    return *sim_;
  }
  std::string service(const std::string& name) const
  {
    return ns_ + "/" + name;
  }
  /// Bytes the simulated controller received, all lines in order.
  std::string received() const
  {
    std::string all;
    // The lines are joined without a separator. The line ends in expected strings such as
    // "stop\nstop\n" must therefore come from the recorded bytes themselves, which lets the tests
    // check the terminator of each command too.
    for (const auto& line : sim_->dashboardRawCommands())
    {
      all += line;
    }
    return all;
  }

private:
  std::string ns_;
  // Members are destroyed in reverse order, so the bridge goes first, while the simulator it is
  // connected to still exists. Keep `sim_` declared above `bridge_`.
  std::unique_ptr<robot_sim::Controller> sim_;
  std::unique_ptr<korvan::DashboardClientROS> bridge_;
};

/// Calls a service; on success `printed` holds the response as ROS prints it.
using Caller = std::function<bool(const DashboardRig&, std::string& printed)>;

// Builds a call to be made later. The service name and request are captured by value because the
// case tables are filled before any rig exists; the full service name is put together only when
// the Caller runs with a rig. `Srv` appears only in a nested type, so it cannot be deduced and
// each use has to name it.
template <typename Srv>
Caller call(const std::string& service, const typename Srv::Request& request = typename Srv::Request())
{
  return [service, request](const DashboardRig& rig, std::string& printed) {
    Srv srv;
    srv.request = request;
    // This is false when the call itself fails, for instance when the service handler returns
    // false; `printed` is then left as it was. A response whose own success field is false still
    // counts as a successful call here.
    if (!ros::service::call(rig.service(service), srv))
    {
      return false;
    }
    std::ostringstream out;
    // The generated printer writes one "field: value" line per field in the order of the message
    // definition, so comparing the text checks every field of the response at once.
    out << srv.response;
    printed = out.str();
    return true;
  };
}

Caller trigger(const std::string& service)
{
  return call<std_srvs::Trigger>(service);
}

Caller load(const std::string& service, const std::string& filename)
{
  dm::Load::Request request;
  request.filename = filename;
  return call<dm::Load>(service, request);
}

Caller popup(const std::string& message)
{
  dm::Popup::Request request;
  request.message = message;
  return call<dm::Popup>("popup", request);
}

Caller addToLog(const std::string& message)
{
  dm::AddToLog::Request request;
  request.message = message;
  return call<dm::AddToLog>("add_to_log", request);
}

// Passes the query on as the whole command. The response has an answer but no success field, so
// the raw_request rows of the tables expect a single line.
Caller raw(const std::string& query)
{
  dm::RawRequest::Request request;
  request.query = query;
  return call<dm::RawRequest>("raw_request", request);
}

/// Response lines as ROS prints a response.
std::string printed(const std::vector<std::string>& lines)
{
  std::string text;
  for (const auto& line : lines)
  {
    // The last line gets a line end too, as in the ROS output. A nested message prints its field
    // name on a line of its own and its members indented by two blanks, hence pairs such as
    // "state: " and "  state: PAUSED" in the tables.
    text += line + "\n";
  }
  return text;
}

// Puts the simulator into a running program without going through the dashboard, so that no "load"
// or "play" command is involved. It fits the `prepare` field of a case directly.
void playing(robot_sim::Controller& sim)
{
  sim.setLoadedProgram(PROGRAM);
  sim.setRuntimeState(robot_sim::runtime_state::kPlaying);
}

// One row of the service table: bring the simulator into a state, make one call, then compare the
// bytes sent, the printed response and, where given, the resulting state.
struct ServiceCase
{
  // Serves both as the test name suffix and as the last part of the ROS namespace, so it must be
  // unique in the table and consist of letters, digits and underscores. It need not equal the
  // service name: "play_refused" calls "play".
  std::string name;
  // Acts on the simulator directly, before its records are cleared, so it adds nothing to `sent`.
  std::function<void(robot_sim::Controller&)> prepare;
  Caller call;
  std::string sent;  // bytes the controller received
  std::vector<std::string> response;
  // With nullptr the check is skipped, as for calls that only read a value.
  std::function<bool(robot_sim::Controller&)> effect;  // holds (soon) after the call
};

// Does nothing, for cases that start from the simulator's initial state. `prepare` is called
// without a null check, so a row has to give this rather than nullptr.
const auto NOTHING = [](robot_sim::Controller&) {};

// Objects at namespace scope are initialised in file order, so the constants and helpers used here
// must stay above the table. The strings are exact: loading an empty file name still sends "load "
// with its blank, and "connect" sends no command at all. A refusal by the controller, as in
// "play_refused", shows up as success 0 in a call that itself succeeds.
const std::vector<ServiceCase> SERVICE_CASES = {
  { "brake_release",
    [](robot_sim::Controller& s) { s.setRobotMode(rm::kPowerOff); },
    trigger("brake_release"),
    "brake release\n",
    { "success: 1", "message: Brake releasing" },
    [](robot_sim::Controller& s) { return s.robotMode() == rm::kRunning; } },
  { "clear_operational_mode",
    NOTHING,
    trigger("clear_operational_mode"),
    "clear operational mode\n",
    { "success: 1", "message: No longer controlling the operational mode. Current operational mode: 'AUTOMATIC'." },
    nullptr },
  { "close_popup",
    NOTHING,
    trigger("close_popup"),
    "close popup\n",
    { "success: 1", "message: closing popup" },
    nullptr },
  { "close_safety_popup",
    NOTHING,
    trigger("close_safety_popup"),
    "close safety popup\n",
    { "success: 1", "message: closing safety popup" },
    nullptr },
  { "pause",
    playing,
    trigger("pause"),
    "pause\n",
    { "success: 1", "message: Pausing program" },
    [](robot_sim::Controller& s) { return s.runtimeState() == robot_sim::runtime_state::kPaused; } },
  { "play",
    [](robot_sim::Controller& s) { s.setLoadedProgram(PROGRAM); },
    trigger("play"),
    "play\n",
    { "success: 1", "message: Starting program" },
    [](robot_sim::Controller& s) { return s.runtimeState() == robot_sim::runtime_state::kPlaying; } },
  { "play_refused", NOTHING, trigger("play"), "play\n", { "success: 0", "message: Failed to execute: play" }, nullptr },
  { "power_off",
    NOTHING,
    trigger("power_off"),
    "power off\n",
    { "success: 1", "message: Powering off" },
    [](robot_sim::Controller& s) { return s.robotMode() == rm::kPowerOff; } },
  { "power_on",
    [](robot_sim::Controller& s) { s.setRobotMode(rm::kPowerOff); },
    trigger("power_on"),
    "power on\n",
    { "success: 1", "message: Powering on" },
    [](robot_sim::Controller& s) { return s.robotMode() == rm::kIdle; } },
  { "restart_safety",
    [](robot_sim::Controller& s) { s.setSafetyMode(sm::kFault); },
    trigger("restart_safety"),
    "restart safety\n",
    { "success: 1", "message: Restarting safety" },
    [](robot_sim::Controller& s) { return s.safetyMode() == sm::kNormal && s.robotMode() == rm::kPowerOff; } },
  { "shutdown",
    NOTHING,
    trigger("shutdown"),
    "shutdown\n",
    { "success: 1", "message: Shutting down" },
    [](robot_sim::Controller& s) { return s.robotMode() == rm::kPowerOff; } },
  { "stop",
    playing,
    trigger("stop"),
    "stop\n",
    { "success: 1", "message: Stopped" },
    [](robot_sim::Controller& s) { return s.runtimeState() == robot_sim::runtime_state::kStopped; } },
  { "unlock_protective_stop",
    [](robot_sim::Controller& s) { s.setSafetyMode(sm::kProtectiveStop); },
    trigger("unlock_protective_stop"),
    "unlock protective stop\n",
    { "success: 1", "message: Protective stop releasing" },
    [](robot_sim::Controller& s) { return s.safetyMode() == sm::kNormal; } },
  { "program_running",
    playing,
    call<dm::IsProgramRunning>("program_running"),
    "running\n",
    { "answer: Program running: true", "program_running: 1", "success: 1" },
    nullptr },
  { "program_running_false",
    NOTHING,
    call<dm::IsProgramRunning>("program_running"),
    "running\n",
    { "answer: Program running: false", "program_running: 0", "success: 1" },
    nullptr },
  { "get_loaded_program",
    [](robot_sim::Controller& s) { s.setLoadedProgram("/programs/my pick.urp"); },
    call<dm::GetLoadedProgram>("get_loaded_program"),
    "get loaded program\n",
    { "answer: Loaded program: /programs/my pick.urp", "program_name: /programs/my pick.urp", "success: 1" },
    nullptr },
  { "get_loaded_program_none",
    NOTHING,
    call<dm::GetLoadedProgram>("get_loaded_program"),
    "get loaded program\n",
    { "answer: No program loaded", "program_name: ", "success: 0" },
    nullptr },
  { "load_installation",
    NOTHING,
    load("load_installation", "default.installation"),
    "load installation default.installation\n",
    { "answer: Loading installation: default.installation", "success: 1" },
    nullptr },
  { "load_program",
    NOTHING,
    load("load_program", "pick.urp"),
    "load pick.urp\n",
    { "answer: Loading program: pick.urp", "success: 1" },
    [](robot_sim::Controller& s) { return s.loadedProgram() == PROGRAM; } },
  { "load_program_empty",
    NOTHING,
    load("load_program", ""),
    "load \n",
    { "answer: File not found: ", "success: 0" },
    nullptr },
  { "program_saved",
    [](robot_sim::Controller& s) { s.setLoadedProgram(PROGRAM); },
    call<dm::IsProgramSaved>("program_saved"),
    "isProgramSaved\n",
    { "answer: true pick.urp", "program_name: pick.urp", "program_saved: 1", "success: 1" },
    nullptr },
  { "is_in_remote_control",
    NOTHING,
    call<dm::IsInRemoteControl>("is_in_remote_control"),
    "is in remote control\n",
    { "answer: true", "in_remote_control: 1", "success: 1" },
    nullptr },
  { "is_in_remote_control_local",
    [](robot_sim::Controller& s) { s.setRemoteControl(false); },
    call<dm::IsInRemoteControl>("is_in_remote_control"),
    "is in remote control\n",
    { "answer: false", "in_remote_control: 0", "success: 1" },
    nullptr },
  { "popup",
    NOTHING,
    popup("Hello 'robot'"),
    "popup Hello 'robot'\n",
    { "answer: showing popup", "success: 1" },
    nullptr },
  { "program_state",
    [](robot_sim::Controller& s) {
      // The program is loaded by its full path, /programs/pick.urp, but the programState answer
      // carries only the file name, so the row expects "PAUSED pick.urp".
      playing(s);
      s.setRuntimeState(robot_sim::runtime_state::kPaused);
    },
    call<dm::GetProgramState>("program_state"),
    "programState\n",
    { "state: ", "  state: PAUSED", "program_name: pick.urp", "answer: PAUSED pick.urp", "success: 1" },
    nullptr },
  { "get_safety_mode",
    [](robot_sim::Controller& s) { s.setSafetyMode(sm::kReduced); },
    call<dm::GetSafetyMode>("get_safety_mode"),
    "safetymode\n",
    { "safety_mode: ", "  mode: 2", "answer: Safetymode: REDUCED", "success: 1" },
    nullptr },
  { "get_robot_mode",
    [](robot_sim::Controller& s) { s.setRobotMode(rm::kIdle); },
    call<dm::GetRobotMode>("get_robot_mode"),
    "robotmode\n",
    { "robot_mode: ", "  mode: 5", "answer: Robotmode: IDLE", "success: 1" },
    nullptr },
  { "add_to_log",
    NOTHING,
    addToLog("cycle 12 done"),
    "addToLog cycle 12 done\n",
    { "answer: Added log message", "success: 1" },
    nullptr },
  { "add_to_log_empty",
    NOTHING,
    addToLog(""),
    "addToLog \n",
    { "answer: No log message to add", "success: 1" },
    nullptr },
  { "raw_request",
    NOTHING,
    raw("PolyscopeVersion"),
    "PolyscopeVersion\n",
    { "answer: URSoftware 5.11.1.108318 (Jun 20 2021)" },
    nullptr },
  { "raw_request_empty", NOTHING, raw(""), "\n", { "answer: could not understand: ''" }, nullptr },
  { "raw_request_line_end_stripped",
    NOTHING,
    raw("robotmode\r\n"),
    "robotmode\n",
    { "answer: Robotmode: RUNNING" },
    nullptr },
  { "connect", NOTHING, trigger("connect"), "", { "success: 1", "message: " }, nullptr },
  { "quit", NOTHING, trigger("quit"), "quit\n", { "success: 1", "message: Disconnected" }, nullptr },
};

// GoogleTest finds this overload through the namespace of the argument type, so it must stay in
// the same namespace as the struct. Without it, a failing case would be shown as a dump of its raw
// bytes.
void PrintTo(const ServiceCase& c, std::ostream* os)
{
  *os << c.name;
}

class ServiceTable : public ::testing::TestWithParam<ServiceCase>
{
};

TEST_P(ServiceTable, CommandAnswerAndFields)
{
  const ServiceCase& c = GetParam();
  // Each case gets a namespace of its own, so the parameters and services of one rig do not meet
  // those of another.
  DashboardRig rig("/dashboard_table/" + c.name);
  c.prepare(rig.sim());
  // Must follow both the rig's construction and `prepare`, so that the comparison below covers
  // only the bytes caused by the service call.
  rig.sim().clearRecords();

  std::string response;
  // Only the ROS call has to succeed here; whether the controller accepted the command is checked
  // through the success line in the response.
  ASSERT_TRUE(c.call(rig, response));
  EXPECT_EQ(rig.received(), c.sent);
  EXPECT_EQ(response, printed(c.response));
  if (c.effect)
  {
    // The answer can come before the state change is complete, as "Brake releasing" suggests, so
    // the state is polled for up to three seconds instead of being read once.
    EXPECT_TRUE(waitFor([&] { return c.effect(rig.sim()); }, std::chrono::seconds(3)));
  }
}

// The generator puts the case name into the test name in place of an index, giving
// AllServices/ServiceTable.CommandAnswerAndFields/play_refused, which can be used in a test
// filter.
INSTANTIATE_TEST_SUITE_P(AllServices, ServiceTable, ::testing::ValuesIn(SERVICE_CASES),
                         [](const ::testing::TestParamInfo<ServiceCase>& info) { return info.param.name; });

// Answers that do not match: success false, the whole answer kept, the group fields at their defaults.
struct MismatchCase
{
  std::string name;
  // Queued in place of the answer the simulator would give, so these cases need no prepared state.
  std::string answer;  // what the controller answers
  Caller call;
  std::vector<std::string> response;
};

// The rows pin down that an answer must match from its first to its last character. "Stopped." has
// one character too many, "Starting program now" merely begins with the accepted text, and "
// Powering on" has a leading blank. A blank in the name is refused for program_saved, although
// get_loaded_program accepts "/programs/my pick.urp" in the table above. The raw_request row has
// nothing to match, so its odd bytes and trailing blanks must come back unchanged.
const std::vector<MismatchCase> MISMATCH_CASES = {
  { "stop_full_stop", "Stopped.", trigger("stop"), { "success: 0", "message: Stopped." } },
  { "play_prefix", "Starting program now", trigger("play"), { "success: 0", "message: Starting program now" } },
  { "power_on_leading_blank", " Powering on", trigger("power_on"), { "success: 0", "message:  Powering on" } },
  { "get_loaded_program_cr_in_name",
    "Loaded program: /programs/a\rb.urp",
    call<dm::GetLoadedProgram>("get_loaded_program"),
    { "answer: Loaded program: /programs/a\rb.urp", "program_name: ", "success: 0" } },
  { "clear_operational_mode_none",
    "No longer controlling the operational mode. Current operational mode: 'NONE'.",
    trigger("clear_operational_mode"),
    { "success: 0", "message: No longer controlling the operational mode. Current operational mode: 'NONE'." } },
  { "quit", "Disconnected!", trigger("quit"), { "success: 0", "message: Disconnected!" } },
  { "program_running_capital",
    "Program running: True",
    call<dm::IsProgramRunning>("program_running"),
    { "answer: Program running: True", "program_running: 0", "success: 0" } },
  { "program_running_cb3_text",
    "Robot running: true",
    call<dm::IsProgramRunning>("program_running"),
    { "answer: Robot running: true", "program_running: 0", "success: 0" } },
  { "get_loaded_program_empty_name",
    "Loaded program: ",
    call<dm::GetLoadedProgram>("get_loaded_program"),
    { "answer: Loaded program: ", "program_name: ", "success: 0" } },
  { "load_program_failed",
    "File not found: pick.urp",
    load("load_program", "pick.urp"),
    { "answer: File not found: pick.urp", "success: 0" } },
  { "program_saved_name_with_space",
    "true my pick.urp",
    call<dm::IsProgramSaved>("program_saved"),
    { "answer: true my pick.urp", "program_name: ", "program_saved: 0", "success: 0" } },
  { "is_in_remote_control_added",
    "true.",
    call<dm::IsInRemoteControl>("is_in_remote_control"),
    { "answer: true.", "in_remote_control: 0", "success: 0" } },
  { "popup_added", "showing popup.", popup("x"), { "answer: showing popup.", "success: 0" } },
  { "program_state_unknown_word",
    "RUNNING pick.urp",
    call<dm::GetProgramState>("program_state"),
    { "state: ", "  state: ", "program_name: ", "answer: RUNNING pick.urp", "success: 0" } },
  { "get_safety_mode_lower_key",
    "safetymode: NORMAL",
    call<dm::GetSafetyMode>("get_safety_mode"),
    { "safety_mode: ", "  mode: 0", "answer: safetymode: NORMAL", "success: 0" } },
  { "get_robot_mode_no_name",
    "Robotmode: ",
    call<dm::GetRobotMode>("get_robot_mode"),
    { "robot_mode: ", "  mode: 0", "answer: Robotmode: ", "success: 0" } },
  { "add_to_log_added", "Added log message.", addToLog("x"), { "answer: Added log message.", "success: 0" } },
  { "raw_request_garbage", "\x7f\xfe garbage \r\t", raw("anything"), { "answer: \x7f\xfe garbage \r\t" } },
};

void PrintTo(const MismatchCase& c, std::ostream* os)
{
  *os << c.name;
}

class MismatchTable : public ::testing::TestWithParam<MismatchCase>
{
};

TEST_P(MismatchTable, SuccessFalseAndTheWholeAnswer)
{
  const MismatchCase& c = GetParam();
  DashboardRig rig("/dashboard_mismatch/" + c.name);
  // Queued only after the rig is connected and directly before the call, so that this call's
  // single command is the one it answers.
  rig.sim().queueDashboardAnswer(c.answer);
  std::string response;
  // An unexpected answer is not a failed call: the handler still returns true and reports the
  // mismatch in the response, without a retry or a dropped answer.
  ASSERT_TRUE(c.call(rig, response));
  EXPECT_EQ(response, printed(c.response));
}

INSTANTIATE_TEST_SUITE_P(Answers, MismatchTable, ::testing::ValuesIn(MISMATCH_CASES),
                         [](const ::testing::TestParamInfo<MismatchCase>& info) { return info.param.name; });

TEST(DashboardModes, EveryRobotAndSafetyModeNameAndUnknownOnes)
{
  DashboardRig rig("/dashboard_modes");
  // Pairs the simulator's constant with the message constant the bridge must report. Both sides
  // are named, so the test does not depend on the two sets sharing numbers.
  const std::vector<std::pair<int32_t, int8_t>> robot_modes = {
    { rm::kNoController, dm::RobotMode::NO_CONTROLLER },
    { rm::kDisconnected, dm::RobotMode::DISCONNECTED },
    { rm::kConfirmSafety, dm::RobotMode::CONFIRM_SAFETY },
    { rm::kBooting, dm::RobotMode::BOOTING },
    { rm::kPowerOff, dm::RobotMode::POWER_OFF },
    { rm::kPowerOn, dm::RobotMode::POWER_ON },
    { rm::kIdle, dm::RobotMode::IDLE },
    { rm::kBackdrive, dm::RobotMode::BACKDRIVE },
    { rm::kRunning, dm::RobotMode::RUNNING },
    { rm::kUpdatingFirmware, dm::RobotMode::UPDATING_FIRMWARE },
  };
  for (const auto& [sim_mode, expected] : robot_modes)
  {
    rig.sim().setRobotMode(sim_mode);
    dm::GetRobotMode srv;
    ASSERT_TRUE(ros::service::call(rig.service("get_robot_mode"), srv));
    // The expected text is built from the simulator's own name for the mode, so the answer string
    // and the number derived from it are checked separately.
    EXPECT_EQ(srv.response.answer, "Robotmode: " + robot_sim::robotModeName(sim_mode));
    EXPECT_TRUE(srv.response.success);
    EXPECT_EQ(srv.response.robot_mode.mode, expected) << srv.response.answer;
  }

  // Nine names the bridge knows; the last four of the message definition give 0.
  const std::vector<std::pair<int32_t, uint8_t>> safety_modes = {
    { sm::kNormal, dm::SafetyMode::NORMAL },
    { sm::kReduced, dm::SafetyMode::REDUCED },
    { sm::kProtectiveStop, dm::SafetyMode::PROTECTIVE_STOP },
    { sm::kRecovery, dm::SafetyMode::RECOVERY },
    { sm::kSafeguardStop, dm::SafetyMode::SAFEGUARD_STOP },
    { sm::kSystemEmergencyStop, dm::SafetyMode::SYSTEM_EMERGENCY_STOP },
    { sm::kRobotEmergencyStop, dm::SafetyMode::ROBOT_EMERGENCY_STOP },
    { sm::kViolation, dm::SafetyMode::VIOLATION },
    { sm::kFault, dm::SafetyMode::FAULT },
    { sm::kValidateJointId, 0 },
    { sm::kUndefinedSafetyMode, 0 },
    { sm::kAutomaticModeSafeguardStop, 0 },
    { sm::kSystemThreePositionEnablingStop, 0 },
  };
  for (const auto& [sim_mode, expected] : safety_modes)
  {
    rig.sim().setSafetyMode(sim_mode);
    dm::GetSafetyMode srv;
    ASSERT_TRUE(ros::service::call(rig.service("get_safety_mode"), srv));
    EXPECT_EQ(srv.response.answer, "Safetymode: " + robot_sim::safetyModeName(sim_mode));
    // Success is expected for the last four modes as well: it says that the answer had the right
    // form, not that the name was known.
    EXPECT_TRUE(srv.response.success);
    EXPECT_EQ(srv.response.safety_mode.mode, expected) << srv.response.answer;
  }

  // Names that match the pattern but no table entry: success, mode 0.
  for (const std::string name : { "running", "RUNNING ", "SLEEPING" })
  {
    // The lookup is exact: "running" differs in case and "RUNNING " by a trailing blank. Callers
    // therefore cannot tell an unknown name from the success flag; only the answer text shows it.
    rig.sim().queueDashboardAnswer("Robotmode: " + name);
    dm::GetRobotMode srv;
    ASSERT_TRUE(ros::service::call(rig.service("get_robot_mode"), srv));
    EXPECT_TRUE(srv.response.success) << name;
    EXPECT_EQ(srv.response.robot_mode.mode, 0) << name;
  }
  // The same rule for the safety mode. "SAFETY_MODE_NORMAL" shows that a longer name containing a
  // known one does not match either.
  for (const std::string name : { "normal", "NORMAL ", "SAFETY_MODE_NORMAL" })
  {
    rig.sim().queueDashboardAnswer("Safetymode: " + name);
    dm::GetSafetyMode srv;
    ASSERT_TRUE(ros::service::call(rig.service("get_safety_mode"), srv));
    EXPECT_TRUE(srv.response.success) << name;
    EXPECT_EQ(srv.response.safety_mode.mode, 0) << name;
  }
}

TEST(DashboardRequests, LineBreaksInRequestFieldsAreRefusedWithNothingSent)
{
  DashboardRig rig("/dashboard_line_breaks");
  rig.sim().clearRecords();
  // A line break ends a dashboard command, so one inside a field would turn a single request into
  // two and leave an extra answer to be read. In these fields even a trailing break, as in
  // "pick.urp\n", is refused rather than stripped.
  for (const std::string bad : { "a\nb.urp", "a\rb.urp", "\n", "pick.urp\n" })
  {
    std::string response;
    // Each helper returns a Caller, which is run at once on the rig. A refusal is a false return
    // from the handler, so there is no response to look at.
    EXPECT_FALSE(load("load_program", bad)(rig, response)) << bad;
    EXPECT_FALSE(load("load_installation", bad)(rig, response)) << bad;
    EXPECT_FALSE(popup(bad)(rig, response)) << bad;
    EXPECT_FALSE(addToLog(bad)(rig, response)) << bad;
  }
  // raw_request is more lenient than the named fields, since "robotmode\r\n" is accepted in the
  // service table with its line end removed. More than that one line end is refused: a doubled
  // "\n\n", a doubled "\r\r" and the reversed "\n\r", just like a break in the middle.
  for (const std::string bad : { "robotmode\nstop", "robotmode\rstop", "robotmode\n\n", "\r\r", "stop\n\r" })
  {
    std::string response;
    EXPECT_FALSE(raw(bad)(rig, response)) << bad;
  }
  EXPECT_EQ(rig.received(), "");

  // The connection is still in step: the next answer is this command's.
  dm::GetRobotMode srv;
  ASSERT_TRUE(ros::service::call(rig.service("get_robot_mode"), srv));
  EXPECT_EQ(srv.response.answer, "Robotmode: RUNNING");
  EXPECT_EQ(rig.received(), "robotmode\n");
}

/// ERROR lines of the bridge, in order.
std::vector<std::string> bridgeErrors(const LogCapture& log)
{
  std::vector<std::string> lines;
  for (const auto& line : log.lines())
  {
    // Filters by level and by the bridge's tag, so lines from the simulator or from ROS, and the
    // bridge's own lines below ERROR, do not disturb the exact comparisons in the tests.
    if (line.level == ros::console::levels::Error && line.text.find("[DashboardClient]") != std::string::npos)
    {
      lines.push_back(line.text);
    }
  }
  return lines;
}

// These are std::string and not character pointers so that the retry table can join them with +.
// They must be defined above that table, which reads them during its own initialisation.
const std::string REQUEST_FAILED = "[DashboardClient] request failed: ";
const std::string CLOSED = "The dashboard server closed the connection";

struct RetryCase
{
  std::string name;
  int64_t drops;  // commands the controller drops (-1: all)
  Caller call;
  // The result of the ROS call itself, not the success field of a response.
  bool call_succeeds;
  // Includes the dropped commands, since the simulator records a command even when it closes the
  // connection instead of answering: one drop gives "stop\nstop\n".
  std::string sent;
  std::vector<std::string> errors;
};

// A request is sent at most three times. With a permanent drop, the first and second failures each
// log the failure and a reconnect attempt, and the third ends the call without a further line,
// which makes three sends but four ERROR lines. is_in_remote_control is the exception: it is sent
// once, and its failure logs no ERROR line.
const std::vector<RetryCase> RETRY_CASES = {
  { "one_drop",
    1,
    trigger("stop"),
    true,
    "stop\nstop\n",
    { REQUEST_FAILED + CLOSED, "[DashboardClient] reconnect attempt 1" } },
  { "two_drops",
    2,
    call<dm::GetRobotMode>("get_robot_mode"),
    true,
    "robotmode\nrobotmode\nrobotmode\n",
    { REQUEST_FAILED + CLOSED, "[DashboardClient] reconnect attempt 1", REQUEST_FAILED + CLOSED,
      "[DashboardClient] reconnect attempt 2" } },
  { "permanent_drop",
    -1,
    trigger("stop"),
    false,
    "stop\nstop\nstop\n",
    { REQUEST_FAILED + CLOSED, "[DashboardClient] reconnect attempt 1", REQUEST_FAILED + CLOSED,
      "[DashboardClient] reconnect attempt 2" } },
  { "is_in_remote_control_no_retry",
    1,
    call<dm::IsInRemoteControl>("is_in_remote_control"),
    false,
    "is in remote control\n",
    {} },
};

void PrintTo(const RetryCase& c, std::ostream* os)
{
  *os << c.name;
}

class RetryTable : public ::testing::TestWithParam<RetryCase>
{
};

TEST_P(RetryTable, SendsReconnectsAndLogLines)
{
  const RetryCase& c = GetParam();
  DashboardRig rig("/dashboard_retry/" + c.name);
  rig.sim().clearRecords();
  // Set once the rig is up, so that the drops are counted from the command under test.
  rig.sim().setDashboardDrops(c.drops);
  // Created after the rig, so lines logged while connecting are not part of the comparison.
  LogCapture log;
  std::string response;
  EXPECT_EQ(c.call(rig, response), c.call_succeeds);
  EXPECT_EQ(rig.received(), c.sent);
  EXPECT_EQ(bridgeErrors(log), c.errors);

  // The next call starts afresh and gets its own answer.
  rig.sim().setDashboardDrops(0);
  // Records and log are both emptied so that the next call is judged alone. One "robotmode\n" and
  // no ERROR line mean that a failed call, even after the permanent drop, must not leave a dead
  // connection for the following request to trip over.
  rig.sim().clearRecords();
  log.clear();
  dm::GetRobotMode srv;
  ASSERT_TRUE(ros::service::call(rig.service("get_robot_mode"), srv));
  EXPECT_EQ(srv.response.answer, "Robotmode: RUNNING");
  EXPECT_EQ(rig.received(), "robotmode\n");
  EXPECT_TRUE(bridgeErrors(log).empty());
}

INSTANTIATE_TEST_SUITE_P(Drops, RetryTable, ::testing::ValuesIn(RETRY_CASES),
                         [](const ::testing::TestParamInfo<RetryCase>& info) { return info.param.name; });

TEST(DashboardConnection, QuitThenConnectOrARequest)
{
  DashboardRig rig("/dashboard_quit");
  LogCapture log;
  std_srvs::Trigger quit;
  ASSERT_TRUE(ros::service::call(rig.service("quit"), quit));
  EXPECT_TRUE(quit.response.success);

  // "connect" opens a new connection: the next request goes out without a failure.
  std_srvs::Trigger connect;
  ASSERT_TRUE(ros::service::call(rig.service("connect"), connect));
  EXPECT_TRUE(connect.response.success);
  EXPECT_EQ(connect.response.message, "");
  dm::GetRobotMode mode;
  ASSERT_TRUE(ros::service::call(rig.service("get_robot_mode"), mode));
  EXPECT_EQ(mode.response.answer, "Robotmode: RUNNING");
  // An empty log is what shows that "connect" did the work: had the request found the connection
  // closed, it would have logged a failure and a reconnect attempt, as in the second half of this
  // test.
  EXPECT_TRUE(bridgeErrors(log).empty());

  // Without "connect", nothing reconnects by itself: the next request fails once and reconnects.
  ASSERT_TRUE(ros::service::call(rig.service("quit"), quit));
  rig.sim().clearRecords();
  ASSERT_TRUE(ros::service::call(rig.service("get_robot_mode"), mode));
  EXPECT_EQ(mode.response.answer, "Robotmode: RUNNING");
  // The first attempt fails on the closed connection and does not reach the controller, so only
  // the retry is recorded.
  EXPECT_EQ(rig.received(), "robotmode\n");
  const auto errors = bridgeErrors(log);
  ASSERT_EQ(errors.size(), 2u);
  // rfind with position 0 can match only at the start, so this is a prefix test. The reason that
  // follows the prefix is left open.
  EXPECT_EQ(errors[0].rfind(REQUEST_FAILED, 0), 0u) << errors[0];
  EXPECT_EQ(errors[1], "[DashboardClient] reconnect attempt 1");
}

TEST(DashboardConnection, ConnectWhileTheServerIsDownReportsFalse)
{
  DashboardRig rig("/dashboard_connect_down");
  rig.sim().setRefuseConnections(robot_sim::Channel::Dashboard, true);
  std_srvs::Trigger connect;
  // The service call must succeed while its response says false, so both are tested. Polling
  // repeats "connect" until the refusal has taken effect on the simulator's side.
  ASSERT_TRUE(
      waitFor([&] { return ros::service::call(rig.service("connect"), connect) && !connect.response.success; }));
  EXPECT_EQ(connect.response.message, "");
  // Once connections are accepted again, the same bridge must recover through "connect" alone,
  // without being rebuilt.
  rig.sim().setRefuseConnections(robot_sim::Channel::Dashboard, false);
  ASSERT_TRUE(waitFor([&] { return ros::service::call(rig.service("connect"), connect) && connect.response.success; }));
}

TEST(DashboardConcurrency, ConcurrentCallsWithDelayedAnswersGetTheirOwnAnswers)
{
  DashboardRig rig("/dashboard_concurrent");
  rig.sim().setLoadedProgram(PROGRAM);
  // The delay keeps each request waiting long enough for the two threads' calls to overlap.
  // Without it, they could finish one after the other and a mix-up of answers would go unnoticed.
  rig.sim().setAnswerDelay(robot_sim::Channel::Dashboard, std::chrono::milliseconds(150));
  rig.sim().clearRecords();
  // The launch policy forces a separate thread; with the default policy the work could be deferred
  // until get() and the two loops would run in turn.
  auto modes = std::async(std::launch::async, [&] {
    std::vector<std::string> answers;
    for (int i = 0; i < 4; ++i)
    {
      dm::GetRobotMode srv;
      // A failed call is stored as "failed" instead of being asserted in the thread, so it appears
      // in the vector comparison below at its position.
      answers.push_back(ros::service::call(rig.service("get_robot_mode"), srv) ? srv.response.answer : "failed");
    }
    return answers;
  });
  auto programs = std::async(std::launch::async, [&] {
    std::vector<std::string> answers;
    for (int i = 0; i < 4; ++i)
    {
      dm::GetLoadedProgram srv;
      answers.push_back(ros::service::call(rig.service("get_loaded_program"), srv) ? srv.response.answer : "failed");
    }
    return answers;
  });
  EXPECT_EQ(modes.get(), std::vector<std::string>(4, "Robotmode: RUNNING"));
  EXPECT_EQ(programs.get(), std::vector<std::string>(4, std::string("Loaded program: ") + PROGRAM));
  // Four calls from each of two threads make eight commands. A higher count would mean that a
  // request was sent again after a failure.
  EXPECT_EQ(rig.sim().dashboardCommands().size(), 8u);
}

TEST(DashboardConcurrency, TimedOutRequestIsFollowedByACallWithItsOwnAnswer)
{
  DashboardRig rig("/dashboard_timeout", 1);
  LogCapture log;
  // The delay of 1500 ms outlasts the `receive_timeout` of 1 given to the rig, so each of the
  // three sends ends without an answer.
  rig.sim().setAnswerDelay(robot_sim::Channel::Dashboard, std::chrono::milliseconds(1500));
  dm::GetProgramState state;
  EXPECT_FALSE(ros::service::call(rig.service("program_state"), state));
  const auto errors = bridgeErrors(log);
  // The same sequence as for a permanent drop: failure, attempt 1, failure, attempt 2. The size is
  // asserted because index 3 is read below.
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0].rfind(REQUEST_FAILED + "No answer line", 0), 0u) << errors[0];
  EXPECT_EQ(errors[3], "[DashboardClient] reconnect attempt 2");

  // The late answer to "programState" is still on its way; this call must not take it for its own.
  rig.sim().setAnswerDelay(robot_sim::Channel::Dashboard, std::chrono::milliseconds(0));
  dm::GetRobotMode mode;
  ASSERT_TRUE(ros::service::call(rig.service("get_robot_mode"), mode));
  EXPECT_EQ(mode.response.answer, "Robotmode: RUNNING");
  EXPECT_TRUE(mode.response.success);
}

TEST(DashboardStartup, NoDashboardOneErrorAndEveryServiceAdvertised)
{
  // Created before the bridge here, unlike in the other tests, because the expected line is logged
  // during its construction.
  LogCapture log;
  ros::NodeHandle nh("/dashboard_no_robot");
  // A failed connection must not make the constructor throw: the bridge stays usable and still
  // advertises its services.
  korvan::DashboardClientROS bridge(nh, NO_DASHBOARD);
  EXPECT_EQ(bridgeErrors(log), std::vector<std::string>{ "[DashboardClient] Connecting to UR dashboard failed." });
  int advertised = 0;
  for (const auto& name : DASHBOARD_SERVICES)
  {
    // The false argument keeps roscpp from logging a reason for each service that is not found.
    // The count then reports them together in one expectation.
    advertised += ros::service::exists("/dashboard_no_robot/" + name, false) ? 1 : 0;
  }
  EXPECT_EQ(advertised, 26);

  // A request while the robot stays away: three sends fail, four ERROR lines, the call fails.
  log.clear();
  std_srvs::Trigger stop;
  EXPECT_FALSE(ros::service::call("/dashboard_no_robot/stop", stop));
  // Two failed sends with a reconnect line after each give the four lines; the third failure ends
  // the call without one of its own, as in the "permanent_drop" case.
  EXPECT_EQ(bridgeErrors(log).size(), 4u);
}
}  // namespace

TERVALA_ROSTEST_MAIN("dashboard_client_ros_test")
