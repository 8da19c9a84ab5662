// Pure-code parts of the simulator: RTDE encoder against the reference byte examples, field tables,
// URScript recognition, kinematics and motion.
#include "robot_sim/config.h"
#include "robot_sim/kinematics.h"
#include "robot_sim/motion.h"
#include "robot_sim/rtde_codec.h"
#include "robot_sim/urscript.h"

#include "test_helpers.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace robot_sim;
using test::hex;
using test::unhex;

namespace
{
// Appends to an empty string and returns it by value, so the tables below can build payloads by
// concatenation, as in u8(1) + rtde::joinNames(...). The argument type fixes the width: one byte
// here, two, four and eight in the three helpers that follow.
std::string u8(uint8_t v)
{
  std::string s;
  rtde::appendUint8(s, v);
  return s;
}

std::string u16(uint16_t v)
{
  std::string s;
  rtde::appendUint16(s, v);
  return s;
}

std::string u32(uint32_t v)
{
  std::string s;
  rtde::appendUint32(s, v);
  return s;
}

// The eight bytes are the IEEE 754 bit pattern with the sign and exponent first, so 500.0 becomes
// 40 7f 40 followed by five zero bytes.
std::string dbl(double v)
{
  std::string s;
  rtde::appendDouble(s, v);
  return s;
}

// One row per package. The expected text goes through unhex and back through hex before it is
// compared, so the space in the text message row must not count as data.
struct ByteExample
{
  const char* what;
  std::string encoded;
  std::string expected_hex;
};

// Pins the package frame: a two-byte big-endian size that counts itself, one type byte, then the
// payload. For "0005560002" the size is 5 = 2 + 1 + 2, the type is 0x56 ('V') and the payload is
// the version number 2. A package without payload, such as start, has size 3.
TEST(RtdeEncoder, MatchesReferenceByteExamples)
{
  const std::string six_doubles(48, '\0');
  // Worked sizes: the version reply is 3 header bytes plus four uint32 values, 19 = 0x13. The
  // outputs setup is 3 + 8 for the frequency + 18 for "timestamp,actual_q", 29 = 0x1d. The text
  // message is 3 + (1 + 2) + (1 + 3) + 1 = 11 = 0x0b, because each of its two strings carries a
  // one-byte length in front and the level comes last. Joined names have no length prefix and
  // simply run to the end of the package.
  const std::vector<ByteExample> examples = {
    { "request protocol v2", rtde::encodePackage(rtde::kRequestProtocolVersion, u16(2)), "0005560002" },
    { "accept reply", rtde::encodePackage(rtde::kRequestProtocolVersion, u8(1)), "00045601" },
    { "get controller version", rtde::encodePackage(rtde::kGetUrcontrolVersion, ""), "000376" },
    { "version reply 5.11.1.108318",
      rtde::encodePackage(rtde::kGetUrcontrolVersion, u32(5) + u32(11) + u32(1) + u32(108318)),
      "001376000000050000000b000000010001a71e" },
    { "setup outputs 125 Hz",
      rtde::encodePackage(rtde::kSetupOutputs, dbl(125.0) + rtde::joinNames({ "timestamp", "actual_q" })),
      "001d4f405f400000000000" + hex("timestamp,actual_q") },
    { "frequency 500 Hz", dbl(500.0), "407f400000000000" },
    { "reply recipe 1",
      rtde::encodePackage(rtde::kSetupOutputs,
                          u8(1) + rtde::joinNames({ rtde::typeName(FieldType::Double),
                                                    rtde::typeName(FieldType::Vector6d) })),
      "00134f01" + hex("DOUBLE,VECTOR6D") },
    { "start", rtde::encodePackage(rtde::kStart, ""), "000353" },
    { "start accepted", rtde::encodePackage(rtde::kStart, u8(1)), "00045301" },
    { "pause", rtde::encodePackage(rtde::kPause, ""), "000350" },
    { "pause accepted", rtde::encodePackage(rtde::kPause, u8(1)), "00045001" },
    { "text message v2", rtde::encodePackage(rtde::kTextMessage, rtde::textMessageV2("hi", "cli", rtde::kLevelInfo)),
      "000b4d0268690363 6c6903" },
  };
  // Both sides are compared as hex text, so a mismatch prints readable digits instead of raw
  // bytes, and the streamed label tells which row failed.
  for (const auto& e : examples)
    EXPECT_EQ(hex(e.encoded), hex(unhex(e.expected_hex))) << e.what;

  // Output data package for the recipe above: 60 bytes in all.
  std::string payload = u8(1);
  // Values follow the recipe id in recipe order with no names, tags or padding between them, so
  // the order of these two calls must match the DOUBLE,VECTOR6D recipe.
  rtde::appendValue(payload, 12.5);
  rtde::appendValue(payload, Vec6{ 1, 2, 3, 4, 5, 6 });
  const std::string package = rtde::encodePackage(rtde::kDataPackage, payload);
  // 60 = 3 header bytes + 1 recipe id + 8 for the double + 48 for the six-element vector. It is an
  // ASSERT because the reads below use fixed offsets into the package.
  ASSERT_EQ(package.size(), 60u);
  // 003c is the size 60, 55 is the type byte 'U' and 01 is the recipe id that opens the payload.
  EXPECT_EQ(hex(package.substr(0, 4)), "003c5501");
  EXPECT_EQ(test::readBeDouble(package, 4), 12.5);
  // Skips 4 bytes of header and recipe id, 8 of the first double and 40 for five vector elements,
  // so offset 52 is the sixth element. It is also the last value: 52 + 8 = 60.
  EXPECT_EQ(test::readBeDouble(package, 4 + 8 + 40), 6.0);
}

// Runs each value through encoding, the size table and decoding, so that appendValue, wireSize and
// readValue cannot drift apart for one type without a failure here.
TEST(RtdeEncoder, ValuesAreBigEndianInTheirWireSize)
{
  struct Case
  {
    Value value;
    const char* expected_hex;
  };
  // The C++ type written in each row selects the alternative that Value holds, and with it the
  // wire width, so the explicit uint8_t, uint32_t and similar wrappers matter. Signed values use
  // two's complement: -2 is fffffffe. Vectors are their elements one after another, so six int32
  // values take 24 bytes.
  const std::vector<Case> cases = {
    { true, "01" },
    { uint8_t{ 0xab }, "ab" },
    { uint32_t{ 0x01020304 }, "01020304" },
    { uint64_t{ 0x0102030405060708ULL }, "0102030405060708" },
    { int32_t{ -2 }, "fffffffe" },
    { 1.0, "3ff0000000000000" },
    { Vec3{ 1.0, -2.0, 0.5 }, "3ff0000000000000c0000000000000003fe0000000000000" },
    { Vec6Int32{ 1, -1, 0, 0, 0, 253 }, "00000001ffffffff0000000000000000000000000000" "00fd" },
  };
  for (const auto& c : cases)
  {
    std::string out;
    rtde::appendValue(out, c.value);
    EXPECT_EQ(hex(out), c.expected_hex);
    EXPECT_EQ(out.size(), rtde::wireSize(typeOf(c.value)));
    // readValue takes the offset by reference and moves it past what it read. Ending exactly at
    // out.size() shows that it consumed the whole value, which lets a caller read several fields
    // in a row with one offset.
    size_t offset = 0;
    EXPECT_EQ(rtde::readValue(typeOf(c.value), out, offset), c.value);
    EXPECT_EQ(offset, out.size());
  }
  size_t offset = 0;
  // Seven bytes are one short of a double. The reader must throw rather than return a value built
  // from a partial field.
  EXPECT_THROW(rtde::readValue(FieldType::Double, std::string(7, '\0'), offset), std::out_of_range);
}

TEST(RtdeFields, DriverRecipeFieldsHaveTheirReferenceTypes)
{
  // Pairs of field name and wire type name. The register rows with index 127 and 47 probe high
  // indices of numbered families; index 48 is checked as a refusal further down.
  const std::vector<std::pair<const char*, const char*>> fields = {
    { "actual_q", "VECTOR6D" },
    { "actual_qd", "VECTOR6D" },
    { "target_q", "VECTOR6D" },
    { "target_qd", "VECTOR6D" },
    { "target_speed_fraction", "DOUBLE" },
    { "speed_scaling", "DOUBLE" },
    { "runtime_state", "UINT32" },
    { "actual_TCP_force", "VECTOR6D" },
    { "actual_TCP_pose", "VECTOR6D" },
    { "actual_TCP_speed", "VECTOR6D" },
    { "target_TCP_pose", "VECTOR6D" },
    { "target_TCP_speed", "VECTOR6D" },
    { "standard_analog_input0", "DOUBLE" },
    { "standard_analog_input1", "DOUBLE" },
    { "standard_analog_output0", "DOUBLE" },
    { "standard_analog_output1", "DOUBLE" },
    { "tool_mode", "UINT32" },
    { "tool_analog_input0", "DOUBLE" },
    { "tool_analog_input1", "DOUBLE" },
    { "tool_output_voltage", "INT32" },
    { "tool_output_current", "DOUBLE" },
    { "tool_temperature", "DOUBLE" },
    { "robot_mode", "INT32" },
    { "safety_mode", "INT32" },
    { "robot_status_bits", "UINT32" },
    { "safety_status_bits", "UINT32" },
    { "actual_current", "VECTOR6D" },
    { "actual_digital_input_bits", "UINT64" },
    { "actual_digital_output_bits", "UINT64" },
    { "analog_io_types", "UINT32" },
    { "tool_analog_input_types", "UINT32" },
    { "tcp_offset", "VECTOR6D" },
    { "joint_mode", "VECTOR6INT32" },
    { "output_bit_register_127", "BOOL" },
    { "input_int_register_47", "INT32" },
    { "output_double_register_0", "DOUBLE" },
  };
  // Each of these names must resolve to the same type on both series, so a row that exists on one
  // series does not belong in this table.
  for (const auto& f : fields)
    for (Series series : { Series::ESeries, Series::CB3 })
    {
      const auto type = rtde::outputFieldType(f.first, series);
      // Stops the test on an unknown name, because the next line dereferences the result.
      ASSERT_TRUE(type) << f.first;
      EXPECT_STREQ(rtde::typeName(*type), f.second) << f.first;
    }
  // An unknown name gives an empty result, not an exception. The same holds for a register index
  // past the end of its family: 47 is accepted above, 48 is refused here.
  EXPECT_FALSE(rtde::outputFieldType("no_such_field", Series::ESeries));
  EXPECT_FALSE(rtde::outputFieldType("output_int_register_48", Series::ESeries));
  // The lookup depends on the series: this field exists for the e-Series and is absent for CB3.
  EXPECT_TRUE(rtde::outputFieldType("tool_output_mode", Series::ESeries));
  EXPECT_FALSE(rtde::outputFieldType("tool_output_mode", Series::CB3));
  EXPECT_EQ(rtde::inputFieldType("speed_slider_fraction"), FieldType::Double);
  EXPECT_EQ(rtde::inputFieldType("standard_digital_output_mask"), FieldType::Uint8);
  // Input and output fields are separate tables, so a name that is valid as an output is still
  // refused as an input.
  EXPECT_FALSE(rtde::inputFieldType("actual_q"));
}

// Feeds the reader as a TCP stream would, where a chunk can end in the middle of a package or hold
// more than one.
TEST(RtdePackageReader, CutsPackagesAcrossChunksAndRejectsBadSizes)
{
  rtde::PackageReader reader;
  const std::string stream = test::rtdePackage('V', test::be16(2)) + test::rtdePackage('S');
  // The first package is 5 bytes long, so these 4 hold its size, its type and half of its payload.
  // next() must report nothing yet and keep the bytes for later.
  reader.append(stream.substr(0, 4));
  EXPECT_FALSE(reader.next());
  // These 4 bytes are the last one of the first package and the whole 3-byte second package. One
  // append therefore makes two packages available, and next() hands them out one per call, in
  // stream order.
  reader.append(stream.substr(4));
  auto first = reader.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, 'V');
  EXPECT_EQ(hex(first->payload), "0002");
  auto second = reader.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->type, 'S');
  EXPECT_TRUE(second->payload.empty());
  EXPECT_FALSE(reader.next());

  rtde::PackageReader bad;
  // The declared size 2 is smaller than the 3-byte header it has to include, so no package can be
  // cut from it. The explicit length 3 is needed because the literal starts with a zero byte,
  // which would otherwise end the string at once.
  bad.append(std::string("\x00\x02\x56", 3));
  EXPECT_THROW(bad.next(), std::runtime_error);
}

