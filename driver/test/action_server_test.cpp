// Goal checks and point translation of the trajectory action server.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tervala/action_server.h"

namespace
{
using Result = control_msgs::FollowJointTrajectoryResult;

const std::vector<std::string> JOINTS = { "j1", "j2", "j3", "j4", "j5", "j6" };
const double MAX_VELOCITY = 10.0;
// Ordered comparisons with NaN are false, so a test for "greater than the limit" alone would let
// it through. That is why NaN has cases of its own beside the limit cases.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// Does not check sizes, so tests can build any point. Values belong to joints by their position in
// the goal's joint_names, not by the order of JOINTS.
trajectory_msgs::JointTrajectoryPoint goalPoint(std::vector<double> q, std::vector<double> v, int32_t sec = 0,
                                                int32_t nsec = 0)
{
  trajectory_msgs::JointTrajectoryPoint p;
  p.positions = std::move(q);
  p.velocities = std::move(v);
  p.time_from_start = ros::Duration(sec, nsec);
  return p;
}

/// A goal naming the configured joints with two good points.
control_msgs::FollowJointTrajectoryGoal validGoal()
{
  // Passes the check as it stands, so a case that breaks one thing is refused for that thing
  // alone. The zero velocities are spelled out because an empty list is refused.
  control_msgs::FollowJointTrajectoryGoal goal;
  goal.trajectory.joint_names = JOINTS;
  goal.trajectory.points.push_back(goalPoint({ 0, 0, 0, 0, 0, 0 }, { 0, 0, 0, 0, 0, 0 }));
  goal.trajectory.points.push_back(goalPoint({ 1, 1, 1, 1, 1, 1 }, { 0, 0, 0, 0, 0, 0 }, 2));
  return goal;
}

// One row of the table: change edits a fresh valid goal, and the other fields give the expected
// outcome. The name becomes part of the test's name, so it must be unique and use only letters,
// digits and underscores.
struct CheckCase
{
  std::string name;
  std::function<void(control_msgs::FollowJointTrajectoryGoal&)> change;
  int32_t error_code;
  std::string error_string;
};

// Must stay above CHECK_CASES: globals in one source file are initialized in order, and the table
// builds its texts from this one.
const std::string EXPECTED = "Invalid joint names for goal\nExpected: j1, j2, j3, j4, j5, j6, \nFound: ";

// The names after "Found: " are expected in sorted order with repeats kept, not in the goal's
// order: "j0" is appended last but listed first. Each name, the last included, is followed by a
// comma and a space.
const std::vector<CheckCase> CHECK_CASES = {
  { "valid", [](auto&) {}, Result::SUCCESSFUL, "" },
  { "names_in_another_order", [](auto& g) { g.trajectory.joint_names = { "j6", "j2", "j4", "j1", "j5", "j3" }; },
    Result::SUCCESSFUL, "" },
  { "accelerations_and_efforts_not_checked",
    [](auto& g) {
      // Wrong in both size and value, and still accepted: these fields must not decide whether a
      // goal passes.
      g.trajectory.points[1].accelerations = { NaN };
      g.trajectory.points[1].effort = { 1, 2 };
    },
    Result::SUCCESSFUL, "" },
  { "missing_name", [](auto& g) { g.trajectory.joint_names.pop_back(); }, Result::INVALID_JOINTS,
    EXPECTED + "j1, j2, j3, j4, j5, " },
  { "extra_name", [](auto& g) { g.trajectory.joint_names.push_back("j0"); }, Result::INVALID_JOINTS,
    EXPECTED + "j0, j1, j2, j3, j4, j5, j6, " },
  { "unknown_name", [](auto& g) { g.trajectory.joint_names[2] = "elbow"; }, Result::INVALID_JOINTS,
    EXPECTED + "elbow, j1, j2, j4, j5, j6, " },
  { "repeated_name_in_place_of_another", [](auto& g) { g.trajectory.joint_names[5] = "j1"; }, Result::INVALID_JOINTS,
    EXPECTED + "j1, j1, j2, j3, j4, j5, " },
  // Every configured name is there, so the sets are equal: the repeat alone refuses it.
  { "repeated_name_besides_all_six", [](auto& g) { g.trajectory.joint_names.push_back("j3"); }, Result::INVALID_JOINTS,
    EXPECTED + "j1, j2, j3, j3, j4, j5, j6, " },
  { "no_points", [](auto& g) { g.trajectory.points.clear(); }, Result::INVALID_GOAL, "" },
  { "five_velocities", [](auto& g) { g.trajectory.points[1].velocities.pop_back(); }, Result::INVALID_GOAL,
    "Received a goal with an invalid number of velocities" },
  { "five_positions", [](auto& g) { g.trajectory.points[1].positions.pop_back(); }, Result::INVALID_GOAL,
    "Received a goal with an invalid number of positions" },
  { "no_velocities", [](auto& g) { g.trajectory.points[0].velocities.clear(); }, Result::INVALID_GOAL,
    "Received a goal with an invalid number of velocities" },
  { "nan_velocity", [](auto& g) { g.trajectory.points[1].velocities[3] = NaN; }, Result::INVALID_GOAL,
    "Received a goal with infinities or NaNs in velocity" },
  { "inf_velocity", [](auto& g) { g.trajectory.points[0].velocities[0] = -INF; }, Result::INVALID_GOAL,
    "Received a goal with infinities or NaNs in velocity" },
  { "velocity_at_limit",
    [](auto& g) {
      // The limit itself is allowed in both directions. The case after this one uses the next
      // double above 10, so the check has to be a strict comparison of the magnitude.
      g.trajectory.points[1].velocities[0] = MAX_VELOCITY;
      g.trajectory.points[1].velocities[1] = -MAX_VELOCITY;
    },
    Result::SUCCESSFUL, "" },
  { "velocity_just_above_limit",
    [](auto& g) { g.trajectory.points[1].velocities[2] = std::nextafter(MAX_VELOCITY, 11.0); }, Result::INVALID_GOAL,
    "Received a goal with velocities that are higher than max_velocity_ 10.000000" },
  { "negative_velocity_above_limit", [](auto& g) { g.trajectory.points[0].velocities[5] = -10.5; },
    Result::INVALID_GOAL, "Received a goal with velocities that are higher than max_velocity_ 10.000000" },
  { "nan_position", [](auto& g) { g.trajectory.points[1].positions[4] = NaN; }, Result::INVALID_GOAL,
    "Received a goal with infinities or NaNs in positions" },
  { "inf_position", [](auto& g) { g.trajectory.points[0].positions[0] = INF; }, Result::INVALID_GOAL,
    "Received a goal with infinities or NaNs in positions" },
  // Within a point, velocities come before positions; points are tested in order.
  { "velocity_before_position",
    [](auto& g) {
      // The bad position is the first of its list and the bad velocity the last. The velocity text
      // is therefore expected only if all six velocities are tested before any position, not joint
      // by joint.
      g.trajectory.points[0].positions[0] = NaN;
      g.trajectory.points[0].velocities[5] = NaN;
    },
    Result::INVALID_GOAL, "Received a goal with infinities or NaNs in velocity" },
  { "first_bad_point_decides",
    [](auto& g) {
      g.trajectory.points[0].positions[0] = NaN;
      // A wrong size in a later point must not hide the bad value in point 0, so sizes cannot be
      // tested for the whole trajectory up front.
      g.trajectory.points[1].velocities.pop_back();
    },
    Result::INVALID_GOAL, "Received a goal with infinities or NaNs in positions" },
  // Point times are the worker's matter.
  { "late_first_point_passes", [](auto& g) { g.trajectory.points[0].time_from_start = ros::Duration(5.0); },
    Result::SUCCESSFUL, "" },
};

class GoalChecks : public ::testing::TestWithParam<CheckCase>
{
};

TEST_P(GoalChecks, CodeAndText)
{
  const CheckCase& c = GetParam();
  control_msgs::FollowJointTrajectoryGoal goal = validGoal();
  // Works on this test's own goal, so no case sees the changes of another.
  c.change(goal);
  // checkGoal is called without an ActionServer object; joints and limit come in as arguments.
  const ActionServer::GoalCheck check = ActionServer::checkGoal(goal, JOINTS, MAX_VELOCITY);
  EXPECT_EQ(check.error_code, c.error_code);
  EXPECT_EQ(check.error_string, c.error_string);
}

INSTANTIATE_TEST_SUITE_P(Table, GoalChecks, ::testing::ValuesIn(CHECK_CASES),
                         [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

TEST(Translation, ValuesFollowTheirJointNamesAndTimesTruncateToMicroseconds)
{
  trajectory_msgs::JointTrajectory trajectory;
  // This order is not its own inverse, so a mapping applied in the wrong direction gives wrong
  // values. A simply reversed list would not show that mistake.
  trajectory.joint_names = { "j3", "j1", "j6", "j2", "j5", "j4" };
  // Each value carries its joint's number, 3 for j3 and so on, so the translated point must read 1
  // to 6. The 999 ns are less than a microsecond and become 0.
  trajectory.points.push_back(goalPoint({ 3, 1, 6, 2, 5, 4 }, { -3, -1, -6, -2, -5, -4 }, 0, 999));
  trajectory.points.push_back(goalPoint({ 30, 10, 60, 20, 50, 40 }, { 0.3, 0.1, 0.6, 0.2, 0.5, 0.4 }, 0, 1999));
  // ros::Duration stores this as -1 s plus 999998500 ns. Together that is -1500 ns, which
  // truncates towards zero to -1 microsecond; rounding down would give -2.
  trajectory.points.push_back(goalPoint({ 0, 0, 0, 0, 0, 0 }, { 0, 0, 0, 0, 0, 0 }, 0, -1500));
  trajectory.points.push_back(goalPoint({ 0, 0, 0, 0, 0, 0 }, { 0, 0, 0, 0, 0, 0 }, 2, 500000999));
  // Beyond 32 bits of microseconds.
  trajectory.points.push_back(goalPoint({ 0, 0, 0, 0, 0, 0 }, { 0, 0, 0, 0, 0, 0 }, 100000, 1000));

  const std::vector<TrajectoryPoint> points = ActionServer::translate(trajectory, JOINTS);
  ASSERT_EQ(points.size(), 5u);
  EXPECT_EQ(points[0].positions, (std::array<double, 6>{ 1, 2, 3, 4, 5, 6 }));
  EXPECT_EQ(points[0].velocities, (std::array<double, 6>{ -1, -2, -3, -4, -5, -6 }));
  EXPECT_EQ(points[1].positions, (std::array<double, 6>{ 10, 20, 30, 40, 50, 60 }));
  // Exact comparison of doubles works because the values are only reordered, not calculated.
  EXPECT_EQ(points[1].velocities, (std::array<double, 6>{ 0.1, 0.2, 0.3, 0.4, 0.5, 0.6 }));
  EXPECT_EQ(points[0].time_from_start.count(), 0);
  EXPECT_EQ(points[1].time_from_start.count(), 1);
  EXPECT_EQ(points[2].time_from_start.count(), -1);
  // 2 s and 500000999 ns make 2500000.999 microseconds; the fraction is cut off, not rounded up.
  EXPECT_EQ(points[3].time_from_start.count(), 2500000);
  // 100000 s are 100000000000 microseconds, and the 1000 ns add the final 1, so a loss of low
  // digits would show as well as an overflow.
  EXPECT_EQ(points[4].time_from_start.count(), 100000000001LL);
}
}  // namespace
