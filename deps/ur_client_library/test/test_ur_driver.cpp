// UrDriver against a scripted RTDE and primary interface and a test "robot" connecting back.
#include <gtest/gtest.h>

#include <mutex>

#include "fake_rtde.h"
#include "primary_fixtures.h"
#include "ur_client_library/comm/tcp_server.h"
#include "ur_client_library/ur/ur_driver.h"

using namespace urcl;
using namespace urcl_test;

namespace
{
// Addresses of this test binary: 127.0.0.23 and 127.0.0.24; ports 21150..21159.
const char* const ROBOT = "127.0.0.23";
// The two fakes listen on this port and the next at the robot's address; the driver opens the
// other four for connections from the robot. The session test spells 21152, 21154 and 21155 out
// inside the expected program text, so a changed number has to be changed there too.
constexpr int RTDE_PORT = 21150;
constexpr int PRIMARY_PORT = 21151;
constexpr int REVERSE_PORT = 21152;
constexpr int SENDER_PORT = 21153;
constexpr int TRAJECTORY_PORT = 21154;
constexpr int COMMAND_PORT = 21155;

/// What the primary interface received, and how it greets.
struct FakePrimary
{
  // Guards received only. The greeting is read without it, so it has to be in place before the
  // FakePeer that calls serve() exists.
  std::mutex mutex;
  std::string received;
  // The kinematics in this default greeting are what checkCalibration(UR5E_HASH) is compared with
  // in the session test.
  Bytes greeting = concat({ versionMessage("URControl", 5, 11, 1, 108318),
                            robotState({ subPackage(0, Bytes(42, 0)), kinematicsSubPackage(ur5eKinematics()) }) });

  // Greets first, then collects whatever the driver sends until readAvailable() reports false. The
  // lock is taken per chunk and not across the read, so text() can look at the data while a
  // session is still open.
  void serve(Connection& c)
  {
    c.write(greeting);
    std::string chunk;
    while (c.readAvailable(chunk, std::chrono::milliseconds(50)))
    {
      std::lock_guard<std::mutex> lock(mutex);
      received += chunk;
      chunk.clear();
    }
  }
  // Returns a copy, so callers can search or compare it while more data arrives.
  std::string text()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }
  // Polls the whole text collected so far, across all sessions. A part that already came once
  // matches at once, so waiting for a repetition needs a size check instead, as after the second
  // sendRobotProgram().
  bool hasReceived(const std::string& part)
  {
    return waitFor([&] { return text().find(part) != std::string::npos; });
  }
};

/// RTDE and primary interface of the robot address, answered by the fakes.
struct FakeController
{
  // An empty greeting keeps the default of FakePrimary. The replacement is made before the primary
  // peer is created, because its handler sends the greeting without a lock.
  explicit FakeController(const FakeRtdeOptions& rtde_options = FakeRtdeOptions(), const Bytes& greeting = {})
    : options(rtde_options)
  {
    if (!greeting.empty())
      primary.greeting = greeting;
    rtde = std::make_unique<FakePeer>(ROBOT, RTDE_PORT, [this](Connection& c) { serveRtde(c, options, record); });
    primary_peer = std::make_unique<FakePeer>(ROBOT, PRIMARY_PORT, [this](Connection& c) { primary.serve(c); });
  }

  // Options, record and primary are declared before the two peers, so they are destroyed after
  // them: the peers' handlers use all three through the captured this pointer.
  FakeRtdeOptions options;
  FakeRtdeRecord record;
  FakePrimary primary;
  std::unique_ptr<FakePeer> rtde;
  std::unique_ptr<FakePeer> primary_peer;
};

// A function-local static: the file is written at the first call and then shared by the
// configurations of all tests in this binary.
const TempFile& outputRecipe()
{
  static const TempFile file("timestamp\nactual_q\nruntime_state\n");
  return file;
}
const TempFile& inputRecipe()
{
  static const TempFile file("speed_slider_mask\nspeed_slider_fraction\n");
  return file;
}