// Checks how a script stream is cut into units: a plain line is complete at its newline, while a
// def or sec block is complete at the end that matches it.
TEST(UrScript, AssemblerSplitsProgramsAndStatements)
{
  ScriptAssembler assembler;
  // Only the first line comes back. The end in this chunk closes the if, not the def, so the
  // program stays buffered in the assembler until the next append.
  auto units = assembler.append("set_tool_voltage(24)\ndef prog():\n  textmsg(\"a\")\n  if True:\n  end\n");
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].kind, ScriptUnit::Kind::Statement);
  EXPECT_EQ(units[0].text, "set_tool_voltage(24)\n");
  // The first end closes the pending program, whose text then includes lines from both chunks. The
  // blank lines after the secondary program must not produce units of their own.
  units = assembler.append("end\nsec s():\n  x = 1\nend\n\n  \n");
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].kind, ScriptUnit::Kind::Program);
  EXPECT_EQ(units[0].text, "def prog():\n  textmsg(\"a\")\n  if True:\n  end\nend\n");
  EXPECT_EQ(units[1].kind, ScriptUnit::Kind::SecondaryProgram);

  ScriptAssembler big;
  // One byte over the limit, without any newline, must throw. Otherwise a peer that never
  // completes a unit could make the buffer grow without bound.
  EXPECT_THROW(big.append(std::string(ScriptAssembler::kMaxProgramSize + 1, 'x')), std::length_error);
}

