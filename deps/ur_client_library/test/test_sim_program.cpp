// The robot program against the simulated controller: sending it (headless and through the script sender), script
// commands, tool communication, forwarded trajectories and the host listeners' peer check. Slots (see sim_rig.h):
// 11-23, 33.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sim_rig.h"
#include "ur_client_library/primary/primary_client.h"
#include "ur_client_library/ur/dashboard_client.h"

namespace urcl
{
namespace control
{
// Lets googletest print a readable result when a comparison fails. It is found by
// argument-dependent lookup, so it has to stay in the namespace of TrajectoryResult.
void PrintTo(TrajectoryResult result, std::ostream* os)
{
  // Indexed by the numeric value of the result, so the order must follow the enumerators: 1 prints
  // "CANCELED (1)". A value outside 0 to 2 prints "unknown" with its number and never reaches the
  // array.
  static const char* const names[] = { "SUCCESS", "CANCELED", "FAILURE" };
  const auto value = static_cast<int32_t>(result);
  *os << (value >= 0 && value <= 2 ? names[value] : "unknown") << " (" << value << ")";
}
}  // namespace control
}  // namespace urcl

using namespace urcl;
using namespace urcl_test;
using control::TrajectoryControlMessage;
using control::TrajectoryResult;
using robot_sim::Channel;
using robot_sim::Series;

namespace
{
/// Program-state changes reported by the driver.
class ProgramState
{
public:
  std::function<void(bool)> handler()
  {
    return states_.callback();
  }
  std::vector<bool> changes()
  {
    return states_.get();
  }
  /// Waits until the reported changes are exactly `expected`.
  bool reached(const std::vector<bool>& expected)
  {
    // The record is never cleared, so `expected` is the full history since the handler was made,
    // not just the newest change. After a restart that is { true, false, true }.
    return waitFor([&] { return changes() == expected; }, LONG_WAIT);
  }

private:
  Recorded<bool> states_;
};

/// A headless driver whose program is connected.
struct ConnectedProgram
{
  // The handler refers to `state`, which is constructed before `driver` because it is declared
  // first. Swapping the two members would hand the driver a handler from an object that does not
  // exist yet.
  explicit ConnectedProgram(SimRig& rig) : driver(rig.connect(true, state.handler()))
  {
    // EXPECT rather than ASSERT, since the ASSERT macros return from the function and cannot be
    // used in a constructor. A failed connection is therefore reported, but the test body still
    // runs.
    EXPECT_TRUE(state.reached({ true }));
    EXPECT_TRUE(rig.sim().externalControlConnected());
  }
  ProgramState state;
  std::unique_ptr<UrDriver> driver;
};

/// A connected program whose trajectory results are recorded (declared before the driver, so
/// they outlive its threads).
struct ForwardingRig
{
  // The members are built in declaration order: the rig, the record of results, then the connected
  // program. The callback is registered before a test can start a trajectory, so no result is
  // missed.
  explicit ForwardingRig(int slot) : rig(slot), program(rig)
  {
    program.driver->registerTrajectoryDoneCallback(results.callback());
  }
  SimRig rig;
  Recorded<TrajectoryResult> results;
  ConnectedProgram program;
};

// Builds an expected frame from its leading values; the rest stay zero because the frame is
// value-initialised. The list must not be longer than the frame, as std::copy does not check the
// destination's size.
robot_sim::ScriptCommandFrame commandFrame(std::initializer_list<int32_t> values)
{
  robot_sim::ScriptCommandFrame frame{};
  std::copy(values.begin(), values.end(), frame.begin());
  return frame;
}

/// The simulator's program ended and left the arm alone.
bool programStopped(const robot_sim::Controller& sim)
{
  // Both conditions are needed: the runtime state speaks for the program itself, the other for its
  // connection to the host.
  return sim.runtimeState() == robot_sim::runtime_state::kStopped && !sim.externalControlConnected();
}
}  // namespace

