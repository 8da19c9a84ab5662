// RTDE packing and parsing against hand-decoded byte fixtures, and the data package typing rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_utils.h"
#include "ur_client_library/exceptions.h"
#include "ur_client_library/rtde/data_package.h"
#include "ur_client_library/rtde/rtde_protocol.h"

using namespace urcl;
using namespace urcl::rtde_interface;
using urcl_test::Bytes;
using urcl_test::concat;
using urcl_test::hex;
using urcl_test::text;

namespace
{
// Drops the 3-byte header (2-byte size, 1-byte type), because the decoders take the payload alone.
// The package must have at least 3 bytes.
Bytes payloadOf(const Bytes& package)
{
  return Bytes(package.begin() + 3, package.end());
}
}  // namespace

TEST(RtdeProtocol, clientPackagesMatchFixtures)
{
  // The size counts the header too: 3 + 2 payload bytes = 5. Packages without a payload therefore
  // have size 3.
  EXPECT_EQ(encodeRequestProtocolVersion(2), hex("00 05 56 00 02"));
  EXPECT_EQ(encodeGetUrcontrolVersion(), hex("00 03 76"));
  EXPECT_EQ(encodeStart(), hex("00 03 53"));
  EXPECT_EQ(encodePause(), hex("00 03 50"));
  // 0x1D is 29: 3 header bytes, 8 for the frequency as a big-endian double and 18 for the joined
  // names. 405F400000000000 is 125.0, and 407F400000000000 below is 500.0.
  EXPECT_EQ(encodeSetupOutputs(125.0, { "timestamp", "actual_q" }),
            concat({ hex("00 1D 4F 405F400000000000"), text("timestamp,actual_q") }));
  EXPECT_EQ(encodeSetupOutputs(500.0, { "timestamp", "actual_q" }),
            concat({ hex("00 1D 4F 407F400000000000"), text("timestamp,actual_q") }));
  // Inputs carry no frequency, so the names follow the header directly: 3 + 17 + 1 + 21 = 42 =
  // 0x2A.
  EXPECT_EQ(encodeSetupInputs({ "speed_slider_mask", "speed_slider_fraction" }),
            concat({ hex("00 2A 49"), text("speed_slider_mask,speed_slider_fraction") }));
  // Both texts have a length byte in front, and the level comes last: 3 + (1 + 2) + (1 + 3) + 1 =
  // 11 = 0x0B.
  EXPECT_EQ(encodeTextMessage({ "hi", "cli", TextMessage::INFO }), hex("00 0B 4D 02 68 69 03 63 6C 69 03"));
}

TEST(RtdeProtocol, controllerRepliesDecode)
{
  EXPECT_TRUE(decodeAccepted(payloadOf(hex("00 04 56 01"))));
  EXPECT_FALSE(decodeAccepted(payloadOf(hex("00 04 53 00"))));
  EXPECT_EQ(packageSize(hex("00 04 56").data()), 4u);

  // Four big-endian 32-bit numbers, 16 bytes behind the header. 0x0001A71E is 108318.
  const auto version = decodeUrcontrolVersion(payloadOf(hex("00 13 76 00000005 0000000B 00000001 0001A71E")));
  EXPECT_EQ(version.major, 5u);
  EXPECT_EQ(version.minor, 11u);
  EXPECT_EQ(version.bugfix, 1u);
  EXPECT_EQ(version.build, 108318u);
  EXPECT_TRUE(version.isESeries());

  // The first payload byte is the recipe id; the rest is the comma-separated type list, without a
  // length of its own.
  const auto reply = decodeSetupReply(payloadOf(concat({ hex("00 13 4F 01"), text("DOUBLE,VECTOR6D") })));
  EXPECT_EQ(reply.recipe_id, 1);
  // Types are matched to the names by position and returned in the same order.
  EXPECT_EQ(checkSetupReply(reply, { "timestamp", "actual_q" }, "output"),
            (std::vector<RtdeType>{ RtdeType::DOUBLE, RtdeType::VECTOR6D }));

  const auto message = decodeTextMessage(payloadOf(hex("00 0B 4D 02 68 69 03 63 6C 69 03")));
  EXPECT_EQ(message.message, "hi");
  EXPECT_EQ(message.source, "cli");
  EXPECT_EQ(message.level, TextMessage::INFO);
}

