// What controllers read from the driver's handles while it runs against the simulated controller: the industrial robot
// status, the Cartesian state and the pass-through feedback. Needs a ROS master (rostest).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "robot_fixture.h"
#include "tervala/korvan_log_handler.h"

using namespace tervala_test;
using industrial_robot_status_interface::RobotMode;
using industrial_robot_status_interface::TriState;

namespace
{
const double PI = 3.14159265358979323846;

// The cast gives EXPECT_EQ plain integers to compare and print; the overload for RobotMode lets
// both kinds of status field be checked in the same form.
int value(TriState t)
{
  return static_cast<int>(t);
}

int value(RobotMode m)
{
  return static_cast<int>(m);
}

// Interface cannot be deduced from the arguments, so callers name it. Its demangled type name goes
// into the claim, and the claim goes into the start list of doSwitch while the stop list stays
// empty.
template <typename Interface>
void startForwarding(TestableHardwareInterface& hw, const std::set<std::string>& resources)
{
  hw.doSwitch({ controllerClaiming(hardware_interface::internal::demangledTypeName<Interface>(), resources) }, {});
}

// Builds the same claim as startForwarding but passes it in the stop list, so a test ends exactly
// the forwarding it started.
template <typename Interface>
void stopForwarding(TestableHardwareInterface& hw, const std::set<std::string>& resources)
{
  hw.doSwitch({}, { controllerClaiming(hardware_interface::internal::demangledTypeName<Interface>(), resources) });
}

/// Quaternion (x, y, z, w) of the rotation about r by |r|.
std::array<double, 4> quaternionOf(double rx, double ry, double rz)
{
  // The length of the rotation vector is the angle in radians; its direction is the axis.
  const double angle = std::sqrt(rx * rx + ry * ry + rz * rz);
  // Without this branch the division below would be 0/0 and every component of the vector part
  // would be NaN.
  if (angle == 0.0)
    return { 0.0, 0.0, 0.0, 1.0 };
  // Dividing by the angle normalises the axis in the same step as the half-angle sine is applied.
  // For (0, 0, PI/2): s = 0.7071 / 1.5708 = 0.4502, so z = 0.7071 and w = 0.7071.
  const double s = std::sin(angle / 2) / angle;
  return { rx * s, ry * s, rz * s, std::cos(angle / 2) };
}

/// q and -q are the same rotation.
void expectSameRotation(const geometry_msgs::Quaternion& actual, const std::array<double, 4>& expected)
{
  const std::array<double, 4> a{ actual.x, actual.y, actual.z, actual.w };
  double dot = 0.0;
  for (std::size_t i = 0; i < 4; ++i)
    dot += a[i] * expected[i];
  // A negative dot product means the two quaternions lie on opposite sides, so the expected one is
  // flipped before comparing. This matters for large angles: 4 rad about -y gives w = cos(2) =
  // -0.416, and a result normalised to positive w would otherwise fail although it is the same
  // rotation.
  const double sign = dot < 0.0 ? -1.0 : 1.0;
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_NEAR(a[i], sign * expected[i], 1e-9) << "component " << i;
}

// Compared exactly, unlike the twist overload below: any value at all in an acceleration or jerk
// field fails the test.
void expectZero(const geometry_msgs::Accel& a)
{
  EXPECT_EQ(a.linear.x, 0.0);
  EXPECT_EQ(a.linear.y, 0.0);
  EXPECT_EQ(a.linear.z, 0.0);
  EXPECT_EQ(a.angular.x, 0.0);
  EXPECT_EQ(a.angular.y, 0.0);
  EXPECT_EQ(a.angular.z, 0.0);
}

// The tolerance of 1e-12 leaves room for rounding in a twist that has been computed, for an arm at
// rest.
void expectZero(const geometry_msgs::Twist& t)
{
  EXPECT_NEAR(t.linear.x, 0.0, 1e-12);
  EXPECT_NEAR(t.linear.y, 0.0, 1e-12);
  EXPECT_NEAR(t.linear.z, 0.0, 1e-12);
  EXPECT_NEAR(t.angular.x, 0.0, 1e-12);
  EXPECT_NEAR(t.angular.y, 0.0, 1e-12);
  EXPECT_NEAR(t.angular.z, 0.0, 1e-12);
}

// Takes the largest absolute difference over all six components, mixing linear and angular units.
// That is enough here because the callers expect exactly 0, which requires every component to
// match.
double largestDifference(const geometry_msgs::Twist& a, const geometry_msgs::Twist& b)
{
  return std::max({ std::abs(a.linear.x - b.linear.x), std::abs(a.linear.y - b.linear.y),
                    std::abs(a.linear.z - b.linear.z), std::abs(a.angular.x - b.angular.x),
                    std::abs(a.angular.y - b.angular.y), std::abs(a.angular.z - b.angular.z) });
}

double largestDifference(const geometry_msgs::Point& a, const geometry_msgs::Point& b)
{
  return std::max({ std::abs(a.x - b.x), std::abs(a.y - b.y), std::abs(a.z - b.z) });
}

// Exact on purpose, including the quaternion's sign: q and -q would fail here. Use it only for two
// poses read in the same cycle from the same state; for a computed orientation use
// expectSameRotation.
void expectSamePose(const geometry_msgs::Pose& a, const geometry_msgs::Pose& b)
{
  EXPECT_EQ(a.position.x, b.position.x);
  EXPECT_EQ(a.position.y, b.position.y);
  EXPECT_EQ(a.position.z, b.position.z);
  EXPECT_EQ(a.orientation.x, b.orientation.x);
  EXPECT_EQ(a.orientation.y, b.orientation.y);
  EXPECT_EQ(a.orientation.z, b.orientation.z);
  EXPECT_EQ(a.orientation.w, b.orientation.w);
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Industrial robot status
// ---------------------------------------------------------------------------------------------

TEST(RobotStatus, RulesOverRobotModeSafetyModeTeachButtonAndProgram)
{
  // No robot program is sent; the program state comes through the callback the library calls.
  RobotFixture f({ 210, 24600, robot_sim::Series::ESeries, false });
  f.connect();
  // The handle is fetched once and read again after every cycle below, so the test also relies on
  // it following the driver's current status.
  const auto status = f.hw().get<industrial_robot_status_interface::IndustrialRobotStatusInterface>()->getHandle(
      "industrial_robot_status_handle");

  namespace rm = robot_sim::robot_mode;
  namespace sm = robot_sim::safety_mode;
  const auto T = TriState::TRUE;
  const auto F = TriState::FALSE;
  const auto AUTO = RobotMode::AUTO;
  const auto MANUAL = RobotMode::MANUAL;
  // The first four values after the name are the inputs, the rest the expected status. There is no
  // column for isInMotion, which is expected to be UNKNOWN in every row.
  struct Case
  {
    const char* name;
    int32_t robot_mode;
    int32_t safety_mode;
    bool teach_button;
    bool program_running;
    // Follows the teach button alone: MANUAL in every row where it is pressed, even with a
    // protective stop or the power off.
    RobotMode mode;
    // TRUE only for the system and robot emergency stops; a violation or fault counts as an error
    // but not as an emergency stop.
    TriState e_stopped;
    TriState drives_powered;
    // Needs more than power: idle and backdrive have powered drives and no error, yet motion is
    // not possible.
    TriState motion_possible;
    // Safeguard stops are not errors by themselves, but a stopped program is, so the safeguard
    // stop row gives FALSE with the program running and TRUE without it.
    TriState in_error;
    // Tells a stopped program from a safety error: 1 in the rows without a running program, 0
    // elsewhere. A protective stop has in_error TRUE with code 0.
    int32_t error_code;
  };
  // Each row changes the inputs of the previous one, so every field is seen both ways.
  const std::vector<Case> cases = {
    { "running, normal, program", rm::kRunning, sm::kNormal, false, true, AUTO, F, T, T, F, 0 },
    { "reduced", rm::kRunning, sm::kReduced, false, true, AUTO, F, T, T, F, 0 },
    { "protective stop", rm::kRunning, sm::kProtectiveStop, false, true, AUTO, F, T, F, T, 0 },
    { "recovery", rm::kRunning, sm::kRecovery, false, true, AUTO, F, T, T, F, 0 },
    { "safeguard stop", rm::kRunning, sm::kSafeguardStop, false, true, AUTO, F, T, F, F, 0 },
    { "system emergency stop", rm::kRunning, sm::kSystemEmergencyStop, false, true, AUTO, T, T, F, T, 0 },
    { "normal again", rm::kRunning, sm::kNormal, false, true, AUTO, F, T, T, F, 0 },
    { "robot emergency stop", rm::kRunning, sm::kRobotEmergencyStop, false, true, AUTO, T, T, F, T, 0 },
    { "violation", rm::kRunning, sm::kViolation, false, true, AUTO, F, T, F, T, 0 },
    { "fault", rm::kRunning, sm::kFault, false, true, AUTO, F, T, F, T, 0 },
    { "automatic mode safeguard stop", rm::kRunning, sm::kAutomaticModeSafeguardStop, false, true, AUTO, F, T, F, F,
      0 },
    { "three-position enabling stop", rm::kRunning, sm::kSystemThreePositionEnablingStop, false, true, AUTO, F, T, F, F,
      0 },
    { "teach button", rm::kRunning, sm::kNormal, true, true, MANUAL, F, T, T, F, 0 },
    { "teach button, protective stop", rm::kRunning, sm::kProtectiveStop, true, true, MANUAL, F, T, F, T, 0 },
    { "idle", rm::kIdle, sm::kNormal, false, true, AUTO, F, T, F, F, 0 },
    { "backdrive", rm::kBackdrive, sm::kNormal, false, true, AUTO, F, T, F, F, 0 },
    { "power off", rm::kPowerOff, sm::kNormal, false, true, AUTO, F, F, F, F, 0 },
    { "power off, teach button", rm::kPowerOff, sm::kNormal, true, true, MANUAL, F, F, F, F, 0 },
    { "running, program stopped", rm::kRunning, sm::kNormal, false, false, AUTO, F, T, F, T, 1 },
    { "program back", rm::kRunning, sm::kNormal, false, true, AUTO, F, T, T, F, 0 },
    { "program stopped, safeguard stop", rm::kRunning, sm::kSafeguardStop, false, false, AUTO, F, T, F, T, 1 },
    { "program stopped, emergency stop", rm::kRunning, sm::kRobotEmergencyStop, false, false, AUTO, T, T, F, T, 1 },
    { "program stopped, power off", rm::kPowerOff, sm::kNormal, false, false, AUTO, F, F, F, T, 1 },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    f.sim().setRobotMode(c.robot_mode);
    f.sim().setSafetyMode(c.safety_mode);
    f.sim().setTeachButtonPressed(c.teach_button);
    // Set directly on the driver, whereas the three inputs above travel from the simulated
    // controller and take effect only once the driver has read them.
    f.hw().programStateCallback(c.program_running);
    // Waits until all three simulated inputs have reached the driver. Checking earlier could
    // compare this row's expectations with the status of the previous one. Bit 2 of the robot
    // status bits is the teach button.
    ASSERT_TRUE(f.readUntil([&] {
      return f.hw().robot_mode_ == c.robot_mode && f.hw().safety_mode_ == c.safety_mode &&
             f.hw().robot_status_bits_[2] == c.teach_button;
    }));
    EXPECT_EQ(value(status.getMode()), value(c.mode));
    EXPECT_EQ(value(status.isEstopped()), value(c.e_stopped));
    EXPECT_EQ(value(status.areDrivesPowered()), value(c.drives_powered));
    EXPECT_EQ(value(status.isMotionPossible()), value(c.motion_possible));
    EXPECT_EQ(value(status.isInMotion()), value(TriState::UNKNOWN));
    EXPECT_EQ(value(status.isInError()), value(c.in_error));
    EXPECT_EQ(status.getErrorCode(), c.error_code);
  }

  // A cycle without a data package leaves every field unknown.
  f.sim().closeChannel(robot_sim::Channel::Rtde);
  // Keeps reading until the driver notices the closed stream; the status checked below is the one
  // left after that.
  ASSERT_TRUE(f.readUntil([&] { return !f.hw().isConnected(); }));
  EXPECT_EQ(value(status.getMode()), value(RobotMode::UNKNOWN));
  for (const TriState t : { status.isEstopped(), status.areDrivesPowered(), status.isMotionPossible(),
                            status.isInMotion(), status.isInError() })
    EXPECT_EQ(value(t), value(TriState::UNKNOWN));
  // The last row of the table left error code 1, so a 0 here shows that the code is reset along
  // with the other fields.
  EXPECT_EQ(status.getErrorCode(), 0);
}

// The simulated controller sets the safety status bits only in its safety modes' combinations (a stop comes with
// "stopped due to safety"); this pins the part each bit plays on its own.
TEST(RobotStatus, EachSafetyStatusBitAlone)
{
  // No fixture and no connection: the inputs are written straight into the members and
  // updateRobotStatus is called by hand, which allows bit combinations the simulated controller
  // does not produce.
  TestableHardwareInterface hw;
  // This and the next two lines form a baseline in which nothing but the safety bits can make a
  // difference. A stopped program would raise an error, and a mode other than RUNNING would rule
  // out motion whatever the bit.
  hw.robot_program_running_ = true;
  hw.robot_mode_ = ur_dashboard_msgs::RobotMode::RUNNING;
  hw.robot_status_bits_ = 1;  // powered
  const auto T = TriState::TRUE;
  const auto F = TriState::FALSE;
  struct Bit
  {
    // Index into safety_status_bits_. Only bit 7 raises e_stopped; bits 5 and 6, the specific
    // emergency stops, do not do so alone. Bit 4 prevents motion without being an error, and bit 5
    // alone changes nothing.
    std::size_t bit;
    const char* meaning;
    TriState e_stopped;
    TriState in_error;
    TriState motion_possible;
  };
  const std::vector<Bit> bits = {
    { 0, "normal mode", F, F, T },
    { 1, "reduced mode", F, F, T },
    { 2, "protective stopped", F, T, F },
    { 3, "recovery mode", F, F, T },
    { 4, "safeguard stopped", F, F, F },
    { 5, "system emergency stopped", F, F, T },
    { 6, "robot emergency stopped", F, T, F },
    { 7, "emergency stopped", T, T, F },
    { 8, "violation", F, T, F },
    { 9, "fault", F, T, F },
    { 10, "stopped due to safety", F, T, F },
  };
  for (const auto& b : bits)
  {
    SCOPED_TRACE(b.meaning);
    // Clears the bit of the previous row; otherwise the bits would add up and a later row could
    // pass because of an earlier one.
    hw.safety_status_bits_.reset();
    hw.safety_status_bits_.set(b.bit);
    hw.updateRobotStatus();
    EXPECT_EQ(value(hw.robot_status_.e_stopped), value(b.e_stopped));
    EXPECT_EQ(value(hw.robot_status_.in_error), value(b.in_error));
    EXPECT_EQ(value(hw.robot_status_.motion_possible), value(b.motion_possible));
    // Stays 0 even for the bits that set in_error, because the code belongs to the program state
    // and the program counts as running here.
    EXPECT_EQ(hw.robot_status_.error_code, 0);
  }
}

// ---------------------------------------------------------------------------------------------
// Cartesian state and pass-through feedback
// ---------------------------------------------------------------------------------------------

TEST(CartesianState, PoseAndCartesianFeedbackAsControllersReadThem)
{
  RobotFixture f({ 211, 24610, robot_sim::Series::ESeries, false });
  f.connect();
  const std::string frame = f.tfPrefix() + "tool0_controller";
  // Controllers reach the Cartesian state through the twist and pose command handles.
  const auto twist_handle = f.hw().get<ros_controllers_cartesian::TwistCommandInterface>()->getHandle(frame);
  const auto pose_handle = f.hw().get<ros_controllers_cartesian::PoseCommandInterface>()->getHandle(frame);
  EXPECT_EQ(twist_handle.getName(), frame);
  EXPECT_EQ(twist_handle.getReferenceFrame(), f.tfPrefix() + "base");
  EXPECT_EQ(pose_handle.getReferenceFrame(), f.tfPrefix() + "base");
  auto* cartesian = f.hw().get<hardware_interface::CartesianTrajectoryInterface>();

  struct Case
  {
    const char* name;
    std::array<double, 3> rotation;
  };
  // Length of the vector (1, 2, 3). Scaling by 2 / n gives (0.535, 1.069, 1.604), a rotation
  // vector of length 2, that is 2 rad about that axis.
  const double n = std::sqrt(14.0);
  const std::vector<Case> cases = {
    { "no rotation", { 0.0, 0.0, 0.0 } },
    { "quarter turn about z", { 0.0, 0.0, PI / 2 } },
    { "2 rad about (1, 2, 3)", { 2.0 / n, 4.0 / n, 6.0 / n } },
    { "half turn about x", { PI, 0.0, 0.0 } },
    { "more than a half turn about -y", { 0.0, -4.0, 0.0 } },
    { "below the normalisation tolerance", { 1e-9, 0.0, 0.0 } },
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
  {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // x grows by 0.05 per case, from 0.10 to 0.35, so each case has its own value and the wait
    // below cannot be satisfied by the pose of the case before.
    const robot_sim::Vec6 tcp{ 0.1 + 0.05 * i, -0.2, 0.3 + 0.01 * i, c.rotation[0], c.rotation[1], c.rotation[2] };
    f.sim().setTcpPose(tcp);
    // Compares doubles with ==, so x must arrive bit for bit or the wait fails. Once x matches,
    // the other components are read without another cycle in between and belong to the same pose.
    ASSERT_TRUE(f.readUntil([&] { return pose_handle.getPose().position.x == tcp[0]; }));
    const auto pose = pose_handle.getPose();
    EXPECT_EQ(pose.position.y, tcp[1]);
    EXPECT_EQ(pose.position.z, tcp[2]);
    expectSameRotation(pose.orientation, quaternionOf(c.rotation[0], c.rotation[1], c.rotation[2]));
    // Both command handles must expose one and the same state, hence the exact comparison.
    expectSamePose(twist_handle.getPose(), pose);
    expectZero(twist_handle.getAccel());
    expectZero(twist_handle.getJerk());
  }
  // No feedback while no Cartesian forwarding controller runs.
  EXPECT_EQ(cartesian->getFeedback().actual.pose.position.x, 0.0);

  startForwarding<hardware_interface::CartesianTrajectoryInterface>(f.hw(), { "tool0_controller" });
  // A quarter turn about y, at an x of 0.4 that no case above used, so the wait below can only end
  // on feedback for this pose.
  const robot_sim::Vec6 target{ 0.4, 0.1, 0.5, 0.0, PI / 2, 0.0 };
  f.sim().setTcpPose(target);
  // The arm stands on its target: the simulated controller reports the same target and actual pose.
  ASSERT_TRUE(f.readUntil([&] {
    const auto fb = cartesian->getFeedback();
    // Desired and actual are both awaited, since the checks below read both and their difference.
    return fb.actual.pose.position.x == target[0] && fb.desired.pose.position.x == target[0];
  }));
  // The speed reported for the jump to the new pose settles within two ticks of the controller.
  for (int i = 0; i < 10; ++i)
    f.read();
  // A copy, so all the following checks see the feedback of one cycle.
  const auto fb = cartesian->getFeedback();
  EXPECT_EQ(fb.header.seq, 0u);
  EXPECT_TRUE(fb.header.stamp.isZero());
  EXPECT_TRUE(fb.header.frame_id.empty());
  EXPECT_EQ(fb.desired.pose.position.y, target[1]);
  EXPECT_EQ(fb.desired.pose.position.z, target[2]);
  expectSameRotation(fb.desired.pose.orientation, quaternionOf(target[3], target[4], target[5]));
  // Exact equality holds only because no read happens between the copy of the feedback and this
  // call of getPose.
  expectSamePose(fb.actual.pose, pose_handle.getPose());
  expectZero(fb.desired.twist);
  expectZero(fb.actual.twist);
  // Desired and actual x are both exactly 0.4 by now, so their difference is exactly 0 and needs
  // no tolerance.
  EXPECT_EQ(fb.error.pose.position.x, 0.0);
  EXPECT_EQ(fb.error.pose.position.y, 0.0);
  EXPECT_EQ(fb.error.pose.position.z, 0.0);
  // The orientation error is not computed.
  EXPECT_EQ(fb.error.pose.orientation.x, 0.0);
  EXPECT_EQ(fb.error.pose.orientation.y, 0.0);
  EXPECT_EQ(fb.error.pose.orientation.z, 0.0);
  // w is 0 as well, so this is not the identity rotation (0, 0, 0, 1); a controller must not use
  // it as an orientation.
  EXPECT_EQ(fb.error.pose.orientation.w, 0.0);
  expectZero(fb.error.twist);
  // These fields must stay at their defaults in all three points, so a reader cannot take them for
  // measured values.
  for (const auto* point : { &fb.desired, &fb.actual, &fb.error })
  {
    EXPECT_TRUE(point->time_from_start.isZero());
    expectZero(point->acceleration);
    expectZero(point->jerk);
    EXPECT_TRUE(point->posture.posture_joint_names.empty());
    EXPECT_TRUE(point->posture.posture_joint_values.empty());
  }

  // Stopped: the feedback keeps the last values.
  stopForwarding<hardware_interface::CartesianTrajectoryInterface>(f.hw(), { "tool0_controller" });
  f.sim().setTcpPose({ 0.2, 0.1, 0.5, 0.0, 0.0, 0.0 });
  // The handle shows the new x, which proves that the driver went on reading; the feedback still
  // at 0.4 is therefore frozen and not merely late.
  ASSERT_TRUE(f.readUntil([&] { return pose_handle.getPose().position.x == 0.2; }));
  EXPECT_EQ(cartesian->getFeedback().actual.pose.position.x, target[0]);
}

TEST(CartesianState, TwistAndJointFeedbackWhileTheBaseTurns)
{
  RobotFixture f({ 212, 24620 });
  {
    // The capture must exist before connect, because trajectoryChannelConnected looks for its
    // evidence in the captured log. The scope ends the capture before the motion starts.
    LogCapture log;
    f.connect();
    ASSERT_TRUE(f.waitForProgram()) << "the robot program did not connect back";
    ASSERT_TRUE(trajectoryChannelConnected(log));
  }
  const auto twist_handle =
      f.hw().get<ros_controllers_cartesian::TwistCommandInterface>()->getHandle(f.tfPrefix() + "tool0_controller");
  auto* joint = f.hw().get<hardware_interface::JointTrajectoryInterface>();
  auto* cartesian = f.hw().get<hardware_interface::CartesianTrajectoryInterface>();
  auto* joints = f.hw().get<hardware_interface::JointStateInterface>();
  // Before any forwarding the vectors are empty rather than six zeros, so a reader has to check
  // the size before indexing.
  EXPECT_TRUE(joint->getFeedback().actual.positions.empty());

  // Both forwarding flags are up, so both feedbacks are filled while the arm moves.
  const std::set<std::string> joint_set(JOINTS.begin(), JOINTS.end());
  startForwarding<hardware_interface::JointTrajectoryInterface>(f.hw(), joint_set);
  startForwarding<hardware_interface::CartesianTrajectoryInterface>(f.hw(), { "tool0_controller" });
  const auto q0 = f.sim().jointPositions();
  control_msgs::FollowJointTrajectoryGoal goal;
  trajectory_msgs::JointTrajectoryPoint point;
  point.positions.assign(q0.begin(), q0.end());
  // Moves the base joint by 0.6 rad and leaves the others at their start. Over 1.5 s that averages
  // 0.4 rad/s, so the speed has to pass the 0.3 rad/s sampling threshold below.
  point.positions[0] += 0.6;
  point.velocities.assign(6, 0.0);
  point.time_from_start = ros::Duration(1.5);
  goal.trajectory.points.push_back(point);
  joint->setGoal(goal);

  // Only the base joint turns, about the base z axis: the TCP's angular velocity is (0, 0, w) and its linear velocity w
  // × p.
  const auto base = joints->getHandle(JOINTS[0]);
  std::size_t samples = 0;
  double worst_twist = 0.0;
  double worst_feedback = 0.0;
  // Collects the layout checks of all samples; once false it stays false. Like the two maxima
  // above, it is judged only after the motion, so a deviation does not interrupt the reading.
  bool feedback_shape = true;
  ASSERT_TRUE(f.readUntil(
      [&] {
        const double w = base.getVelocity();
        // Only fast samples count. The deviation below is divided by w, so near standstill a tiny
        // difference would look large, and at rest it would be a division by zero.
        if (std::abs(w) > 0.3)
        {
          ++samples;
          const auto p = twist_handle.getPose().position;
          const auto t = twist_handle.getTwist();
          // The cross product (0, 0, w) × (x, y, z) = (-w·y, w·x, 0), followed by the angular
          // part. With w = 0.5 and p = (0.4, 0.1, z) the linear velocity is (-0.05, 0.2, 0).
          const std::array<double, 6> expected{ -w * p.y, w * p.x, 0.0, 0.0, 0.0, w };
          const std::array<double, 6> actual{
            t.linear.x, t.linear.y, t.linear.z, t.angular.x, t.angular.y, t.angular.z
          };
          for (std::size_t i = 0; i < 6; ++i)
            worst_twist = std::max(worst_twist, std::abs(actual[i] - expected[i]) / std::abs(w));

          const auto fb = joint->getFeedback();
          // Header and joint names are expected to stay empty, so a reader must know the joint
          // order; the comparison below takes it to be that of JOINTS.
          feedback_shape =
              feedback_shape && fb.joint_names.empty() && fb.header.stamp.isZero() && fb.header.frame_id.empty();
          for (const auto* point : { &fb.desired, &fb.actual, &fb.error })
            feedback_shape = feedback_shape && point->positions.size() == 6 && point->velocities.size() == 6 &&
                             point->accelerations.empty() && point->effort.empty() && point->time_from_start.isZero();
          // Guards the indexing below: with fewer than six positions or velocities, element i
          // could lie outside the vector.
          if (feedback_shape)
          {
            for (std::size_t i = 0; i < 6; ++i)
            {
              // Looked up by name, so this also checks that feedback element i belongs to joint i.
              const auto handle = joints->getHandle(JOINTS[i]);
              // The simulated controller follows its target exactly.
              worst_feedback = std::max({ worst_feedback, std::abs(fb.actual.positions[i] - handle.getPosition()),
                                          std::abs(fb.actual.velocities[i] - handle.getVelocity()),
                                          std::abs(fb.desired.positions[i] - handle.getPosition()),
                                          std::abs(fb.desired.velocities[i] - handle.getVelocity()),
                                          std::abs(fb.error.positions[i]), std::abs(fb.error.velocities[i]) });
            }
          }
          // Read in the same cycle as t and p above, which is why the differences can be required
          // to be exactly 0. The orientation is not part of this comparison.
          const auto cfb = cartesian->getFeedback();
          const geometry_msgs::Twist none;
          worst_feedback = std::max({ worst_feedback, largestDifference(cfb.actual.twist, t),
                                      largestDifference(cfb.desired.twist, t), largestDifference(cfb.error.twist, none),
                                      largestDifference(cfb.actual.pose.position, p),
                                      largestDifference(cfb.desired.pose.position, p),
                                      largestDifference(cfb.error.pose.position, geometry_msgs::Point()) });
        }
        // Ends when the base is within 1e-6 rad of its goal and at least one fast sample was
        // taken; otherwise the 20 s limit fails the test.
        return samples > 0 && std::abs(base.getPosition() - (q0[0] + 0.6)) < 1e-6;
      },
      std::chrono::seconds(20)));
  // Both maxima start at 0 and would pass with hardly any samples, so a minimum number is required
  // before they mean anything.
  EXPECT_GT(samples, 20u);
  // The controller's speed is a difference over its last tick, the joint speed that of the tick's end.
  EXPECT_LT(worst_twist, 0.05) << "largest twist deviation relative to the base joint's speed";
  EXPECT_TRUE(feedback_shape);
  // Exactly 0, with no tolerance: the feedback must carry the very values the state handles show
  // in the same cycle.
  EXPECT_EQ(worst_feedback, 0.0);
}

TERVALA_ROSTEST_MAIN("hardware_interface_state_test", korvan::registerUrclLogHandler())
