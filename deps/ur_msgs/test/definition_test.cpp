// Definitions and wire layout of the ur_msgs types, as in the public package.
#include <gtest/gtest.h>

#include <message_declarations.h>

#include <ros/serialization.h>
#include <ur_msgs/GetRobotSoftwareVersion.h>
#include <ur_msgs/IOStates.h>
#include <ur_msgs/SetAnalogOutput.h>
#include <ur_msgs/SetIO.h>
#include <ur_msgs/SetPayload.h>
#include <ur_msgs/SetSpeedSliderFraction.h>
#include <ur_msgs/ToolDataMsg.h>

#include <cstdint>
#include <string>
#include <vector>

using msg_test_support::DeclarationCase;
using msg_test_support::declarationsOf;

namespace
{
// Checks the ur_msgs types both as declared text and as serialized bytes. The declaration test
// compares a table of types with their expected lines. The layout test fills in messages, passes
// them through encode() and compares the resulting bytes or their number, which catches a
// serializer that disagrees with the declared fields.
template <typename M>
std::vector<uint8_t> encode(const M& m)
{
  // The buffer must have its full size up front, because OStream writes into the memory it is
  // given and throws on overrun instead of growing it.
  std::vector<uint8_t> out(ros::serialization::serializationLength(m));
  ros::serialization::OStream stream(out.data(), static_cast<uint32_t>(out.size()));
  // Writes the message body only, without the four-byte length that roscpp puts in front of a
  // message on a connection.
  ros::serialization::serialize(stream, m);
  return out;
}
}  // namespace

TEST(UrMsgs, SetIOMd5sumMatchesThePublicDefinition)
{
  EXPECT_EQ(std::string(ros::service_traits::md5sum<ur_msgs::SetIO>()), "e1b580ccf43a938f2efbbb98bbe3e277");
}

TEST(UrMsgs, Declarations)
{
  // Types from the same package appear without a prefix ("Analog data"), types from another
  // package with one ("geometry_msgs/Vector3"). In ToolDataMsg the constants stand between the
  // fields, next to the field they describe.
  const DeclarationCase cases[] = {
    { "Digital", declarationsOf<ur_msgs::Digital>(), { "uint8 pin", "bool state" } },
    { "Analog",
      declarationsOf<ur_msgs::Analog>(),
      { "uint8 VOLTAGE=0", "uint8 CURRENT=1", "uint8 pin", "uint8 domain", "float32 state" } },
    { "IOStates",
      declarationsOf<ur_msgs::IOStates>(),
      { "Digital[] digital_in_states", "Digital[] digital_out_states", "Digital[] flag_states",
        "Analog[] analog_in_states", "Analog[] analog_out_states" } },
    { "ToolDataMsg",
      declarationsOf<ur_msgs::ToolDataMsg>(),
      { "int8 ANALOG_INPUT_RANGE_CURRENT=0", "int8 ANALOG_INPUT_RANGE_VOLTAGE=1", "int8 analog_input_range2",
        "int8 analog_input_range3", "float64 analog_input2", "float64 analog_input3", "float32 tool_voltage_48v",
        "uint8 tool_output_voltage", "float32 tool_current", "float32 tool_temperature",
        "uint8 TOOL_BOOTLOADER_MODE=249", "uint8 TOOL_RUNNING_MODE=253", "uint8 TOOL_IDLE_MODE=255",
        "uint8 tool_mode" } },
    { "SetSpeedSliderFraction request",
      declarationsOf<ur_msgs::SetSpeedSliderFraction::Request>(),
      { "float64 speed_slider_fraction" } },
    { "SetAnalogOutput request", declarationsOf<ur_msgs::SetAnalogOutput::Request>(), { "Analog data" } },
    { "SetPayload request",
      declarationsOf<ur_msgs::SetPayload::Request>(),
      { "float32 mass", "geometry_msgs/Vector3 center_of_gravity" } },
    { "GetRobotSoftwareVersion response",
      declarationsOf<ur_msgs::GetRobotSoftwareVersion::Response>(),
      { "uint32 major", "uint32 minor", "uint32 bugfix", "uint32 build" } },
    { "response with success only", declarationsOf<ur_msgs::SetPayload::Response>(), { "bool success" } },
  };
  for (const DeclarationCase& c : cases)
    EXPECT_EQ(c.actual, c.expected) << c.type;
  // The version query has no arguments, so its request must yield no lines at all.
  EXPECT_TRUE(declarationsOf<ur_msgs::GetRobotSoftwareVersion::Request>().empty());
}

TEST(UrMsgs, WireLayout)
{
  ur_msgs::SetIO::Request io;
  io.fun = ur_msgs::SetIO::Request::FUN_SET_DIGITAL_OUT;
  io.pin = -1;
  io.state = 1.0f;
  // One byte each for fun and pin, where -1 becomes 0xff, then the float in little-endian order:
  // 1.0f is 0x3f800000, sent as 00 00 80 3f.
  EXPECT_EQ(encode(io), (std::vector<uint8_t>{ 1, 0xff, 0x00, 0x00, 0x80, 0x3f }));

  ur_msgs::ToolDataMsg tool;
  tool.analog_input_range2 = -1;
  tool.tool_mode = ur_msgs::ToolDataMsg::TOOL_IDLE_MODE;
  const auto bytes = encode(tool);
  // Fields are packed without padding and constants take no space; a struct with the same fields
  // and 8-byte aligned doubles would take 48 bytes. ASSERT ends the test on a wrong size, so
  // front() and back() are not called on an empty vector.
  ASSERT_EQ(bytes.size(), 32u);  // 1 + 1 + 8 + 8 + 4 + 1 + 4 + 4 + 1
  // The first and last bytes belong to analog_input_range2 and tool_mode, so these two checks pin
  // both ends of the field order.
  EXPECT_EQ(bytes.front(), 0xff);
  EXPECT_EQ(bytes.back(), 255);

  // A float32 mass and three float64 coordinates: 4 + 3 * 8 = 28.
  EXPECT_EQ(encode(ur_msgs::SetPayload::Request()).size(), 28u);
  // Four uint32 version numbers of 4 bytes each.
  EXPECT_EQ(encode(ur_msgs::GetRobotSoftwareVersion::Response()).size(), 16u);
}
