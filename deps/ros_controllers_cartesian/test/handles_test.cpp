/*
 * Checks Cartesian state and command handles against message objects owned by the fixture. Handles
 * keep pointers to that storage, so a state change made by the test shows through existing
 * handles, and a command written through a handle lands in the fixture. Command handles are built
 * from a state handle fetched by frame name. The second case passes a null for each pointer in
 * turn and compares the error text.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <ros_controllers_cartesian/cartesian_command_interface.h>
#include <ros_controllers_cartesian/cartesian_state_handle.h>

using hardware_interface::HardwareInterfaceException;
using namespace ros_controllers_cartesian;

class CartesianHandles : public ::testing::Test
{
protected:
  // These stand for the hardware's memory and must outlive the handles that point at them.
  geometry_msgs::Pose pose_;
  geometry_msgs::Twist twist_;
  geometry_msgs::Accel accel_;
  geometry_msgs::Accel jerk_;
  geometry_msgs::Pose pose_command_;
  geometry_msgs::Twist twist_command_;
};

TEST_F(CartesianHandles, CommandHandlesAreNamedByFrameAndSeeTheState)
{
  CartesianStateInterface state_iface;
  state_iface.registerHandle(CartesianStateHandle("arm_base", "arm_tool0_controller", &pose_, &twist_, &accel_, &jerk_));
  PoseCommandInterface pose_iface;
  TwistCommandInterface twist_iface;
  pose_iface.registerHandle(PoseCommandHandle(state_iface.getHandle("arm_tool0_controller"), &pose_command_));
  twist_iface.registerHandle(TwistCommandHandle(state_iface.getHandle("arm_tool0_controller"), &twist_command_));

  PoseCommandHandle pose_handle = pose_iface.getHandle("arm_tool0_controller");
  TwistCommandHandle twist_handle = twist_iface.getHandle("arm_tool0_controller");
  EXPECT_EQ("arm_base", pose_handle.getReferenceFrame());
  EXPECT_EQ(std::set<std::string>{ "arm_tool0_controller" }, pose_iface.getClaims());
  EXPECT_EQ(std::set<std::string>{ "arm_tool0_controller" }, twist_iface.getClaims());
  // Handles were fetched from this interface twice above, yet reading state leaves no claim.
  EXPECT_TRUE(state_iface.getClaims().empty());

  // Set after the handles were made, and read crosswise: the twist handle sees the pose, the pose
  // handle the twist.
  pose_.position.x = 0.3;
  twist_.angular.z = 0.2;
  EXPECT_EQ(0.3, twist_handle.getPose().position.x);
  EXPECT_EQ(0.2, pose_handle.getTwist().angular.z);

  geometry_msgs::Pose target;
  target.position.y = 1.25;
  pose_handle.setCommand(target);
  geometry_msgs::Twist speed;
  speed.linear.x = -0.5;
  twist_handle.setCommand(speed);
  EXPECT_EQ(1.25, pose_command_.position.y);
  EXPECT_EQ(-0.5, twist_command_.linear.x);
}

TEST_F(CartesianHandles, NullPointersThrow)
{
  // A valid state handle lets the two command cases get past the state checks and fail on the
  // command pointer alone.
  const CartesianStateHandle state("base", "tool0_controller", &pose_, &twist_, &accel_, &jerk_);
  const struct
  {
    const char* label;
    // Wrapping the construction delays the throw until the loop calls it inside its try block.
    std::function<void()> construct;
    const char* text;
  } cases[] = {
    { "pose", [&] { CartesianStateHandle("base", "tool0_controller", nullptr, &twist_, &accel_, &jerk_); }, "Pose" },
    { "twist", [&] { CartesianStateHandle("base", "tool0_controller", &pose_, nullptr, &accel_, &jerk_); }, "Twist" },
    { "accel", [&] { CartesianStateHandle("base", "tool0_controller", &pose_, &twist_, nullptr, &jerk_); }, "Accel" },
    { "jerk", [&] { CartesianStateHandle("base", "tool0_controller", &pose_, &twist_, &accel_, nullptr); }, "Jerk" },
    { "pose command", [&] { PoseCommandHandle(state, nullptr); }, "Command" },
    { "twist command", [&] { TwistCommandHandle(state, nullptr); }, "Command" },
  };
  for (const auto& c : cases)
  {
    try
    {
      c.construct();
      // Reached only when nothing was thrown; the failure is recorded and the remaining cases
      // still run.
      ADD_FAILURE() << c.label << ": no exception";
    }
    catch (const HardwareInterfaceException& e)
    {
      EXPECT_EQ(std::string("Cannot create Cartesian handle 'tool0_controller'. ") + c.text + " data pointer is null.",
                e.what())
          << c.label;
    }
  }
}
