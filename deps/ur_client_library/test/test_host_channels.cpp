// Host channels: frame encoding, trajectory results, script commands, program requests.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "test_utils.h"
#include "ur_client_library/control/script_command_interface.h"
#include "ur_client_library/control/script_sender.h"
#include "ur_client_library/control/trajectory_point_interface.h"
#include "ur_client_library/exceptions.h"

using namespace urcl;
using namespace urcl::control;
using namespace urcl_test;

namespace
{
// Ports of this test binary: 21120..21129.

template <size_t N>
Bytes bytesOf(const std::array<int32_t, N>& frame)
{
  // The length follows from the encoder's array type: 22 words (88 bytes) for trajectory frames, 8
  // words (32 bytes) for script commands. The bytes are big-endian, so 200 becomes 000000C8.
  return frameBytes(frame.data(), frame.size());
}

using Results = Recorded<TrajectoryResult>;
}  // namespace

TEST(HostFrames, trajectoryControl)
{
  // The second word is the message type (1 for start, -1 for cancel), followed by the point count
  // and the timeout in milliseconds. Eighteen zero words fill the frame up to the 22 that a point
  // needs, so both kinds have the same length on the wire.
  EXPECT_EQ(bytesOf(encodeTrajectoryControl(TrajectoryControlMessage::TRAJECTORY_START, 3, RobotReceiveTimeout::millisec(200))),
            concat({ hex("00000001 00000001 00000003 000000C8"), Bytes(18 * 4, 0) }));
  // Cancel carries no point count; off() is a timeout of 0.
  EXPECT_EQ(bytesOf(encodeTrajectoryControl(TrajectoryControlMessage::TRAJECTORY_CANCEL, 5, RobotReceiveTimeout::off())),
            concat({ hex("00000001 FFFFFFFF 00000000 00000000"), Bytes(18 * 4, 0) }));
  // A negative point count is refused here and does not travel as a large or wrapped number.
  EXPECT_THROW(encodeTrajectoryControl(TrajectoryControlMessage::TRAJECTORY_START, -1, RobotReceiveTimeout::off()),
               UrException);
}

TEST(HostFrames, trajectoryPoints)
{
  // Layout in words: 0 holds a fixed 2, 1 to 6 positions, 7 to 12 velocities, 13 to 18
  // accelerations, 19 time, 20 blend radius, 21 the point kind. Values are scaled by 1000000 and
  // rounded: -3.14159265 becomes -3141593 (FFD01027), where truncation would give -3141592.
  const auto joint = encodeTrajectoryPoint(TrajectoryPointKind::JOINT, { 1.5, -0.000001, 0, 0, 0, -3.14159265 }, {}, {},
                                           2.5f, 0.052f);
  EXPECT_EQ(bytesOf(joint), concat({ hex("00000002"),
                                     hex("0016E360 FFFFFFFF 00000000 00000000 00000000 FFD01027"),  // positions
                                     Bytes(12 * 4, 0),                                               // vel, acc
                                     hex("002625A0"),                                                // 2.5 s
                                     hex("0000CB20"),                                                // 0.052 m
                                     hex("00000000") }));
  const auto quintic = encodeTrajectoryPoint(TrajectoryPointKind::QUINTIC_SPLINE, {}, { 0.5, 0, 0, 0, 0, 0 },
                                             { 0, 0, 0, 0, 0, -2 }, 0.008f, 0.0f);
  // Index 7 is the first velocity and index 18 the last acceleration, so these two checks pin the
  // ends of both blocks. 0.008 s is sent as 8000 microseconds.
  EXPECT_EQ(quintic[7], 500000);
  EXPECT_EQ(quintic[18], -2000000);
  EXPECT_EQ(quintic[19], 8000);
  EXPECT_EQ(quintic[21], 3);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(encodeTrajectoryPoint(TrajectoryPointKind::JOINT, { nan, 0, 0, 0, 0, 0 }, {}, {}, 1, 0), UrException);
  // A signed 32-bit word ends at 2147483647, so the largest position is about 2147.48: 2147.5
  // scales to 2147500000 and is refused, while 2147.4 still fits.
  EXPECT_THROW(encodeTrajectoryPoint(TrajectoryPointKind::JOINT, { 2147.5, 0, 0, 0, 0, 0 }, {}, {}, 1, 0), UrException);
  EXPECT_NO_THROW(encodeTrajectoryPoint(TrajectoryPointKind::JOINT, { 2147.4, 0, 0, 0, 0, 0 }, {}, {}, 1, 0));
  EXPECT_THROW(encodeTrajectoryPoint(TrajectoryPointKind::CARTESIAN, {}, {}, {}, std::numeric_limits<float>::infinity(), 0),
               UrException);
}

