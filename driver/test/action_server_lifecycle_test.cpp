// Goals through actionlib against a scripted follower: results, preemption, cancel, shutdown.
// Needs a ROS master (rostest).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <actionlib/client/action_client.h>
#include <actionlib/client/simple_action_client.h>
#include <ros/ros.h>

#include "robot_fixture.h"
#include "tervala/action_server.h"

namespace
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Client = actionlib::SimpleActionClient<control_msgs::FollowJointTrajectoryAction>;
using State = actionlib::SimpleClientGoalState;
using Result = control_msgs::FollowJointTrajectoryResult;

const std::vector<std::string> JOINTS = { "j1", "j2", "j3", "j4", "j5", "j6" };

/// Stands in for the robot: each execute waits until the test releases it with a result, or, when
/// interrupts are honoured, returns true once interrupted (the robot got the sentinel and reported -1).
class ScriptedFollower : public ActionTrajectoryFollowerInterface
{
public:
  struct Run
  {
    std::vector<TrajectoryPoint> points;
    bool interrupted_at_start;
    bool interrupted_at_end = false;
    Clock::time_point started;
    Clock::time_point ended;
  };

  bool start() override
  {
    ++starts;
    return start_result;
  }

  bool execute(std::vector<TrajectoryPoint>& trajectory, std::atomic<bool>& interrupt) override
  {
    std::unique_lock<std::mutex> lock(mutex_);
    runs_.push_back(Run{ trajectory, interrupt.load(), false, Clock::now(), {} });
    executing_ = true;
    changed_.notify_all();
    while (!release_ && !(honour_interrupt && interrupt))
    {
      changed_.wait_for(lock, 5ms);
    }
    const bool result = release_.value_or(true);
    release_.reset();
    runs_.back().interrupted_at_end = interrupt.load();
    runs_.back().ended = Clock::now();
    executing_ = false;
    changed_.notify_all();
    return result;
  }

  void stop() override
  {
    ++stops;
  }

  /// Lets the running execute return `result`.
  void release(bool result)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    release_ = result;
    changed_.notify_all();
  }
  /// Waits until execute runs for the `n`th time (1-based).
  bool waitForRun(std::size_t n)
  {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return executing_ && runs_.size() >= n; });
  }
  bool waitIdle()
  {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return !executing_; });
  }
  bool executing()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return executing_;
  }
  std::vector<Run> runs()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_;
  }

  std::atomic<bool> start_result{ true };
  std::atomic<bool> honour_interrupt{ true };
  std::atomic<int> starts{ 0 };
  std::atomic<int> stops{ 0 };

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Run> runs_;
  bool executing_ = false;
  std::optional<bool> release_;
};

trajectory_msgs::JointTrajectoryPoint goalPoint(double q, int32_t sec, int32_t nsec = 0)
{
  trajectory_msgs::JointTrajectoryPoint p;
  p.positions = { q, q + 1, q + 2, q + 3, q + 4, q + 5 };
  p.velocities = { 0, 0.1, 0.2, 0.3, 0.4, 0.5 };
  p.time_from_start = ros::Duration(sec, nsec);
  return p;
}

/// Joints named in reverse order; two points, at 0 and 2 s.
control_msgs::FollowJointTrajectoryGoal makeGoal(double q = 0.0)
{
  control_msgs::FollowJointTrajectoryGoal goal;
  goal.trajectory.joint_names = { JOINTS.rbegin(), JOINTS.rend() };
  goal.trajectory.points.push_back(goalPoint(q, 0));
  goal.trajectory.points.push_back(goalPoint(q + 10, 2));
  return goal;
}

class Lifecycle : public ::testing::Test
{
protected:
  void SetUp() override
  {
    follower_ = std::make_shared<ScriptedFollower>();
    server_ = std::make_unique<ActionServer>(follower_, JOINTS, 10.0);
    server_->start();
    client_ = newClient();
  }
  void TearDown() override
  {
    follower_->honour_interrupt = true;
    follower_->release(false);
    server_.reset();
  }

  std::unique_ptr<Client> newClient()
  {
    auto client = std::make_unique<Client>("follow_joint_trajectory", true);
    EXPECT_TRUE(client->waitForServer(ros::Duration(10.0)));
    return client;
  }

  /// Waits until the client's goal has ended; its final state.
  static State finalState(Client& client)
  {
    EXPECT_TRUE(client.waitForResult(ros::Duration(10.0)));
    return client.getState();
  }

  /// The worker calls the follower's stop after it has ended the goal.
  bool waitForStops(int n)
  {
    return waitFor([&] { return follower_->stops >= n; }) && follower_->stops == n;
  }

