/*
 * Covers the path from registering interfaces and handles, through lookup and claiming, to the
 * conflict check between controllers. Doubles on the stack play the hardware's storage, so the
 * handles need no robot behind them. Two tests walk tables of labelled cases and print the label
 * on failure, which tells the rows apart.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <hardware_interface/force_torque_sensor_interface.h>
#include <hardware_interface/joint_command_interface.h>
#include <hardware_interface/joint_state_interface.h>
#include <hardware_interface/robot_hw.h>

using namespace hardware_interface;

namespace
{
// Fills only what checkForConflict() reads; the controller type stays empty.
ControllerInfo controllerClaiming(const std::string& name, const std::string& iface, std::set<std::string> resources)
{
  ControllerInfo info;
  info.name = name;
  // An empty set yields no entry for the interface, so such a controller adds no claimants at all.
  if (!resources.empty())
  {
    info.claimed_resources.emplace_back(iface, resources);
  }
  return info;
}
}  // namespace

TEST(InterfaceManager, GetReturnsRegisteredInterfaceAndNullOtherwise)
{
  RobotHW hw;
  PositionJointInterface position;
  JointStateInterface state;
  hw.registerInterface(&position);
  hw.registerInterface(&state);

  // The pointers pass through void* inside the manager, so equal addresses show that the cast back
  // restores them.
  EXPECT_EQ(&position, hw.get<PositionJointInterface>());
  EXPECT_EQ(&state, hw.get<JointStateInterface>());
  // Related classes are distinct interfaces: none stands in for another.
  EXPECT_EQ(nullptr, hw.get<VelocityJointInterface>());
  // Lookup compares names and ignores inheritance, so the registered PositionJointInterface is not
  // found through its base class.
  EXPECT_EQ(nullptr, hw.get<JointCommandInterface>());
  EXPECT_EQ(nullptr, hw.get<ForceTorqueSensorInterface>());
}

TEST(InterfaceManager, NestedManagersAreSearchedAfterOwnInterfaces)
{
  InterfaceManager outer;
  InterfaceManager inner;
  PositionJointInterface outer_position;
  PositionJointInterface inner_position;
  VelocityJointInterface inner_velocity;
  outer.registerInterface(&outer_position);
  inner.registerInterface(&inner_position);
  inner.registerInterface(&inner_velocity);
  outer.registerInterfaceManager(&inner);

  // Both managers hold this type, and the outer one's own entry ends the search before the inner
  // one is asked.
  EXPECT_EQ(&outer_position, outer.get<PositionJointInterface>());
  EXPECT_EQ(&inner_velocity, outer.get<VelocityJointInterface>());
  EXPECT_EQ(nullptr, outer.get<EffortJointInterface>());
  const std::vector<std::string> expected{ "hardware_interface::PositionJointInterface",
                                           "hardware_interface::VelocityJointInterface" };
  // The position interface is registered in both managers yet listed once.
  EXPECT_EQ(expected, outer.getNames());
}

TEST(ResourceManager, UnknownNameThrowsWithNameInText)
{
  JointStateInterface iface;
  double value = 0.0;
  iface.registerHandle(JointStateHandle("joint_a", &value, &value, &value));

  try
  {
    iface.getHandle("joint_b");
    // FAIL() returns from the test, so the check of getNames() below runs only after an exception
    // was caught.
    FAIL() << "no exception";
  }
  catch (const HardwareInterfaceException& e)
  {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("'joint_b'")) << e.what();
    // The lookup runs in a base template, but typeid on a polymorphic object yields the derived
    // interface's name.
    EXPECT_NE(std::string::npos, std::string(e.what()).find("hardware_interface::JointStateInterface")) << e.what();
  }
  EXPECT_EQ(std::vector<std::string>{ "joint_a" }, iface.getNames());
}

TEST(ResourceManager, CommandInterfacesClaimStateInterfacesDoNot)
{
  double pos = 1.0, vel = 2.0, eff = 3.0, cmd = 0.0;
  const JointStateHandle state_handle("joint_a", &pos, &vel, &eff);
  JointStateInterface state_iface;
  PositionJointInterface position_iface;
  state_iface.registerHandle(state_handle);
  position_iface.registerHandle(JointHandle(state_handle, &cmd));

  state_iface.getHandle("joint_a");
  EXPECT_TRUE(state_iface.getClaims().empty());

  JointHandle handle = position_iface.getHandle("joint_a");
  // The lookup throws before the claim is made, so the failed request for joint_b leaves only
  // joint_a in the set.
  EXPECT_THROW(position_iface.getHandle("joint_b"), HardwareInterfaceException);
  EXPECT_EQ(std::set<std::string>{ "joint_a" }, position_iface.getClaims());

  // The handle handed out writes into the hardware's storage.
  handle.setCommand(4.5);
  EXPECT_EQ(4.5, cmd);
  EXPECT_EQ(1.0, handle.getPosition());

  position_iface.clearClaims();
  EXPECT_TRUE(position_iface.getClaims().empty());
}

TEST(Handles, NullPointersThrow)
{
  double v = 0.0;
  const JointStateHandle valid("joint_a", &v, &v, &v);
  // The lambdas delay each construction until the loop's try block; built directly, the first row
  // would throw outside it.
  const struct
  {
    const char* label;
    std::function<void()> construct;
    const char* text;
  } cases[] = {
    { "state position", [&] { JointStateHandle("joint_a", nullptr, &v, &v); }, "Position data pointer is null." },
    { "state velocity", [&] { JointStateHandle("joint_a", &v, nullptr, &v); }, "Velocity data pointer is null." },
    { "state effort", [&] { JointStateHandle("joint_a", &v, &v, nullptr); }, "Effort data pointer is null." },
    { "command", [&] { JointHandle(valid, nullptr); }, "Command data pointer is null." },
  };
  for (const auto& c : cases)
  {
    try
    {
      c.construct();
      // ADD_FAILURE() records the failure without returning, so the remaining rows still run.
      ADD_FAILURE() << c.label << ": no exception";
    }
    catch (const HardwareInterfaceException& e)
    {
      EXPECT_EQ(std::string("Cannot create handle 'joint_a'. ") + c.text, e.what()) << c.label;
    }
  }
}

TEST(RobotHW, ResourceClaimedTwiceIsAConflict)
{
  // In the second row j2 gathers the claimants a and b and so conflicts, while j1 has only a.
  const struct
  {
    const char* label;
    std::list<ControllerInfo> running;
    bool conflict;
  } cases[] = {
    { "distinct joints",
      { controllerClaiming("a", "hardware_interface::PositionJointInterface", { "j1" }),
        controllerClaiming("b", "hardware_interface::PositionJointInterface", { "j2" }) },
      false },
    { "same joint, different interfaces",
      { controllerClaiming("a", "hardware_interface::PositionJointInterface", { "j1", "j2" }),
        controllerClaiming("b", "hardware_interface::VelocityJointInterface", { "j2" }) },
      true },
    { "claiming nothing", { controllerClaiming("a", "", {}), controllerClaiming("b", "", {}) }, false },
  };
  RobotHW hw;
  for (const auto& c : cases)
  {
    EXPECT_EQ(c.conflict, hw.checkForConflict(c.running)) << c.label;
  }
}