TEST(HostFrames, scriptCommands)
{
  // This command's number is 0 and it has no arguments, so the whole 32-byte frame is zero.
  EXPECT_EQ(bytesOf(encodeZeroFTSensor()), Bytes(32, 0));
  // Command 1, then the mass and the centre of gravity, scaled like the trajectory values: 1.25
  // becomes 1250000 (001312D0) and -0.01 becomes -10000 (FFFFD8F0).
  EXPECT_EQ(bytesOf(encodeSetPayload(1.25, { 0.0, -0.01, 0.1 })),
            concat({ hex("00000001 001312D0 00000000 FFFFD8F0 000186A0"), Bytes(12, 0) }));
  // The voltage is scaled as well: 24 travels as 24000000, which is 016E3600.
  EXPECT_EQ(bytesOf(encodeSetToolVoltage(ToolVoltage::_24V)), concat({ hex("00000002 016E3600"), Bytes(24, 0) }));
  EXPECT_THROW(encodeSetPayload(std::nan(""), { 0, 0, 0 }), UrException);
  // A negative mass would fit the frame but is refused for its meaning. Zero is a valid mass, as
  // the last line shows.
  EXPECT_THROW(encodeSetPayload(-0.5, { 0, 0, 0 }), UrException);
  EXPECT_THROW(encodeSetPayload(1.0, { 0, 2147.5, 0 }), UrException);
  EXPECT_NO_THROW(encodeSetPayload(0.0, { 0, 0, 0 }));
}

TEST(HostFrames, trajectoryResults)
{
  EXPECT_EQ(decodeTrajectoryResult(0), TrajectoryResult::TRAJECTORY_RESULT_SUCCESS);
  EXPECT_EQ(decodeTrajectoryResult(1), TrajectoryResult::TRAJECTORY_RESULT_CANCELED);
  EXPECT_EQ(decodeTrajectoryResult(2), TrajectoryResult::TRAJECTORY_RESULT_FAILURE);
  // Numbers outside 0 to 2 give nullopt instead of being cast to an enum value that does not
  // exist. The channel depends on this to recognise bytes that are no result.
  EXPECT_EQ(decodeTrajectoryResult(3), std::nullopt);
  EXPECT_EQ(decodeTrajectoryResult(-1), std::nullopt);
}

