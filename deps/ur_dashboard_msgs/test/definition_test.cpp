// Definitions of the ur_dashboard_msgs types, as in the public package.
#include <gtest/gtest.h>

#include <message_declarations.h>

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

#include <string>
#include <vector>

using msg_test_support::DeclarationCase;
using msg_test_support::declarationsOf;
using msg_test_support::Lines;

namespace dm = ur_dashboard_msgs;

// Pins the declarations of the dashboard types as text, one line per constant or field. A table
// pairs the declarations taken from each generated type with the expected lines, and a single loop
// compares them. Requests that declare nothing are checked afterwards against an empty list. A
// changed type, name or constant value shows up here as a readable difference, which a checksum
// mismatch could not give.
TEST(UrDashboardMsgs, Declarations)
{
  // Constants carry "=value" and fields do not. A string constant's value is the bare text after
  // the sign, so "string STOPPED=STOPPED" holds STOPPED without quotes. A nested message appears
  // only by its type name, as in "ProgramState state", so its contents need the row of their own
  // above. RobotMode needs a signed type for NO_CONTROLLER=-1. Its zero value means DISCONNECTED,
  // while SafetyMode starts at 1, so a zero mode there matches no listed constant.
  const DeclarationCase cases[] = {
    { "RobotMode",
      declarationsOf<dm::RobotMode>(),
      { "int8 NO_CONTROLLER=-1", "int8 DISCONNECTED=0", "int8 CONFIRM_SAFETY=1", "int8 BOOTING=2", "int8 POWER_OFF=3",
        "int8 POWER_ON=4", "int8 IDLE=5", "int8 BACKDRIVE=6", "int8 RUNNING=7", "int8 UPDATING_FIRMWARE=8",
        "int8 mode" } },
    { "SafetyMode",
      declarationsOf<dm::SafetyMode>(),
      { "uint8 NORMAL=1", "uint8 REDUCED=2", "uint8 PROTECTIVE_STOP=3", "uint8 RECOVERY=4", "uint8 SAFEGUARD_STOP=5",
        "uint8 SYSTEM_EMERGENCY_STOP=6", "uint8 ROBOT_EMERGENCY_STOP=7", "uint8 VIOLATION=8", "uint8 FAULT=9",
        "uint8 VALIDATE_JOINT_ID=10", "uint8 UNDEFINED_SAFETY_MODE=11", "uint8 AUTOMATIC_MODE_SAFEGUARD_STOP=12",
        "uint8 SYSTEM_THREE_POSITION_ENABLING_STOP=13", "uint8 mode" } },
    { "ProgramState",
      declarationsOf<dm::ProgramState>(),
      { "string STOPPED=STOPPED", "string PLAYING=PLAYING", "string PAUSED=PAUSED", "string state" } },
    { "AddToLog request", declarationsOf<dm::AddToLog::Request>(), { "string message" } },
    { "Popup request", declarationsOf<dm::Popup::Request>(), { "string message" } },
    { "Load request", declarationsOf<dm::Load::Request>(), { "string filename" } },
    { "RawRequest request", declarationsOf<dm::RawRequest::Request>(), { "string query" } },
    { "AddToLog response", declarationsOf<dm::AddToLog::Response>(), { "string answer", "bool success" } },
    { "Popup response", declarationsOf<dm::Popup::Response>(), { "string answer", "bool success" } },
    { "Load response", declarationsOf<dm::Load::Response>(), { "string answer", "bool success" } },
    { "RawRequest response", declarationsOf<dm::RawRequest::Response>(), { "string answer" } },
    { "GetLoadedProgram response",
      declarationsOf<dm::GetLoadedProgram::Response>(),
      { "string answer", "string program_name", "bool success" } },
    { "GetProgramState response",
      declarationsOf<dm::GetProgramState::Response>(),
      { "ProgramState state", "string program_name", "string answer", "bool success" } },
    { "GetRobotMode response",
      declarationsOf<dm::GetRobotMode::Response>(),
      { "RobotMode robot_mode", "string answer", "bool success" } },
    { "GetSafetyMode response",
      declarationsOf<dm::GetSafetyMode::Response>(),
      { "SafetyMode safety_mode", "string answer", "bool success" } },
    { "IsInRemoteControl response",
      declarationsOf<dm::IsInRemoteControl::Response>(),
      { "string answer", "bool in_remote_control", "bool success" } },
    { "IsProgramRunning response",
      declarationsOf<dm::IsProgramRunning::Response>(),
      { "string answer", "bool program_running", "bool success" } },
    { "IsProgramSaved response",
      declarationsOf<dm::IsProgramSaved::Response>(),
      { "string answer", "string program_name", "bool program_saved", "bool success" } },
  };
  // A failed EXPECT_EQ does not end the test, so one run reports each row that differs. The label
  // is streamed in because the two lists alone may not identify the type: AddToLog, Popup and Load
  // expect the same response lines.
  for (const DeclarationCase& c : cases)
    EXPECT_EQ(c.actual, c.expected) << c.type;

  // These services take no arguments. A field added to one of the requests would also change that
  // service's md5sum, since the sum covers both the request and the response.
  const Lines empty;
  EXPECT_EQ(declarationsOf<dm::GetLoadedProgram::Request>(), empty);
  EXPECT_EQ(declarationsOf<dm::GetProgramState::Request>(), empty);
  EXPECT_EQ(declarationsOf<dm::GetRobotMode::Request>(), empty);
  EXPECT_EQ(declarationsOf<dm::GetSafetyMode::Request>(), empty);
  EXPECT_EQ(declarationsOf<dm::IsInRemoteControl::Request>(), empty);
  EXPECT_EQ(declarationsOf<dm::IsProgramRunning::Request>(), empty);
  EXPECT_EQ(declarationsOf<dm::IsProgramSaved::Request>(), empty);
}
