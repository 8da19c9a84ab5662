// follow_joint_trajectory through the driver against the simulated controller: the robot-side program
// fetches the points over the reverse connection and the arm moves. Needs a ROS master (rostest).
#include <gtest/gtest.h>

#include <cmath>

#include <actionlib/client/simple_action_client.h>

#include "robot_fixture.h"
#include "tervala/korvan_log_handler.h"

using namespace tervala_test;

namespace
{
using Client = actionlib::SimpleActionClient<control_msgs::FollowJointTrajectoryAction>;
using State = actionlib::SimpleClientGoalState;
using Vec6 = std::array<double, 6>;

Vec6 offset(Vec6 q, double delta)
{
  for (std::size_t i = 0; i < q.size(); ++i)
    q[i] += delta * static_cast<double>(i + 1) / 6.0;
  return q;
}

// Positions travel with six significant digits: within 5e-6 of the goal for joints below 10 rad.
bool near(const Vec6& a, const Vec6& b, double tolerance = 1e-5)
{
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::fabs(a[i] - b[i]) > tolerance)
      return false;
  return true;
}

/// A goal from `start` to `target` over `seconds` in `steps` equal steps, velocities of the straight
/// line, joints named in reverse order.
control_msgs::FollowJointTrajectoryGoal lineGoal(const Vec6& start, const Vec6& target, double seconds, int steps)
{
  control_msgs::FollowJointTrajectoryGoal goal;
  goal.trajectory.joint_names.assign(JOINTS.rbegin(), JOINTS.rend());
  for (int k = 0; k <= steps; ++k)
  {
    trajectory_msgs::JointTrajectoryPoint p;
    const double s = static_cast<double>(k) / steps;
    for (int j = 5; j >= 0; --j)
    {
      p.positions.push_back(start[j] + s * (target[j] - start[j]));
      p.velocities.push_back(k == 0 || k == steps ? 0.0 : (target[j] - start[j]) / seconds);
    }
    p.time_from_start = ros::Duration(s * seconds);
    goal.trajectory.points.push_back(p);
  }
  return goal;
}

class TrajectoryAction : public ::testing::Test
{
protected:
  void start(int address_byte, int port_base)
  {
    fixture_ = std::make_unique<RobotFixture>(
        RobotSetup{ address_byte, port_base, robot_sim::Series::ESeries, true, false, "" });
    fixture_->connect();
    ASSERT_TRUE(fixture_->waitForProgram());
    // The action is offered in the node's namespace.
    client_ = std::make_unique<Client>("follow_joint_trajectory", true);
    ASSERT_TRUE(client_->waitForServer(ros::Duration(10.0)));
    fixture_->read();
  }
  void TearDown() override
  {
    client_.reset();
    fixture_.reset();
  }

  Vec6 joints()
  {
    return fixture_->hw().actual_q_;
  }
  /// Reads RTDE data until the client's goal has ended; its final state.
  State waitForResult(Client& client)
  {
    EXPECT_TRUE(fixture_->readUntil([&] { return client.getState().isDone(); }, std::chrono::seconds(30)));
    return client.getState();
  }

  std::unique_ptr<RobotFixture> fixture_;
  std::unique_ptr<Client> client_;
};

TEST_F(TrajectoryAction, GoalMovesTheArmToItsEnd)
{
  start(72, 23710);
  const Vec6 start = joints();
  const Vec6 target = offset(start, 0.3);
  client_->sendGoal(lineGoal(start, target, 1.5, 3));
  EXPECT_EQ(waitForResult(*client_), State::SUCCEEDED);
  EXPECT_EQ(client_->getResult()->error_code, 0);

  // The RTDE joint positions arrive where the goal ends.
  EXPECT_TRUE(fixture_->readUntil([&] { return near(joints(), target); }, std::chrono::seconds(5)));
  const auto points = fixture_->sim().lowBandwidthPoints();
  ASSERT_EQ(points.size(), 5u);
  EXPECT_FALSE(points[2].sentinel);
  EXPECT_EQ(points[2].index, 2);
  EXPECT_TRUE(near(points[2].positions, offset(start, 0.2)));
  EXPECT_DOUBLE_EQ(points[2].time, 1.0);
  EXPECT_TRUE(points[4].sentinel);
  EXPECT_EQ(points[4].index, 4);
}

TEST_F(TrajectoryAction, SecondGoalPreemptsTheFirst)
{
  start(73, 23720);
  const Vec6 start = joints();
  const Vec6 first_target = offset(start, 1.0);
  client_->sendGoal(lineGoal(start, first_target, 10.0, 20));
  ASSERT_TRUE(fixture_->readUntil([&] { return !near(joints(), start, 0.02); }, std::chrono::seconds(10)));

  Client second("follow_joint_trajectory", true);
  ASSERT_TRUE(second.waitForServer(ros::Duration(10.0)));
  const Vec6 from = joints();
  const Vec6 second_target = offset(start, -0.2);
  second.sendGoal(lineGoal(from, second_target, 2.0, 4));

  EXPECT_EQ(waitForResult(*client_), State::ABORTED);
  EXPECT_EQ(client_->getResult()->error_code, -1);
  EXPECT_EQ(client_->getResult()->error_string, "Received another trajectory");
  EXPECT_EQ(waitForResult(second), State::SUCCEEDED);
  EXPECT_TRUE(fixture_->readUntil([&] { return near(joints(), second_target); }, std::chrono::seconds(5)));
  // The first trajectory ended with a sentinel long before its last point.
  int sentinels = 0;
  int last_first_index = -1;
  for (const auto& p : fixture_->sim().lowBandwidthPoints())
  {
    if (p.sentinel)
    {
      ++sentinels;
      if (sentinels == 1)
        last_first_index = p.index;
    }
  }
  EXPECT_EQ(sentinels, 2);
  EXPECT_LT(last_first_index, 20);
}
}  // namespace

TERVALA_ROSTEST_MAIN("trajectory_action_robot_test", korvan::registerUrclLogHandler())