TEST(UrScript, SocketOpenAndExternalControlRecognition)
{
  struct Case
  {
    const char* line;
    bool parsed;
    const char* address;
    int port;
    const char* name;
  };
  // The accepted rows vary spacing, an assignment or condition around the call, a keyword argument
  // and a trailing comment; without a name argument the socket is called "socket_0". The refused
  // rows have a variable as address, unfilled template placeholders, a commented-out call, and a
  // longer function name that merely ends in socket_open.
  const std::vector<Case> cases = {
    { "  socket_open(\"127.0.0.1\", 50001, \"reverse_socket\")", true, "127.0.0.1", 50001, "reverse_socket" },
    { "  ok = socket_open(\"10.0.0.5\",50003,socket_name=\"trajectory_socket\")", true, "10.0.0.5", 50003,
      "trajectory_socket" },
    { "socket_open(\"10.0.0.5\", 50000)", true, "10.0.0.5", 50000, "socket_0" },
    { "  if not socket_open(\"h\", 1, \"x\"): # comment", true, "h", 1, "x" },
    { "  socket_open(host, 50000)", false, "", 0, "" },
    { "  socket_open(\"{{SERVER_IP_REPLACE}}\", {{SERVER_PORT_REPLACE}}, \"reverse_socket\")", false, "", 0, "" },
    { "  # socket_open(\"127.0.0.1\", 50001)", false, "", 0, "" },
    { "  my_socket_open(\"127.0.0.1\", 50001)", false, "", 0, "" },
  };
  for (const auto& c : cases)
  {
    const auto open = parseSocketOpen(c.line);
    // Checked before the fields, since open is dereferenced below. Rows that must not parse end at
    // the continue, so their address, port and name are placeholders.
    ASSERT_EQ(open.has_value(), c.parsed) << c.line;
    if (!open)
      continue;
    EXPECT_EQ(open->address, c.address) << c.line;
    EXPECT_EQ(open->port, c.port) << c.line;
    EXPECT_EQ(open->name, c.name) << c.line;
  }
  // Opening a socket is not enough to count as external control: the second program does that too
  // and must be refused.
  EXPECT_TRUE(isExternalControlProgram("def p():\n  socket_open(\"1.2.3.4\", 50004, \"script_command_socket\")\nend\n"));
  EXPECT_FALSE(isExternalControlProgram("def p():\n  socket_open(\"1.2.3.4\", 50000)\nend\n"));
}