// Follows a headless start: the program goes out once by itself, a secondary program runs without
// disturbing it, and sending the program again restarts it.
TEST(SimProgram, headlessInitSendsTheProgramAndScriptsFollowIt)
{
  SimRig rig(11);
  ConnectedProgram program(rig);
  auto& sim = rig.sim();
  auto& driver = *program.driver;

  // Compares the whole list, so a program that was sent twice would fail here as well.
  ASSERT_EQ(scriptsOn(sim, Channel::Primary), std::vector<std::string>{ driver.getRobotProgram() });
  const std::string& text = driver.getRobotProgram();
  // The program text must carry the port of this rig's slot. Together with the search for "{{"
  // below, this shows that the template's placeholders were replaced.
  const std::string trajectory_open =
      "socket_open(\"127.0.0.1\", " + std::to_string(rig.trajectoryPort()) + ", \"trajectory_socket\")";
  EXPECT_NE(text.find(trajectory_open), std::string::npos);
  EXPECT_EQ(text.find("{{"), std::string::npos);

  // A secondary program runs beside the robot program.
  const std::string script = "sec probe():\n  set_tool_voltage(12)\nend\n";
  ASSERT_TRUE(driver.sendScript(script));
  // The script arrives asynchronously. Waiting for the second entry first makes sure that back()
  // is not still the robot program.
  EXPECT_TRUE(waitFor([&] { return scriptsOn(sim, Channel::Primary).size() == 2; }, LONG_WAIT));
  EXPECT_EQ(scriptsOn(sim, Channel::Primary).back(), script);
  EXPECT_TRUE(waitFor([&] { return std::get<int32_t>(sim.field("tool_output_voltage")) == 12; }, LONG_WAIT));
  // An empty script is refused, and the list of changes below still holds only the first connect,
  // so the secondary program did not interrupt the robot program.
  EXPECT_FALSE(driver.sendScript(""));
  EXPECT_EQ(program.state.changes(), std::vector<bool>{ true });

  // Sending the program again replaces the running one: it disconnects and the new one connects.
  ASSERT_TRUE(driver.sendRobotProgram());
  // The whole history is compared: the first connect, the disconnect of the replaced program and
  // the connect of the new one.
  EXPECT_TRUE(program.state.reached({ true, false, true }));
  EXPECT_EQ(scriptsOn(sim, Channel::Primary),
            (std::vector<std::string>{ driver.getRobotProgram(), script, driver.getRobotProgram() }));
  EXPECT_TRUE(sim.externalControlConnected());
}

// Covers the non-headless way: the driver only offers the program, and the robot fetches it from
// the script sender when external_control.urp is played.
TEST(SimProgram, playedExternalControlProgramIsServedByTheScriptSender)
{
  SimRig rig(12);
  ProgramState state;
  auto driver = rig.connect(false, state.handler());
  auto& sim = rig.sim();
  // Without headless mode the driver has no program to push, so the call reports failure and the
  // primary interface stays empty, as checked further down.
  EXPECT_FALSE(driver->sendRobotProgram());

  DashboardClient dashboard(rig.address());
  ASSERT_TRUE(dashboard.connect());
  EXPECT_EQ(dashboard.sendAndReceive("load external_control.urp"), "Loading program: external_control.urp");
  EXPECT_EQ(dashboard.sendAndReceive("play"), "Starting program");

  EXPECT_TRUE(state.reached({ true }));
  // The text served on request must be the same one the driver holds, delivered once and only
  // through the script sender.
  EXPECT_EQ(scriptsOn(sim, Channel::ScriptSender), std::vector<std::string>{ driver->getRobotProgram() });
  EXPECT_TRUE(scriptsOn(sim, Channel::Primary).empty());

  // Stopping the program ends its connections.
  EXPECT_EQ(dashboard.sendAndReceive("stop"), "Stopped");
  EXPECT_TRUE(state.reached({ true, false }));
}

