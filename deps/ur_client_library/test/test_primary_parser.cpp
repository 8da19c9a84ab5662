// Primary interface parsing: version message, kinematics info, skipping by length, bad sizes.
#include <gtest/gtest.h>

#include "primary_fixtures.h"
#include "ur_client_library/exceptions.h"

using namespace urcl;
using namespace urcl::primary_interface;
using namespace urcl_test;

namespace
{
// Passes the buffer's own length, so here only the size fields inside the bytes can be wrong. The
// case of a disagreeing length has to call parseMessage directly.
ParsedMessage parse(const Bytes& bytes)
{
  return parseMessage(bytes.data(), bytes.size());
}
}  // namespace

TEST(PrimaryParser, versionMessage)
{
  const auto parsed = parse(versionMessage("URControl", 5, 11, 1, 108318, "20-06-2021, 10:00:00"));
  // ASSERT because the lines below dereference the optional, which must not happen while it is
  // empty.
  ASSERT_TRUE(parsed.version);
  EXPECT_EQ(parsed.version->project_name, "URControl");
  EXPECT_EQ(parsed.version->major_version, 5);
  EXPECT_EQ(parsed.version->minor_version, 11);
  EXPECT_EQ(parsed.version->svn_version, 1);
  EXPECT_EQ(parsed.version->build_number, 108318);
  EXPECT_EQ(parsed.version->build_date, "20-06-2021, 10:00:00");
  EXPECT_FALSE(parsed.kinematics);
}

TEST(PrimaryParser, kinematicsAmongOtherSubPackagesWithExtraBytes)
{
  const auto info = ur5eKinematics();
  // The parser has to step over the first sub-package by its stated length, and over the 7 extra
  // bytes to reach the one behind the kinematics.
  const auto parsed = parse(robotState({ subPackage(0, Bytes(42, 1)), kinematicsSubPackage(info, 7), subPackage(99, Bytes(3, 2)) }));
  EXPECT_EQ(parsed.type, 16);
  ASSERT_TRUE(parsed.kinematics);
  EXPECT_EQ(parsed.kinematics->checksum, info.checksum);
  EXPECT_EQ(parsed.kinematics->dh_a, info.dh_a);
  EXPECT_EQ(parsed.kinematics->dh_d, info.dh_d);
  EXPECT_EQ(parsed.kinematics->dh_alpha, info.dh_alpha);
  EXPECT_EQ(parsed.kinematics->calibration_status, 2u);
}

TEST(PrimaryParser, unknownTypesAreSkipped)
{
  EXPECT_FALSE(parse(message(25, Bytes(100, 7))).version);
  EXPECT_FALSE(parse(message(0xFF, {})).kinematics);
  // A robot message of another sub-type (text) is not a version.
  Bytes text_message = versionMessage("URControl", 5, 1, 0, 0);
  // Offset 14 is the sub-type byte: 4 size bytes, 1 type byte and 9 more bytes come before it.
  text_message[4 + 1 + 8 + 1] = 0;
  EXPECT_FALSE(parse(text_message).version);
  EXPECT_FALSE(parse(robotState({ subPackage(1, Bytes(251, 0)) })).kinematics);
}

TEST(PrimaryParser, badSizesThrow)
{
  const auto good = robotState({ kinematicsSubPackage(ur5eKinematics()) });
  Bytes sub_too_long = good;
  // Offset 5 is where the first sub-package starts, behind the 4-byte size and 1-byte type of the
  // message. Sizes are big-endian, so +3 is the lowest size byte.
  sub_too_long[5 + 3] += 1;  // sub-package claims one byte more than the message holds
  Bytes sub_too_short = good;
  sub_too_short[5 + 3] = 4;  // smaller than its own header
  // Both size fields agree with the data here, so the throw has to come from reading the
  // kinematics: four DH vectors of six doubles alone take 192 bytes.
  Bytes kinematics_truncated = robotState({ subPackage(5, Bytes(100, 0)) });
  Bytes version_truncated = versionMessage("URControl", 5, 1, 0, 0, "");
  version_truncated.resize(version_truncated.size() - 3);
  // Writes the shortened length back into the message header. Without it the size mismatch would
  // throw first and the cut-off version body would go untested.
  putSize(version_truncated, 0);

  EXPECT_THROW(parse(sub_too_long), UrException);
  EXPECT_THROW(parse(sub_too_short), UrException);
  EXPECT_THROW(parse(kinematics_truncated), UrException);
  EXPECT_THROW(parse(version_truncated), UrException);
  EXPECT_THROW(parseMessage(good.data(), good.size() - 1), UrException);  // size field disagrees

  EXPECT_THROW(messageSize(hex("7FFFFFFF 10").data()), UrException);  // oversized
  EXPECT_THROW(messageSize(hex("FFFFFFFF 10").data()), UrException);  // negative
  EXPECT_THROW(messageSize(hex("00000004 10").data()), UrException);  // below the header
  // The smallest size accepted: 4 size bytes and the type byte, with an empty body.
  EXPECT_EQ(messageSize(hex("00000005 10").data()), 5u);
}

TEST(CalibrationHash, matchesTheDocumentedFunction)
{
  EXPECT_EQ(ur5eKinematics().toHash(), UR5E_HASH);
  // Checksums and status do not enter, every DH value does.
  auto other = ur5eKinematics();
  other.checksum = { 1, 1, 1, 1, 1, 1 };
  other.calibration_status = 0;
  EXPECT_EQ(other.toHash(), UR5E_HASH);
  other.dh_theta[5] = 1e-12;
  EXPECT_NE(other.toHash(), UR5E_HASH);
  // Default values take no special path: they hash to 22 characters too.
  EXPECT_EQ(KinematicsInfo().toHash().size(), 22u);
}