// The literal integers a program sends on a socket (the script command greeting); values held in
// variables are not known before the program runs.
TEST(UrScript, SocketSendIntWithALiteral)
{
  struct Case
  {
    const char* line;
    bool parsed;
    int32_t value;
    const char* name;
  };
  // 2147483648 is one more than an int32 can hold, so that row must be refused rather than wrapped
  // to a negative number. A variable such as result is refused as well, and a missing name again
  // means "socket_0".
  const std::vector<Case> cases = {
    { "  socket_send_int(1431454513, \"script_command_socket\")", true, 1431454513, "script_command_socket" },
    { "socket_send_int(-7, socket_name=\"trajectory_socket\") # comment", true, -7, "trajectory_socket" },
    { "socket_send_int(5)", true, 5, "socket_0" },
    { "  socket_send_int(result, \"trajectory_socket\")", false, 0, "" },
    { "  socket_send_int(2147483648, \"x\")", false, 0, "" },
    { "  # socket_send_int(1, \"x\")", false, 0, "" },
  };
  for (const auto& c : cases)
  {
    const auto send = parseSocketSendInt(c.line);
    ASSERT_EQ(send.has_value(), c.parsed) << c.line;
    if (!send)
      continue;
    EXPECT_EQ(send->value, c.value) << c.line;
    EXPECT_EQ(send->name, c.name) << c.line;
  }
  // The program has three sends but yields two results: the send of x is skipped without ending
  // the scan, and the rest keep program order, so index 1 is the 2 sent to "b".
  const auto sends = socketSendInts(
      "def p():\n  socket_send_int(1, \"a\")\n  socket_send_int(x, \"a\")\n"
      "  socket_send_int(2, \"b\")\nend\n");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[1].value, 2);
  EXPECT_EQ(sends[1].name, "b");
}

