// Fault injection and the controller's treatment of bad clients.
#include "robot_sim/controller.h"

#include "test_helpers.h"

#include <gtest/gtest.h>

using namespace robot_sim;
using test::Conn;
using test::rtdePackage;
using test::RtdePackage;

namespace
{
// Differs from the address in external_control_test.cpp, so both test programs can use the same
// port numbers at the same time.
const char* const kAddress = "127.0.77.7";

class FaultTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    controller_ = std::make_unique<Controller>(test::testConfig(kAddress));
    controller_->start();
  }

  /// RTDE client streaming `names` at 125 Hz; nullptr on failure.
  std::unique_ptr<Conn> streamingClient(const std::string& names = "timestamp,actual_q")
  {
    auto conn = test::connectTo(kAddress, 30004);
    RtdePackage reply;
    // The handshake runs in a fixed order: protocol version, output recipe, start. Each request is
    // sent after the previous reply has arrived. The || chain stops at the first failure, and
    // testing conn first keeps a failed connect from being dereferenced.
    if (!conn || !conn->send(rtdePackage('V', test::be16(2))) || !test::readRtdeOfType(*conn, 'V', reply) ||
        !conn->send(rtdePackage('O', test::beDouble(125.0) + names)) || !test::readRtdeOfType(*conn, 'O', reply) ||
        !conn->send(rtdePackage('S')) || !test::readRtdeOfType(*conn, 'S', reply))
      return nullptr;
    return conn;
  }

  std::unique_ptr<Conn> dashboard()
  {
    auto conn = test::connectTo(kAddress, 29999, 200);
    // Reads the greeting here, so that the next line a test reads is the answer to its own
    // command.
    std::string greeting;
    if (!conn || !conn->readLine(greeting))
      return nullptr;
    return conn;
  }

  std::unique_ptr<Controller> controller_;
};

TEST_F(FaultTest, RefusedServersRejectConnectionsUntilReleased)
{
  for (const auto& [channel, port] :
       std::vector<std::pair<Channel, uint16_t>>{ { Channel::Dashboard, 29999 }, { Channel::Rtde, 30004 },
                                                  { Channel::Primary, 30001 }, { Channel::Secondary, 30002 } })
  {
    controller_->setRefuseConnections(channel, true);
    // `port` is a structured binding, which C++17 does not allow a lambda to capture directly, so
    // an init-capture copies it. The wait allows for the setting taking effect a little later.
    EXPECT_TRUE(test::waitUntil([&, port = port] { return !test::connectTo(kAddress, port, 0); }))
        << channelName(channel);
    controller_->setRefuseConnections(channel, false);
    EXPECT_TRUE(test::waitUntil([&, port = port] { return test::connectTo(kAddress, port, 0) != nullptr; }))
        << channelName(channel);
  }
}

TEST_F(FaultTest, ClosedChannelDropsOpenConnectionsOnly)
{
  auto rtde = streamingClient();
  auto dash = dashboard();
  ASSERT_TRUE(rtde && dash);
  controller_->closeChannel(Channel::Rtde);
  EXPECT_TRUE(rtde->closedByPeer());
  EXPECT_EQ(dash->ask("robotmode"), "Robotmode: RUNNING");
  // Closing a channel differs from refusing it: open connections end, yet a new client is accepted
  // and streamed to at once.
  auto again = streamingClient();
  ASSERT_TRUE(again);
  RtdePackage data;
  EXPECT_TRUE(test::readRtdeOfType(*again, 'U', data));
}

TEST_F(FaultTest, HeldStreamKeepsAnsweringRequests)
{
  auto rtde = streamingClient();
  ASSERT_TRUE(rtde);
  RtdePackage package;
  // Makes sure that data flows before the hold, so that the silence afterwards can be put down to
  // the hold.
  ASSERT_TRUE(test::readRtdeOfType(*rtde, 'U', package));
  controller_->setRtdeStreamHeld(true);
  rtde->readFor(100);  // drop what was queued before the hold
  EXPECT_FALSE(test::readRtdeOfType(*rtde, 'U', package, 300));
  // A version request is answered even though data packages are held back, so a client sees a live
  // connection without data.
  ASSERT_TRUE(rtde->send(rtdePackage('v')));
  EXPECT_TRUE(test::readRtdeOfType(*rtde, 'v', package));
  controller_->setRtdeStreamHeld(false);
  EXPECT_TRUE(test::readRtdeOfType(*rtde, 'U', package));
}

TEST_F(FaultTest, StalledDashboardAnswersOnlyWhenReleased)
{
  auto dash = dashboard();
  ASSERT_TRUE(dash);
  controller_->setStalled(Channel::Dashboard, true);
  ASSERT_TRUE(dash->send("robotmode\n"));
  std::string line;
  EXPECT_FALSE(dash->readLine(line, 300));
  controller_->setStalled(Channel::Dashboard, false);
  // No second command is sent: the one that arrived during the stall was kept and is answered
  // after the release.
  ASSERT_TRUE(dash->readLine(line));
  EXPECT_EQ(line, "Robotmode: RUNNING");
}