// A headless setup with the ports of this binary. Tests change single fields of the returned copy
// before init(), for example the gain to get a different program text.
UrDriverConfiguration configuration(const std::string& robot_ip = ROBOT)
{
  UrDriverConfiguration config;
  config.robot_ip = robot_ip;
  config.script_file = EXTERNAL_CONTROL_SCRIPT;
  config.output_recipe_file = outputRecipe().path();
  config.input_recipe_file = inputRecipe().path();
  config.headless_mode = true;
  config.reverse_port = REVERSE_PORT;
  config.script_sender_port = SENDER_PORT;
  config.trajectory_port = TRAJECTORY_PORT;
  config.script_command_port = COMMAND_PORT;
  config.rtde_port = RTDE_PORT;
  config.primary_port = PRIMARY_PORT;
  return config;
}

// What the robot program writes first on the script command socket. The tests expect the program
// state to turn true after these bytes have been sent.
const Bytes HELLO = hex("55524331");

// Tries to bind the port and reports whether that worked. The trial server is gone when the
// function returns, so the port is available again for the caller; exceptions other than
// UrException pass through.
bool portFree(int port)
{
  try
  {
    comm::TCPServer server(port);
    return true;
  }
  catch (const UrException&)
  {
    return false;
  }
}
}  // namespace