// Runs the same three calls twice, first with the program connected, then without it. The first
// round must arrive as integer frames, the second as URScript text, and both must have the same
// kind of effect on the simulator.
TEST(SimProgram, scriptCommandsTravelAsFramesOrAsUrscript)
{
  SimRig rig(13);
  auto& sim = rig.sim();
  ConnectedProgram program(rig);
  auto& driver = *program.driver;

  struct Command
  {
    const char* what;
    std::function<bool()> send;
    // Only one of `frame` and `script` is filled in a row, depending on which of the two tables it
    // stands in.
    robot_sim::ScriptCommandFrame frame;  // while the program is connected
    std::string script;                   // otherwise
    std::function<bool()> applied;
  };
  // Starts from a force that is not zero, so that the effect of zeroing the sensor can be seen.
  sim.setTcpForce({ 12.0, -3.0, 4.0, 0.5, 0.0, 0.0 });
  const auto force_zeroed = [&] { return near(std::get<vector6d_t>(sim.field("actual_TCP_force")), {}); };
  // Returns a check to be run later. The mass and centre of gravity are captured by value because
  // the parameters are gone by then; only `sim` is held by reference. The exact comparison works
  // because values such as 1.5 and 0.125 have an exact binary form.
  const auto payload_is = [&](double mass, const vector3d_t& cog) {
    return [&sim, mass, cog] {
      return std::get<double>(sim.field("payload")) == mass &&
             std::get<vector3d_t>(sim.field("payload_cog")) == cog;
    };
  };
  const auto voltage_is = [&](int32_t volts) {
    return [&sim, volts] { return std::get<int32_t>(sim.field("tool_output_voltage")) == volts; };
  };
  // A frame starts with the command's number, followed by its arguments times 1,000,000 as
  // integers: 0.25 becomes 250000, 24 V becomes 24000000. Zeroing the sensor has no arguments, so
  // its frame is all zeros.
  const std::vector<Command> connected = {
    { "zero F/T sensor", [&] { return driver.zeroFTSensor(); }, commandFrame({ 0 }), "", force_zeroed },
    { "payload", [&] { return driver.setPayload(1.5f, { 0.25, 0.5, 0.125 }); },
      commandFrame({ 1, 1500000, 250000, 500000, 125000 }), "", payload_is(1.5, { 0.25, 0.5, 0.125 }) },
    { "tool voltage", [&] { return driver.setToolVoltage(ToolVoltage::_24V); }, commandFrame({ 2, 24000000 }), "",
      voltage_is(24) },
  };
  for (const auto& command : connected)
  {
    SCOPED_TRACE(command.what);
    ASSERT_TRUE(command.send());
    EXPECT_TRUE(waitFor(command.applied, LONG_WAIT));
    // Read only after the effect has been seen, since by then the frame must have arrived.
    EXPECT_EQ(sim.scriptCommands().back(), command.frame);
  }
  // One frame for each call, so none was sent twice.
  EXPECT_EQ(sim.scriptCommands().size(), connected.size());
  EXPECT_EQ(scriptsOn(sim, Channel::Primary).size(), 1u);  // the robot program only

  // Without the program the same calls go out as secondary programs on the primary interface.
  sim.closeChannel(Channel::ScriptCommand);
  // The driver must have noticed the disconnect before the next calls, or it could still choose
  // the frame path. The wait after it does the same for the simulator, whose program has to have
  // ended.
  ASSERT_TRUE(program.state.reached({ true, false }));
  ASSERT_TRUE(waitFor([&] { return programStopped(sim); }, LONG_WAIT));
  // The first round left the force at zero, so it is set again; otherwise the second zeroing would
  // pass without doing anything.
  sim.setTcpForce({ 1.0, 2.0, 3.0, 0.0, 0.0, 0.0 });
  // The numbers are written as URScript literals, so a whole mass keeps its decimal point: 2.0f
  // becomes "2.0". The voltage is an integer and becomes "12".
  const std::vector<Command> disconnected = {
    { "zero F/T sensor", [&] { return driver.zeroFTSensor(); }, {}, "sec zero_ftsensor():\n  zero_ftsensor()\nend\n",
      force_zeroed },
    { "payload", [&] { return driver.setPayload(2.0f, { 0.0, -0.5, 0.75 }); }, {},
      "sec payload():\n  set_payload(2.0, [0.0, -0.5, 0.75])\nend\n", payload_is(2.0, { 0.0, -0.5, 0.75 }) },
    { "tool voltage", [&] { return driver.setToolVoltage(ToolVoltage::_12V); }, {},
      "sec tool_voltage():\n  set_tool_voltage(12)\nend\n", voltage_is(12) },
  };
  for (const auto& command : disconnected)
  {
    SCOPED_TRACE(command.what);
    ASSERT_TRUE(command.send());
    // The list is never empty here, because the robot program sent at the start is its first
    // entry.
    EXPECT_TRUE(waitFor([&] { return scriptsOn(sim, Channel::Primary).back() == command.script; }, LONG_WAIT));
    EXPECT_TRUE(waitFor(command.applied, LONG_WAIT));
  }
  // The frame count has not moved since the first round, so none of these calls also went out as a
  // frame.
  EXPECT_EQ(sim.scriptCommands().size(), connected.size());
  // 5 is not one of the tool voltages; the cast gets it past the compiler, and the driver has to
  // refuse it at run time.
  EXPECT_FALSE(driver.setToolVoltage(static_cast<ToolVoltage>(5)));
}

