/*
 * Checks the two concrete trajectory interfaces: their full type names, as listed in a shared
 * table, and the passage of real joint messages through them. A goal travels through the
 * registered callback, feedback through the stored copy.
 */
#include <gtest/gtest.h>

#include <pass_through_controllers/trajectory_types.h>

#include "interface_table.h"

TEST(TrajectoryTypes, InterfacesHaveTheExactNamesSwitchingCompares)
{
  hardware_interface::JointTrajectoryInterface joint;
  hardware_interface::CartesianTrajectoryInterface cartesian;

  InterfaceTable table;
  // The expected text spells out the template behind the alias, including the allocator argument
  // of each message type.
  table.add(&joint, "hardware_interface::TrajectoryInterface<control_msgs::FollowJointTrajectoryGoal_<std::allocator<"
                    "void> >, control_msgs::FollowJointTrajectoryFeedback_<std::allocator<void> > >");
  table.add(&cartesian, "hardware_interface::TrajectoryInterface<cartesian_control_msgs::FollowCartesianTrajectoryGoal_<"
                        "std::allocator<void> >, cartesian_control_msgs::FollowCartesianTrajectoryFeedback_<std::"
                        "allocator<void> > >");
  table.verify();
}

TEST(TrajectoryTypes, MessageGoalsAndFeedbackPassThrough)
{
  hardware_interface::JointTrajectoryInterface iface;
  size_t points = 0;
  iface.registerGoalCallback([&](const hardware_interface::JointTrajectory& goal) {
    points = goal.trajectory.points.size();
  });
  hardware_interface::JointTrajectory goal;
  // Three default-constructed points suffice, because the callback records only how many arrive.
  goal.trajectory.points.resize(3);
  EXPECT_TRUE(iface.setGoal(goal));
  EXPECT_EQ(3u, points);

  hardware_interface::JointTrajectoryFeedback feedback;
  feedback.actual.positions = { 1.0, 2.0 };
  iface.setFeedback(feedback);
  // Comparing the whole vector covers both its length and its values.
  EXPECT_EQ(feedback.actual.positions, iface.getFeedback().actual.positions);
}