TEST(UrDriver, headlessSessionEndToEnd)
{
  FakeRtdeOptions rtde_options;
  // The receive loop further down relies on this number: it reads up to timestamp 2 and then
  // expects no further package.
  rtde_options.data_packages = 3;
  FakeController robot(rtde_options);
  FakeRtdeRecord& rtde_record = robot.record;
  FakePrimary& primary = robot.primary;
  Recorded<bool> states;

  auto driver = std::make_unique<UrDriver>();
  auto config = configuration();
  config.handle_program_state = states.callback();
  // Shows up again as gain=1000 in the program text checked below.
  config.servoj_gain = 1000;
  driver->init(config);

  // The program went out through the primary interface with every placeholder filled in.
  ASSERT_TRUE(primary.hasReceived("\nend\n"));
  // Copied only after the closing end line has arrived, so this is the complete program. Its size
  // is needed again when the program is sent a second time.
  const std::string program = primary.text();
  EXPECT_EQ(program, driver->getRobotProgram());
  EXPECT_EQ(program.find("{{"), std::string::npos);
  EXPECT_NE(program.find("socket_open(\"127.0.0.1\", 21154, \"trajectory_socket\")"), std::string::npos);
  EXPECT_NE(program.find("socket_open(\"127.0.0.1\", 21152, \"reverse_socket\")"), std::string::npos);
  EXPECT_NE(program.find("socket_open(\"127.0.0.1\", 21155, \"script_command_socket\")"), std::string::npos);
  EXPECT_NE(program.find("lookahead_time=0.03, gain=1000"), std::string::npos);
  // rfind() with start position 0 can match at the very beginning only, which makes this a
  // starts-with check.
  EXPECT_EQ(program.rfind("def external_control():\n", 0), 0u);

  EXPECT_EQ(driver->getVersion().major, 5u);
  EXPECT_TRUE(driver->checkCalibration(UR5E_HASH));
  EXPECT_FALSE(driver->checkCalibration(""));
  {
    // The record is filled by the RTDE fake's handler while the driver is running, hence the lock.
    std::lock_guard<std::mutex> lock(rtde_record.mutex);
    EXPECT_EQ(rtde_record.frequency, 500.0);
  }

  // The reverse and script sender ports stay closed; the others accept the robot only.
  EXPECT_TRUE(portFree(REVERSE_PORT));
  EXPECT_TRUE(portFree(SENDER_PORT));
  auto stranger = connectTo("127.0.0.1", COMMAND_PORT, "127.0.0.1");
  EXPECT_TRUE(stranger.closedByPeer());
  EXPECT_TRUE(states.get().empty());

  auto trajectory_socket = connectTo("127.0.0.1", TRAJECTORY_PORT, ROBOT);
  auto command_socket = connectTo("127.0.0.1", COMMAND_PORT, ROBOT);
  command_socket.write(HELLO);
  ASSERT_TRUE(waitFor([&] { return states.get() == std::vector<bool>{ true }; }));

  // Trajectory round trip.
  Recorded<control::TrajectoryResult> results;
  driver->getTrajectoryPointInterface().addTrajectoryEndCallback(results.callback());
  // A finished connect on the client side does not mean that the server has accepted it yet.
  // Without this wait the first write could find no client and return false.
  ASSERT_TRUE(waitFor([&] { return driver->getTrajectoryPointInterface().clientConnected(); }));
  // The 2 announces the two points written next. The timeout is left at its default, which the
  // expected frame below spells out as 200 ms.
  EXPECT_TRUE(driver->writeTrajectoryControlMessage(control::TrajectoryControlMessage::TRAJECTORY_START, 2));
  EXPECT_TRUE(driver->writeTrajectoryPoint({ 0, -1.57, 1.57, 0, 0, 0 }, false, 2.0f));
  EXPECT_TRUE(driver->writeTrajectorySplinePoint({ 0, 0, 0, 0, 0, 0 }, { 0, 0, 0, 0, 0, 0 }, { 1, 0, 0, 0, 0, 0 }, 1.0f));
  // One control frame and two point frames of 88 bytes each, 264 bytes in total.
  const Bytes frames = trajectory_socket.read(3 * 88);
  EXPECT_EQ(Bytes(frames.begin(), frames.begin() + 88),
            control::frameBytes(control::encodeTrajectoryControl(control::TrajectoryControlMessage::TRAJECTORY_START, 2,
                                                                 RobotReceiveTimeout::millisec(200))
                                    .data(),
                                control::TRAJECTORY_FRAME_LENGTH));
  // Byte 87 is the last one of a frame and tells the kind of point. For the second frame that is
  // index 88 + 87 = 175, for the third 2 * 88 + 87 = 263.
  EXPECT_EQ(frames[88 + 87], 0);      // joint point
  EXPECT_EQ(frames[2 * 88 + 87], 3);  // quintic spline point
  // The robot's answer is a four-byte result; zero arrives at the callback as success.
  trajectory_socket.write(hex("00000000"));
  ASSERT_TRUE(waitFor([&] { return results.size() == 1; }));
  EXPECT_EQ(results.get().front(), control::TrajectoryResult::TRAJECTORY_RESULT_SUCCESS);

  // Script commands go to the connected robot program.
  EXPECT_TRUE(driver->zeroFTSensor());
  EXPECT_TRUE(driver->setPayload(2.0f, { 0, 0, 0.05 }));
  EXPECT_TRUE(driver->setToolVoltage(ToolVoltage::_24V));
  EXPECT_FALSE(driver->setToolVoltage(static_cast<ToolVoltage>(5)));
  // Each command is 8 integers of 4 bytes, so three accepted commands make 3 * 32 = 96 bytes, in
  // the order of the calls.
  EXPECT_EQ(command_socket.read(96), concat({ control::frameBytes(control::encodeZeroFTSensor().data(), 8),
                                              control::frameBytes(control::encodeSetPayload(2.0, { 0, 0, 0.05 }).data(), 8),
                                              control::frameBytes(control::encodeSetToolVoltage(ToolVoltage::_24V).data(), 8) }));

  // URScript and the program again through the primary interface.
  EXPECT_TRUE(driver->sendScript("textmsg(\"hello\")\n"));
  ASSERT_TRUE(primary.hasReceived("textmsg(\"hello\")\n"));
  EXPECT_TRUE(driver->sendRobotProgram());
  // The 17 is the length of the textmsg line including its newline. The exact total shows that the
  // program came twice, the script once and nothing else.
  ASSERT_TRUE(waitFor([&] { return primary.text().size() == 2 * program.size() + 17; }));

  // RTDE stream.
  EXPECT_EQ(driver->getDataPackage(), nullptr);  // not started yet
  driver->startRTDECommunication();
  // Starts below zero so that the loop runs at least once; it ends with the first package whose
  // timestamp is 2 or more.
  double timestamp = -1;
  while (timestamp < 2)
  {
    auto package = driver->getDataPackage();
    ASSERT_NE(package, nullptr);
    ASSERT_TRUE(package->getData("timestamp", timestamp));
  }
  EXPECT_EQ(driver->getDataPackage(), nullptr);
  EXPECT_TRUE(driver->getRTDEWriter().sendSpeedSlider(0.5));
  EXPECT_TRUE(waitFor([&] { return rtde_record.inputPackageCount() == 1; }));

  // Without the robot program, destruction closes the channels.
  command_socket.close();
  // The program has to be gone before the driver is destroyed. With a live program connection the
  // channels would be kept for a next driver, and the port checks below would fail.
  ASSERT_TRUE(waitFor([&] { return states.get() == std::vector<bool>{ true, false }; }));
  driver.reset();
  // Still the same two entries: destroying the driver does not report a second false.
  EXPECT_EQ(states.get(), (std::vector<bool>{ true, false }));
  EXPECT_TRUE(trajectory_socket.closedByPeer());
  EXPECT_TRUE(portFree(TRAJECTORY_PORT));
  EXPECT_TRUE(portFree(COMMAND_PORT));
}