// Tries the same bad payloads over the frame path and the URScript path. On each path a good
// payload follows, and its arrival as the only new message proves that the refused ones sent
// nothing.
TEST(SimProgram, badPayloadsAreRefusedOnBothPaths)
{
  SimRig rig(33);
  auto& sim = rig.sim();
  // Created before the driver connects, so that it is already capturing when the refusals are
  // logged.
  LogCapture log;
  ConnectedProgram program(rig);
  auto& driver = *program.driver;

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The frames carry values times 1,000,000 in 32-bit integers, whose largest value is 2147483647,
  // so nothing beyond about 2147.48 fits. 1e30 and 1e300 are finite but far outside that range.
  // The URScript path has to refuse the same rows, although text has no such limit.
  const struct
  {
    const char* what;
    float mass;
    vector3d_t cog;
  } bad[] = {
    { "negative mass", -5.0f, { 0.0, 0.0, 0.1 } },
    { "NaN mass", nan, { 0.0, 0.0, 0.1 } },
    { "infinite mass", inf, { 0.0, 0.0, 0.1 } },
    { "mass beyond the channel", 1e30f, { 0.0, 0.0, 0.1 } },
    { "NaN centre of gravity", 1.0f, { 0.0, std::nan(""), 0.1 } },
    { "centre of gravity beyond the channel", 1.0f, { 1e300, 0.0, 0.1 } },
  };
  // The trace combines path and row, for example "URScript: NaN mass", so a failure names both.
  const auto refuseAll = [&](const std::string& path) {
    for (const auto& b : bad)
    {
      SCOPED_TRACE(path + ": " + b.what);
      EXPECT_FALSE(driver.setPayload(b.mass, b.cog));
    }
  };

  refuseAll("program connected");
  EXPECT_TRUE(log.logged("Cannot send payload mass -5.0: a mass must not be negative"));
  // The edges of what the channel carries go out; they arrive after anything sent before them.
  ASSERT_TRUE(driver.setPayload(0.0f, { -2147.0, 0.0, 2147.0 }));
  ASSERT_TRUE(waitFor([&] { return !sim.scriptCommands().empty(); }, LONG_WAIT));
  // Compares the complete list, so a frame from any refused payload would show up as an extra
  // entry.
  EXPECT_EQ(sim.scriptCommands(),
            std::vector<robot_sim::ScriptCommandFrame>{ commandFrame({ 1, 0, -2147000000, 0, 2147000000 }) });

  sim.closeChannel(Channel::ScriptCommand);
  // As long as the driver still sees the program as connected, the second round could take the
  // frame path again, so both sides are awaited first.
  ASSERT_TRUE(program.state.reached({ true, false }));
  ASSERT_TRUE(waitFor([&] { return programStopped(sim); }, LONG_WAIT));
  refuseAll("URScript");
  ASSERT_TRUE(driver.setPayload(2.5f, { 0.1, -0.02, 0.001 }));
  // The numbers must come out in short decimal form, although the mass is a float and 0.1 has no
  // exact binary value.
  const std::string expected = "sec payload():\n  set_payload(2.5, [0.1, -0.02, 0.001])\nend\n";
  ASSERT_TRUE(waitFor([&] { return scriptsOn(sim, Channel::Primary).back() == expected; }, LONG_WAIT));
  EXPECT_EQ(scriptsOn(sim, Channel::Primary).size(), 2u);  // the robot program and the good payload
  // Still only the edge payload from the first round: the URScript round added no frame.
  EXPECT_EQ(sim.scriptCommands().size(), 1u);
}

TEST(SimProgram, toolCommunicationNeedsAnESeriesController)
{
  // Builds a new configuration on each call, with its own ToolCommSetup, so the CB3 and the
  // e-Series driver share nothing.
  const auto configWithToolComm = [](const SimRig& rig) {
    auto config = rig.driverConfig(true);
    config.tool_comm_setup = std::make_unique<ToolCommSetup>();
    config.tool_comm_setup->setToolVoltage(ToolVoltage::_24V);
    config.tool_comm_setup->setBaudRate(115200);
    config.tool_comm_setup->setParity(Parity::EVEN);
    config.tool_comm_setup->setStopBits(2);
    config.tool_comm_setup->setRxIdleChars(1.5);
    config.tool_comm_setup->setTxIdleChars(3.5);
    return config;
  };
  {
    // The block ends the CB3 rig and its driver before the e-Series part starts.
    SimRig cb3(14, Series::CB3);
    UrDriver driver;
    EXPECT_THROW(driver.init(configWithToolComm(cb3)), ToolCommNotAvailable);
    // init must throw before it sends anything; a headless configuration would otherwise have put
    // the robot program on the primary interface.
    EXPECT_TRUE(cb3.sim().receivedScripts().empty());
  }
  SimRig eseries(15, Series::ESeries);
  ProgramState state;
  auto config = configWithToolComm(eseries);
  config.handle_program_state = state.handler();
  UrDriver driver;
  driver.init(config);
  EXPECT_TRUE(state.reached({ true }));
  const auto scripts = scriptsOn(eseries.sim(), Channel::Primary);
  ASSERT_EQ(scripts.size(), 1u);
  // The result of find is compared with 0, so the text has to start with these lines: the tool is
  // set up before the rest of the program runs. The arguments follow the setters above: baud rate,
  // parity (even is 2), stop bits, then the idle characters for receiving and sending.
  EXPECT_EQ(scripts[0].find("def external_control():\n"
                            "  set_tool_voltage(24)\n"
                            "  set_tool_communication(True, 115200, 2, 2, 1.5, 3.5)\n"),
            0u)
      << scripts[0].substr(0, 200);
}