  /// Runs a goal on a follower that keeps going after an interrupt, then sends a second goal (first
  /// position `q`) from a client of its own, which aborts the first at once.
  std::unique_ptr<Client> preemptRunningGoal(double q)
  {
    follower_->honour_interrupt = false;
    client_->sendGoal(makeGoal());
    EXPECT_TRUE(follower_->waitForRun(1));
    auto second = newClient();
    second->sendGoal(makeGoal(q));
    EXPECT_EQ(finalState(*client_), State::ABORTED);
    expectResult(*client_, Result::INVALID_GOAL, "Received another trajectory");
    return second;
  }

  static bool waitFor(const std::function<bool()>& condition)
  {
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end && !condition())
    {
      std::this_thread::sleep_for(10ms);
    }
    return condition();
  }

  static bool waitForState(Client& client, State::StateEnum state)
  {
    return waitFor([&] { return client.getState() == state; });
  }

  static void expectResult(Client& client, int32_t code, const std::string& text)
  {
    const auto result = client.getResult();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error_code, code);
    EXPECT_EQ(result->error_string, text);
  }

  std::shared_ptr<ScriptedFollower> follower_;
  std::unique_ptr<ActionServer> server_;
  std::unique_ptr<Client> client_;
};

TEST_F(Lifecycle, SucceedsWithPointsInTheConfiguredOrder)
{
  client_->sendGoal(makeGoal(1.0));
  ASSERT_TRUE(follower_->waitForRun(1));
  EXPECT_TRUE(waitForState(*client_, State::ACTIVE));
  const auto run = follower_->runs().at(0);
  ASSERT_EQ(run.points.size(), 2u);
  // The goal names j6 first: j1 gets the goal's last value.
  EXPECT_EQ(run.points[1].positions, (std::array<double, 6>{ 16, 15, 14, 13, 12, 11 }));
  EXPECT_EQ(run.points[1].velocities, (std::array<double, 6>{ 0.5, 0.4, 0.3, 0.2, 0.1, 0 }));
  EXPECT_EQ(run.points[1].time_from_start.count(), 2000000);
  EXPECT_FALSE(run.interrupted_at_start);

  follower_->release(true);
  EXPECT_EQ(finalState(*client_), State::SUCCEEDED);
  expectResult(*client_, Result::SUCCESSFUL, "");
  EXPECT_EQ(follower_->starts, 1);
  EXPECT_TRUE(waitForStops(1));
}

TEST_F(Lifecycle, FailedExecutionAborts)
{
  client_->sendGoal(makeGoal());
  ASSERT_TRUE(follower_->waitForRun(1));
  follower_->release(false);
  EXPECT_EQ(finalState(*client_), State::ABORTED);
  expectResult(*client_, -100, "Connection to robot was lost");
  EXPECT_EQ(client_->getState().getText(), "Connection to robot was lost");
  EXPECT_TRUE(waitForStops(1));
}

TEST_F(Lifecycle, FollowerThatCannotStartAborts)
{
  follower_->start_result = false;
  client_->sendGoal(makeGoal());
  EXPECT_EQ(finalState(*client_), State::ABORTED);
  expectResult(*client_, -100, "Robot connection could not be established");
  EXPECT_TRUE(follower_->runs().empty());
  EXPECT_EQ(follower_->stops, 0);
}

TEST_F(Lifecycle, FirstPointMustStartWithinAMicrosecond)
{
  auto goal = makeGoal();
  goal.trajectory.points[0].time_from_start = ros::Duration(0, 1000);
  client_->sendGoal(goal);
  EXPECT_EQ(finalState(*client_), State::ABORTED);
  expectResult(*client_, -100, "Trajectory without t0 recieved");
  EXPECT_TRUE(follower_->runs().empty());

  goal.trajectory.points[0].time_from_start = ros::Duration(0, 999);
  client_->sendGoal(goal);
  ASSERT_TRUE(follower_->waitForRun(1));
  EXPECT_EQ(follower_->runs().at(0).points[0].time_from_start.count(), 0);
  follower_->release(true);
  EXPECT_EQ(finalState(*client_), State::SUCCEEDED);
}

TEST_F(Lifecycle, BadGoalsAreRejectedWithTheirCodes)
{
  LogCapture log;
  auto goal = makeGoal();
  goal.trajectory.joint_names[0] = "j1";  // j1 twice, j6 missing
  client_->sendGoal(goal);
  EXPECT_EQ(finalState(*client_), State::REJECTED);
  const std::string text = "Invalid joint names for goal\nExpected: j1, j2, j3, j4, j5, j6, \nFound: j1, j1, j2, j3, "
                           "j4, j5, ";
  expectResult(*client_, Result::INVALID_JOINTS, text);
  EXPECT_EQ(client_->getState().getText(), text);
  EXPECT_TRUE(log.contains(ros::console::levels::Warn, "Goal error: " + text));

  goal = makeGoal();
  goal.trajectory.points.clear();
  client_->sendGoal(goal);
  EXPECT_EQ(finalState(*client_), State::REJECTED);
  expectResult(*client_, Result::INVALID_GOAL, "");
  EXPECT_TRUE(follower_->runs().empty());
}