TEST(TrajectoryPointInterface, framesAndResultsOverTheWire)
{
  TrajectoryPointInterface channel(21120, "127.0.0.1");
  Results results;
  // Two callbacks are registered so that removing one later can be seen to leave the other
  // working.
  const auto id = channel.addTrajectoryEndCallback(results.callback());
  Results second;
  channel.addTrajectoryEndCallback(second.callback());

  // Nothing can be sent before the robot connects.
  EXPECT_FALSE(channel.writeTrajectoryControlMessage(TrajectoryControlMessage::TRAJECTORY_START, 1,
                                                     RobotReceiveTimeout::millisec(200)));
  auto robot = connectTo("127.0.0.1", 21120);
  // The robot's connect can complete before the host has taken the connection over. Writing
  // without this wait could fail because the channel still sees no client.
  ASSERT_TRUE(waitFor([&] { return channel.clientConnected(); }));

  // A value that does not fit is not sent (no trajectory is running, so nothing else is either).
  EXPECT_FALSE(channel.writeTrajectoryPoint({ std::nan(""), 0, 0, 0, 0, 0 }, false, 1.0f, 0.0f));
  ASSERT_TRUE(channel.writeTrajectoryControlMessage(TrajectoryControlMessage::TRAJECTORY_START, 2,
                                                    RobotReceiveTimeout::millisec(200)));
  // The true selects a Cartesian target: the frame read back below has kind CARTESIAN and the six
  // values in the position words.
  ASSERT_TRUE(channel.writeTrajectoryPoint({ 1, 2, 3, 4, 5, 6 }, true, 1.0f, 0.0f));
  // Without accelerations the point is sent as a cubic spline, whose acceleration words stay zero.
  ASSERT_TRUE(channel.writeTrajectorySplinePoint({ 0, 0, 0, 0, 0, 0 }, { 1, 0, 0, 0, 0, 0 }, nullptr, 0.5f));
  // The first frame to arrive is the start, which also shows that the refused NaN point before it
  // left nothing on the wire.
  EXPECT_EQ(robot.read(88), bytesOf(encodeTrajectoryControl(TrajectoryControlMessage::TRAJECTORY_START, 2,
                                                            RobotReceiveTimeout::millisec(200))));
  EXPECT_EQ(robot.read(88), bytesOf(encodeTrajectoryPoint(TrajectoryPointKind::CARTESIAN, { 1, 2, 3, 4, 5, 6 }, {}, {},
                                                          1.0f, 0.0f)));
  EXPECT_EQ(robot.read(88), bytesOf(encodeTrajectoryPoint(TrajectoryPointKind::CUBIC_SPLINE, {}, { 1, 0, 0, 0, 0, 0 },
                                                          {}, 0.5f, 0.0f)));
  EXPECT_TRUE(robot.silent());

  // A result split over two writes, then one for the next trajectory.
  robot.write(hex("0000"));
  // A result is one 4-byte big-endian word. The channel has to keep the first two bytes until the
  // rest arrives, and together they read 1, canceled.
  robot.write(hex("0001"));
  ASSERT_TRUE(waitFor([&] { return results.get().size() == 1; }));
  // Each result needs a trajectory that awaits it, so another start is sent before the next one.
  // An unawaited result would close the connection.
  ASSERT_TRUE(channel.writeTrajectoryControlMessage(TrajectoryControlMessage::TRAJECTORY_START, 0,
                                                    RobotReceiveTimeout::off()));
  robot.write(hex("00000002"));
  ASSERT_TRUE(waitFor([&] { return results.get().size() == 2; }));
  EXPECT_EQ(results.get(), (std::vector<TrajectoryResult>{ TrajectoryResult::TRAJECTORY_RESULT_CANCELED,
                                                           TrajectoryResult::TRAJECTORY_RESULT_FAILURE }));
  EXPECT_EQ(second.get().size(), 2u);

  channel.removeTrajectoryEndCallback(id);
  ASSERT_TRUE(channel.writeTrajectoryControlMessage(TrajectoryControlMessage::TRAJECTORY_START, 0,
                                                    RobotReceiveTimeout::off()));
  robot.write(hex("00000000"));
  // The callback that is still registered tells when the third result has been handed out. Only
  // then does the unchanged count of the removed one mean anything.
  ASSERT_TRUE(waitFor([&] { return second.get().size() == 3; }));
  EXPECT_EQ(results.get().size(), 2u);
}

TEST(TrajectoryPointInterface, disconnectDuringATrajectory)
{
  TrajectoryPointInterface channel(21121, "127.0.0.1");
  Results results;
  channel.addTrajectoryEndCallback(results.callback());
  // A callback that throws must not end the channel's thread or keep the other callback from its
  // results. The rest of this test runs with it registered.
  channel.addTrajectoryEndCallback([](TrajectoryResult) { throw std::invalid_argument("callback failure"); });
  {
    // The inner scope is what makes the robot go away: leaving it destroys the connection.
    auto robot = connectTo("127.0.0.1", 21121);
    ASSERT_TRUE(waitFor([&] { return channel.clientConnected(); }));
    ASSERT_TRUE(channel.writeTrajectoryControlMessage(TrajectoryControlMessage::TRAJECTORY_START, 1,
                                                      RobotReceiveTimeout::millisec(200)));
    robot.write(hex("0000"));  // half a result left over
  }
  // The robot went away with a started trajectory: it ends as a failure.
  ASSERT_TRUE(waitFor([&] { return results.get().size() == 1; }));
  EXPECT_EQ(results.get().back(), TrajectoryResult::TRAJECTORY_RESULT_FAILURE);
  EXPECT_FALSE(channel.clientConnected());

  // A new robot connection starts clean: the leftover bytes do not shift its results.
  auto robot = connectTo("127.0.0.1", 21121);
  ASSERT_TRUE(waitFor([&] { return channel.clientConnected(); }));
  ASSERT_TRUE(channel.writeTrajectoryControlMessage(TrajectoryControlMessage::TRAJECTORY_START, 1,
                                                    RobotReceiveTimeout::millisec(200)));
  robot.write(hex("00000000"));
  ASSERT_TRUE(waitFor([&] { return results.get().size() == 2; }));
  EXPECT_EQ(results.get().back(), TrajectoryResult::TRAJECTORY_RESULT_SUCCESS);
}