// Sends one trajectory for each kind of joint-space point and then a cartesian one. Each has to
// end with exactly one success and with the arm at the last target.
TEST(SimTrajectory, pointsOfEveryKindReachTheirTargetAndReportSuccess)
{
  ForwardingRig forwarding(16);
  auto& sim = forwarding.rig.sim();
  auto& driver = *forwarding.program.driver;
  auto& results = forwarding.results;

  const vector6d_t zero{};
  struct Case
  {
    const char* what;
    std::vector<vector6d_t> targets;
    std::function<bool(const vector6d_t&)> send;
  };
  // The overload selects the kind of spline: one vector after the positions gives a cubic point,
  // two give a quintic one. Passing `zero` makes the arm come to rest at each point.
  const std::vector<Case> cases = {
    { "joint points",
      { { 0.2, -1.4, 1.4, -1.5, -1.5, 0.1 }, { 0.3, -1.3, 1.2, -1.4, -1.6, 0.2 } },
      [&](const vector6d_t& q) { return driver.writeTrajectoryPoint(q, false, 0.3f, 0.0f); } },
    { "cubic spline points",
      { { 0.1, -1.5, 1.5, -1.5, -1.5, 0.0 }, { -0.1, -1.6, 1.6, -1.6, -1.4, -0.1 } },
      [&](const vector6d_t& q) { return driver.writeTrajectorySplinePoint(q, zero, 0.3f); } },
    { "quintic spline points",
      { { 0.0, -1.4, 1.5, -1.5, -1.5, 0.0 }, { 0.25, -1.2, 1.3, -1.3, -1.7, 0.3 } },
      [&](const vector6d_t& q) { return driver.writeTrajectorySplinePoint(q, zero, zero, 0.3f); } },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    // The results pile up over all the cases, so completion is measured against the count before
    // this trajectory.
    const size_t before = results.size();
    // The start message announces how many points will follow. The robot reports success only
    // after that many, so the count has to match the loop below.
    ASSERT_TRUE(driver.writeTrajectoryControlMessage(TrajectoryControlMessage::TRAJECTORY_START,
                                                     static_cast<int>(c.targets.size())));
    for (const auto& target : c.targets)
      ASSERT_TRUE(c.send(target));
    ASSERT_TRUE(waitFor([&] { return results.size() == before + 1; }, LONG_WAIT));
    EXPECT_EQ(results.get().back(), TrajectoryResult::TRAJECTORY_RESULT_SUCCESS);
    // Only the final target is compared; the earlier points are covered by the success result
    // alone.
    EXPECT_TRUE(near(sim.jointPositions(), c.targets.back(), 1e-5));
  }

  // A cartesian point moves the tool to the position.
  vector6d_t pose = sim.tcpPose();
  // Moves 5 cm along z from where the last case left the arm and keeps the orientation, so the
  // target stays close to a pose the arm has just reached.
  pose[2] += 0.05;
  ASSERT_TRUE(driver.writeTrajectoryControlMessage(TrajectoryControlMessage::TRAJECTORY_START, 1));
  ASSERT_TRUE(driver.writeTrajectoryPoint(pose, true, 0.3f, 0.0f));
  // One result from each case and one from this move.
  ASSERT_TRUE(waitFor([&] { return results.size() == cases.size() + 1; }, LONG_WAIT));
  EXPECT_EQ(results.get().back(), TrajectoryResult::TRAJECTORY_RESULT_SUCCESS);
  const vector6d_t reached = sim.tcpPose();
  // Compares just the position; the last three elements, the rotation, are left out.
  for (size_t i = 0; i < 3; ++i)
    EXPECT_NEAR(reached[i], pose[i], 1e-5) << i;
}

