// RTDEClient and RTDEWriter against a scripted RTDE controller on loopback.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "fake_rtde.h"
#include "ur_client_library/exceptions.h"
#include "ur_client_library/rtde/rtde_client.h"

using namespace urcl;
using namespace urcl::rtde_interface;
using namespace urcl_test;

namespace
{
// Address of this test binary: 127.0.0.22, ports 21140..21149.
const char* const HOST = "127.0.0.22";

// The tests tell packages apart by "timestamp", so it has to stay in this recipe. On the wire its
// values take 8 + 48 + 4 = 60 bytes, plus one byte for the recipe id.
const std::vector<std::string> OUTPUTS = { "timestamp", "actual_q", "runtime_state" };
// Value fields are listed with the mask fields that mark which outputs a package really sets. The
// writer refuses a call whose fields are not in the recipe, so the accepted cases of the range
// test depend on this list.
const std::vector<std::string> INPUTS = {
  "speed_slider_mask",          "speed_slider_fraction",   "standard_digital_output_mask", "standard_digital_output",
  "configurable_digital_output_mask", "configurable_digital_output", "tool_digital_output_mask", "tool_digital_output",
  "standard_analog_output_mask", "standard_analog_output_type", "standard_analog_output_0", "standard_analog_output_1",
};

// Runs one init() against a scripted controller and returns the text of the exception, or an empty
// string if init() succeeds. Callers search the result for a phrase, so an unexpected success
// fails their check as well.
std::string initError(int port, const FakeRtdeOptions& options, const std::vector<std::string>& outputs = OUTPUTS,
                      const std::vector<std::string>& inputs = INPUTS)
{
  // Declared before the peer because the peer's handler refers to it. Locals are destroyed in
  // reverse order, so the client goes first, then the peer, then the record.
  FakeRtdeRecord record;
  FakePeer peer(HOST, port, [&](Connection& c) { serveRtde(c, options, record); });
  RTDEClient client(HOST, outputs, inputs, port);
  try
  {
    client.init();
  }
  catch (const UrException& e)
  {
    return e.what();
  }
  return "";
}
}  // namespace

TEST(RTDEClient, setupStartAndStream)
{
  // The major version decides the rate: 5 gives 500 Hz and 3 gives 125 Hz. The rate is checked
  // twice, as the client reports it and as the controller received it in the output setup.
  for (const uint32_t major : { 5u, 3u })
  {
    FakeRtdeOptions options;
    options.major = major;
    // The packages carry the timestamps 0 to 4, which is why the read loop below stops at 4.
    options.data_packages = 5;
    FakeRtdeRecord record;
    FakePeer peer(HOST, 21140, [&](Connection& c) { serveRtde(c, options, record); });
    RTDEClient client(HOST, OUTPUTS, INPUTS, 21140);
    client.init();
    EXPECT_EQ(client.getVersion().major, major);
    EXPECT_EQ(client.getVersion().build, 42u);
    EXPECT_EQ(client.getTargetFrequency(), major >= 5 ? 500.0 : 125.0);
    EXPECT_EQ(client.getLocalIP(), "127.0.0.1");
    {
      // The fake fills the record while it serves the connection, so reading it needs the lock.
      // The inner scope releases the lock before start(), when the fake has to go on working.
      std::lock_guard<std::mutex> lock(record.mutex);
      EXPECT_EQ(record.frequency, major >= 5 ? 500.0 : 125.0);
      EXPECT_EQ(record.outputs, OUTPUTS);
      EXPECT_EQ(record.inputs, INPUTS);
      EXPECT_FALSE(record.started);
    }
    // Not started: nothing streams.
    EXPECT_EQ(client.getDataPackage(std::chrono::milliseconds(0)), nullptr);

    ASSERT_TRUE(client.start());
    // Below the first timestamp, 0, so that the first package also counts as newer.
    double last = -1;
    // Loops on the timestamp and not on a count of five: a reader that falls behind may be given
    // the newest package only, and the loop still ends once 4 has been seen.
    while (last < 4)
    {
      auto package = client.getDataPackage(std::chrono::seconds(5));
      ASSERT_NE(package, nullptr);
      double timestamp = -1;
      ASSERT_TRUE(package->getData("timestamp", timestamp));
      EXPECT_GT(timestamp, last) << "a package must not be handed out twice";
      last = timestamp;
      uint32_t runtime_state = 1;
      EXPECT_TRUE(package->getData("runtime_state", runtime_state));
    }
    // With the stream used up, the call waits out its timeout and returns null instead of handing
    // out the last package again.
    EXPECT_EQ(client.getDataPackage(std::chrono::milliseconds(50)), nullptr);
  }
}