// Bytes that are no answer to a trajectory: one log line and the connection closes, however much comes; a trajectory
// that was running ends once, as failure.
TEST(TrajectoryPointInterface, bytesThatAreNoResultCloseTheConnection)
{
  // One channel, recorder and log serve all five cases, which also shows that the channel accepts
  // a new robot after each forced close.
  TrajectoryPointInterface channel(21126, "127.0.0.1");
  Results results;
  channel.addTrajectoryEndCallback(results.callback());
  LogCapture log;

  struct Case
  {
    const char* what;
    bool running;  // a trajectory awaits its result
    Bytes bytes;
    const char* logged;
  };
  // Zero bytes read as a stream of success results. With a trajectory running, the first four
  // bytes are a proper answer and what follows is the violation. With none running, the first
  // result already is.
  Bytes ten_megabytes(10 * 1024 * 1024, 0);
  const std::vector<Case> cases = {
    { "an unknown result while a trajectory runs", true, hex("00000007"),
      "the robot sent 7, which is no trajectory result" },
    { "text while a trajectory runs", true, text("garbage!"), "which is no trajectory result" },
    { "a result while no trajectory runs", false, hex("00000000"), "while no trajectory awaited one" },
    { "10 MB of results while no trajectory runs", false, ten_megabytes, "while no trajectory awaited one" },
    { "10 MB of results after the one a trajectory awaits", true, ten_megabytes, "while no trajectory awaited one" },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    // Counts are taken before each case and compared as differences, since the recorder and the
    // log carry over from the cases before.
    const size_t ended = results.size();
    const size_t lines = log.count("Trajectory channel:");
    auto robot = connectTo("127.0.0.1", 21126);
    ASSERT_TRUE(waitFor([&] { return channel.clientConnected(); }));
    if (c.running)
    {
      ASSERT_TRUE(channel.writeTrajectoryControlMessage(TrajectoryControlMessage::TRAJECTORY_START, 1,
                                                        RobotReceiveTimeout::off()));
    }
    try
    {
      robot.write(c.bytes);
    }
    catch (const std::runtime_error&)
    {
      // the host closed the connection before everything went out
    }
    EXPECT_TRUE(robot.closedByPeer());
    // The robot's end can see the close before the host has updated its own state, and the next
    // case must not mistake the old connection for its own.
    ASSERT_TRUE(waitFor([&] { return !channel.clientConnected(); }));
    // Exactly one more line, even for 10 MB: reading has to stop at the first violation instead of
    // reporting word after word.
    EXPECT_EQ(log.count("Trajectory channel:"), lines + 1);
    EXPECT_TRUE(log.logged(c.logged));
    ASSERT_TRUE(waitFor([&] { return results.size() == ended + (c.running ? 1 : 0); }));
    if (c.running)
    {
      // With the 10 MB the trajectory already got its success before the connection was closed,
      // and the close must not turn that into a failure. In the other running cases no valid
      // result arrived, so the close ends the trajectory as failed.
      EXPECT_EQ(results.get().back(), c.bytes == ten_megabytes ? TrajectoryResult::TRAJECTORY_RESULT_SUCCESS
                                                               : TrajectoryResult::TRAJECTORY_RESULT_FAILURE);
    }
  }
  // Allows time for a second end of some trajectory to show up. Three of the five cases start one,
  // so the total has to stay at 3.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(results.size(), 3u);
}

namespace
{
// The encoder's temporary array lives until the end of this full expression, so the pointer from
// data() is valid while frameBytes reads it. The count does not matter here, as a cancel frame
// carries none.
const Bytes CANCEL_FRAME = frameBytes(
    encodeTrajectoryControl(TrajectoryControlMessage::TRAJECTORY_CANCEL, 0, RobotReceiveTimeout::off()).data(),
    TRAJECTORY_FRAME_LENGTH);
const Bytes START_FRAME = frameBytes(
    encodeTrajectoryControl(TrajectoryControlMessage::TRAJECTORY_START, 2, RobotReceiveTimeout::millisec(200)).data(),
    TRAJECTORY_FRAME_LENGTH);
}  // namespace

