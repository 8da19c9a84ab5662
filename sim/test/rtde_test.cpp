// RTDE server: handshake, recipes, streaming, inputs and input ownership, for both series.
#include "robot_sim/controller.h"

#include "test_helpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

using namespace robot_sim;
using test::be16;
using test::beDouble;
using test::Conn;
using test::readBe32;
using test::readBe64;
using test::readBeDouble;
using test::rtdePackage;
using test::RtdePackage;

namespace
{
// Loopback address of this suite's simulator; the client connections go to the RTDE port 30004 on
// it.
const char* const kAddress = "127.0.77.2";

// Runs each test once per robot series, with a new controller each time, so recipes and input
// claims do not carry over from one test to the next.
class RtdeTest : public ::testing::TestWithParam<Series>
{
protected:
  void SetUp() override
  {
    Config config = test::testConfig(kAddress);
    config.series = GetParam();
    config.joint_positions = Vec6{ 0.1, -1.2, 1.3, -1.4, -1.5, 0.6 };
    controller_ = std::make_unique<Controller>(config);
    controller_->start();
  }

  // Opens a new connection and negotiates protocol version 2, which the server confirms with a
  // single byte 1. Returns nullptr if connecting, sending or the confirmation fails, so callers
  // assert on the result before using it.
  std::unique_ptr<Conn> connectV2()
  {
    auto conn = test::connectTo(kAddress, 30004);
    if (!conn)
      return nullptr;
    RtdePackage reply;
    if (!conn->send(rtdePackage('V', be16(2))) || !test::readRtdeOfType(*conn, 'V', reply) ||
        reply.payload != std::string(1, '\x01'))
      return nullptr;
    return conn;
  }

  /// Sends a setup request and returns the reply payload ("" on failure).
  static std::string setup(Conn& conn, char type, const std::string& payload)
  {
    // Under version 2 the reply starts with the recipe id, so callers compare substr(1) with the
    // type list. On an empty reply substr(1) throws std::out_of_range.
    RtdePackage reply;
    if (!conn.send(rtdePackage(type, payload)) || !test::readRtdeOfType(conn, type, reply))
      return "";
    return reply.payload;
  }

  // Sends a package without payload, such as start 'S' or pause 'P', and is true only if the
  // answer is a single byte 1. Data packages that arrive before the answer are skipped, which
  // matters when pausing a running stream.
  static bool command(Conn& conn, char type)
  {
    RtdePackage reply;
    return conn.send(rtdePackage(type)) && test::readRtdeOfType(conn, type, reply) &&
           reply.payload == std::string(1, '\x01');
  }

