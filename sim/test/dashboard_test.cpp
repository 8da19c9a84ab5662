// Dashboard server: the controller's state machine behind the commands, answer texts, series
// differences and remote control.
#include "robot_sim/controller.h"

#include "test_helpers.h"

#include <gtest/gtest.h>

using namespace robot_sim;
using test::Conn;

namespace
{
// A loopback address of this file's own, so that the fixed dashboard port 29999 does not clash
// with other test programs running in parallel.
const char* const kAddress = "127.0.77.3";

// Holds one controller and one dashboard client per test. Tests call start themselves instead of
// relying on SetUp, because each one first adjusts its Config.
class DashboardTest : public ::testing::Test
{
protected:
  void start(Config config)
  {
    controller_ = std::make_unique<Controller>(config);
    controller_->start();
    conn_ = test::connectTo(kAddress, 29999);
    ASSERT_TRUE(conn_);
    std::string greeting;
    // The server speaks first. The greeting has to be read here, or the first ask would take it
    // for its answer.
    ASSERT_TRUE(conn_->readLine(greeting));
    EXPECT_EQ(greeting, "Connected: Universal Robots Dashboard Server");
  }

  /// Asks until the answer matches (state changes take a moment); returns the last answer.
  std::string eventually(const std::string& command, const std::string& expected)
  {
    std::string answer;
    // Sends the command again on each attempt, so it suits queries and commands that may be
    // repeated. After a timeout the last answer is still returned, and the caller's EXPECT_EQ can
    // show it.
    test::waitUntil([&] {
      answer = conn_->ask(command);
      return answer == expected;
    });
    return answer;
  }