TEST(TrajectoryPointInterface, aPointThatCannotBeSentCancelsTheTrajectoryWhichEndsOnce)
{
  TrajectoryPointInterface channel(21124, "127.0.0.1");
  Results results;
  channel.addTrajectoryEndCallback(results.callback());
  auto robot = connectTo("127.0.0.1", 21124);
  ASSERT_TRUE(waitFor([&] { return channel.clientConnected(); }));

  struct Case
  {
    const char* what;
    std::function<bool()> write;
  };
  const vector6d_t q{ 0.1, -1.5, 1.5, -1.5, -1.5, 0.0 };
  // Each case fails in the encoder: 3000 s scale to 3000000000 and 2148 to 2148000000, both above
  // 2147483647, and NaN has no integer form.
  const std::vector<Case> cases = {
    { "3000 s after the previous point", [&] { return channel.writeTrajectoryPoint(q, false, 3000.0f, 0.052f); } },
    { "a position beyond the wire range",
      [&] { return channel.writeTrajectoryPoint({ 2148, 0, 0, 0, 0, 0 }, false, 1.0f, 0.0f); } },
    { "a velocity that is not finite",
      [&] { return channel.writeTrajectorySplinePoint(q, { 0, std::nan(""), 0, 0, 0, 0 }, nullptr, 1.0f); } },
  };
  // The cases share one connection, so each start also shows that the cancelled trajectory before
  // it left nothing pending.
  for (size_t i = 0; i < cases.size(); ++i)
  {
    SCOPED_TRACE(cases[i].what);
    ASSERT_TRUE(channel.writeTrajectoryControlMessage(TrajectoryControlMessage::TRAJECTORY_START, 2,
                                                      RobotReceiveTimeout::millisec(200)));
    // A valid point goes first, so the robot is already carrying out the trajectory when the bad
    // point comes up. Simply skipping that point would leave the robot waiting for the second of
    // two announced points.
    ASSERT_TRUE(channel.writeTrajectoryPoint(q, false, 1.0f, 0.052f));
    EXPECT_FALSE(cases[i].write());
    EXPECT_EQ(robot.read(88), START_FRAME);
    robot.read(88);  // the first point
    EXPECT_EQ(robot.read(88), CANCEL_FRAME);
    // Start, first point and cancel are all that was sent; the bad point has no frame of its own.
    EXPECT_TRUE(robot.silent());
    // Until the robot has answered, the count holds only the i results of earlier cases. Reporting
    // the end at the time of the cancel would let a caller go on while the robot still moves.
    EXPECT_EQ(results.size(), i);  // ends when the robot has stopped

    // The robot answers the cancel.
    robot.write(hex("00000001"));
    ASSERT_TRUE(waitFor([&] { return results.size() == i + 1; }));
    // The robot answers 1, canceled, but the callback gets a failure: the caller did not ask for a
    // cancel, the trajectory could not be sent.
    EXPECT_EQ(results.get(), std::vector<TrajectoryResult>(i + 1, TrajectoryResult::TRAJECTORY_RESULT_FAILURE));
  }

  // The next trajectory starts without a cancel and ends with its own result.
  ASSERT_TRUE(channel.writeTrajectoryControlMessage(TrajectoryControlMessage::TRAJECTORY_START, 2,
                                                    RobotReceiveTimeout::millisec(200)));
  // The first frame is the start itself. A cancel in front of it would mean that the channel still
  // took the last failed trajectory for a running one.
  EXPECT_EQ(robot.read(88), START_FRAME);
  robot.write(hex("00000000"));
  ASSERT_TRUE(waitFor([&] { return results.size() == cases.size() + 1; }));
  EXPECT_EQ(results.get().back(), TrajectoryResult::TRAJECTORY_RESULT_SUCCESS);
}