TEST_F(Lifecycle, CancelInterruptsTheRunningGoal)
{
  client_->sendGoal(makeGoal());
  ASSERT_TRUE(follower_->waitForRun(1));
  // A cancel sent before the client has seen its goal acknowledged can make actionlib's client
  // call the goal lost.
  ASSERT_TRUE(waitForState(*client_, State::ACTIVE));
  client_->cancelGoal();
  EXPECT_EQ(finalState(*client_), State::PREEMPTED);
  expectResult(*client_, -100, "Goal cancelled by client");
  EXPECT_TRUE(follower_->runs().at(0).interrupted_at_end);
  EXPECT_TRUE(waitForStops(1));
}

// The follower here keeps running after an interrupt, like a robot that is slow to stop: goal and
// cancel callbacks must still be answered at once.
TEST_F(Lifecycle, NewerGoalAbortsTheRunningOneAtOnceAndRunsAfterIt)
{
  auto second = preemptRunningGoal(5.0);
  EXPECT_TRUE(follower_->executing());
  EXPECT_EQ(second->getState(), State::PENDING);

  follower_->release(true);
  ASSERT_TRUE(follower_->waitForRun(2));
  const auto runs = follower_->runs();
  EXPECT_TRUE(runs[0].interrupted_at_end);
  EXPECT_FALSE(runs[1].interrupted_at_start);
  EXPECT_EQ(runs[1].points[0].positions[5], 5.0);
  EXPECT_GE(runs[1].started - runs[0].ended, 250ms);
  // The interrupted goal keeps its result.
  EXPECT_EQ(client_->getState(), State::ABORTED);

  follower_->release(true);
  EXPECT_EQ(finalState(*second), State::SUCCEEDED);
}

TEST_F(Lifecycle, WaitingGoalsEndWhenDisplacedOrCancelled)
{
  auto second = preemptRunningGoal(2.0);
  // The plain client shows when the server has acknowledged the goal.
  actionlib::ActionClient<control_msgs::FollowJointTrajectoryAction> third("follow_joint_trajectory");
  ASSERT_TRUE(third.waitForActionServerToStart(ros::Duration(10.0)));
  auto third_goal = third.sendGoal(makeGoal(3.0));
  // The second never ran: it is rejected, not left pending.
  EXPECT_EQ(finalState(*second), State::REJECTED);
  expectResult(*second, Result::INVALID_GOAL, "Received another trajectory");

  // Cancelling the waiting goal ends it at once, while the first still runs.
  ASSERT_TRUE(waitFor([&] { return third_goal.getCommState() == actionlib::CommState::PENDING; }));
  third_goal.cancel();
  ASSERT_TRUE(waitFor([&] { return third_goal.getCommState() == actionlib::CommState::DONE; }));
  EXPECT_EQ(third_goal.getTerminalState(), actionlib::TerminalState::RECALLED);
  ASSERT_TRUE(third_goal.getResult());
  EXPECT_EQ(third_goal.getResult()->error_code, -100);
  EXPECT_EQ(third_goal.getResult()->error_string, "Goal cancelled by client");
  EXPECT_TRUE(follower_->executing());

  follower_->release(true);
  ASSERT_TRUE(follower_->waitIdle());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(follower_->runs().size(), 1u);

  // Nothing of the cancel is left over for the next goal.
  client_->sendGoal(makeGoal(4.0));
  ASSERT_TRUE(follower_->waitForRun(2));
  EXPECT_FALSE(follower_->runs().at(1).interrupted_at_start);
  follower_->release(true);
  EXPECT_EQ(finalState(*client_), State::SUCCEEDED);
}

TEST_F(Lifecycle, DestructionWaitsForTheRunningGoal)
{
  client_->sendGoal(makeGoal());
  ASSERT_TRUE(follower_->waitForRun(1));
  auto destroyed = std::async(std::launch::async, [this] { server_.reset(); });
  EXPECT_EQ(destroyed.wait_for(300ms), std::future_status::timeout);
  follower_->release(true);
  EXPECT_EQ(destroyed.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waitForStops(1));
}

TEST(Construction, NeedsSixDistinctJointNamesAndAFollower)
{
  auto follower = std::make_shared<ScriptedFollower>();
  EXPECT_THROW(ActionServer(nullptr, JOINTS, 10.0), std::invalid_argument);
  EXPECT_THROW(ActionServer(follower, { "j1", "j2", "j3", "j4", "j5" }, 10.0), std::invalid_argument);
  EXPECT_THROW(ActionServer(follower, { "j1", "j2", "j3", "j4", "j5", "j1" }, 10.0), std::invalid_argument);
}
}  // namespace

TERVALA_ROSTEST_MAIN("action_server_lifecycle_test")