  std::unique_ptr<Controller> controller_;
};

TEST_P(RtdeTest, HandshakeAndStreamingWithTheRecipeTypes)
{
  auto conn = connectV2();
  ASSERT_TRUE(conn);

  RtdePackage version;
  ASSERT_TRUE(conn->send(rtdePackage('v')));
  ASSERT_TRUE(test::readRtdeOfType(*conn, 'v', version));
  ASSERT_EQ(version.payload.size(), 16u);
  const SoftwareVersion expected = controller_->config().effectiveVersion();
  EXPECT_EQ(readBe32(version.payload, 0), expected.major);
  EXPECT_EQ(readBe32(version.payload, 4), expected.minor);
  EXPECT_EQ(readBe32(version.payload, 8), expected.bugfix);
  EXPECT_EQ(readBe32(version.payload, 12), expected.build);

  const std::string names = "timestamp,actual_q,robot_mode,actual_digital_input_bits,runtime_state,joint_mode,"
                            "actual_tool_accelerometer,output_bit_register_64,safety_status_bits";
  // Under version 2 an output setup starts with the wanted frequency as a double, followed by the
  // comma-separated names. The reply lists one type per name in the same order.
  const std::string reply = setup(*conn, 'O', beDouble(125.0) + names);
  ASSERT_FALSE(reply.empty());
  const uint8_t recipe = static_cast<uint8_t>(reply[0]);
  EXPECT_EQ(reply.substr(1), "DOUBLE,VECTOR6D,INT32,UINT64,UINT32,VECTOR6INT32,VECTOR3D,BOOL,UINT32");
  // Set before the start command so that the first data package already carries these bits.
  controller_->setDigitalInputs(0x5);
  ASSERT_TRUE(command(*conn, 'S'));

  // Starts below zero so that even a first timestamp of 0 passes the strict comparison.
  double last_timestamp = -1.0;
  for (int i = 0; i < 5; ++i)
  {
    RtdePackage data;
    ASSERT_TRUE(test::readRtdeOfType(*conn, 'U', data));
    // One recipe id byte and then the fields in recipe order without padding, 126 bytes in total.
    // The offsets below follow from this sum: actual_q at 1 + 8 = 9, robot_mode at 9 + 48 = 57,
    // and the digital inputs at 57 + 4 = 61.
    ASSERT_EQ(data.payload.size(), 1u + 8 + 48 + 4 + 8 + 4 + 24 + 24 + 1 + 4);
    EXPECT_EQ(static_cast<uint8_t>(data.payload[0]), recipe);
    const double timestamp = readBeDouble(data.payload, 1);
    EXPECT_GT(timestamp, last_timestamp);
    last_timestamp = timestamp;
    EXPECT_DOUBLE_EQ(readBeDouble(data.payload, 9), 0.1);
    EXPECT_DOUBLE_EQ(readBeDouble(data.payload, 9 + 40), 0.6);
    EXPECT_EQ(static_cast<int32_t>(readBe32(data.payload, 57)), 7);  // RUNNING
    EXPECT_EQ(readBe64(data.payload, 61), 0x5u);
    EXPECT_EQ(readBe32(data.payload, 69), 1u);  // STOPPED
    EXPECT_EQ(readBe32(data.payload, 73), 253u);  // joint mode RUNNING
    // The joint modes start at 73 and take 24 bytes, the accelerometer another 24 and the bool
    // register 1, which puts the safety bits at 122.
    EXPECT_EQ(readBe32(data.payload, 122), 1u);  // safety normal
  }

  ASSERT_TRUE(command(*conn, 'P'));
  // Nothing streams while paused.
  RtdePackage late;
  // At the 125 Hz asked for, 300 ms would hold some 37 packages, so silence here means that the
  // stream has stopped. Packages sent before the pause answer were already skipped by command().
  EXPECT_FALSE(test::readRtdeOfType(*conn, 'U', late, 300));
}

TEST_P(RtdeTest, UnknownFieldIsNotFoundAndTheRecipeCannotStart)
{
  auto conn = connectV2();
  ASSERT_TRUE(conn);
  // Only the e-Series knows tool_output_mode, so the third type depends on the series, while the
  // invented name is unknown to both.
  const std::string reply = setup(*conn, 'O', beDouble(500.0) + "timestamp,no_such_field,tool_output_mode");
  ASSERT_FALSE(reply.empty());
  const std::string third = GetParam() == Series::ESeries ? "UINT8" : "NOT_FOUND";
  EXPECT_EQ(reply.substr(1), "DOUBLE,NOT_FOUND," + third);

  RtdePackage start;
  // Sent by hand because command() returns false for a refusal as well as for a missing answer;
  // here the answer must arrive and hold 0.
  ASSERT_TRUE(conn->send(rtdePackage('S')));
  ASSERT_TRUE(test::readRtdeOfType(*conn, 'S', start));
  EXPECT_EQ(start.payload, std::string(1, '\0'));

  // actual_q exists as an output but not as an input, so the lookup has to depend on the direction
  // of the recipe.
  const std::string inputs = setup(*conn, 'I', "speed_slider_mask,actual_q");
  ASSERT_FALSE(inputs.empty());
  EXPECT_EQ(inputs.substr(1), "UINT32,NOT_FOUND");
}

TEST_P(RtdeTest, InputsChangeTheStateAsMasksSay)
{
  auto conn = connectV2();
  ASSERT_TRUE(conn);
  // The order of the names fixes the byte layout of the input packages sent below.
  const std::string reply = setup(*conn, 'I',
                                  "speed_slider_mask,speed_slider_fraction,standard_digital_output_mask,"
                                  "standard_digital_output,input_int_register_24");
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply.substr(1), "UINT32,DOUBLE,UINT8,UINT8,INT32");
  const char id = reply[0];
  // Turns on DO0 and DO7, both outside the mask used next, so that a write ignoring the mask would
  // be noticed.
  controller_->setDigitalOutputs(0x81);

