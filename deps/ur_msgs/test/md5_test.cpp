// The generated types carry the md5sums of the public ur_msgs definitions (the release with
// SetAnalogOutput and GetRobotSoftwareVersion), so that clients built against it talk to ours.
#include <gtest/gtest.h>

#include <md5_case.h>

#include <ros/serialization.h>
#include <ur_msgs/GetRobotSoftwareVersion.h>
#include <ur_msgs/IOStates.h>
#include <ur_msgs/SetAnalogOutput.h>
#include <ur_msgs/SetIO.h>
#include <ur_msgs/SetPayload.h>
#include <ur_msgs/SetSpeedSliderFraction.h>
#include <ur_msgs/ToolDataMsg.h>

#include <cstdint>
#include <vector>

using msg_test_support::expectMd5sums;
using msg_test_support::message;
using msg_test_support::service;

namespace
{
// Checks the ur_msgs types in two independent ways. The md5sum test covers the content of the
// definitions, which ROS compares when nodes connect. The layout test covers what the generated
// serializers produce, using encode() to turn a message into its body bytes.
template <typename M>
std::vector<uint8_t> encode(const M& m)
{
  // Sized exactly beforehand, since the stream cannot enlarge the vector while writing.
  std::vector<uint8_t> out(ros::serialization::serializationLength(m));
  ros::serialization::OStream stream(out.data(), static_cast<uint32_t>(out.size()));
  ros::serialization::serialize(stream, m);
  return out;
}
}  // namespace

TEST(UrMsgs, Md5sumsMatchThePublicDefinitions)
{
  // A nested message enters its parent's sum through its own sum. A change to Analog therefore
  // also changes IOStates and SetAnalogOutput, so start with the innermost type when several rows
  // fail.
  expectMd5sums({
    message<ur_msgs::Digital>("83707be3fa18d2ffe57381ea034aa262"),
    message<ur_msgs::Analog>("6be678008703fe11fbea12281a3d6d23"),
    message<ur_msgs::IOStates>("b341cc0bc3ea976e9cacf81c26adeb88"),
    message<ur_msgs::ToolDataMsg>("404fc266f37d89f75b372d12fa94a122"),
    service<ur_msgs::SetIO>("f539fc0b1a42859fb186a5aaba22d4b0"),
    service<ur_msgs::SetAnalogOutput>("eb3840e5f3632fc236409b92a9250f5b"),
    service<ur_msgs::SetSpeedSliderFraction>("172aeb6c49379a44cf68480fa5bfad3c"),
    service<ur_msgs::SetPayload>("3e3a97c1edb6d0acdd0d0c9e9e4a538a"),
    service<ur_msgs::GetRobotSoftwareVersion>("eea0f1664f7955042558cb2bf2c766ad"),
  });
}

TEST(UrMsgs, WireLayout)
{
  ur_msgs::SetIO::Request io;
  io.fun = ur_msgs::SetIO::Request::FUN_SET_DIGITAL_OUT;
  io.pin = -1;
  io.state = 1.0f;
  // The last four bytes are 1.0f (0x3f800000) with the lowest byte first.
  EXPECT_EQ(encode(io), (std::vector<uint8_t>{ 1, 0xff, 0x00, 0x00, 0x80, 0x3f }));

  ur_msgs::ToolDataMsg tool;
  tool.analog_input_range2 = -1;
  tool.tool_mode = ur_msgs::ToolDataMsg::TOOL_IDLE_MODE;
  const auto bytes = encode(tool);
  // Must hold before the first and last bytes are read, hence ASSERT.
  ASSERT_EQ(bytes.size(), 32u);  // 1 + 1 + 8 + 8 + 4 + 1 + 4 + 4 + 1
  EXPECT_EQ(bytes.front(), 0xff);
  EXPECT_EQ(bytes.back(), 255);

  // 4 bytes of mass plus a vector of three 8-byte doubles.
  EXPECT_EQ(encode(ur_msgs::SetPayload::Request()).size(), 28u);
  EXPECT_EQ(encode(ur_msgs::GetRobotSoftwareVersion::Response()).size(), 16u);
}