TEST(SimTrajectory, cancelStopsTheArmAndReportsCanceled)
{
  ForwardingRig forwarding(17);
  auto& sim = forwarding.rig.sim();
  auto& driver = *forwarding.program.driver;
  auto& results = forwarding.results;

  // Taken before the move as the reference for telling that the arm has started.
  const vector6d_t start = sim.jointPositions();
  const vector6d_t target{ 1.0, -0.5, 0.5, -1.0, -1.0, 1.0 };
  ASSERT_TRUE(driver.writeTrajectoryControlMessage(TrajectoryControlMessage::TRAJECTORY_START, 2));
  // A duration of 20 s keeps the arm on its way to the first point while the cancel is sent.
  ASSERT_TRUE(driver.writeTrajectoryPoint(target, false, 20.0f, 0.0f));
  ASSERT_TRUE(driver.writeTrajectoryPoint(start, false, 20.0f, 0.0f));
  // Cancelling before the arm moves would not show that a running motion is stopped.
  ASSERT_TRUE(waitFor([&] { return !near(sim.jointPositions(), start, 1e-4); }, LONG_WAIT));

  ASSERT_TRUE(driver.writeTrajectoryControlMessage(TrajectoryControlMessage::TRAJECTORY_CANCEL));
  ASSERT_TRUE(waitFor([&] { return results.size() == 1; }, LONG_WAIT));
  EXPECT_EQ(results.get()[0], TrajectoryResult::TRAJECTORY_RESULT_CANCELED);
  const vector6d_t stopped = sim.jointPositions();
  // Rules out that the arm had simply finished the move.
  EXPECT_FALSE(near(stopped, target, 1e-3));
  // Reads the position again after 200 ms; an arm still braking or moving would differ by more
  // than 1e-9.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(near(sim.jointPositions(), stopped, 1e-9));
}

TEST(SimTrajectory, missingPointsReportFailureUnlessTheRobotWaitsWithoutLimit)
{
  ForwardingRig forwarding(18);
  auto& sim = forwarding.rig.sim();
  auto& driver = *forwarding.program.driver;
  auto& results = forwarding.results;
  const vector6d_t target{ 0.1, -1.5, 1.5, -1.5, -1.5, 0.1 };

  // Announces three points but sends one. After that 0.1 s move the robot waits 300 ms for the
  // next point and then gives up with a failure.
  ASSERT_TRUE(driver.writeTrajectoryControlMessage(TrajectoryControlMessage::TRAJECTORY_START, 3,
                                                   RobotReceiveTimeout::millisec(300)));
  ASSERT_TRUE(driver.writeTrajectoryPoint(target, false, 0.1f, 0.0f));
  ASSERT_TRUE(waitFor([&] { return results.size() == 1; }, LONG_WAIT));
  EXPECT_EQ(results.get()[0], TrajectoryResult::TRAJECTORY_RESULT_FAILURE);

  // Without a receive timeout the robot waits as long as the host needs for the next point.
  ASSERT_TRUE(driver.writeTrajectoryControlMessage(TrajectoryControlMessage::TRAJECTORY_START, 2,
                                                   RobotReceiveTimeout::off()));
  ASSERT_TRUE(driver.writeTrajectoryPoint(target, false, 0.1f, 0.0f));
  // Five times the timeout used above, so a limit left over from the first trajectory would have
  // ended this one by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Still only the failure from the first trajectory; the second one is waiting, not finished.
  EXPECT_EQ(results.size(), 1u);
  // The late point completes the announced two, so the trajectory ends in success. It repeats the
  // target, so the arm has no way left to go.
  ASSERT_TRUE(driver.writeTrajectoryPoint(target, false, 0.1f, 0.0f));
  ASSERT_TRUE(waitFor([&] { return results.size() == 2; }, LONG_WAIT));
  EXPECT_EQ(results.get()[1], TrajectoryResult::TRAJECTORY_RESULT_SUCCESS);
  EXPECT_TRUE(near(sim.jointPositions(), target, 1e-5));
}

// When the host cannot deliver an announced point, the driver itself has to end the trajectory.
// With the timeout switched off, the robot would otherwise wait for that point forever.
TEST(SimTrajectory, aPointThatCannotBeSentStopsTheArmAndTheTrajectoryEndsOnce)
{
  ForwardingRig forwarding(21);
  auto& sim = forwarding.rig.sim();
  auto& driver = *forwarding.program.driver;
  auto& results = forwarding.results;

  const vector6d_t start = sim.jointPositions();
  const vector6d_t target{ 1.0, -0.5, 0.5, -1.0, -1.0, 1.0 };
  // The robot waits for the second point as long as it takes.
  ASSERT_TRUE(driver.writeTrajectoryControlMessage(TrajectoryControlMessage::TRAJECTORY_START, 2,
                                                   RobotReceiveTimeout::off()));
  ASSERT_TRUE(driver.writeTrajectoryPoint(target, false, 20.0f, 0.0f));
  ASSERT_TRUE(waitFor([&] { return !near(sim.jointPositions(), start, 1e-4); }, LONG_WAIT));
  // The duration of 3000 s is what gets the point refused; the same position with 0.3 s is
  // accepted further down.
  EXPECT_FALSE(driver.writeTrajectoryPoint(start, false, 3000.0f, 0.0f));

  ASSERT_TRUE(waitFor([&] { return results.size() == 1; }, LONG_WAIT));
  // The host reports a failure, while the robot's own result below is 1, which is CANCELED. The
  // driver cancels the robot but does not pass that result on as the outcome.
  EXPECT_EQ(results.get()[0], TrajectoryResult::TRAJECTORY_RESULT_FAILURE);
  EXPECT_EQ(sim.trajectoryResults(), std::vector<int32_t>{ 1 });  // the robot was cancelled
  const vector6d_t stopped = sim.jointPositions();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(near(sim.jointPositions(), stopped, 1e-9));
  // Checked again after the pause: the robot's cancel result must not reach the callback as a
  // second end of the same trajectory.
  EXPECT_EQ(results.size(), 1u);

  // The refused point must leave nothing behind: a new trajectory starts, and its success is
  // counted as its own result.
  ASSERT_TRUE(driver.writeTrajectoryControlMessage(TrajectoryControlMessage::TRAJECTORY_START, 1));
  ASSERT_TRUE(driver.writeTrajectoryPoint(start, false, 0.3f, 0.0f));
  ASSERT_TRUE(waitFor([&] { return results.size() == 2; }, LONG_WAIT));
  EXPECT_EQ(results.get()[1], TrajectoryResult::TRAJECTORY_RESULT_SUCCESS);
  EXPECT_TRUE(near(sim.jointPositions(), start, 1e-5));
}