TEST(UrScript, GlobalsAndBuiltins)
{
  struct Case
  {
    const char* line;
    const char* name;
    const char* type;
    const char* value;
  };
  // The type is inferred from the way the literal is written, and the value stays as source text:
  // 0.250000 keeps its zeros and the string keeps its quotes and inner spaces. 4294967295 is still
  // an int although it does not fit into an int32.
  const std::vector<Case> cases = {
    { "global count = 3", "count", "int", "3" },
    { "global speed = 0.250000", "speed", "float", "0.250000" },
    { "global label = \" hi \"", "label", "string", "\" hi \"" },
    { "  global target = p[0.100000, 0.200000, 0.300000, 0.000000, 0.000000, 3.141593]", "target", "pose",
      "p[0.100000, 0.200000, 0.300000, 0.000000, 0.000000, 3.141593]" },
    { "global flag = True", "flag", "bool", "True" },
    { "global big = 4294967295", "big", "int", "4294967295" },
  };
  for (const auto& c : cases)
  {
    const auto g = parseGlobal(c.line);
    ASSERT_TRUE(g) << c.line;
    EXPECT_EQ(g->name, c.name);
    EXPECT_EQ(g->type, c.type) << c.line;
    EXPECT_EQ(g->value, c.value);
  }
  // Three near misses: a name that starts with a digit, the keyword run together with the name,
  // and a comparison in place of an assignment.
  EXPECT_FALSE(parseGlobal("global 1x = 3"));
  EXPECT_FALSE(parseGlobal("globalx = 3"));
  EXPECT_FALSE(parseGlobal("global x == 3"));

  const auto payload = parseBuiltin("  set_payload(1.5, [0.01, -0.02, 0.03])");
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->kind, BuiltinCall::Kind::SetPayload);
  // Nested lists are flattened into one argument vector: the mass comes first, then the three
  // elements of the bracketed list.
  EXPECT_EQ(payload->arguments, (std::vector<double>{ 1.5, 0.01, -0.02, 0.03 }));
  const auto voltage = parseBuiltin("set_tool_voltage(24)");
  ASSERT_TRUE(voltage);
  EXPECT_EQ(voltage->arguments, std::vector<double>{ 24.0 });
  EXPECT_TRUE(parseBuiltin("zero_ftsensor()"));
  // set_payload is a prefix of this name, so matching must cover the whole function name. The next
  // check refuses a variable, because arguments have to be numeric literals.
  EXPECT_FALSE(parseBuiltin("set_payload_cog([0, 0, 0])"));
  EXPECT_FALSE(parseBuiltin("set_tool_voltage(v)"));
}