TEST(RtdeProtocol, malformedRepliesThrow)
{
  EXPECT_THROW(decodeAccepted({}), UrException);
  // The flag must be exactly one byte. A longer payload is refused even though its first byte
  // would read as accepted.
  EXPECT_THROW(decodeAccepted({ 1, 0 }), UrException);
  // One byte short of the four 32-bit numbers.
  EXPECT_THROW(decodeUrcontrolVersion(Bytes(15, 0)), UrException);
  EXPECT_THROW(decodeSetupReply({}), UrException);
  EXPECT_THROW(decodeTextMessage(hex("05 68 69")), UrException);  // text shorter than its length byte
  EXPECT_THROW(packageSize(hex("00 02 56").data()), UrException);
}

TEST(RtdeProtocol, setupReplyRefusalsNameTheField)
{
  // The position of a bad type in the reply selects the name in the message: the second type
  // belongs to 'actual_qq', the third to 'speed_slider_mask'.
  const std::vector<std::string> names = { "timestamp", "actual_qq", "speed_slider_mask" };
  struct Case
  {
    std::string types;
    std::string expected_text;
  };
  // A refusal word, a wrong count, an unknown type and a known type that differs from the field
  // table each need their own text. In the last case INT32 is a valid type, but "timestamp" is a
  // DOUBLE.
  const std::vector<Case> cases = {
    { "DOUBLE,NOT_FOUND,UINT32", "'actual_qq' (NOT_FOUND)" },
    { "DOUBLE,VECTOR6D,IN_USE", "'speed_slider_mask' is used by another RTDE client (IN_USE)" },
    { "DOUBLE,VECTOR6D", "answered 2 types for 3 fields" },
    { "DOUBLE,FOO,UINT32", "unknown type 'FOO' for field 'actual_qq'" },
    { "INT32,VECTOR6D,UINT32", "field 'timestamp' the type INT32, expected DOUBLE" },
  };
  for (const auto& c : cases)
  {
    SetupReply reply;
    reply.recipe_id = 3;
    // Runs the type text through the real decoder, behind an id byte as on the wire, so splitting
    // at the commas is tested along with the check.
    reply.types = decodeSetupReply(concat({ Bytes{ 3 }, text(c.types) })).types;
    try
    {
      checkSetupReply(reply, names, "output");
      ADD_FAILURE() << "no exception for " << c.types;
    }
    catch (const UrException& e)
    {
      EXPECT_NE(std::string(e.what()).find(c.expected_text), std::string::npos) << e.what();
    }
  }
}

TEST(RtdeProtocol, recipeNamesAreChecked)
{
  // Names are joined with commas on the wire. An empty name or one with a comma would change the
  // number of fields, and the types in the reply would no longer line up with the names.
  EXPECT_THROW(encodeSetupInputs({}), UrException);
  EXPECT_THROW(encodeSetupInputs({ "a,b" }), UrException);
  EXPECT_THROW(encodeSetupInputs({ "" }), UrException);
  EXPECT_THROW(encodeSetupOutputs(125, { "actual q" }), UrException);

  // 2048 characters of joined names pass, 2049 do not.
  const std::vector<std::string> exact(2, std::string(1023, 'a'));
  // The comma counts too: 1023 + 1 + 1023 = 2047 characters.
  EXPECT_NO_THROW(encodeSetupInputs(exact));
  // One more character in each name gives 1024 + 1 + 1024 = 2049.
  const std::vector<std::string> over = { std::string(1024, 'a'), std::string(1024, 'a') };
  EXPECT_THROW(encodeSetupInputs(over), UrException);
}

TEST(RtdeProtocol, fieldTable)
{
  // Numbered registers are tried on both sides of their limits: bit register 64 is known and 63 is
  // not, integer register 47 is known and 48 is not. The number must be written without leading
  // zeros, so "023" is refused although 23 is in range.
  const std::vector<std::pair<std::string, std::optional<RtdeType>>> cases = {
    { "timestamp", RtdeType::DOUBLE },
    { "actual_q", RtdeType::VECTOR6D },
    { "joint_mode", RtdeType::VECTOR6INT32 },
    { "actual_digital_input_bits", RtdeType::UINT64 },
    { "runtime_state", RtdeType::UINT32 },
    { "robot_mode", RtdeType::INT32 },
    { "tool_output_voltage", RtdeType::INT32 },
    { "tool_output_mode", RtdeType::UINT8 },
    { "actual_tool_accelerometer", RtdeType::VECTOR3D },
    { "speed_slider_mask", RtdeType::UINT32 },
    { "standard_digital_output_mask", RtdeType::UINT8 },
    { "input_bit_registers0_to_31", RtdeType::UINT32 },
    { "output_bit_register_64", RtdeType::BOOL },
    { "output_bit_register_127", RtdeType::BOOL },
    { "output_bit_register_63", std::nullopt },
    { "input_int_register_0", RtdeType::INT32 },
    { "input_int_register_47", RtdeType::INT32 },
    { "input_int_register_48", std::nullopt },
    { "input_double_register_023", std::nullopt },
    { "output_double_register_12", RtdeType::DOUBLE },
    { "no_such_field", std::nullopt },
  };
  for (const auto& c : cases)
    EXPECT_EQ(fieldType(c.first), c.second) << c.first;
}

