// Wire layout of the service bodies as the ROS 1 serialiser produces and reads them.
#include <gtest/gtest.h>

#include <pelvadra_msgs/ControlHand.h>
#include <pelvadra_msgs/ReadSignal.h>
#include <pelvadra_msgs/RunProgram.h>
#include <pelvadra_msgs/SetSignal.h>
#include <ros/serialization.h>

#include <cstdint>
#include <vector>

namespace ser = ros::serialization;
using Bytes = std::vector<uint8_t>;

template <typename M>
Bytes encode(const M& m)
{
  // The vector has exactly the computed wire length, so comparing the result with a byte list also
  // checks the message size. Parentheses matter: braces would make a one-element vector.
  Bytes out(ser::serializationLength(m));
  ser::OStream stream(out.data(), static_cast<uint32_t>(out.size()));
  ser::serialize(stream, m);
  return out;
}

// Takes its own copy of the bytes because IStream wants a mutable pointer. Reading past the end
// throws StreamOverrunException, but bytes left over are not reported.
template <typename M>
M decode(Bytes bytes)
{
  M m;
  ser::IStream stream(bytes.data(), static_cast<uint32_t>(bytes.size()));
  ser::deserialize(stream, m);
  return m;
}

TEST(PelvadraWire, SetSignalRequestIsFiveBytes)
{
  pelvadra_msgs::SetSignal::Request req;
  req.signal_number = 17;
  req.value = true;
  // The uint32 goes out little-endian, so 17 becomes 17, 0, 0, 0, and the bool adds one byte.
  EXPECT_EQ(encode(req), (Bytes{ 17, 0, 0, 0, 1 }));
  EXPECT_EQ(encode(pelvadra_msgs::SetSignal::Response()), Bytes{ 0 });
}

TEST(PelvadraWire, ReadSignalResponseStateFirst)
{
  pelvadra_msgs::ReadSignal::Response res;
  res.state = false;
  res.success = true;
  EXPECT_EQ(encode(res), (Bytes{ 0, 1 }));
}

TEST(PelvadraWire, ReadSignalRequestIgnoresTrailingBytes)
{
  // The first four bytes, read little-endian, give 0x00000110 (272); 0xAA and 0xBB stay unread.
  auto req = decode<pelvadra_msgs::ReadSignal::Request>(Bytes{ 0x10, 0x01, 0, 0, 0xAA, 0xBB });
  EXPECT_EQ(req.signal_number, 0x0110u);
}

TEST(PelvadraWire, ControlHandNeedsTrailingFields)
{
  EXPECT_THROW(decode<pelvadra_msgs::ControlHand::Request>(Bytes{ 1 }), ser::StreamOverrunException);

  // One byte for open and sixteen for the fields after it, where a zero length or count reads as
  // empty.
  Bytes full(17, 0);
  full[0] = 1;
  auto req = decode<pelvadra_msgs::ControlHand::Request>(full);
  EXPECT_TRUE(req.open);
  EXPECT_TRUE(req.reserved_text_1.empty());
  EXPECT_TRUE(req.reserved_texts.empty());
  EXPECT_TRUE(req.reserved_numbers.empty());
  // Since decode accepts leftovers, encoding again is what shows that the request fills all 17
  // bytes.
  EXPECT_EQ(encode(req), full);
}

TEST(PelvadraWire, RunProgramEmptyRequestIs36ZeroBytes)
{
  // Nine uint32 values of zero: the length of program_name and the counts of eight lists, 9 * 4 =
  // 36.
  pelvadra_msgs::RunProgram::Request empty;
  EXPECT_EQ(encode(empty), Bytes(36, 0));

  auto req = decode<pelvadra_msgs::RunProgram::Request>(Bytes(36, 0));
  EXPECT_TRUE(req.program_name.empty());
  EXPECT_TRUE(req.uint8_variables.empty());
  EXPECT_TRUE(req.string_list_variables.empty());
}

TEST(PelvadraWire, RunProgramResponseIsFiveBytes)
{
  pelvadra_msgs::RunProgram::Response res;
  res.success = true;
  EXPECT_EQ(encode(res), (Bytes{ 0, 0, 0, 0, 1 }));
}

TEST(PelvadraWire, RunProgramVariablesRoundTrip)
{
  pelvadra_msgs::RunProgram::Request req;
  req.program_name = "p.urp";
  pelvadra_msgs::UInt8Variable u8;
  u8.name = "a";
  u8.value = 7;
  req.uint8_variables.push_back(u8);
  pelvadra_msgs::PoseVariable pose;
  pose.name = "pp";
  pose.value.orientation.w = 1.0;
  req.pose_variables.push_back(pose);

  Bytes bytes = encode(req);
  // name, 8 list counts, one uint8 element (4+1+1), one pose element (4+2+56), "p.urp" (5).
  EXPECT_EQ(bytes.size(), 36u + 5u + 6u + 62u);
  auto back = decode<pelvadra_msgs::RunProgram::Request>(bytes);
  EXPECT_EQ(back.program_name, "p.urp");
  // ASSERT rather than EXPECT, so that a wrong count ends the test before element 0 is accessed.
  ASSERT_EQ(back.uint8_variables.size(), 1u);
  EXPECT_EQ(back.uint8_variables[0].value, 7);
  ASSERT_EQ(back.pose_variables.size(), 1u);
  EXPECT_EQ(back.pose_variables[0].value.orientation.w, 1.0);
}

TEST(PelvadraWire, ArrayCountBeyondBodyIsRefused)
{
  // program_name "", then a uint8 list claiming 1000 elements with no bytes behind it.
  Bytes bytes(36, 0);
  // Bytes 0-3 are the name length, so the count starts at index 4; 0xE8, 0x03 is 0x03E8 = 1000.
  // The 28 zero bytes after it pass for five empty elements of 5 bytes, and the sixth overruns
  // with 3 left.
  bytes[4] = 0xE8;
  bytes[5] = 0x03;
  EXPECT_THROW(decode<pelvadra_msgs::RunProgram::Request>(bytes), ser::StreamOverrunException);
}

TEST(PelvadraWire, DatatypesNameThePackage)
{
  EXPECT_STREQ(ros::service_traits::datatype<pelvadra_msgs::RunProgram>(), "pelvadra_msgs/RunProgram");
  EXPECT_STREQ(ros::message_traits::datatype<pelvadra_msgs::SetSignal::Request>(), "pelvadra_msgs/SetSignalRequest");
  EXPECT_STREQ(ros::message_traits::datatype<pelvadra_msgs::ReadSignal::Response>(), "pelvadra_msgs/ReadSignalResponse");
}