TEST_F(FaultTest, DashboardDropsAndScriptedAnswers)
{
  // Two drops: each command is recorded, then its connection closes without an answer.
  controller_->setDashboardDrops(2);
  for (int i = 0; i < 2; ++i)
  {
    auto dash = dashboard();
    ASSERT_TRUE(dash);
    ASSERT_TRUE(dash->send("power off\n"));
    EXPECT_TRUE(dash->closedByPeer()) << i;
  }
  auto dash = dashboard();
  ASSERT_TRUE(dash);
  EXPECT_EQ(dash->ask("robotmode"), "Robotmode: RUNNING");  // the dropped commands did not act

  // Scripted answers replace the command's own answer, in order, and the command does not act.
  controller_->queueDashboardAnswer("Robotmode: running");
  controller_->queueDashboardAnswer("Stopped.");
  EXPECT_EQ(dash->ask("robotmode"), "Robotmode: running");
  EXPECT_EQ(dash->ask("power off"), "Stopped.");
  EXPECT_EQ(dash->ask("robotmode"), "Robotmode: RUNNING");

  // Dropping every command until switched off.
  controller_->setDashboardDrops(-1);
  for (int i = 0; i < 3; ++i)
  {
    auto conn = dashboard();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->send("robotmode\n"));
    EXPECT_TRUE(conn->closedByPeer()) << i;
  }
  controller_->setDashboardDrops(0);
  auto last = dashboard();
  ASSERT_TRUE(last);
  // Ends in "\r\n" on purpose: the raw record checked below keeps the line end as sent, while the
  // plain record holds just the command.
  ASSERT_TRUE(last->send("robotmode\r\n"));
  std::string line;
  ASSERT_TRUE(last->readLine(line));
  EXPECT_EQ(line, "Robotmode: RUNNING");

  const std::vector<std::string> raw = controller_->dashboardRawCommands();
  // Ten commands in all: 2 dropped, 1 answered, 3 around the scripted answers, 3 dropped and this
  // last one. Dropped commands are recorded too, which is why the last has index 9.
  ASSERT_EQ(raw.size(), 10u);
  EXPECT_EQ(raw[0], "power off\n");
  EXPECT_EQ(raw[9], "robotmode\r\n");
  EXPECT_EQ(controller_->dashboardCommands()[9], "robotmode");
}

TEST_F(FaultTest, DashboardAnswersCutInHalfCloseTheirConnection)
{
  // The command acts, half of its answer goes out without a line end, then the connection closes.
  controller_->setDashboardCuts(1);
  auto dash = dashboard();
  ASSERT_TRUE(dash);
  ASSERT_TRUE(dash->send("power off\n"));
  // Reads for a fixed time, because the cut answer has no line end for readLine to find. "Powering
  // off" has 12 characters, so 6 arrive.
  EXPECT_EQ(dash->readFor(300), "Poweri");
  EXPECT_TRUE(dash->closedByPeer());
  // Unlike a dropped command, a cut one has acted, so the client loses the answer but not the
  // effect.
  EXPECT_EQ(controller_->robotMode(), robot_mode::kPowerOff);

  // The cut is used up.
  dash = dashboard();
  ASSERT_TRUE(dash);
  EXPECT_EQ(dash->ask("robotmode"), "Robotmode: POWER_OFF");

  // -1 cuts each answer until it is set back to 0. "Stopped" has 7 characters and the half is
  // rounded down, which leaves "Sto".
  controller_->setDashboardCuts(-1);
  for (int i = 0; i < 2; ++i)
  {
    auto conn = dashboard();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->send("stop\n"));
    EXPECT_EQ(conn->readFor(300), "Sto") << i;
    EXPECT_TRUE(conn->closedByPeer()) << i;
  }
  controller_->setDashboardCuts(0);
  auto last = dashboard();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->ask("stop"), "Stopped");
}

TEST_F(FaultTest, DashboardGarbageIsNoiseWithoutALineFeed)
{
  auto dash = dashboard();
  auto idle = dashboard();
  ASSERT_TRUE(dash && idle);
  controller_->sendMalformed(Malformed::DashboardGarbage);
  // The noise goes to each open connection, including one that has not sent a command.
  for (auto* conn : { dash.get(), idle.get() })
  {
    const std::string noise = conn->read(kDashboardGarbageSize);
    ASSERT_EQ(noise.size(), kDashboardGarbageSize);
    // Without a line feed the noise cannot complete a line for a client that reads line by line.
    // The zero byte tests clients that treat the data as C strings.
    EXPECT_EQ(noise.find('\n'), std::string::npos);
    EXPECT_NE(noise.find('\0'), std::string::npos);
  }
  // Sent once; the connection still answers.
  EXPECT_EQ(dash->ask("robotmode"), "Robotmode: RUNNING");
}