TEST(DataPackage, parsesEveryTypeFromTheWire)
{
  // These names are not real RTDE fields, so the types are passed along with them. A package built
  // from names alone takes the types from the field table and throws for an unknown name.
  const std::vector<std::string> recipe = { "b", "u8", "u32", "u64", "i32", "d", "v3", "v6", "v6i", "v6u" };
  const std::vector<RtdeType> types = { RtdeType::BOOL,     RtdeType::UINT8,    RtdeType::UINT32,       RtdeType::UINT64,
                                        RtdeType::INT32,    RtdeType::DOUBLE,   RtdeType::VECTOR3D,     RtdeType::VECTOR6D,
                                        RtdeType::VECTOR6INT32, RtdeType::VECTOR6UINT32 };
  DataPackage package(recipe, types);
  package.setRecipeID(7);
  // The fields follow the recipe id in recipe order, without padding. The payload has 147 bytes,
  // so the serialised package below has size 150, which still fits in the low size byte.
  const Bytes payload = concat({
      hex("07"),
      hex("01"),                                                  // bool
      hex("FE"),                                                  // uint8
      hex("DEADBEEF"),                                            // uint32
      hex("0102030405060708"),                                    // uint64
      hex("FFFFFFFE"),                                            // int32 -2
      hex("3FF8000000000000"),                                    // 1.5
      hex("3FF0000000000000 4000000000000000 C008000000000000"),  // 1, 2, -3
      hex("0000000000000000 3FE0000000000000 3FF0000000000000 3FF8000000000000 4000000000000000 4004000000000000"),
      hex("00000001 FFFFFFFF 00000003 80000000 7FFFFFFF 00000000"),
      hex("00000001 FFFFFFFF 00000003 80000000 7FFFFFFF 00000000"),
  });
  package.parse(payload);

  bool b = false;
  uint8_t u8 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  int32_t i32 = 0;
  double d = 0;
  vector3d_t v3;
  vector6d_t v6;
  vector6int32_t v6i;
  vector6uint32_t v6u;
  // The type of the variable selects the type that is read, so each one must match its field
  // exactly.
  ASSERT_TRUE(package.getData("b", b));
  ASSERT_TRUE(package.getData("u8", u8));
  ASSERT_TRUE(package.getData("u32", u32));
  ASSERT_TRUE(package.getData("u64", u64));
  ASSERT_TRUE(package.getData("i32", i32));
  ASSERT_TRUE(package.getData("d", d));
  ASSERT_TRUE(package.getData("v3", v3));
  ASSERT_TRUE(package.getData("v6", v6));
  ASSERT_TRUE(package.getData("v6i", v6i));
  ASSERT_TRUE(package.getData("v6u", v6u));
  EXPECT_TRUE(b);
  EXPECT_EQ(u8, 0xFE);
  EXPECT_EQ(u32, 0xDEADBEEFu);
  EXPECT_EQ(u64, 0x0102030405060708u);
  EXPECT_EQ(i32, -2);
  EXPECT_EQ(d, 1.5);
  EXPECT_EQ(v3, (vector3d_t{ 1, 2, -3 }));
  EXPECT_EQ(v6, (vector6d_t{ 0, 0.5, 1, 1.5, 2, 2.5 }));
  // The same bytes as for the unsigned vector, read as two's complement: FFFFFFFF is -1 and
  // 80000000 is the smallest int32.
  EXPECT_EQ(v6i, (vector6int32_t{ 1, -1, 3, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), 0 }));
  EXPECT_EQ(v6u, (vector6uint32_t{ 1, 0xFFFFFFFFu, 3, 0x80000000u, 0x7FFFFFFFu, 0 }));

  // Serialising gives back the same bytes behind a header.
  EXPECT_EQ(package.serializePackage(), concat({ hex("00"), Bytes{ static_cast<uint8_t>(payload.size() + 3) }, hex("55"), payload }));
}