TEST(TrajectoryPointInterface, aStartWhileOneRunsCancelsItAndEachEndsOnce)
{
  // Held by a pointer so that the test can destroy the channel at a chosen moment while the
  // recorder lives on.
  auto channel = std::make_unique<TrajectoryPointInterface>(21125, "127.0.0.1");
  Results results;
  channel->addTrajectoryEndCallback(results.callback());
  auto robot = connectTo("127.0.0.1", 21125);
  ASSERT_TRUE(waitFor([&] { return channel->clientConnected(); }));

  // Two starts without a result in between. The second has to put a cancel on the wire first,
  // which gives the order start, cancel, start.
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(channel->writeTrajectoryControlMessage(TrajectoryControlMessage::TRAJECTORY_START, 2,
                                                       RobotReceiveTimeout::millisec(200)));
  EXPECT_EQ(robot.read(88), START_FRAME);
  EXPECT_EQ(robot.read(88), CANCEL_FRAME);
  EXPECT_EQ(robot.read(88), START_FRAME);
  // The one answer belongs to the oldest trajectory, the cancelled one. The second start is still
  // running after it.
  robot.write(hex("00000001"));
  ASSERT_TRUE(waitFor([&] { return results.size() == 1; }));
  EXPECT_EQ(results.get()[0], TrajectoryResult::TRAJECTORY_RESULT_CANCELED);

  // Going away with a trajectory running ends it, once, on the destroying thread.
  ASSERT_TRUE(channel->writeTrajectoryControlMessage(TrajectoryControlMessage::TRAJECTORY_START, 2,
                                                     RobotReceiveTimeout::millisec(200)));
  // Two trajectories are open at this point: the second, cancelled by the third start but not yet
  // answered, and the third itself. Both end as failures.
  channel.reset();
  // Read without waiting, because the callbacks have run by the time reset() returns.
  EXPECT_EQ(results.get(),
            (std::vector<TrajectoryResult>{ TrajectoryResult::TRAJECTORY_RESULT_CANCELED,
                                            TrajectoryResult::TRAJECTORY_RESULT_FAILURE,
                                            TrajectoryResult::TRAJECTORY_RESULT_FAILURE }));
}

namespace
{
// The four bytes with which a client identifies itself as the robot program. Until they have
// arrived in full, the interface sends it no commands.
const Bytes HELLO = hex("55524331");
}  // namespace

TEST(ScriptCommandInterface, connectionStateAndFrames)
{
  Recorded<bool> states;
  auto interface = std::make_unique<ScriptCommandInterface>(21122, "127.0.0.1", states.callback());
  const auto count = [&] { return states.size(); };
  // Without a connected program a command is dropped and reported as false; it is not queued for
  // later.
  EXPECT_FALSE(interface->zeroFTSensor());

  auto robot = connectTo("127.0.0.1", 21122);
  robot.write(HELLO);
  // The state callback fires on the greeting, not on the bare connection, so the commands below
  // have to wait for it.
  ASSERT_TRUE(waitFor([&] { return count() == 1; }));
  EXPECT_TRUE(interface->programConnected());
  EXPECT_TRUE(interface->setPayload(1.25, { 0.0, -0.01, 0.1 }));
  EXPECT_TRUE(interface->setToolVoltage(ToolVoltage::_12V));
  EXPECT_TRUE(interface->zeroFTSensor());
  EXPECT_FALSE(interface->setPayload(std::nan(""), { 0, 0, 0 }));
  // Three frames of 32 bytes make 96, in the order of the calls.
  EXPECT_EQ(robot.read(96), concat({ bytesOf(encodeSetPayload(1.25, { 0.0, -0.01, 0.1 })),
                                     bytesOf(encodeSetToolVoltage(ToolVoltage::_12V)), bytesOf(encodeZeroFTSensor()) }));

  // A second robot-side client is turned away and changes nothing.
  auto second = connectTo("127.0.0.1", 21122);
  EXPECT_TRUE(second.closedByPeer());

  robot.close();
  ASSERT_TRUE(waitFor([&] { return count() == 2; }));
  // Just two reports, one for the greeting and one for the close. The client that was turned away
  // caused none.
  EXPECT_EQ(states.get(), (std::vector<bool>{ true, false }));
  EXPECT_FALSE(interface->programConnected());
}