TEST(Kinematics, ZeroPoseAndRotationVectorsRoundTrip)
{
  // UR5e with all joints at zero: x = a2 + a3, y = -(d4 + d6), z = d1 - d5.
  const Vec6 pose = forwardKinematics(defaultDhParameters(), Vec6{}, Vec6{});
  EXPECT_NEAR(pose[0], -0.8172, 1e-9);
  EXPECT_NEAR(pose[1], -0.2329, 1e-9);
  EXPECT_NEAR(pose[2], 0.0628, 1e-9);

  // A TCP offset along the flange z axis moves the point along the flange's z direction.
  const Vec6 with_offset = forwardKinematics(defaultDhParameters(), Vec6{}, Vec6{ 0, 0, 0.1, 0, 0, 0 });
  // The last three pose elements are a rotation vector. Column 2 of its matrix is the flange z
  // axis in base coordinates, so an offset of 0.1 along that axis shifts coordinate i by 0.1 *
  // r[i][2].
  const Mat3 r = rotationFromVector(Vec3{ pose[3], pose[4], pose[5] });
  for (size_t i = 0; i < 3; ++i)
    EXPECT_NEAR(with_offset[i] - pose[i], 0.1 * r[i][2], 1e-12);

  // Covers the zero vector, which has no axis, an ordinary rotation, and angles close to pi, where
  // the usual axis formula divides by a sine near zero. The vector (-2.2, 2.2, 0) has length of
  // about 3.11, so it is in that group too.
  for (const Vec3& rv : { Vec3{ 0, 0, 0 }, Vec3{ 0.3, -0.2, 0.1 }, Vec3{ 0, 0, 3.14159 }, Vec3{ -2.2, 2.2, 0 },
                          Vec3{ 3.14159265358979, 0, 0 }, Vec3{ 0, -3.14159265358979, 0 } })
  {
    const Mat3 m = rotationFromVector(rv);
    // Compares matrices instead of vectors, because at an angle of pi a vector and its negative
    // describe the same rotation and either is a correct result.
    const Mat3 back = rotationFromVector(vectorFromRotation(m));
    for (size_t i = 0; i < 3; ++i)
      for (size_t j = 0; j < 3; ++j)
        EXPECT_NEAR(back[i][j], m[i][j], 1e-6);
  }
}