TEST(DataPackage, outputFixtureOfTheReference)
{
  DataPackage package({ "timestamp", "actual_q" });
  package.setRecipeID(1);
  // 0x3C is 60: 3 header bytes, 1 for the recipe id, 8 for the timestamp and 48 for six doubles.
  // 4024000000000000 is 10.0.
  const Bytes bytes = concat({ hex("00 3C 55 01"), hex("40 24 00 00 00 00 00 00"), Bytes(48, 0) });
  ASSERT_EQ(bytes.size(), 60u);
  package.parse(payloadOf(bytes));
  double timestamp = 0;
  ASSERT_TRUE(package.getData("timestamp", timestamp));
  EXPECT_EQ(timestamp, 10.0);
}

TEST(DataPackage, typingRules)
{
  // Built from names alone, so the values set below must have exactly the table's types: uint32_t
  // for runtime_state and uint64_t for the input bits.
  DataPackage package({ "runtime_state", "actual_digital_input_bits", "actual_q", "speed_scaling" });
  package.setData("runtime_state", uint32_t{ 0xFFFFFFF5 });
  package.setData("actual_digital_input_bits", uint64_t{ 0xFFFFFFFFFFFC0001 });

  // Missing name: false and the value untouched.
  double untouched = 42.0;
  EXPECT_FALSE(package.getData("target_q_missing", untouched));
  EXPECT_EQ(untouched, 42.0);
  EXPECT_FALSE(package.setData("missing", 1.0));

  // Wrong type: the variant's exception on read, UrException on write.
  int32_t wrong = 0;
  EXPECT_THROW(package.getData("runtime_state", wrong), std::bad_variant_access);
  vector3d_t wrong_vector;
  // Three doubles are not read out of a field of six; the vector lengths have to match as well.
  EXPECT_THROW(package.getData("actual_q", wrong_vector), std::bad_variant_access);
  // The field is a double, and an integer is not converted to it.
  EXPECT_THROW(package.setData("speed_scaling", int32_t{ 1 }), UrException);

  // Bit sets keep the lowest N bits of a value of the named type.
  std::bitset<4> four;
  ASSERT_TRUE((package.getData<uint32_t, 4>("runtime_state", four)));
  // The last hex digit of 0xFFFFFFF5 is 5; the set bits above it are cut off.
  EXPECT_EQ(four.to_ulong(), 0x5u);
  std::bitset<18> eighteen;
  ASSERT_TRUE((package.getData<uint64_t, 18>("actual_digital_input_bits", eighteen)));
  // In ...FC0001 the digit C sets bits 18 and 19 and leaves 16 and 17 clear. The lowest 18 bits
  // therefore hold just bit 0; one bit more would change the result.
  EXPECT_EQ(eighteen.to_ulong(), 0x1u);
  std::bitset<11> eleven;
  // The named type must be the stored one: runtime_state holds a uint32_t, so asking for uint64_t
  // throws even though the value would fit.
  EXPECT_THROW((package.getData<uint64_t, 11>("runtime_state", eleven)), std::bad_variant_access);
  // This field is not in the package's recipe, so the result is false and not an exception.
  EXPECT_FALSE((package.getData<uint32_t, 11>("safety_status_bits", eleven)));
}

TEST(DataPackage, rejectsWrongSizeAndRecipeId)
{
  // One double makes the payload exactly 9 bytes: 1 for the recipe id and 8 for the value.
  DataPackage package({ "timestamp" });
  package.setRecipeID(2);
  EXPECT_THROW(package.parse(hex("02 3FF0000000000000 00")), UrException);  // one byte too many
  EXPECT_THROW(package.parse(hex("02 3FF00000000000")), UrException);       // truncated
  EXPECT_THROW(package.parse(hex("03 3FF0000000000000")), UrException);     // other recipe
  // There is not even a recipe id to read, and this must throw as well.
  EXPECT_THROW(package.parse({}), UrException);
  // The rejected payloads before it leave the package usable: a good one still parses.
  EXPECT_NO_THROW(package.parse(hex("02 3FF0000000000000")));
  EXPECT_THROW(DataPackage({ "no_such_field" }), UrException);
  // Values are looked up by name, so a name may occur only once in a recipe.
  EXPECT_THROW(DataPackage({ "timestamp", "timestamp" }), UrException);
}
