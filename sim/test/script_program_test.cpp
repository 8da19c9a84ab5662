// Programs other than the external-control program: the variable-writing program of the IO adapter
// (globals recorded, confirmation connection opened), the conditions for running a program, and
// secondary programs.
#include "robot_sim/controller.h"

#include "test_helpers.h"

#include <gtest/gtest.h>

using namespace robot_sim;
using test::Conn;

namespace
{
// The variable program repeats this address, together with port 22700, as literal text; all three
// places must change together.
const char* const kAddress = "127.0.77.6";

// One global for each kind of value the test expects: int, float, string and pose. The limit
// 4294967295 does not fit a signed 32-bit integer, and the label has spaces inside its quotes that
// must survive.
const char* const kVariableProgram = "def setVariableProg():\n"
                                     "global count = 3\n"
                                     "global limit = 4294967295\n"
                                     "global speed = 0.250000\n"
                                     "global label = \" hi \"\n"
                                     "global target = p[0.100000, 0.200000, 0.300000, 0.000000, 0.000000, 3.141593]\n"
                                     "socket_open(\"127.0.77.6\", 22700)\n"
                                     "end\n";

// Has no SetUp because the tests need different configurations; each one calls start() before it
// connects.
class ScriptProgramTest : public ::testing::Test
{
protected:
  // make_unique builds the new controller before the assignment destroys an old one, so a test
  // that starts twice has to reset controller_ first, or both would exist on the same address.
  void start(Config config)
  {
    controller_ = std::make_unique<Controller>(config);
    controller_->start();
  }

  /// Sends a program the way the IO adapter does: read up to the first line feed, check the reply,
  /// write the script, close.
  void sendLikeTheIoAdapter(const std::string& script)
  {
    // The connection lives until the end of this function, so returning closes it right after the
    // script is written. A failed ASSERT leaves only this helper and not the calling test.
    auto conn = test::connectTo(kAddress, 30002);
    ASSERT_TRUE(conn);
    std::string first_line;
    ASSERT_TRUE(conn->readLine(first_line));
    EXPECT_NE(first_line.find("URControl"), std::string::npos);
    ASSERT_TRUE(conn->send(script));
  }

  std::unique_ptr<Controller> controller_;
};

TEST_F(ScriptProgramTest, VariableProgramRecordsGlobalsAndConfirmsByConnecting)
{
  start(test::testConfig(kAddress));
  // Must be listening before the script is sent, since the program connects to it while running.
  test::Listener confirmation(kAddress, 22700);
  sendLikeTheIoAdapter(kVariableProgram);
  auto confirm = confirmation.accept();
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->peerAddress(), kAddress);
  // The script opens the socket but never closes it, so the close seen here has to come from the
  // end of the program.
  EXPECT_TRUE(confirm->closedByPeer());
  EXPECT_TRUE(test::waitUntil([&] { return controller_->runtimeState() == runtime_state::kStopped; }));

  const auto globals = controller_->globals();
  ASSERT_EQ(globals.size(), 5u);
  // Listed in the order of definition, because the loop compares by index. Values are the source
  // text, so the float keeps its trailing zeros and the string its quotes.
  const std::vector<std::vector<std::string>> expected = {
    { "count", "int", "3" },
    { "limit", "int", "4294967295" },
    { "speed", "float", "0.250000" },
    { "label", "string", "\" hi \"" },
    { "target", "pose", "p[0.100000, 0.200000, 0.300000, 0.000000, 0.000000, 3.141593]" },
  };
  for (size_t i = 0; i < expected.size(); ++i)
  {
    EXPECT_EQ(globals[i].name, expected[i][0]);
    EXPECT_EQ(globals[i].type, expected[i][1]);
    EXPECT_EQ(globals[i].value, expected[i][2]);
  }
  ASSERT_EQ(controller_->receivedScripts().size(), 1u);
  EXPECT_EQ(controller_->receivedScripts()[0].text, kVariableProgram);
}

TEST_F(ScriptProgramTest, ProgramsNeedARunningRobotAndRemoteControl)
{
  struct Case
  {
    const char* what;
    int32_t robot_mode;
    bool remote;
  };
  // Each case breaks just one of the two conditions, so neither can hide behind the other.
  for (const Case& c : { Case{ "powered off", robot_mode::kPowerOff, true },
                         Case{ "local control", robot_mode::kRunning, false } })
  {
    Config config = test::testConfig(kAddress);
    config.robot_mode = c.robot_mode;
    config.remote_control = c.remote;
    start(config);
    test::Listener confirmation(kAddress, 22700);
    sendLikeTheIoAdapter(kVariableProgram);
    // Waiting until the script has been received makes the checks below meaningful: the program
    // arrived and still did not run. The 500 ms give a wrongly started program time to connect.
    EXPECT_TRUE(test::waitUntil([&] { return controller_->receivedScripts().size() == 1; })) << c.what;
    EXPECT_FALSE(confirmation.accept(500)) << c.what;
    EXPECT_TRUE(controller_->globals().empty()) << c.what;
    // Frees the address before the next pass starts another controller on it.
    controller_.reset();
  }
}

TEST_F(ScriptProgramTest, SecondaryProgramsRunBesideThePrimaryProgram)
{
  Config config = test::testConfig(kAddress);
  config.loaded_program = "/programs/main.urp";
  // The test relies on a program with duration 0.0 still playing when its state is asked further
  // down.
  config.program_duration = 0.0;
  start(config);
  auto dashboard = test::connectTo(kAddress, 29999);
  ASSERT_TRUE(dashboard);
  std::string line;
  // Takes the greeting line off the stream; otherwise ask() would return it as the answer to
  // "play".
  ASSERT_TRUE(dashboard->readLine(line));
  EXPECT_EQ(dashboard->ask("play"), "Starting program");

  auto primary = test::connectTo(kAddress, 30001);
  ASSERT_TRUE(primary);
  // A "sec" program sets a global and the payload while main.urp goes on playing, as the
  // programState answer confirms.
  ASSERT_TRUE(primary->send("sec side():\n  global seen = True\n  set_payload(1.25)\nend\n"));
  ASSERT_TRUE(test::waitUntil([&] { return controller_->globals().size() == 1; }));
  EXPECT_EQ(controller_->globals()[0].type, "bool");
  EXPECT_DOUBLE_EQ(std::get<double>(controller_->field("payload")), 1.25);
  EXPECT_EQ(dashboard->ask("programState"), "PLAYING main.urp");

  // A def program replaces the played one.
  ASSERT_TRUE(primary->send("def quick():\n  global done = 1\nend\n"));
  // The count reaches 2 because the global of the secondary program is kept when the new program
  // adds its own.
  ASSERT_TRUE(test::waitUntil([&] { return controller_->globals().size() == 2; }));
  // Once the short program ends nothing runs, so the played program was replaced and not just
  // interrupted.
  EXPECT_TRUE(test::waitUntil([&] { return dashboard->ask("running") == "Program running: false"; }));
}

}  // namespace