TEST(RTDEClient, lateReaderCatchesUpInOrderOrSkipsToTheNewest)
{
  struct Case
  {
    int sent;                        // all sent before the first read
    std::vector<double> handed_out;  // timestamps, in order
  };
  // The limit lies between 4 and 5 waiting packages. With 4 waiting, four calls return 0, 1, 2 and
  // 3; with 5 waiting, the first call drops 0 to 3 and returns 4.
  const std::vector<Case> cases = {
    { 4, { 0, 1, 2, 3 } },  // a few cycles behind: every package
    { 5, { 4 } },           // further behind: the newest only
    { 40, { 39 } },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.sent);
    FakeRtdeOptions options;
    options.data_packages = c.sent;
    FakeRtdeRecord record;
    FakePeer peer(HOST, 21147, [&](Connection& conn) { serveRtde(conn, options, record); });
    RTDEClient client(HOST, OUTPUTS, INPUTS, 21147);
    client.init();
    ASSERT_TRUE(client.start());
    // The socket holds the packages until they are read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<double> handed_out;
    // Ends at the first null, after 100 ms without a package. For 5 sent packages the body runs
    // once, for timestamp 4, and the second call ends the loop.
    while (auto package = client.getDataPackage(std::chrono::milliseconds(100)))
    {
      double timestamp = -1;
      ASSERT_TRUE(package->getData("timestamp", timestamp));
      handed_out.push_back(timestamp);
    }
    EXPECT_EQ(handed_out, c.handed_out);
  }
}

TEST(RTDEClient, refusalsNameTheCause)
{
  FakeRtdeOptions refuse_protocol;
  refuse_protocol.accept_protocol = false;
  EXPECT_NE(initError(21141, refuse_protocol).find("refused RTDE protocol version 2"), std::string::npos);

  FakeRtdeOptions unknown_output;
  // The output is unknown to the controller, which answers NOT_FOUND in place of a type. The error
  // has to quote the field name so that a user can find it in the recipe.
  EXPECT_NE(initError(21141, unknown_output, { "timestamp", "actual_qqq" }).find("'actual_qqq' (NOT_FOUND)"),
            std::string::npos);

  FakeRtdeOptions busy_input;
  busy_input.in_use = { "standard_digital_output" };
  EXPECT_NE(initError(21141, busy_input).find("'standard_digital_output' is used by another RTDE client (IN_USE)"),
            std::string::npos);

  RTDEClient nobody(HOST, OUTPUTS, INPUTS, 21149);  // nobody listens there
  try
  {
    nobody.init();
    ADD_FAILURE() << "init without a controller";
  }
  catch (const UrException& e)
  {
    EXPECT_NE(std::string(e.what()).find("Cannot connect"), std::string::npos) << e.what();
  }
}