TEST(Motion, TargetsAreReachedInTheirDurationAndClearStops)
{
  MotionEngine engine;
  ArmState arm;
  // Supplies the current TCP pose to the engine. The Cartesian move below starts from it, while
  // the joint moves work on arm.q.
  const auto pose = [] { return Vec6{ 0.5, 0, 0.5, 0, 0, 0 }; };
  MotionTarget joint;
  joint.positions = Vec6{ 1, 0, 0, 0, 0, -1 };
  joint.duration = 1.0;
  // push returns an id that grows with each target. completed() gives the id of the latest
  // finished one, so callers can compare ids to see whether their target is done.
  const uint64_t first = engine.push(joint);
  MotionTarget spline;
  spline.kind = MotionTarget::Kind::CubicSpline;
  spline.positions = Vec6{ 2, 0, 0, 0, 0, -1 };
  spline.velocities = Vec6{ 0.5, 0, 0, 0, 0, 0 };
  spline.duration = 1.0;
  const uint64_t second = engine.push(spline);

  engine.advance(0.5, arm, pose);
  EXPECT_NEAR(arm.q[0], 0.5, 1e-9);  // symmetric smooth move: half way at half time
  EXPECT_GT(arm.qd[0], 0.0);
  EXPECT_LT(engine.completed(), first);
  // Total time is now 1.25 s: the first target ends at 1.0 s and the remaining 0.25 s must carry
  // over into the spline. That is why q[0] already lies between 1 and 2.
  engine.advance(0.75, arm, pose);
  EXPECT_EQ(engine.completed(), first);
  EXPECT_GT(arm.q[0], 1.0);
  EXPECT_LT(arm.q[0], 2.0);
  // This step runs to 2.25 s, past the end of the queue at 2.0 s. The arm must land exactly on the
  // last target, without overshoot or rounding, hence the exact comparison.
  engine.advance(1.0, arm, pose);
  EXPECT_EQ(engine.completed(), second);
  EXPECT_EQ(arm.q, spline.positions);
  EXPECT_TRUE(engine.idle());

  MotionTarget cartesian;
  cartesian.kind = MotionTarget::Kind::Cartesian;
  cartesian.positions = Vec6{ 0.4, 0.1, 0.3, 0, 0, 1.0 };
  cartesian.duration = 2.0;
  engine.push(cartesian);
  engine.advance(1.0, arm, pose);
  // A Cartesian target sets the pose override. After 1 s of 2 s, x is half way from 0.5 to 0.4,
  // which is 0.45, and the last rotation element is half way from 0 to 1.0.
  ASSERT_TRUE(arm.tcp_pose_override);
  EXPECT_NEAR((*arm.tcp_pose_override)[0], 0.45, 1e-9);
  EXPECT_NEAR((*arm.tcp_pose_override)[5], 0.5, 1e-9);
  const uint64_t last = engine.push(joint);
  // Clearing with one move under way and another queued counts both as completed, although neither
  // finished. Code that waits for an id is therefore released, and the joint velocities drop to
  // zero.
  engine.clear(arm);
  EXPECT_EQ(engine.completed(), last);
  EXPECT_TRUE(engine.idle());
  EXPECT_EQ(arm.qd, Vec6{});
}

TEST(CommandLine, OptionsAndRosRemappings)
{
  // Mixes both option forms, "--name value" and "--name=value", with "__name:=value" remappings.
  // The remappings must be accepted without disturbing the options around them.
  const auto line = parseCommandLine({ "--address", "127.0.0.9", "--series=cb3", "__name:=robot_sim",
                                       "__log:=/tmp/robot_sim.log", "--control-port", "23001" });
  EXPECT_EQ(line.config.address, "127.0.0.9");
  EXPECT_EQ(line.config.series, Series::CB3);
  EXPECT_EQ(line.config.control_port, 23001);

  // In order: an unknown option, a remapping without ":=", a port above 65535, and an option whose
  // value is missing. Each must throw instead of falling back to a default.
  for (const auto& bad : std::vector<std::vector<std::string>>{
           { "--bogus", "1" }, { "__name" }, { "--rtde-port", "70000" }, { "--series" } })
  {
    EXPECT_THROW(parseCommandLine(bad), std::invalid_argument) << bad[0];
  }
}

}  // namespace
