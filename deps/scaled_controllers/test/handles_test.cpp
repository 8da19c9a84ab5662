/*
 * Checks that scaled joint handles and speed scaling handles work directly on the caller's
 * doubles. Values changed after registration are visible through a fetched handle, and commands
 * are written back to the caller. Fetching a joint command handle claims the joint, while fetching
 * a scaling handle claims nothing. Null pointers must be refused with an exact message.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <scaled_controllers/scaled_joint_command_interface.h>
#include <scaled_controllers/speed_scaling_interface.h>

using hardware_interface::HardwareInterfaceException;
using hardware_interface::JointStateHandle;
using namespace scaled_controllers;

TEST(ScaledJointHandle, ReadsAndWritesHardwareStorageAndClaims)
{
  double pos = 0.5, vel = 0.0, eff = 0.0, cmd = 0.0, factor = 0.25;
  ScaledPositionJointInterface iface;
  iface.registerHandle(ScaledJointHandle(JointStateHandle("joint_a", &pos, &vel, &eff), &cmd, &factor));

  ScaledJointHandle handle = iface.getHandle("joint_a");
  handle.setCommand(1.5);
  // Changed from 0.25 after the handle was fetched, so reading 0.75 proves the handle holds no
  // copy.
  factor = 0.75;
  EXPECT_EQ(1.5, cmd);
  EXPECT_EQ(0.75, handle.getScalingFactor());
  EXPECT_EQ(0.5, handle.getPosition());
  EXPECT_EQ(std::set<std::string>{ "joint_a" }, iface.getClaims());
}

TEST(SpeedScalingHandle, PointsAtFactorAndClaimsNothing)
{
  double factor = 0.5;
  SpeedScalingInterface iface;
  iface.registerHandle(SpeedScalingHandle("speed_scaling_factor", &factor));

  const SpeedScalingHandle handle = iface.getHandle("speed_scaling_factor");
  factor = 0.9;
  // This handle returns a pointer, unlike ScaledJointHandle, whose getter of the same name returns
  // the value.
  EXPECT_EQ(0.9, *handle.getScalingFactor());
  EXPECT_TRUE(iface.getClaims().empty());
}

TEST(ScaledHandles, NullPointersThrow)
{
  // One variable can serve every non-null argument, since only the pointers are tested.
  double v = 0.0;
  const JointStateHandle js("joint_a", &v, &v, &v);
  const struct
  {
    const char* label;
    std::function<void()> construct;
    const char* text;
  } cases[] = {
    { "command", [&] { ScaledJointHandle(js, nullptr, &v); },
      "Cannot create handle 'joint_a'. Command data pointer is null." },
    { "scaling factor", [&] { ScaledJointHandle(js, &v, nullptr); },
      "Cannot create handle 'joint_a'. Scaling factor data pointer is null." },
    { "speed scaling", [&] { SpeedScalingHandle("speed", nullptr); },
      "Cannot create handle 'speed'. Scaling factor data pointer is null." },
  };
  for (const auto& c : cases)
  {
    try
    {
      c.construct();
      ADD_FAILURE() << c.label << ": no exception";
    }
    catch (const HardwareInterfaceException& e)
    {
      // The whole message is compared, which also shows which of the two pointer checks fired.
      EXPECT_EQ(std::string(c.text), e.what()) << c.label;
    }
  }
}