TEST(RTDEClient, malformedPackagesDuringSetup)
{
  struct Case
  {
    const char* what;
    // Raw bytes sent instead of a proper reply; empty means that the connection is closed without
    // an answer.
    Bytes reply_to_version_request;
    const char* expected;
  };
  // The first two bytes are the package size, header included. 2 is less than the 3-byte header;
  // 0x10 promises 16 bytes where 4 come; 0xFFFF promises 65535 where 6 come. In the fourth case
  // the size is right, but the payload has 2 bytes where the accept flag takes 1.
  const std::vector<Case> cases = {
    { "size below header", hex("00 02 56"), "below the header size" },
    { "truncated", hex("00 10 56 01"), "Truncated RTDE package" },
    { "oversized", hex("FF FF 56 01 01 01"), "Truncated RTDE package" },
    { "long accept flag", hex("00 05 56 01 01"), "1-byte accept flag" },
    { "closed", {}, "closed the connection" },
  };
  for (const auto& c : cases)
  {
    FakePeer peer(HOST, 21142, [&](Connection& conn) {
      // Takes in the client's 5-byte protocol version request before answering it.
      conn.read(5);
      if (!c.reply_to_version_request.empty())
      {
        conn.write(c.reply_to_version_request);
        // Keeps the connection open until the client gives up, for at most 10 seconds. Returning
        // at once would close it, and a short reply could then be taken for the "closed" case.
        conn.closedByPeer(std::chrono::seconds(10));
      }
    });
    RTDEClient client(HOST, OUTPUTS, INPUTS, 21142);
    try
    {
      client.init();
      ADD_FAILURE() << c.what << ": no exception";
    }
    catch (const UrException& e)
    {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

TEST(RTDEClient, badDataPackageEndsTheStream)
{
  FakeRtdeOptions options;
  options.data_packages = 1;
  // The payload has 3 bytes, the recipe id included, where the recipe needs 61.
  options.after_start = rtdePackage('U', hex("01 02 03"));  // far too short for the recipe
  FakeRtdeRecord record;
  FakePeer peer(HOST, 21143, [&](Connection& c) { serveRtde(c, options, record); });
  RTDEClient client(HOST, OUTPUTS, INPUTS, 21143);
  client.init();
  ASSERT_TRUE(client.start());
  // The good package may or may not be fetched before the bad one ends the stream; after the
  // bad one, no package comes and waiting ends at once.
  auto first = client.getDataPackage(std::chrono::seconds(5));
  // Either outcome of the first call is fine. If it returned the good package, the next call is
  // the one that meets the bad package and has to return null.
  if (first)
  {
    EXPECT_EQ(client.getDataPackage(std::chrono::seconds(5)), nullptr);
  }
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(client.getDataPackage(std::chrono::seconds(30)), nullptr);
  // The 20 second limit is far below the 30 second timeout, so it can only hold if the call
  // returned early. The wide gap leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
}

// A reader far behind skips to the newest package; a malformed package among the skipped ones
// still ends the stream, as it does when it is read.
TEST(RTDEClient, malformedPackageEndsTheStreamAlsoWhenSkipped)
{
  urcl::rtde_interface::DataPackage good(OUTPUTS);
  good.setRecipeID(1);
  Bytes other_recipe = good.serializePackage();
  // Byte 3 is the recipe id, behind the 2-byte size and the type byte. The length stays correct,
  // so only the id can be the cause of the error.
  other_recipe[3] = 2;
  Bytes truncated = good.serializePackage();
  truncated.resize(truncated.size() - 8);
  // Corrects the size field after the cut, from 64 to 56, so that the package is well framed and
  // fails against the recipe only. Writing the low byte is enough while the high byte is 0, which
  // the next line asserts.
  truncated[1] = static_cast<uint8_t>(truncated.size());
  ASSERT_EQ(truncated[0], 0);
  // The message counts the payload without the 3-byte header: 64 - 3 = 61 needed, 56 - 3 = 53
  // present.
  const std::string needs = std::to_string(good.serializePackage().size() - 3);
  const std::vector<std::pair<std::string, Bytes>> cases = {
    { "has " + std::to_string(truncated.size() - 3) + " bytes, the recipe needs " + needs, truncated },
    { "for recipe 2, expected recipe 1", other_recipe },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.first);
    FakeRtdeOptions options;
    options.data_packages = 40;
    // Placed early among 40 packages, so that a reader this late would skip it on the way to the
    // newest one.
    options.replaced[10] = c.second;
    FakeRtdeRecord record;
    FakePeer peer(HOST, 21148, [&](Connection& conn) { serveRtde(conn, options, record); });
    RTDEClient client(HOST, OUTPUTS, INPUTS, 21148);
    client.init();
    ASSERT_TRUE(client.start());
    // Has to exist before the first read, because the waiting packages are read, and the end of
    // the stream is logged, inside getDataPackage.
    LogCapture log;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Null although good packages follow the bad one: they must not be handed out once the stream
    // has ended.
    EXPECT_EQ(client.getDataPackage(std::chrono::milliseconds(100)), nullptr);
    EXPECT_EQ(log.count("RTDE stream ended: RTDE data package " + c.first), 1u);
    EXPECT_EQ(client.getDataPackage(std::chrono::milliseconds(100)), nullptr);
  }
}

TEST(RTDEClient, startRefused)
{
  FakeRtdeOptions options;
  options.accept_start = false;
  FakeRtdeRecord record;
  FakePeer peer(HOST, 21144, [&](Connection& c) { serveRtde(c, options, record); });
  RTDEClient client(HOST, OUTPUTS, INPUTS, 21144);
  client.init();
  // A refused start is reported by the return value, unlike a refusal during init(), which throws.
  EXPECT_FALSE(client.start());
}

TEST(RTDEWriter, rangeChecksAndPackages)
{
  FakeRtdeOptions options;
  FakeRtdeRecord record;
  FakePeer peer(HOST, 21145, [&](Connection& c) { serveRtde(c, options, record); });
  RTDEClient client(HOST, OUTPUTS, INPUTS, 21145);
  client.init();
  ASSERT_TRUE(client.start());
  RTDEWriter& writer = client.getWriter();

  // NaN needs its own cases because comparisons such as v < 0 and v > 1 are both false for it, so
  // a check written that way would let it through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto type = [](int t) { return static_cast<AnalogOutputType>(t); };
  struct Case
  {
    const char* what;
    std::function<bool()> call;
    bool accepted;
  };
  // The cases run in this order on one writer, which keeps the values sent earlier. The package
  // index and the expected bits further down depend on the order, so a new accepted case can shift
  // them.
  const std::vector<Case> cases = {
    { "slider 0", [&] { return writer.sendSpeedSlider(0.0); }, true },
    { "slider 1", [&] { return writer.sendSpeedSlider(1.0); }, true },
    { "slider -0.01", [&] { return writer.sendSpeedSlider(-0.01); }, false },
    { "slider 1.01", [&] { return writer.sendSpeedSlider(1.01); }, false },
    { "slider NaN", [&] { return writer.sendSpeedSlider(nan); }, false },
    { "standard 0", [&] { return writer.sendStandardDigitalOutput(0, true); }, true },
    { "standard 7", [&] { return writer.sendStandardDigitalOutput(7, true); }, true },
    { "standard 8", [&] { return writer.sendStandardDigitalOutput(8, true); }, false },
    { "standard 255", [&] { return writer.sendStandardDigitalOutput(255, true); }, false },
    { "configurable 7", [&] { return writer.sendConfigurableDigitalOutput(7, false); }, true },
    { "configurable 8", [&] { return writer.sendConfigurableDigitalOutput(8, false); }, false },
    { "tool 1", [&] { return writer.sendToolDigitalOutput(1, true); }, true },
    { "tool 2", [&] { return writer.sendToolDigitalOutput(2, true); }, false },
    { "analog 1 at 1.0", [&] { return writer.sendStandardAnalogOutput(1, 1.0); }, true },
    { "analog 0 at 0.0 voltage", [&] { return writer.sendStandardAnalogOutput(0, 0.0, AnalogOutputType::VOLTAGE); }, true },
    { "analog 2", [&] { return writer.sendStandardAnalogOutput(2, 0.5); }, false },
    { "analog 1.5", [&] { return writer.sendStandardAnalogOutput(0, 1.5); }, false },
    { "analog -0.1", [&] { return writer.sendStandardAnalogOutput(0, -0.1); }, false },
    { "analog NaN", [&] { return writer.sendStandardAnalogOutput(0, nan); }, false },
    { "analog type 5", [&] { return writer.sendStandardAnalogOutput(0, 0.5, type(5)); }, false },
  };
  // Each accepted call has to produce exactly one package, and a refused one none.
  size_t accepted = 0;
  for (const auto& c : cases)
  {
    EXPECT_EQ(c.call(), c.accepted) << c.what;
    if (c.accepted)
      ++accepted;
  }
  // Packages reach the fake with a delay, so the count is polled. ASSERT because the fixed index
  // below needs the packages to be there.
  ASSERT_TRUE(waitFor([&] { return record.inputPackageCount() == accepted; }));
  // Waits another 200 ms for a surplus package, which would mean that a refused call had sent
  // something.
  EXPECT_TRUE(waitFor([&] { return record.inputPackageCount() > accepted; }, std::chrono::milliseconds(200)) == false);

  // One package in detail: each carries the recipe id and every input, with only the written mask set.
  record.mutex.lock();
  // The accepted calls before it are slider 0, slider 1, standard 0, standard 7 and configurable
  // 7, at the indexes 0 to 4.
  const Bytes tool = record.input_packages[5];  // tool 1 -> true
  const Bytes voltage = record.input_packages.back();  // analog 0 at 0.0, voltage
  record.mutex.unlock();
  DataPackage package(INPUTS);
  package.setRecipeID(2);  // inputs are the fake's second recipe
  package.parse(tool);
  // Each start value differs from the one expected below, so a getData that finds nothing fails
  // the check although its result is not tested.
  uint8_t mask = 0, value = 0, standard_mask = 1, standard = 0;
  uint32_t slider_mask = 1;
  double slider = -1;
  package.getData("tool_digital_output_mask", mask);
  package.getData("tool_digital_output", value);
  package.getData("standard_digital_output_mask", standard_mask);
  package.getData("standard_digital_output", standard);
  package.getData("speed_slider_mask", slider_mask);
  package.getData("speed_slider_fraction", slider);
  // Output n is bit n, in the mask and in the value: 1 << 1 = 0x02.
  EXPECT_EQ(mask, 0x02);
  EXPECT_EQ(value, 0x02);
  EXPECT_EQ(standard_mask, 0);     // cleared after its own package
  // 1 << 0 is 0x01 and 1 << 7 is 0x80, together 0x81.
  EXPECT_EQ(standard, 0x81);       // outputs 0 and 7 stay set
  EXPECT_EQ(slider_mask, 0u);
  // The last accepted slider value. The refused -0.01, 1.01 and NaN came after it and must leave
  // no trace in the writer.
  EXPECT_EQ(slider, 1.0);

  package.parse(voltage);
  uint8_t analog_mask = 0, analog_type = 0;
  double analog1 = 0;
  package.getData("standard_analog_output_mask", analog_mask);
  package.getData("standard_analog_output_type", analog_type);
  package.getData("standard_analog_output_1", analog1);
  // Only bit 0, for output 0: the mask bit of output 1 from the previous analog package is gone.
  EXPECT_EQ(analog_mask, 0x01);
  // Bit 0 marks output 0 as voltage. Bit 1 stays 0, as output 1 was written with the default type.
  EXPECT_EQ(analog_type, 0x01);
  // The value of output 1 is still carried along from its own call, but with its mask bit cleared.
  EXPECT_EQ(analog1, 1.0);
}

TEST(RTDEWriter, fieldsMissingFromTheInputRecipe)
{
  FakeRtdeOptions options;
  FakeRtdeRecord record;
  FakePeer peer(HOST, 21146, [&](Connection& c) { serveRtde(c, options, record); });
  RTDEClient client(HOST, OUTPUTS, { "speed_slider_mask", "speed_slider_fraction" }, 21146);
  client.init();
  // Sent after init() without start(): the writer does not need a running stream.
  EXPECT_TRUE(client.getWriter().sendSpeedSlider(0.5));
  // A missing field makes the call return false without an exception. The package count below
  // shows that nothing was sent for it.
  EXPECT_FALSE(client.getWriter().sendStandardDigitalOutput(1, true));
  EXPECT_FALSE(client.getWriter().sendStandardAnalogOutput(1, 0.5));
  EXPECT_TRUE(waitFor([&] { return record.inputPackageCount() == 1; }));
}

TEST(RTDEClient, recipeFiles)
{
  // Covers blank lines, spaces, a tab and a Windows line end. "  actual_q \r" has to become
  // "actual_q", or the controller would not know the name.
  TempFile file("timestamp\n\n  actual_q \r\n\tspeed_scaling\n");
  EXPECT_EQ(RTDEClient::readRecipe(file.path()), (std::vector<std::string>{ "timestamp", "actual_q", "speed_scaling" }));
  // Only white space, so no names remain. That throws, as a file that cannot be opened does,
  // instead of giving an empty recipe.
  TempFile empty(" \n\n");
  EXPECT_THROW(RTDEClient::readRecipe(empty.path()), UrException);
  EXPECT_THROW(RTDEClient::readRecipe("/nonexistent/recipe.txt"), UrException);
}
