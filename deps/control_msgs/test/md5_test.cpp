// The generated types carry the md5sums of the public control_msgs definitions, so that
// action clients and servers built against the public package talk to ours.
#include <gtest/gtest.h>

#include <md5_case.h>

#include <control_msgs/FollowJointTrajectoryAction.h>
#include <control_msgs/JointTolerance.h>

using msg_test_support::expectMd5sums;
using msg_test_support::message;

TEST(ControlMsgs, Md5sumsMatchThePublicDefinitions)
{
  expectMd5sums({
    message<control_msgs::JointTolerance>("f544fe9c16cf04547e135dd6063ff5be"),
    message<control_msgs::FollowJointTrajectoryGoal>("69636787b6ecbde4d61d711979bc7ecb"),
    message<control_msgs::FollowJointTrajectoryResult>("493383b18409bfb604b4e26c676401d2"),
    message<control_msgs::FollowJointTrajectoryFeedback>("10817c60c2486ef6b33e97dcd87f4474"),
    message<control_msgs::FollowJointTrajectoryActionGoal>("cff5c1d533bf2f82dd0138d57f4304bb"),
    message<control_msgs::FollowJointTrajectoryActionResult>("c4fb3b000dc9da4fd99699380efcc5d9"),
    message<control_msgs::FollowJointTrajectoryActionFeedback>("d8920dc4eae9fc107e00999cce4be641"),
    message<control_msgs::FollowJointTrajectoryAction>("bc4f9b743838566551c0390c65f1a248"),
  });
}