TEST(UrDriver, programStateFollowsTheScriptCommandConnection)
{
  FakeController robot;
  FakePrimary& primary = robot.primary;
  Recorded<bool> states;
  auto config = configuration();
  config.handle_program_state = states.callback();
  config.headless_mode = false;
  // Declared after states and robot, so it is destroyed first and its callback never meets a dead
  // recorder.
  UrDriver driver;
  driver.init(config);

  // Not headless: the program is served on request and not sent on its own.
  EXPECT_FALSE(driver.sendRobotProgram());
  // This port is open in this mode only; the headless session above finds it free.
  auto sender = connectTo("127.0.0.1", SENDER_PORT, ROBOT);
  sender.write("request_program\n");
  EXPECT_EQ(sender.readUntil("\nend\n"), driver.getRobotProgram());
  EXPECT_EQ(primary.text(), "");

  // Without the robot program the commands become secondary programs on the primary interface.
  EXPECT_TRUE(driver.zeroFTSensor());
  ASSERT_TRUE(primary.hasReceived("sec zero_ftsensor():\n  zero_ftsensor()\nend\n"));
  EXPECT_TRUE(driver.setPayload(1.5f, { 0.1, 0.0, -0.25 }));
  ASSERT_TRUE(primary.hasReceived("sec payload():\n  set_payload(1.5, [0.1, 0.0, -0.25])\nend\n"));
  EXPECT_TRUE(driver.setToolVoltage(ToolVoltage::_12V));
  ASSERT_TRUE(primary.hasReceived("sec tool_voltage():\n  set_tool_voltage(12)\nend\n"));
  // No trajectory client is connected, and unlike the commands above a trajectory has no detour
  // through the primary interface.
  EXPECT_FALSE(driver.writeTrajectoryControlMessage(control::TrajectoryControlMessage::TRAJECTORY_START, 1));

  // Each round adds one true and one false, so the sizes waited for are 1 and 2, then 3 and 4. No
  // trajectory socket is opened here: the script command connection alone decides the state.
  for (int i = 0; i < 2; ++i)
  {
    auto command = connectTo("127.0.0.1", COMMAND_PORT, ROBOT);
    command.write(HELLO);
    ASSERT_TRUE(waitFor([&] { return states.get().size() == static_cast<size_t>(2 * i + 1); }));
    command.close();
    ASSERT_TRUE(waitFor([&] { return states.get().size() == static_cast<size_t>(2 * i + 2); }));
  }
  EXPECT_EQ(states.get(), (std::vector<bool>{ true, false, true, false }));
}

