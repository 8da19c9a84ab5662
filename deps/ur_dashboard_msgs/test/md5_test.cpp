// The generated types carry the md5sums of the public ur_dashboard_msgs definitions, so that
// clients built against the public package call our dashboard services.
#include <gtest/gtest.h>

#include <md5_case.h>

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

using msg_test_support::expectMd5sums;
using msg_test_support::message;
using msg_test_support::service;

namespace dm = ur_dashboard_msgs;

// Ties each generated dashboard type to a fixed md5sum, with separate helpers for plain messages
// and for services. ROS compares these sums when two nodes connect and refuses the connection if
// they differ, so an edit to a definition that alters its sum cuts off peers built with the old
// one.
TEST(UrDashboardMsgs, Md5sumsMatchThePublicDefinitions)
{
  // The sum is computed from the definition's content, not from the type's name. AddToLog and
  // Popup therefore share one value: both take "string message" and return an answer and a success
  // flag. Load differs only in naming its request field filename, which is enough to change the
  // sum.
  expectMd5sums({
    message<dm::RobotMode>("73b72d58742c4889c47118411b03a3b4"),
    message<dm::SafetyMode>("5da08725a63d4237bad689481131a84b"),
    message<dm::ProgramState>("0cf2a8b9397741f9e4ac8b71fd354966"),
    service<dm::AddToLog>("2054bf354d51f4d6a4dce330cf7bb805"),
    service<dm::Popup>("2054bf354d51f4d6a4dce330cf7bb805"),
    service<dm::Load>("abbee7d5c683c0b3af261ba331da1fbb"),
    service<dm::RawRequest>("3f9d6cecb9ae062492929b790df89058"),
    service<dm::GetLoadedProgram>("0193dad3cdb834b9f37e420a88468ebe"),
    service<dm::GetProgramState>("522d35a6f2ebd9702cb1e33489e1aa96"),
    service<dm::GetRobotMode>("ef94c03da2e53bb8c576236bb003fe8a"),
    service<dm::GetSafetyMode>("42900ff79a0c74f885536dc5add71b7e"),
    service<dm::IsInRemoteControl>("032fdd19f824627299e7ba024ba3c0bc"),
    service<dm::IsProgramRunning>("290f0cb02c3a44353957f0a92f954209"),
    service<dm::IsProgramSaved>("e922e4e4f5e4157c23417860c8b2336a"),
  });
}