  // Mask 0x06, values 0x02: DO1 on, DO2 off, DO0 and DO7 untouched.
  const std::string package = std::string(1, id) + test::be32(1) + beDouble(0.25) + "\x06" + "\x02" + test::be32(-7);
  ASSERT_TRUE(conn->send(rtdePackage('U', package)));
  // The test reads no answer to an input package, so the controller's counter tells when it has
  // been applied.
  ASSERT_TRUE(test::waitUntil([&] { return controller_->rtdeInputPackages() == 1; }));
  EXPECT_DOUBLE_EQ(controller_->targetSpeedFraction(), 0.25);
  // Bits outside the mask stay and bits inside it are replaced: (0x81 & ~0x06) | (0x02 & 0x06) =
  // 0x81 | 0x02 = 0x83.
  EXPECT_EQ(controller_->digitalOutputs(), 0x83u);
  EXPECT_EQ(std::get<int32_t>(controller_->field("input_int_register_24")), -7);
  EXPECT_EQ(std::get<double>(controller_->rtdeInputs().at("speed_slider_fraction")), 0.25);

  // Slider mask 0 leaves the slider alone.
  const std::string unmasked = std::string(1, id) + test::be32(0) + beDouble(0.9) + std::string(2, '\0') + test::be32(0);
  ASSERT_TRUE(conn->send(rtdePackage('U', unmasked)));
  // The counter is cumulative, so the second package brings it to 2. Without this wait the checks
  // below could pass before the package was even handled.
  ASSERT_TRUE(test::waitUntil([&] { return controller_->rtdeInputPackages() == 2; }));
  EXPECT_DOUBLE_EQ(controller_->targetSpeedFraction(), 0.25);
  EXPECT_EQ(controller_->digitalOutputs(), 0x83u);
}

TEST_P(RtdeTest, InputOwnedByAnotherClientIsInUseUntilItLeaves)
{
  auto first = connectV2();
  auto second = connectV2();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(setup(*first, 'I', "speed_slider_mask,speed_slider_fraction").substr(1), "UINT32,DOUBLE");
  // One field in use refuses the whole recipe, yet the reply still gives the type of the field
  // that was free.
  EXPECT_EQ(setup(*second, 'I', "input_int_register_30,speed_slider_fraction").substr(1), "INT32,IN_USE");
  // The refused recipe claimed nothing: a third client can take register 30.
  auto third = connectV2();
  ASSERT_TRUE(third);
  EXPECT_EQ(setup(*third, 'I', "input_int_register_30").substr(1), "INT32");

  // Destroying the connection closes its socket, which is what releases the inputs claimed by the
  // first client.
  first.reset();
  // The server notices the close at its own pace, so the setup request is repeated until the field
  // is free again.
  EXPECT_TRUE(test::waitUntil([&] { return setup(*second, 'I', "speed_slider_fraction").substr(1) == "DOUBLE"; }));
}

TEST_P(RtdeTest, ProtocolVersionsOneAndTwoOnlyAreAccepted)
{
  // Each version gets a connection of its own. The refused ones end their pass after the reply
  // check, and only version 1 goes on to set up a recipe and stream.
  for (uint16_t version : { 3, 0, 1 })
  {
    auto conn = test::connectTo(kAddress, 30004);
    ASSERT_TRUE(conn);
    RtdePackage reply;
    ASSERT_TRUE(conn->send(rtdePackage('V', be16(version))));
    ASSERT_TRUE(test::readRtdeOfType(*conn, 'V', reply));
    EXPECT_EQ(reply.payload, std::string(1, version == 1 ? '\x01' : '\0')) << version;
    if (version != 1)
      continue;
    // Version 1: no frequency in the setup, no recipe id in replies or data packages.
    EXPECT_EQ(setup(*conn, 'O', "actual_q"), "VECTOR6D");
    ASSERT_TRUE(command(*conn, 'S'));
    RtdePackage data;
    ASSERT_TRUE(test::readRtdeOfType(*conn, 'U', data));
    // Six doubles and nothing else: with a recipe id, as in version 2, it would be 49 bytes.
    EXPECT_EQ(data.payload.size(), 48u);
  }
}

