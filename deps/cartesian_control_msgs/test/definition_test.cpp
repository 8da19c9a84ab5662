// Definitions of the cartesian_control_msgs types, as in the public package.
#include <gtest/gtest.h>

#include <message_declarations.h>

#include <cartesian_control_msgs/FollowCartesianTrajectoryAction.h>

#include <string>
#include <vector>

using msg_test_support::DeclarationCase;
using msg_test_support::declarationsOf;

namespace cm = cartesian_control_msgs;

// Compares each message's declarations as text, so a mismatch shows which field or constant
// differs, where an md5sum tells only that something does. Only the messages written out below are
// listed; the action wrappers around goal, result and feedback are not in the table.
TEST(CartesianControlMsgs, Declarations)
{
  // Each entry holds the name printed on failure, the declarations of the built type and the
  // expected ones. Types from other packages carry their package ("geometry_msgs/Pose"), those of
  // this package stand bare. The result's constants are listed with their values, so renumbering
  // an error code fails the test too.
  const DeclarationCase cases[] = {
    { "CartesianTrajectory",
      declarationsOf<cm::CartesianTrajectory>(),
      { "Header header", "string controlled_frame", "CartesianTrajectoryPoint[] points" } },
    { "CartesianTrajectoryPoint",
      declarationsOf<cm::CartesianTrajectoryPoint>(),
      { "duration time_from_start", "geometry_msgs/Pose pose", "geometry_msgs/Twist twist",
        "geometry_msgs/Accel acceleration", "geometry_msgs/Accel jerk", "CartesianPosture posture" } },
    { "CartesianPosture",
      declarationsOf<cm::CartesianPosture>(),
      { "string[] posture_joint_names", "float64[] posture_joint_values" } },
    { "CartesianTolerance",
      declarationsOf<cm::CartesianTolerance>(),
      { "geometry_msgs/Vector3 position_error", "geometry_msgs/Vector3 orientation_error",
        "geometry_msgs/Twist twist_error", "geometry_msgs/Accel acceleration_error" } },
    { "FollowCartesianTrajectoryGoal",
      declarationsOf<cm::FollowCartesianTrajectoryGoal>(),
      { "CartesianTrajectory trajectory", "CartesianTolerance path_tolerance", "CartesianTolerance goal_tolerance",
        "duration goal_time_tolerance" } },
    { "FollowCartesianTrajectoryResult",
      declarationsOf<cm::FollowCartesianTrajectoryResult>(),
      { "int32 error_code", "int32 SUCCESSFUL=0", "int32 INVALID_GOAL=-1", "int32 INVALID_JOINTS=-2",
        "int32 INVALID_POSTURE=-3", "int32 PATH_TOLERANCE_VIOLATED=-4", "int32 GOAL_TOLERANCE_VIOLATED=-5",
        "string error_string" } },
    { "FollowCartesianTrajectoryFeedback",
      declarationsOf<cm::FollowCartesianTrajectoryFeedback>(),
      { "Header header", "CartesianTrajectoryPoint desired", "CartesianTrajectoryPoint actual",
        "CartesianTrajectoryPoint error" } },
  };
  // EXPECT_EQ does not end the test, so one run reports every message that differs.
  for (const DeclarationCase& c : cases)
    EXPECT_EQ(c.actual, c.expected) << c.type;
}
