#pragma once

#include <cartesian_control_msgs/FollowCartesianTrajectoryFeedback.h>
#include <cartesian_control_msgs/FollowCartesianTrajectoryGoal.h>
#include <control_msgs/FollowJointTrajectoryFeedback.h>
#include <control_msgs/FollowJointTrajectoryGoal.h>
#include <pass_through_controllers/trajectory_interface.h>

namespace hardware_interface
{
/// A joint trajectory as the joint pass-through controller forwards it.
using JointTrajectory = control_msgs::FollowJointTrajectoryGoal;
/// A Cartesian trajectory as the Cartesian pass-through controller forwards it.
using CartesianTrajectory = cartesian_control_msgs::FollowCartesianTrajectoryGoal;
using JointTrajectoryFeedback = control_msgs::FollowJointTrajectoryFeedback;
using CartesianTrajectoryFeedback = cartesian_control_msgs::FollowCartesianTrajectoryFeedback;

/// Registered under "hardware_interface::TrajectoryInterface<control_msgs::FollowJointTrajectoryGoal_<std::allocator<void> >, control_msgs::FollowJointTrajectoryFeedback_<std::allocator<void> > >".
using JointTrajectoryInterface = TrajectoryInterface<JointTrajectory, JointTrajectoryFeedback>;
/// Registered under "hardware_interface::TrajectoryInterface<cartesian_control_msgs::FollowCartesianTrajectoryGoal_<std::allocator<void> >, cartesian_control_msgs::FollowCartesianTrajectoryFeedback_<std::allocator<void> > >".
using CartesianTrajectoryInterface = TrajectoryInterface<CartesianTrajectory, CartesianTrajectoryFeedback>;

}  // namespace hardware_interface