// Only a client that greets as the robot program counts as the program; others do not hold the channel for long.
TEST(ScriptCommandInterface, theProgramIsTheClientThatGreets)
{
  Recorded<bool> states;
  ScriptCommandInterface interface(21129, "127.0.0.1", states.callback());
  LogCapture log;

  // A bare connection: not the program, and closed after the greeting's timeout.
  auto bare = connectTo("127.0.0.1", 21129);
  // clientConnected() tells of an open connection, programConnected() of one that has greeted.
  // This client reaches the first state but not the second, so commands are refused and it
  // receives nothing.
  ASSERT_TRUE(waitFor([&] { return interface.clientConnected(); }));
  EXPECT_FALSE(interface.programConnected());
  EXPECT_FALSE(interface.zeroFTSensor());
  EXPECT_TRUE(bare.silent());
  // The two checks bracket the timeout: still open half a second before HELLO_TIMEOUT, closed
  // within the two seconds after that.
  EXPECT_FALSE(bare.closedByPeer(ScriptCommandInterface::HELLO_TIMEOUT - std::chrono::milliseconds(500)));
  EXPECT_TRUE(bare.closedByPeer(std::chrono::seconds(2)));

  // Anything else first: closed at once, one line however much comes.
  for (const Bytes& first : { hex("55524330"), Bytes(1 << 20, 'A') })
  {
    // Counted per client, because both strangers write to the same log. The first greeting differs
    // from the real one only in its last byte; the second is 1048576 bytes long, yet must give one
    // line as well.
    const size_t lines = log.count("instead of the robot program's greeting");
    auto stranger = connectTo("127.0.0.1", 21129);
    // The host may close while the large block is still being written, which makes the write
    // throw. The close is what is wanted, so the error is ignored.
    try
    {
      stranger.write(first);
    }
    catch (const std::runtime_error&)
    {
    }
    EXPECT_TRUE(stranger.closedByPeer(std::chrono::seconds(2)));
    EXPECT_EQ(log.count("instead of the robot program's greeting"), lines + 1);
  }
  // None of the clients so far was the program, so the owner must not have heard of any of them.
  EXPECT_TRUE(states.get().empty());

  // A bare connection does not keep the program out: the program takes its place.
  auto holder = connectTo("127.0.0.1", 21129);
  ASSERT_TRUE(waitFor([&] { return interface.clientConnected(); }));
  // The greeting split over two writes, with bytes behind it that are logged once and ignored.
  auto robot = connectTo("127.0.0.1", 21129);
  // The limit of one second shows that the newcomer displaced the holder.
  EXPECT_TRUE(holder.closedByPeer(std::chrono::seconds(1)));
  robot.write(hex("5552"));
  // The pause makes the two halves likely to arrive in separate reads. Half a greeting must
  // neither count as the program nor be refused as a stranger's bytes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(interface.programConnected());
  // The rest of the greeting and two surplus bytes come in a single write: the channel has to
  // split them, accept the greeting and treat only the remainder as unexpected.
  robot.write(concat({ hex("4331"), hex("0000") }));
  ASSERT_TRUE(waitFor([&] { return states.get() == std::vector<bool>{ true }; }));
  robot.write(Bytes(1000, 1));
  robot.write(Bytes(1000, 1));
  EXPECT_TRUE(log.logged("unexpected bytes from the robot program"));
  // Leaves time for the later blocks to be read, so that a second line would be in the log before
  // it is counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(log.count("unexpected bytes from the robot program"), 1u);
  // It stays the program, past the greeting's timeout.
  EXPECT_FALSE(robot.closedByPeer(ScriptCommandInterface::HELLO_TIMEOUT + std::chrono::milliseconds(500)));
  // The surplus bytes did not end the program's connection, and commands still go out to it.
  EXPECT_TRUE(interface.zeroFTSensor());
  EXPECT_EQ(robot.read(32), bytesOf(encodeZeroFTSensor()));
}

TEST(ScriptSender, servesTheProgramOnRequest)
{
  const std::string program = "def prog():\n  textmsg(\"hi\")\nend\n";
  ScriptSender sender(21123, "127.0.0.1", program);
  auto robot = connectTo("127.0.0.1", 21123);
  ASSERT_TRUE(robot.valid());
  // The request is split over two writes and ends in CR LF, so the sender has to collect bytes up
  // to the line feed and drop the carriage return.
  robot.write("request_");
  robot.write("program\r\n");
  EXPECT_EQ(robot.readUntil("end\n"), program);

  // Other lines are ignored; the connection stays usable.
  robot.write("something else\nrequest_program\n");
  EXPECT_EQ(robot.readUntil("end\n"), program);
  // 5000 characters without a line end, which the next write completes. The overlong line is
  // discarded up to its line feed, and the request right behind it is still recognised.
  robot.write(std::string(5000, 'x'));
  robot.write("\nrequest_program\n");
  EXPECT_EQ(robot.readUntil("end\n"), program);

  auto stranger = connectTo("127.0.0.1", 21123, "127.0.0.2");
  EXPECT_TRUE(stranger.closedByPeer());
}