TEST_F(FaultTest, MalformedPackagesReachTheClients)
{
  auto rtde = streamingClient("timestamp,actual_q");
  auto primary = test::connectTo(kAddress, 30001);
  ASSERT_TRUE(rtde && primary);
  test::PrimaryMessage version;
  // Takes the version message sent on connecting, which also shows that the primary connection is
  // being served before garbage is requested.
  ASSERT_TRUE(test::readPrimary(*primary, version));

  controller_->sendMalformed(Malformed::RtdeUnknownType);
  RtdePackage package;
  EXPECT_TRUE(test::readRtdeOfType(*rtde, 'X', package));

  controller_->sendMalformed(Malformed::RtdeTruncated);
  bool truncated = false;
  // Regular packages may still be queued ahead of the malformed one, so up to 200 are looked
  // through, about 1.6 s of data at 125 Hz.
  for (int i = 0; i < 200 && !truncated; ++i)
  {
    ASSERT_TRUE(test::readRtdeOfType(*rtde, 'U', package));
    // A full payload is 57 bytes: recipe id 1, timestamp 8 and six joint angles 48. Anything
    // shorter is the truncated package.
    truncated = package.payload.size() < 1 + 8 + 48;
  }
  EXPECT_TRUE(truncated);

  controller_->sendMalformed(Malformed::RtdeOversized);
  bool oversized = false;
  for (int i = 0; i < 200 && !oversized; ++i)
  {
    ASSERT_TRUE(test::readRtdeOfType(*rtde, 'U', package));
    // The 16-bit size field can state at most 65535 bytes and includes the 3-byte header, so the
    // largest payload is 65532 bytes.
    oversized = package.payload.size() == 65535 - 3;
  }
  EXPECT_TRUE(oversized);

  controller_->sendMalformed(Malformed::PrimaryGarbage);
  const std::string garbage = std::string("\x7f\xff\xff\xf0\x10", 5);
  std::string received;
  // The bytes are accumulated because regular messages may come first and the pattern may be split
  // between two reads.
  EXPECT_TRUE(test::waitUntil([&] {
    received += primary->readFor(50);
    return received.find(garbage) != std::string::npos;
  }));
}

TEST_F(FaultTest, BadClientsAreDroppedAndTheControllerKeepsServing)
{
  // RTDE size field below the header size.
  auto rtde = test::connectTo(kAddress, 30004);
  ASSERT_TRUE(rtde);
  // The size field says 1, less than the 3 bytes of the header itself. The explicit length is
  // needed because the text starts with a zero byte, which would otherwise end it.
  ASSERT_TRUE(rtde->send(std::string("\x00\x01\x56", 3)));
  EXPECT_TRUE(rtde->closedByPeer());

  // A protocol request of the wrong size.
  rtde = test::connectTo(kAddress, 30004);
  ASSERT_TRUE(rtde);
  // The version payload has to be two bytes; one is sent.
  ASSERT_TRUE(rtde->send(rtdePackage('V', "\x02")));
  EXPECT_TRUE(rtde->closedByPeer());

  // Unknown package types and data for unknown recipes are answered with a text message.
  rtde = test::connectTo(kAddress, 30004);
  ASSERT_TRUE(rtde);
  // Three packages in one send: an unknown type, a valid version request, and data for recipe 9,
  // which was never set up. These are answered, unlike the two cases above, where the connection
  // is closed.
  ASSERT_TRUE(rtde->send(rtdePackage('Q', "zz") + rtdePackage('V', test::be16(2)) + rtdePackage('U', "\x09")));
  RtdePackage package;
  EXPECT_TRUE(test::readRtdeOfType(*rtde, 'M', package));

  // A dashboard line that never ends.
  auto dash = dashboard();
  ASSERT_TRUE(dash);
  // The result of send is ignored, since the controller may close the connection before all 70000
  // bytes are written.
  dash->send(std::string(70000, 'x'));
  EXPECT_TRUE(dash->closedByPeer());

  EXPECT_TRUE(streamingClient() != nullptr);
  auto fresh = dashboard();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->ask("robotmode"), "Robotmode: RUNNING");
}

}  // namespace

namespace
{
TEST(ControllerStart, PortsInUseFailWithAnExceptionAndLeaveNothingRunning)
{
  Controller first(test::testConfig("127.0.77.10"));
  first.start();
  Config config = test::testConfig("127.0.77.10");
  // The RTDE port is free on purpose, so that one server of the second controller could open while
  // another cannot.
  config.rtde_port = 30014;  // free, but the dashboard port is taken
  Controller second(config);
  EXPECT_THROW(second.start(), std::runtime_error);
  // A failed start must not leave the free port listening. The dashboard greeting read below shows
  // that the first controller is undisturbed by the attempt.
  EXPECT_FALSE(test::connectTo("127.0.77.10", 30014, 0));
  auto dashboard = test::connectTo("127.0.77.10", 29999);
  ASSERT_TRUE(dashboard);
  std::string greeting;
  EXPECT_TRUE(dashboard->readLine(greeting));
}
}  // namespace