TEST_P(RtdeTest, StreamsEveryCycleAtTheControllerRateWithTimestampsOfTheCycle)
{
  auto conn = connectV2();
  ASSERT_TRUE(conn);
  // 500 Hz asked: e-Series streams at 500 Hz, CB3 at its 125 Hz.
  const double period = GetParam() == Series::ESeries ? 0.002 : 0.008;
  // Asking for 500 Hz on both series also checks that CB3 limits the rate to its own maximum
  // instead of refusing the recipe.
  ASSERT_EQ(setup(*conn, 'O', beDouble(500.0) + "timestamp").substr(1), "DOUBLE");
  ASSERT_TRUE(command(*conn, 'S'));

  std::vector<double> stamps;
  std::chrono::steady_clock::time_point first_arrival, last_arrival;
  // Collects packages for three seconds counted from the first arrival, about 1500 at 500 Hz or
  // 375 at 125 Hz. Setup time is left out because first_arrival is only set once a package is
  // there.
  do
  {
    RtdePackage data;
    ASSERT_TRUE(test::readRtdeOfType(*conn, 'U', data));
    last_arrival = std::chrono::steady_clock::now();
    if (stamps.empty())
      first_arrival = last_arrival;
    stamps.push_back(readBeDouble(data.payload, 1));
  } while (last_arrival - first_arrival < std::chrono::seconds(3));

  // Each package is stamped with its cycle: whole periods after the one before, with no drift. A cycle
  // may be missed only when the simulator is held up for longer than it makes up for; that stays rare.
  size_t missed = 0;
  for (size_t i = 1; i < stamps.size(); ++i)
  {
    // The gap in cycles: 0.004 s at a period of 0.002 s gives 2, which means that one cycle was
    // missed.
    const double cycles = (stamps[i] - stamps[i - 1]) / period;
    // Also protects the sum below, where subtracting 1 from an unsigned 0 would wrap to a huge
    // number.
    ASSERT_GE(std::round(cycles), 1.0) << "package " << i;
    ASSERT_NEAR(cycles, std::round(cycles), 1e-6) << "package " << i;
    missed += static_cast<size_t>(std::round(cycles)) - 1;
  }
  // At most one missed cycle per 50 packages, rounded down: 30 for 1500 packages, 7 for 375.
  EXPECT_LE(missed, stamps.size() / 50);
  // The cycles keep pace with the clock.
  const double elapsed = std::chrono::duration<double>(last_arrival - first_arrival).count();
  // The tolerance of 0.1 s absorbs jitter in the arrival of the first and last package, while a
  // clock running at the wrong rate would be off by more over three seconds.
  EXPECT_NEAR(stamps.back() - stamps.front(), elapsed, 0.1);
}

TEST_P(RtdeTest, AnswersTheClientWhileWaitingForTheNextCycle)
{
  auto conn = connectV2();
  ASSERT_TRUE(conn);
  // One package a second: the session spends nearly all its time waiting for the next cycle.
  ASSERT_EQ(setup(*conn, 'O', beDouble(1.0) + "timestamp").substr(1), "DOUBLE");
  const std::string inputs = setup(*conn, 'I', "input_int_register_24");
  ASSERT_EQ(inputs.substr(1), "INT32");
  ASSERT_TRUE(command(*conn, 'S'));
  RtdePackage data;
  // Reading one data package puts the test just after a cycle, with almost a full second until the
  // next one is due.
  ASSERT_TRUE(test::readRtdeOfType(*conn, 'U', data));

  // Sent right after a data package: both are handled at once, not when the next cycle is due (the
  // answer comes within half the period).
  ASSERT_TRUE(conn->send(rtdePackage('U', inputs.substr(0, 1) + test::be32(42)) + rtdePackage('P')));
  RtdePackage next;
  // Uses readRtde, which skips nothing: a data package arriving ahead of the pause answer fails
  // the type check.
  ASSERT_TRUE(test::readRtde(*conn, next, 500));
  EXPECT_EQ(next.type, 'P');
  EXPECT_EQ(next.payload, std::string(1, '\x01'));
  // No polling is needed here. The input was sent before the pause on the same connection, so once
  // the pause is answered the input must have been applied.
  EXPECT_EQ(controller_->rtdeInputPackages(), 1u);
  EXPECT_EQ(std::get<int32_t>(controller_->field("input_int_register_24")), 42);
}

INSTANTIATE_TEST_SUITE_P(BothSeries, RtdeTest, ::testing::Values(Series::ESeries, Series::CB3),
                         [](const ::testing::TestParamInfo<Series>& info) {
                           return info.param == Series::ESeries ? "ESeries" : "CB3";
                         });

}  // namespace
