// Primary and secondary interfaces: version message, robot state with kinematics info and the
// calibration hash, URScript reception.
#include "robot_sim/controller.h"

#include "test_helpers.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace robot_sim;
using test::Conn;
using test::readBe32;
using test::readBeDouble;

namespace
{
// Loopback address the simulator listens on and the tests connect to. The RTDE and program suites
// use other 127.0.77.x addresses, which keeps connections to the same fixed ports apart.
const char* const kAddress = "127.0.77.4";

/// FNV-1a 64 written from its definition, checked against published vectors below.
uint64_t fnv1a(const std::string& bytes)
{
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes)
  {
    // XOR before multiply is what makes this the 1a variant. The loop variable is unsigned so that
    // a byte of 0x80 or above does not sign-extend into the upper bits of the hash, and the
    // multiplication wraps modulo 2^64 as the definition needs.
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

class PrimaryTest : public ::testing::TestWithParam<Series>
{
protected:
  void SetUp() override
  {
    Config config = test::testConfig(kAddress);
    config.series = GetParam();
    // The first and last joints hold different values that binary doubles represent exactly, so a
    // swapped or shifted joint order shows up when they are read back.
    config.joint_positions = Vec6{ 0.5, -1.0, 1.0, -1.5, -1.5, 0.25 };
    config.kinematics.theta = Vec6{ 1e-5, -2e-5, 0, 0, 3e-6, 0 };
    controller_ = std::make_unique<Controller>(config);
    controller_->start();
  }

  std::unique_ptr<Controller> controller_;
};

TEST_P(PrimaryTest, VersionMessageComesFirstWithUrControlBeforeAnyLineFeed)
{
  for (uint16_t port : { 30001, 30002 })
  {
    auto conn = test::connectTo(kAddress, port);
    ASSERT_TRUE(conn);
    test::PrimaryMessage message;
    ASSERT_TRUE(test::readPrimary(*conn, message));
    EXPECT_EQ(message.type, 20);
    const std::string& b = message.body;
    // The fixed fields end at 30: the name length is at 10, nine name bytes at 11 to 19, major and
    // minor at 20 and 21, then two 32-bit numbers at 22 and 26. The check must come before the
    // indexing below.
    ASSERT_GE(b.size(), 30u);
    EXPECT_EQ(static_cast<uint8_t>(b[9]), 3);  // VERSION
    ASSERT_EQ(static_cast<uint8_t>(b[10]), 9);
    EXPECT_EQ(b.substr(11, 9), "URControl");
    const SoftwareVersion v = controller_->config().effectiveVersion();
    EXPECT_EQ(static_cast<uint8_t>(b[20]), v.major);
    EXPECT_EQ(static_cast<uint8_t>(b[21]), v.minor);
    EXPECT_EQ(readBe32(b, 22), v.bugfix);
    EXPECT_EQ(readBe32(b, 26), v.build);

    // A reader that stops at the first 0x0A byte has seen the whole name before it.
    const std::string whole = test::be32(static_cast<uint32_t>(b.size() + 5)) + std::string(1, '\x14') + b;
    // The rebuilt message has its size field and type byte back in front, because a 0x0A there or
    // in the leading body bytes would also end a line-based read too early. The size is the body
    // plus 5, as it counts its own four bytes and the type.
    const size_t line_feed = whole.find('\n');
    ASSERT_NE(line_feed, std::string::npos);
    EXPECT_GT(line_feed, whole.find("URControl"));
  }
}

TEST_P(PrimaryTest, RobotStateCarriesJointsAndKinematicsMatchingTheCalibrationHash)
{
  EXPECT_EQ(fnv1a(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a("a"), 0xaf63dc4c8601ec8cULL);

  auto conn = test::connectTo(kAddress, 30001);
  ASSERT_TRUE(conn);
  test::PrimaryMessage message;
  ASSERT_TRUE(test::readPrimary(*conn, message));
  // The second read overwrites the version message, which is the first on each connection, with
  // the robot state.
  ASSERT_TRUE(test::readPrimary(*conn, message));
  ASSERT_EQ(message.type, 16);

  std::map<uint8_t, std::string> packages;  // type -> whole sub-package
  // Walks the sub-packages, each starting with a 32-bit size and a type byte. The size includes
  // these five bytes, so a size below 5 is refused; a size of 0 would otherwise never advance the
  // offset.
  for (size_t offset = 0; offset + 5 <= message.body.size();)
  {
    const uint32_t size = readBe32(message.body, offset);
    ASSERT_GE(size, 5u);
    ASSERT_LE(offset + size, message.body.size());
    packages[static_cast<uint8_t>(message.body[offset + 4])] = message.body.substr(offset, size);
    offset += size;
  }
  // Uses count() because operator[] would insert an empty entry for a missing type. The later
  // lookups rely on their size checks to catch that.
  ASSERT_EQ(packages.count(0), 1u);
  EXPECT_EQ(packages[0].size(), GetParam() == Series::ESeries ? 47u : 46u);
  EXPECT_EQ(static_cast<uint8_t>(packages[0][5 + 8 + 7]), 7);  // robot mode RUNNING
  ASSERT_EQ(packages[1].size(), 251u);
  EXPECT_DOUBLE_EQ(readBeDouble(packages[1], 5), 0.5);
  // Each joint takes 41 bytes after the 5-byte header, so the last joint starts at 5 + 5 * 41 =
  // 210 and the package ends at 5 + 6 * 41 = 251.
  EXPECT_DOUBLE_EQ(readBeDouble(packages[1], 5 + 5 * 41), 0.25);
  EXPECT_EQ(packages[2].size(), 37u);
  ASSERT_EQ(packages[4].size(), 101u);
  const Vec6 pose = controller_->tcpPose();
  EXPECT_NEAR(readBeDouble(packages[4], 5), pose[0], 1e-9);

  const std::string& kinematics = packages[5];
  ASSERT_EQ(kinematics.size(), 225u);
  // Four groups of six doubles, theta, a, d and alpha, make 4 * 48 = 192 bytes. Offset 48 + 8 is
  // therefore the second value of the second group, a[1].
  const std::string dh = kinematics.substr(5 + 24, 192);
  EXPECT_DOUBLE_EQ(readBeDouble(dh, 0), 1e-5);                    // theta[0]
  EXPECT_DOUBLE_EQ(readBeDouble(dh, 48 + 8), -0.425);             // a[1]
  EXPECT_DOUBLE_EQ(readBeDouble(dh, 96), 0.1625);                 // d[0]
  EXPECT_NEAR(readBeDouble(dh, 144), 1.5707963267948966, 1e-15);  // alpha[0]
  char expected[32];
  // The hash runs over the big-endian bytes exactly as sent, so the reported calibration hash must
  // match what a client can compute from the wire. It is padded to 16 hex digits.
  std::snprintf(expected, sizeof(expected), "calib_%016llx", static_cast<unsigned long long>(fnv1a(dh)));
  EXPECT_EQ(controller_->calibrationHash(), expected);
}

TEST_P(PrimaryTest, ScriptsAreRecordedFromBothPorts)
{
  auto primary = test::connectTo(kAddress, 30001);
  auto secondary = test::connectTo(kAddress, 30002);
  ASSERT_TRUE(primary && secondary);
  const std::string program = "def my_prog():\n  textmsg(\"hello\")\nend\n";
  // The cut falls inside the program name, after "def my_pro", so the receiver has to join the
  // pieces into one script.
  ASSERT_TRUE(primary->send(program.substr(0, 10)));
  ASSERT_TRUE(primary->send(program.substr(10)));
  ASSERT_TRUE(secondary->send("set_tool_voltage(12)\r\n"));
  ASSERT_TRUE(test::waitUntil([&] { return controller_->receivedScripts().size() == 2; }));
  std::map<Channel, std::string> by_channel;
  // The two ports are served independently and the order of arrival is not fixed, so the scripts
  // are compared by channel rather than by position.
  for (const auto& s : controller_->receivedScripts())
    by_channel[s.channel] = s.text;
  EXPECT_EQ(by_channel[Channel::Primary], program);
  // The line was sent with "\r\n" and is recorded with "\n" alone.
  EXPECT_EQ(by_channel[Channel::Secondary], "set_tool_voltage(12)\n");
  // Polled because the effect of the script may come later than its entry in the received list.
  EXPECT_TRUE(test::waitUntil([&] { return std::get<int32_t>(controller_->field("tool_output_voltage")) == 12; }));
}

INSTANTIATE_TEST_SUITE_P(BothSeries, PrimaryTest, ::testing::Values(Series::ESeries, Series::CB3),
                         [](const ::testing::TestParamInfo<Series>& info) {
                           return info.param == Series::ESeries ? "ESeries" : "CB3";
                         });

}  // namespace
