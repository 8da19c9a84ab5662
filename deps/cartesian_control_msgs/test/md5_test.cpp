// The generated types carry the md5sums of the public cartesian_control_msgs definitions, so
// that action clients and servers built against the public package talk to ours.
#include <gtest/gtest.h>

#include <md5_case.h>

#include <cartesian_control_msgs/FollowCartesianTrajectoryAction.h>

using msg_test_support::expectMd5sums;
using msg_test_support::message;

namespace cm = cartesian_control_msgs;

TEST(CartesianControlMsgs, Md5sumsMatchThePublicDefinitions)
{
  expectMd5sums({
    message<cm::CartesianPosture>("fd61b7ee575c3e6d2dc191be6b741ff0"),
    message<cm::CartesianTolerance>("af7b81a920293904e6a5480495adb8d1"),
    message<cm::CartesianTrajectoryPoint>("02d556067c148166af2dabae6251c00f"),
    message<cm::CartesianTrajectory>("fe1b5791fdbc25aca5939664297d26be"),
    message<cm::FollowCartesianTrajectoryGoal>("53c6564a309cf1d1f2d2c4e0478a40b3"),
    message<cm::FollowCartesianTrajectoryResult>("56145446855197a5891086450d36e145"),
    message<cm::FollowCartesianTrajectoryFeedback>("f58bb97e9d51288ac02f719ac397cb6e"),
    message<cm::FollowCartesianTrajectoryActionGoal>("4056d334183d6e78f45b035350ac6b04"),
    message<cm::FollowCartesianTrajectoryActionResult>("edc300954e60613f7de298817574ebcf"),
    message<cm::FollowCartesianTrajectoryActionFeedback>("1c281a744dcc601ff50dc256c9acc003"),
    message<cm::FollowCartesianTrajectoryAction>("4581bf2d47714fa6117ec4dd002e7002"),
  });
}