// A robot link glitch: the RTDE stream stops, the user drops its UrDriver and makes a new one. The robot program runs
// on through it, and the new driver forwards trajectories at once.
TEST(SimProgram, aNewDriverTakesOverTheRunningProgram)
{
  for (const bool headless : { true, false })
  {
    SCOPED_TRACE(headless ? "headless" : "program played on the robot");
    // Each way of starting gets its own slot, so the second pass does not meet the ports of the
    // first.
    SimRig rig(headless ? 22 : 23);
    auto& sim = rig.sim();
    // Declared before the driver and used by both drivers in turn, so each record shows the
    // history across the takeover.
    Recorded<TrajectoryResult> results;
    ProgramState state;
    auto driver = rig.connect(headless, state.handler());
    if (!headless)
    {
      DashboardClient dashboard(rig.address());
      ASSERT_TRUE(dashboard.connect());
      // The program has to be loaded before "play" can start it; the answer to the load is not
      // checked here.
      dashboard.sendAndReceive("load external_control.urp");
      ASSERT_EQ(dashboard.sendAndReceive("play"), "Starting program");
    }
    ASSERT_TRUE(state.reached({ true }));
    driver->registerTrajectoryDoneCallback(results.callback());
    driver->startRTDECommunication();
    ASSERT_NE(driver->getDataPackage(), nullptr);

    // Watches the robot program while the link is down.
    std::atomic<bool> watching{ true };
    std::atomic<bool> program_ended{ false };
    std::thread watcher([&] {
      while (watching)
      {
        if (!sim.externalControlConnected())
          program_ended = true;
        // Samples the connection every 2 ms from here until after the second trajectory, so the
        // whole takeover is watched.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });

    const vector6d_t start = sim.jointPositions();
    const vector6d_t target{ 1.0, -0.5, 0.5, -1.0, -1.0, 1.0 };
    ASSERT_TRUE(driver->writeTrajectoryControlMessage(TrajectoryControlMessage::TRAJECTORY_START, 1));
    // A 20 s move, so the link goes down while the arm is under way.
    ASSERT_TRUE(driver->writeTrajectoryPoint(target, false, 20.0f, 0.0f));
    ASSERT_TRUE(waitFor([&] { return !near(sim.jointPositions(), start, 1e-4); }, LONG_WAIT));

    sim.closeChannel(Channel::Rtde);
    // A null package is how the user learns that the stream has ended. The driver object itself
    // stays alive until the reset below.
    EXPECT_TRUE(waitFor([&] { return driver->getDataPackage() == nullptr; }, LONG_WAIT));
    // Destroying the driver ends its trajectory, so the failure has already been recorded when the
    // next line reads it without waiting. The reset also has to come before the new connect: plain
    // assignment would build the new driver while the old one still existed.
    driver.reset();
    // The running trajectory ended once, as failure, and the robot stopped it.
    EXPECT_EQ(results.get(), std::vector<TrajectoryResult>{ TrajectoryResult::TRAJECTORY_RESULT_FAILURE });
    // The robot handles the cancel in its own time, so this side is awaited, unlike the host's
    // result above.
    ASSERT_TRUE(waitFor([&] { return sim.trajectoryResults() == std::vector<int32_t>{ 1 }; }, LONG_WAIT));
    const vector6d_t stopped = sim.jointPositions();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(near(sim.jointPositions(), stopped, 1e-9));

    // The program is still running on the robot and connects to the new driver by itself, in both
    // modes; nothing is loaded or played again.
    driver = rig.connect(headless, state.handler());
    driver->registerTrajectoryDoneCallback(results.callback());
    driver->startRTDECommunication();
    EXPECT_TRUE(waitFor([&] { return driver->getDataPackage() != nullptr; }, LONG_WAIT));
    // The second true comes from the new driver's connection. The old driver went away without
    // reporting a stop.
    EXPECT_EQ(state.changes(), (std::vector<bool>{ true, true }));  // never false
    ASSERT_TRUE(driver->writeTrajectoryControlMessage(TrajectoryControlMessage::TRAJECTORY_START, 1));
    ASSERT_TRUE(driver->writeTrajectoryPoint(start, false, 0.5f, 0.0f));
    // One failure from the old driver and one success from the new one.
    ASSERT_TRUE(waitFor([&] { return results.size() == 2; }, LONG_WAIT));
    EXPECT_EQ(results.get().back(), TrajectoryResult::TRAJECTORY_RESULT_SUCCESS);
    EXPECT_TRUE(near(sim.jointPositions(), start, 1e-5));

    // Cleared before the join, because the watcher loops until it sees this flag and the join
    // would never return.
    watching = false;
    watcher.join();
    EXPECT_FALSE(program_ended.load());
    // The program went out once: headless through the primary interface, else on the robot's request.
    EXPECT_EQ(scriptsOn(sim, headless ? Channel::Primary : Channel::ScriptSender).size(), 1u);
    EXPECT_EQ(state.changes(), (std::vector<bool>{ true, true }));
  }
}

// The host's listeners accept connections only from the address of their own robot. A second
// controller first asks for the program and then runs it itself; both must be refused without the
// driver noticing a program.
TEST(SimHostListeners, onlyTheRobotsAddressIsServed)
{
  LogCapture log;
  SimRig robot(19);
  // Another controller whose robot program is pointed at the same host ports.
  SimRig stranger(20, Series::ESeries, [&](robot_sim::Config& config) {
    config.script_sender_port = static_cast<uint16_t>(robot.scriptSenderPort());
  });
  ProgramState state;
  auto driver = robot.connect(false, state.handler());

  // The stranger plays external_control.urp and asks the script sender for the program.
  DashboardClient stranger_dashboard(stranger.address());
  ASSERT_TRUE(stranger_dashboard.connect());
  EXPECT_EQ(stranger_dashboard.sendAndReceive("load external_control.urp"), "Loading program: external_control.urp");
  // The dashboard answers before the program has been fetched, so "Starting program" does not mean
  // that it was served. The refusal shows in the log and in the program stopping again.
  EXPECT_EQ(stranger_dashboard.sendAndReceive("play"), "Starting program");
  EXPECT_TRUE(log.logged("TCP server on port " + std::to_string(robot.scriptSenderPort()) +
                         ": refused connection from " + stranger.address()));
  EXPECT_TRUE(waitFor([&] { return programStopped(stranger.sim()); }, LONG_WAIT));
  // The stranger received no program text at all.
  EXPECT_TRUE(scriptsOn(stranger.sim(), Channel::ScriptSender).empty());

  // The stranger runs the robot program itself: its connections back are refused too.
  primary_interface::PrimaryClient stranger_primary(stranger.address());
  stranger_primary.start();
  // The text names the first robot's host ports, so running it makes the stranger connect to the
  // listeners for trajectories and script commands.
  ASSERT_TRUE(stranger_primary.sendScript(driver->getRobotProgram()));
  for (const int port : { robot.trajectoryPort(), robot.scriptCommandPort() })
    EXPECT_TRUE(log.logged("TCP server on port " + std::to_string(port) + ": refused connection from " +
                           stranger.address()));
  EXPECT_TRUE(waitFor([&] { return programStopped(stranger.sim()); }, LONG_WAIT));
  // A refused connection must not count as a running program, so the handler was never called.
  EXPECT_TRUE(state.changes().empty());
  // No accepted robot is connected, so there is nobody to start a trajectory on.
  EXPECT_FALSE(driver->writeTrajectoryControlMessage(TrajectoryControlMessage::TRAJECTORY_START, 1));

  // The robot itself is served on the same ports.
  DashboardClient robot_dashboard(robot.address());
  ASSERT_TRUE(robot_dashboard.connect());
  EXPECT_EQ(robot_dashboard.sendAndReceive("load external_control.urp"), "Loading program: external_control.urp");
  EXPECT_EQ(robot_dashboard.sendAndReceive("play"), "Starting program");
  EXPECT_TRUE(state.reached({ true }));
  EXPECT_EQ(scriptsOn(robot.sim(), Channel::ScriptSender), std::vector<std::string>{ driver->getRobotProgram() });
}