TEST(UrDriver, toolCommunication)
{
  FakePrimary primary;
  FakePeer primary_peer(ROBOT, PRIMARY_PORT, [&](Connection& c) { primary.serve(c); });
  // Version 3 has to come first. Both rounds share the primary peer, and its session count is
  // expected to be zero after the refused init.
  for (const uint32_t major : { 3u, 5u })
  {
    FakeRtdeOptions options;
    options.major = major;
    FakeRtdeRecord record;
    // Created anew in each round on the same port, since the reported version differs. It is
    // declared after options and record, which its handler uses by reference.
    FakePeer rtde(ROBOT, RTDE_PORT, [&](Connection& c) { serveRtde(c, options, record); });
    auto config = configuration();
    config.tool_comm_setup = std::make_unique<ToolCommSetup>();
    config.tool_comm_setup->setToolVoltage(ToolVoltage::_24V);
    config.tool_comm_setup->setBaudRate(115200);
    UrDriver driver;
    if (major < 5)
    {
      try
      {
        driver.init(config);
        ADD_FAILURE() << "CB3 accepted tool communication";
      }
      catch (const ToolCommNotAvailable& e)
      {
        EXPECT_NE(std::string(e.what()).find("tool communication"), std::string::npos) << e.what();
      }
      // Nothing stays open after a failed init.
      EXPECT_TRUE(portFree(TRAJECTORY_PORT));
      EXPECT_TRUE(portFree(COMMAND_PORT));
      // The refusal comes from the version learned over RTDE, before the primary interface is
      // contacted at all.
      EXPECT_EQ(primary_peer.sessions(), 0);
      continue;
    }
    driver.init(config);
    const std::string& program = driver.getRobotProgram();
    // The two tool lines stand directly behind the function header. Only voltage and baud rate
    // were set above; the remaining arguments are the defaults of ToolCommSetup.
    EXPECT_EQ(program.rfind("def external_control():\n  set_tool_voltage(24)\n"
                            "  set_tool_communication(True, 115200, 1, 1, 1.0, 0.0)\n",
                            0),
              0u)
        << program.substr(0, 200);
  }
}