// Clients that flood, do not read or say nothing neither hold the channel nor flood the log.
TEST(ScriptSender, misbehavingClientsDoNotHoldTheChannel)
{
  // A program larger than the socket buffers, so that a client that does not read fills them.
  const std::string program = "def prog():\n" + std::string(4 << 20, '#') + "\nend\n";
  // Reads as many bytes as the program has and compares the whole text, so a sender that mixed up
  // or cut the output of its clients would be noticed.
  const auto readProgram = [&](Connection& c) {
    const Bytes bytes = c.read(program.size(), std::chrono::seconds(5));
    return std::string(bytes.begin(), bytes.end()) == program;
  };
  // With an idle limit of 60 s, the closes seen in this test come from the other rules and not
  // from inactivity.
  ScriptSender sender(21127, "127.0.0.1", program, std::chrono::seconds(60));
  LogCapture log;

  // Unknown input: one line per connection, control characters escaped.
  auto noisy = connectTo("127.0.0.1", 21127);
  for (int i = 0; i < 200; ++i)
    noisy.write(std::string("\x1b[31mred\ttab\x7f\xff\n"));
  noisy.write(std::string(3000, 'z'));
  // Printable characters stay as they are, the tab shows as \t and the other bytes as \x with two
  // hex digits, so a client cannot put escape sequences into the terminal that displays the log.
  ASSERT_TRUE(log.logged("ignoring unexpected input '\\x1b[31mred\\ttab\\x7f\\xff'"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(log.count("Script sender: ignoring unexpected input"), 1u);

  // A client that asks again and again without reading is closed, and the robot's request is answered meanwhile (a
  // channel that waited for that client would take seconds per request).
  auto greedy = connectTo("127.0.0.1", 21127);
  // Twenty requests at over 4 MB each, with nothing read: the output jams in the socket buffers
  // while further requests come in, which is what gets this client closed.
  for (int i = 0; i < 20; ++i)
    greedy.write("request_program\n");
  auto robot = connectTo("127.0.0.1", 21127);
  robot.write("request_program\n");
  EXPECT_TRUE(readProgram(robot));
  EXPECT_TRUE(greedy.closedByPeer());
  EXPECT_TRUE(log.logged("asks for the program again without reading it"));

  // At most MAX_CLIENTS at once (noisy and robot are two); the refusals are logged once.
  std::vector<Connection> more;
  // Connects twice as many clients as are allowed, so that some must be refused whatever the limit
  // is.
  for (uint32_t i = 0; i < 2 * ScriptSender::MAX_CLIENTS; ++i)
    more.push_back(connectTo("127.0.0.1", 21127));
  size_t refused = 0;
  for (auto& c : more)
    refused += c.closedByPeer(std::chrono::milliseconds(300)) ? 1 : 0;
  // Two places are taken, so MAX_CLIENTS - 2 of the 2 * MAX_CLIENTS newcomers fit and MAX_CLIENTS
  // + 2 are refused. With a limit of 8, for example, 6 of 16 would get in and 10 would not.
  EXPECT_EQ(refused, ScriptSender::MAX_CLIENTS + 2);
  EXPECT_EQ(log.count("client(s) allowed"), 1u);
  // The robot keeps its place and its service while the channel is full.
  robot.write("request_program\n");
  EXPECT_TRUE(readProgram(robot));
}

TEST(ScriptSender, idleConnectionsAreClosed)
{
  const std::string program = "def prog():\n  textmsg(\"hi\")\nend\n";
  ScriptSender sender(21128, "127.0.0.1", program, std::chrono::milliseconds(500));
  auto silent = connectTo("127.0.0.1", 21128);
  auto robot = connectTo("127.0.0.1", 21128);
  // Requests keep a connection open.
  for (int i = 0; i < 4; ++i)
  {
    // Each pause of 300 ms is below the 500 ms limit, but the four together last 1200 ms. The
    // robot only survives if a request restarts its idle time.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    robot.write("request_program\n");
    EXPECT_EQ(robot.readUntil("end\n"), program);
  }
  // The silent client has been idle for more than twice the limit by now, so 100 ms are enough to
  // see that it is closed.
  EXPECT_TRUE(silent.closedByPeer(std::chrono::milliseconds(100)));
  // Having asked before does not exempt a client: once the requests stop, the robot's connection
  // runs into the same limit.
  EXPECT_TRUE(robot.closedByPeer(std::chrono::seconds(2)));
}