  std::unique_ptr<Controller> controller_;
  // Declared after the controller and therefore destroyed first, so the client disconnects before
  // the controller goes away.
  std::unique_ptr<Conn> conn_;
};

TEST_F(DashboardTest, PowerBrakesAndProgramWalk)
{
  Config config = test::testConfig(kAddress);
  config.robot_mode = robot_mode::kPowerOff;
  start(config);

  struct Step
  {
    const char* command;
    const char* answer;
    const char* then;  // follow-up query
    const char* then_answer;
  };
  // The rows form one walk in which each step depends on the state left by those before it. Play
  // fails while powered off and also in IDLE; it works once the brakes are released. A refused
  // load keeps the previous program, and a bare name is reported under /programs/ by one query but
  // without the directory by programState. Stop answers "Stopped" even when nothing runs, while
  // pause then fails.
  const std::vector<Step> steps = {
    { "robotmode", "Robotmode: POWER_OFF", nullptr, nullptr },
    { "get loaded program", "No program loaded", nullptr, nullptr },
    { "load missing.txt", "File not found: missing.txt", "get loaded program", "No program loaded" },
    { "load zantor.urp", "Loading program: zantor.urp", "get loaded program", "Loaded program: /programs/zantor.urp" },
    { "play", "Failed to execute: play", "running", "Program running: false" },
    { "power on", "Powering on", "robotmode", "Robotmode: IDLE" },
    { "play", "Failed to execute: play", "programState", "STOPPED zantor.urp" },
    { "brake release", "Brake releasing", "robotmode", "Robotmode: RUNNING" },
    { "play", "Starting program", "programState", "PLAYING zantor.urp" },
    { "running", "Program running: true", nullptr, nullptr },
    { "pause", "Pausing program", "programState", "PAUSED zantor.urp" },
    { "running", "Program running: false", nullptr, nullptr },
    { "play", "Starting program", "programState", "PLAYING zantor.urp" },
    { "stop", "Stopped", "programState", "STOPPED zantor.urp" },
    { "pause", "Failed to execute: pause", nullptr, nullptr },
    { "stop", "Stopped", nullptr, nullptr },
    { "isProgramSaved", "true zantor.urp", nullptr, nullptr },
    { "safetymode", "Safetymode: NORMAL", nullptr, nullptr },
    { "popup hello there", "showing popup", nullptr, nullptr },
    { "close popup", "closing popup", nullptr, nullptr },
    { "addToLog something happened", "Added log message", nullptr, nullptr },
    { "addToLog", "No log message to add", nullptr, nullptr },
    { "load installation default.installation", "Loading installation: default.installation", nullptr, nullptr },
    { "load installation x.urp", "File not found: x.urp", nullptr, nullptr },
    { "PolyscopeVersion", "URSoftware 5.11.1.108318 (Jun 20 2021)", nullptr, nullptr },
    { "fly away", "could not understand: 'fly away'", nullptr, nullptr },
    { "", "could not understand: ''", nullptr, nullptr },
    { "power off", "Powering off", "robotmode", "Robotmode: POWER_OFF" },
  };
  for (const auto& step : steps)
  {
    // The direct answer is checked at once, but the follow-up is polled: "Powering on" only
    // announces the change, and the mode reaches IDLE a little later.
    EXPECT_EQ(conn_->ask(step.command), step.answer) << step.command;
    if (step.then)
    {
      EXPECT_EQ(eventually(step.then, step.then_answer), step.then_answer) << "after " << step.command;
    }
  }
  const auto commands = controller_->dashboardCommands();
  ASSERT_FALSE(commands.empty());
  // The record keeps arrival order and starts with the first row; the greeting is not part of it.
  EXPECT_EQ(commands.front(), "robotmode");
  EXPECT_EQ(conn_->ask("quit"), "Disconnected");
  EXPECT_TRUE(conn_->closedByPeer());
}

TEST_F(DashboardTest, PlayedProgramEndsAfterItsDurationAndPowerOffStopsIt)
{
  Config config = test::testConfig(kAddress);
  // The program ends by itself 0.3 s after play, without a stop command, so "running" is polled
  // until it turns false.
  config.program_duration = 0.3;
  config.loaded_program = "/programs/short.urp";
  start(config);
  EXPECT_EQ(conn_->ask("play"), "Starting program");
  EXPECT_EQ(eventually("running", "Program running: false"), "Program running: false");

  // A duration of 0 means that the program does not end on its own. It is set before play so that
  // the stop seen below can come only from the power off.
  controller_->setProgramDuration(0.0);
  EXPECT_EQ(conn_->ask("play"), "Starting program");
  EXPECT_EQ(conn_->ask("running"), "Program running: true");
  EXPECT_EQ(conn_->ask("power off"), "Powering off");
  // Asked once, not polled: the program must already be stopped when "Powering off" has been
  // answered.
  EXPECT_EQ(conn_->ask("running"), "Program running: false");
  EXPECT_EQ(controller_->runtimeState(), runtime_state::kStopped);
}

TEST_F(DashboardTest, ProtectiveStopUnlocksOnlyAfterTheHoldTime)
{
  Config config = test::testConfig(kAddress);
  // Shortens the hold to half a second to keep the test fast. The refusal text below still says
  // 5s, because its wording does not follow this setting.
  config.protective_stop_hold = 0.5;
  config.loaded_program = "p.urp";
  start(config);
  EXPECT_EQ(conn_->ask("play"), "Starting program");
  controller_->setSafetyMode(safety_mode::kProtectiveStop);
  EXPECT_EQ(conn_->ask("safetymode"), "Safetymode: PROTECTIVE_STOP");
  // The protective stop pauses the running program instead of stopping it, so it remains loaded
  // and resumable.
  EXPECT_EQ(conn_->ask("programState"), "PAUSED p.urp");
  EXPECT_EQ(conn_->ask("unlock protective stop"),
            "Cannot unlock protective stop until 5s after occurrence. Always inspect cause of protective stop "
            "before unlocking");
  // Repeats the unlock itself until it is accepted. That works because a refused attempt does not
  // restart the hold time.
  EXPECT_EQ(eventually("unlock protective stop", "Protective stop releasing"), "Protective stop releasing");
  EXPECT_EQ(conn_->ask("safetystatus"), "Safetystatus: NORMAL");
}

TEST_F(DashboardTest, ESeriesRemoteControlGatesStateChanges)
{
  // The test configuration starts with remote control on, which the first query confirms before it
  // is switched off.
  start(test::testConfig(kAddress));
  EXPECT_EQ(conn_->ask("is in remote control"), "true");
  EXPECT_EQ(conn_->ask("clear operational mode"),
            "No longer controlling the operational mode. Current operational mode: 'AUTOMATIC'.");
  controller_->setRemoteControl(false);
  EXPECT_EQ(conn_->ask("is in remote control"), "false");
  // Keeps the refusal as received instead of spelling it out, then expects the same text for load.
  // The gate therefore answers alike for different commands.
  const std::string refused = conn_->ask("power off");
  EXPECT_NE(refused, "Powering off");
  EXPECT_EQ(conn_->ask("load x.urp"), refused);
  // Confirms that the refused power off changed nothing. Queries such as robotmode are still
  // answered without remote control.
  EXPECT_EQ(controller_->robotMode(), robot_mode::kRunning);
  EXPECT_EQ(conn_->ask("robotmode"), "Robotmode: RUNNING");
}

TEST_F(DashboardTest, CB3HasNoRemoteControlOrOperationalModeCommands)
{
  Config config = test::testConfig(kAddress);
  config.series = Series::CB3;
  start(config);
  controller_->setRemoteControl(false);  // no effect on CB3
  // On this series the command is unknown, so the reply is the general one for text that is not
  // understood, not a refusal.
  EXPECT_EQ(conn_->ask("is in remote control"), "could not understand: 'is in remote control'");
  EXPECT_EQ(conn_->ask("clear operational mode"), "could not understand: 'clear operational mode'");
  EXPECT_EQ(conn_->ask("PolyscopeVersion"), "URSoftware 3.15.7.106 (Jun 20 2021)");
  // Accepted although remote control was set to false above, which shows that the gate does not
  // apply to CB3.
  EXPECT_EQ(conn_->ask("power off"), "Powering off");
  EXPECT_EQ(conn_->ask("robotmode"), "Robotmode: POWER_OFF");
}

}  // namespace