TEST(UrDriver, connectionFailuresAreUrExceptions)
{
  UrDriver unreachable;
  try
  {
    // None of the fakes listens at this address, so the very first connection fails and the
    // message has to name RTDE.
    unreachable.init(configuration("127.0.0.24"));
    ADD_FAILURE() << "init succeeded without a robot";
  }
  catch (const UrException& e)
  {
    EXPECT_NE(std::string(e.what()).find("RTDE"), std::string::npos) << e.what();
  }
  // After a failed init this throws, whereas a driver that is initialized but not yet streaming
  // returns a null pointer.
  EXPECT_THROW(unreachable.getDataPackage(), UrException);

  FakeRtdeRecord record;
  FakePeer rtde(ROBOT, RTDE_PORT, [&](Connection& c) { serveRtde(c, FakeRtdeOptions(), record); });
  auto missing_script = configuration();
  missing_script.script_file = "/nonexistent/external_control.urscript";
  EXPECT_THROW(UrDriver().init(missing_script), UrException);
  auto missing_recipe = configuration();
  missing_recipe.input_recipe_file = "/nonexistent/input.txt";
  EXPECT_THROW(UrDriver().init(missing_recipe), UrException);
  // Both missing files were noticed before any connection to the robot was made.
  EXPECT_EQ(rtde.sessions(), 0);

  // A primary interface that sends a broken stream.
  FakePrimary broken;
  broken.greeting = hex("7FFFFFFF 10 00 00");
  FakePeer primary_peer(ROBOT, PRIMARY_PORT, [&](Connection& c) { broken.serve(c); });
  try
  {
    // The RTDE fake is still running, so init() gets past that stage and the error has to come
    // from the primary interface.
    UrDriver().init(configuration());
    ADD_FAILURE() << "init accepted a broken primary stream";
  }
  catch (const UrException& e)
  {
    EXPECT_NE(std::string(e.what()).find("Primary interface"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(portFree(TRAJECTORY_PORT));
}

TEST(UrDriver, unknownPrimaryMessagesAreSkipped)
{
  FakeRtdeOptions options;
  options.major = 3;
  // Mixes unknown messages and an unknown sub-package with usable ones. The version message says
  // 3.15 on purpose: it differs from the 3.11 expected below, which shows which source is used.
  FakeController robot(options, concat({ message(25, Bytes(300, 9)), message(0xEE, {}),
                                         versionMessage("URControl", 3, 15, 7, 106), message(23, Bytes(10, 1)),
                                         robotState({ subPackage(77, Bytes(5, 5)) }),
                                         robotState({ kinematicsSubPackage(ur5eKinematics(), 16) }) }));
  UrDriver driver;
  driver.init(configuration());
  EXPECT_EQ(driver.getVersion().minor, 11u);  // the RTDE version counts
  {
    std::lock_guard<std::mutex> lock(robot.record.mutex);
    // A quarter of the 500 Hz that the session test sees with major version 5.
    EXPECT_EQ(robot.record.frequency, 125.0);
  }
  // The kinematics came in a later state message than the first one.
  EXPECT_TRUE(waitFor([&] { return driver.checkCalibration(UR5E_HASH); }));
}

namespace
{
/// The robot program's connections back to the host, opened from the robot's address.
struct FakeProgram
{
  // Members are initialized in the order of their declaration, so both sockets are connected
  // before the hello is written. When the state turns true, the trajectory connection has
  // therefore been made as well.
  FakeProgram()
    : trajectory(connectTo("127.0.0.1", TRAJECTORY_PORT, ROBOT)), command(connectTo("127.0.0.1", COMMAND_PORT, ROBOT))
  {
    command.write(HELLO);
  }
  Connection trajectory;
  Connection command;
};

// Builds the expected bytes with the library's own encoder. Comparisons with it check which
// message was sent, not the layout of the frame.
Bytes controlFrame(control::TrajectoryControlMessage message, int points, const RobotReceiveTimeout& timeout)
{
  return control::frameBytes(control::encodeTrajectoryControl(message, points, timeout).data(),
                             control::TRAJECTORY_FRAME_LENGTH);
}

using Result = control::TrajectoryResult;
}  // namespace

// A robot link glitch makes the user drop its UrDriver and make a new one: the robot program keeps its connections, and
// the new driver uses them without sending the program again.
TEST(UrDriver, theNextDriverTakesOverTheRobotProgramsConnections)
{
  FakeController robot;
  Recorded<bool> states;
  Recorded<Result> results;
  auto config = configuration();
  config.handle_program_state = states.callback();
  auto first = std::make_unique<UrDriver>();
  first->init(config);
  first->registerTrajectoryDoneCallback(results.callback());
  ASSERT_TRUE(robot.primary.hasReceived("\nend\n"));
  // Baseline for the later check that the second driver sent no program.
  const size_t sent = robot.primary.text().size();
  FakeProgram program;
  ASSERT_TRUE(waitFor([&] { return states.get() == std::vector<bool>{ true }; }));
  ASSERT_TRUE(first->writeTrajectoryControlMessage(control::TrajectoryControlMessage::TRAJECTORY_START, 1));
  // Takes the start frame off the socket, so that the next 88 bytes read are the cancel frame.
  program.trajectory.read(88);

  // The first driver goes: its trajectory ends once, as failure, and the robot is told to cancel it; the program's
  // connections stay and its state is not reported false.
  first.reset();
  // Checked without waiting: the callback has to have run by the time reset() returns.
  EXPECT_EQ(results.get(), std::vector<Result>{ Result::TRAJECTORY_RESULT_FAILURE });
  EXPECT_EQ(program.trajectory.read(88),
            controlFrame(control::TrajectoryControlMessage::TRAJECTORY_CANCEL, 0, RobotReceiveTimeout::off()));
  EXPECT_TRUE(program.command.silent());
  // The listening port stays bound although no driver exists at this moment.
  EXPECT_FALSE(portFree(COMMAND_PORT));
  EXPECT_EQ(states.get(), std::vector<bool>{ true });

  // The next driver for the same robot, ports and program takes them over.
  Recorded<bool> next_states;
  Recorded<Result> next_results;
  config.handle_program_state = next_states.callback();
  UrDriver second;
  second.init(config);
  second.registerTrajectoryDoneCallback(next_results.callback());
  // Also without waiting: the new driver learns of the running program during the takeover, with
  // no new hello from the program.
  EXPECT_EQ(next_states.get(), std::vector<bool>{ true });
  // Gives a program sent by mistake time to arrive; comparing the sizes at once could miss it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(robot.primary.text().size(),
            sent);  // the program was not sent again

  // The robot's answer for the cancelled trajectory goes nowhere; the next one runs as usual.
  program.trajectory.write(hex("00000001"));
  ASSERT_TRUE(second.writeTrajectoryControlMessage(control::TrajectoryControlMessage::TRAJECTORY_START, 0,
                                                   RobotReceiveTimeout::off()));
  EXPECT_EQ(program.trajectory.read(88),
            controlFrame(control::TrajectoryControlMessage::TRAJECTORY_START, 0, RobotReceiveTimeout::off()));
  program.trajectory.write(hex("00000000"));
  // Had the late answer for the cancelled trajectory been counted, a failure would stand in this
  // list instead of the single success.
  ASSERT_TRUE(waitFor([&] { return next_results.size() == 1; }));
  EXPECT_EQ(next_results.get(), std::vector<Result>{ Result::TRAJECTORY_RESULT_SUCCESS });
  // The first driver's callback got its one failure at destruction and hears nothing of later
  // trajectories.
  EXPECT_EQ(results.size(), 1u);
  EXPECT_TRUE(second.zeroFTSensor());
  EXPECT_EQ(program.command.read(32), control::frameBytes(control::encodeZeroFTSensor().data(), 8));

  // The program's state goes to the driver that has its connections now.
  program.command.close();
  ASSERT_TRUE(waitFor([&] { return next_states.get() == std::vector<bool>{ true, false }; }));
  EXPECT_EQ(states.get(), std::vector<bool>{ true });
}

// Kept connections that nobody takes over close, and the state handler of the driver that went hears false once.
TEST(UrDriver, keptConnectionsCloseWhenNobodyTakesThemOver)
{
  FakeController robot;
  struct Case
  {
    const char* what;
    // What ends the kept connections. Left empty, the test waits for the grace period instead.
    std::function<void(FakeProgram&)> act;
  };
  const std::vector<Case> cases = {
    { "the program disconnects", [](FakeProgram& program) { program.command.close(); } },
    { "a driver with another program needs the ports",
      [](FakeProgram&) {
        // The other gain changes the program text, so this driver cannot take the connections
        // over, yet it needs the same ports. It is destroyed at the end of the lambda with no
        // program connected and so leaves no channels behind.
        auto other = configuration();
        other.servoj_gain = 1000;
        UrDriver driver;
        driver.init(other);
      } },
    { "the grace period passes", {} },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    Recorded<bool> states;
    auto config = configuration();
    config.handle_program_state = states.callback();
    auto driver = std::make_unique<UrDriver>();
    driver->init(config);
    FakeProgram program;
    ASSERT_TRUE(waitFor([&] { return states.get() == std::vector<bool>{ true }; }));
    // Destroyed while the program is still connected, which is what makes the channels stay open.
    driver.reset();

    if (c.act)
    {
      c.act(program);
    }
    else
    {
      // Stops two seconds early to show that the connections are still kept. The wait of up to
      // five seconds below then covers the end of the period with about three seconds to spare.
      std::this_thread::sleep_for(HostChannelKeeper::GRACE_PERIOD - std::chrono::seconds(2));
      EXPECT_EQ(states.get(), std::vector<bool>{ true }) << "closed before the grace period passed";
    }
    // The state handler is called after the driver is gone, so this wait also keeps states alive
    // until the final false has been recorded.
    ASSERT_TRUE(waitFor([&] { return states.size() == 2; }, std::chrono::seconds(5)));
    EXPECT_TRUE(program.trajectory.closedByPeer());
    // Polled, because the ports may become free slightly later than the state is reported.
    EXPECT_TRUE(waitFor([&] { return portFree(TRAJECTORY_PORT) && portFree(COMMAND_PORT); }));
    // Leaves time for a surplus report, which the exact comparison would then reveal.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(states.get(), (std::vector<bool>{ true, false }));
  }
}
