// The pass-through controllers loaded by the controller manager on a scripted hardware: goal checks,
// hand-over of whole goals, relayed feedback, and that every goal ends exactly once whatever thread
// reports its end (cancel, preempt, stop, ends inside setGoal, stale ends of replaced goals).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <actionlib_msgs/GoalID.h>
#include <actionlib_msgs/GoalStatus.h>
#include <actionlib_msgs/GoalStatusArray.h>
#include <controller_manager/controller_manager.h>
#include <controller_manager_msgs/SwitchController.h>
#include <hardware_interface/joint_state_interface.h>
#include <hardware_interface/robot_hw.h>
#include <pass_through_controllers/trajectory_types.h>
#include <ros/ros.h>

#include <cartesian_control_msgs/FollowCartesianTrajectoryAction.h>
#include <control_msgs/FollowJointTrajectoryAction.h>

using actionlib_msgs::GoalStatus;
using hardware_interface::ExecutionState;

namespace
{
// The order here is the order the controllers are configured with, and so the order expected in
// handed-over goals. jointGoal parses everything after the first character as a number, so a name
// must be one character followed by digits.
const std::vector<std::string> kJoints{ "j1", "j2", "j3", "j4", "j5", "j6" };
constexpr int STRICT = controller_manager_msgs::SwitchController::Request::STRICT;

// Polls the predicate on the calling thread, so the predicate must do its own locking and the
// caller must not hold a mutex it needs. The predicate is tested before the deadline, so a
// condition that already holds returns at once, and one last test follows the final sleep.
bool waitFor(const std::function<bool()>& pred, double seconds = 10.0)
{
  // The steady clock keeps the timeout independent of ROS time and of changes to the system clock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!pred())
  {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

/// Hardware whose trajectory side the test scripts: it records goals and cancels and runs a hook
/// inside setGoal.
class ScriptedRobot : public hardware_interface::RobotHW
{
public:
  ScriptedRobot()
  {
    // Each handle keeps pointers into pos, vel and eff, and the RobotHW keeps pointers to the
    // interface members, so the object has to stay at one address while it is in use.
    for (std::size_t i = 0; i < kJoints.size(); ++i)
      joint_states.registerHandle(hardware_interface::JointStateHandle(kJoints[i], &pos[i], &vel[i], &eff[i]));
    registerInterface(&joint_states);
    registerInterface(&joint);
    registerInterface(&cartesian);
    joint.registerGoalCallback([this](const hardware_interface::JointTrajectory& goal) {
      {
        // The lock ends before the hook runs, because hooks call jointGoals(), which takes this
        // same non-recursive mutex. The goal is stored first, so a hook running for the second
        // goal already sees a count of 2.
        std::lock_guard<std::mutex> lock(mutex);
        joint_goals.push_back(goal);
      }
      if (on_joint_goal)
        on_joint_goal(goal);
    });
    // Both trajectory interfaces add to the same counter, which is never reset within a test. It
    // is atomic because the test thread reads it without the mutex.
    joint.registerCancelCallback([this] { ++cancels; });
    cartesian.registerGoalCallback([this](const hardware_interface::CartesianTrajectory& goal) {
      std::lock_guard<std::mutex> lock(mutex);
      cartesian_goals.push_back(goal);
    });
    cartesian.registerCancelCallback([this] { ++cancels; });
  }

  // Takes the mutex itself, so it must not be called by code that already holds it.
  std::size_t jointGoals()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return joint_goals.size();
  }

  double pos[6] = {}, vel[6] = {}, eff[6] = {};
  hardware_interface::JointStateInterface joint_states;
  hardware_interface::JointTrajectoryInterface joint;
  hardware_interface::CartesianTrajectoryInterface cartesian;
  // Guards joint_goals and cartesian_goals, which are filled during the hand-over and read by the
  // test thread.
  std::mutex mutex;
  std::vector<hardware_interface::JointTrajectory> joint_goals;
  std::vector<hardware_interface::CartesianTrajectory> cartesian_goals;
  std::function<void(const hardware_interface::JointTrajectory&)> on_joint_goal;  // set before goals flow
  std::atomic<int> cancels{ 0 };
};

/// Talks to an action server on its topics, with goal ids of its own, and records every status,
/// result and feedback per goal id.
template <class Action>
class RawClient
{
public:
  using ActionGoal = typename Action::_action_goal_type;
  using ActionResult = typename Action::_action_result_type;
  using ActionFeedback = typename Action::_action_feedback_type;
  using Goal = typename ActionGoal::_goal_type;
  using Result = typename ActionResult::_result_type;

  // The subscriber callbacks run on the spinner threads started in main, so the wait at the end
  // can block this thread while connections come up.
  RawClient(ros::NodeHandle& nh, const std::string& action)
  {
    goal_pub_ = nh.advertise<ActionGoal>(action + "/goal", 10);
    cancel_pub_ = nh.advertise<actionlib_msgs::GoalID>(action + "/cancel", 10);
    result_sub_ = nh.subscribe<ActionResult>(action + "/result", 100, [this](const typename ActionResult::ConstPtr& m) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Results are appended rather than overwritten, so a goal that ends twice shows up as two
      // entries. The tests for exactly one end rest on this.
      results_[m->status.goal_id.id].push_back(*m);
    });
    feedback_sub_ =
        nh.subscribe<ActionFeedback>(action + "/feedback", 100, [this](const typename ActionFeedback::ConstPtr& m) {
          std::lock_guard<std::mutex> lock(mutex_);
          feedback_[m->status.goal_id.id].push_back(*m);
        });
    status_sub_ = nh.subscribe<actionlib_msgs::GoalStatusArray>(
        action + "/status", 100, [this](const actionlib_msgs::GoalStatusArray::ConstPtr& m) {
          std::lock_guard<std::mutex> lock(mutex_);
          // Only the latest status per goal is kept, and an entry stays after the server has
          // stopped listing that goal.
          for (const auto& s : m->status_list)
            status_[s.goal_id.id] = s.status;
        });
    // Waits for all five connections, since a goal published before the server has subscribed
    // would be lost, and so would a result sent before this client is connected. EXPECT is used
    // because ASSERT returns from the function, which a constructor does not allow.
    EXPECT_TRUE(waitFor([this] {
      return goal_pub_.getNumSubscribers() > 0 && cancel_pub_.getNumSubscribers() > 0 &&
             result_sub_.getNumPublishers() > 0 && feedback_sub_.getNumPublishers() > 0 &&
             status_sub_.getNumPublishers() > 0;
    })) << "no action server on "
        << action;
  }

  // The caller picks the id, which is the key for all later lookups. Ids must therefore be unique
  // per client, or the records of two goals would mix.
  void send(const std::string& id, const Goal& goal)
  {
    ActionGoal msg;
    msg.header.stamp = ros::Time::now();
    msg.goal_id.id = id;
    msg.goal_id.stamp = msg.header.stamp;
    msg.goal = goal;
    goal_pub_.publish(msg);
  }

  void cancel(const std::string& id)
  {
    actionlib_msgs::GoalID msg;
    // The stamp stays zero so that the id alone selects the goal. With a nonzero stamp, actionlib
    // would also cancel every goal stamped at or before it.
    msg.id = id;
    cancel_pub_.publish(msg);
  }

  std::vector<ActionResult> results(const std::string& id)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An unknown id yields an empty vector, because operator[] creates the entry. The copy lets
    // callers inspect the results without holding the lock.
    return results_[id];
  }

  /// Waits for the first result of the goal and returns its status (-1 if none came).
  int waitResult(const std::string& id, double seconds = 10.0)
  {
    // Entries are never removed, so once the wait succeeds front() is valid. Taking the first
    // entry keeps the answer stable even if a second result arrives.
    if (!waitFor([&] { return !results(id).empty(); }, seconds))
      return -1;
    return results(id).front().status.status;
  }

  int status(const std::string& id)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Uses find because operator[] would insert 0 for an unknown goal, and 0 is
    // GoalStatus::PENDING. The -1 matches no real status.
    const auto it = status_.find(id);
    return it == status_.end() ? -1 : it->second;
  }

  std::vector<ActionFeedback> feedback(const std::string& id)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return feedback_[id];
  }

private:
  // Declared before the subscribers, so that they outlive them: a subscriber's destruction waits for
  // its running callback, which writes here.
  std::mutex mutex_;
  std::map<std::string, std::vector<ActionResult>> results_;
  std::map<std::string, std::vector<ActionFeedback>> feedback_;
  std::map<std::string, uint8_t> status_;
  ros::Publisher goal_pub_;
  ros::Publisher cancel_pub_;
  ros::Subscriber result_sub_;
  ros::Subscriber feedback_sub_;
  ros::Subscriber status_sub_;
};

using JointClient = RawClient<control_msgs::FollowJointTrajectoryAction>;
using CartesianClient = RawClient<cartesian_control_msgs::FollowCartesianTrajectoryAction>;
using JointResult = control_msgs::FollowJointTrajectoryResult;

// Builds a valid two-point goal whose values follow the order of the given names, so a test can
// tell whether values moved along with their joints. Every point gets as many values as there are
// names, while accelerations and efforts stay empty.
control_msgs::FollowJointTrajectoryGoal jointGoal(const std::vector<std::string>& names)
{
  control_msgs::FollowJointTrajectoryGoal goal;
  goal.trajectory.joint_names = names;
  for (int p = 1; p <= 2; ++p)
  {
    trajectory_msgs::JointTrajectoryPoint point;
    for (const std::string& name : names)
    {
      // Each value tells its joint and point: j3 of point 2 is 2.3.
      point.positions.push_back(p + 0.1 * std::stoi(name.substr(1)));
      // Velocities are the negated positions, so a mix-up of the two fields is visible: j3 of
      // point 1 has position 1.3 and velocity -1.3.
      point.velocities.push_back(-point.positions.back());
    }
    point.time_from_start = ros::Duration(p);
    goal.trajectory.points.push_back(point);
  }
  return goal;
}

class PassThroughTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // Each test gets a namespace of its own, because parameters stay on the parameter server after
    // a test and would otherwise reach the next one, as would topics with equal names.
    ns_ = std::string("/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    nh_ = ros::NodeHandle(ns_);
    nh_.setParam("joint_pt/type", "pass_through_controllers/JointTrajectoryController");
    nh_.setParam("joint_pt/joints", kJoints);
    nh_.setParam("joint_pt_too/type", "pass_through_controllers/JointTrajectoryController");
    nh_.setParam("joint_pt_too/joints", kJoints);
    nh_.setParam("cartesian_pt/type", "pass_through_controllers/CartesianTrajectoryController");
    nh_.setParam("cartesian_pt/joints", kJoints);
    manager_ = std::make_unique<controller_manager::ControllerManager>(&robot_, nh_);
    // Set before the thread starts, otherwise the loop could see false and end at once.
    updating_ = true;
    // Plays the part of the control loop. switchController waits for update() to carry out the
    // switch, so without this thread the tests would block on their first switch.
    update_thread_ = std::thread([this] {
      while (updating_)
      {
        manager_->update(ros::Time::now(), ros::Duration(0.005));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }

  void TearDown() override
  {
    updating_ = false;
    // The thread has to be joined before the manager is destroyed, since it calls update() on it
    // until its loop ends.
    update_thread_.join();
    manager_.reset();
  }

  // Loading already brings up the action server and starting makes it accept goals, so the client,
  // whose constructor waits for that server, comes last. A test that needs on_joint_goal sets it
  // before calling this.
  void startJointController()
  {
    ASSERT_TRUE(manager_->loadController("joint_pt"));
    ASSERT_TRUE(manager_->switchController({ "joint_pt" }, {}, STRICT));
    client_ = std::make_unique<JointClient>(nh_, "joint_pt/follow_joint_trajectory");
  }

  std::string ns_;
  ros::NodeHandle nh_;
  // Declared before the manager, which keeps a pointer to it, so it is destroyed after it.
  ScriptedRobot robot_;
  std::unique_ptr<controller_manager::ControllerManager> manager_;
  std::atomic<bool> updating_{ false };
  std::thread update_thread_;
  std::unique_ptr<JointClient> client_;
};

TEST_F(PassThroughTest, GoalIsReorderedHandedOverRelaysFeedbackAndSucceedsOnce)
{
  startJointController();
  control_msgs::FollowJointTrajectoryFeedback feedback;
  feedback.actual.positions.assign(6, 0.5);
  // Set once, before any goal exists. The three or more messages awaited below therefore come from
  // the controller publishing the stored feedback repeatedly.
  robot_.joint.setFeedback(feedback);

  // The shuffled names give point 2 the positions 2.3, 2.1, 2.2, 2.6, 2.5, 2.4. The hand-over has
  // to bring them back to 2.1 through 2.6, moving each value along with its name.
  client_->send("g", jointGoal({ "j3", "j1", "j2", "j6", "j5", "j4" }));
  ASSERT_TRUE(waitFor([&] { return robot_.jointGoals() == 1; }));
  {
    std::lock_guard<std::mutex> lock(robot_.mutex);
    const auto& trajectory = robot_.joint_goals[0].trajectory;
    EXPECT_EQ(kJoints, trajectory.joint_names);
    ASSERT_EQ(2u, trajectory.points.size());
    EXPECT_EQ((std::vector<double>{ 2.1, 2.2, 2.3, 2.4, 2.5, 2.6 }), trajectory.points[1].positions);
    EXPECT_EQ((std::vector<double>{ -1.1, -1.2, -1.3, -1.4, -1.5, -1.6 }), trajectory.points[0].velocities);
    EXPECT_EQ(ros::Duration(2), trajectory.points[1].time_from_start);
  }
  // Feedback flows while the goal runs, with the controller's joint names.
  ASSERT_TRUE(waitFor([&] { return client_->feedback("g").size() >= 3; }));
  const auto fb = client_->feedback("g").back().feedback;
  EXPECT_EQ(kJoints, fb.joint_names);
  EXPECT_EQ(std::vector<double>(6, 0.5), fb.actual.positions);
  EXPECT_TRUE(waitFor([&] { return client_->status("g") == GoalStatus::ACTIVE; }));

  robot_.joint.setDone(ExecutionState::SUCCESS);
  ASSERT_EQ(GoalStatus::SUCCEEDED, client_->waitResult("g"));
  EXPECT_EQ(JointResult::SUCCESSFUL, client_->results("g")[0].result.error_code);
  // A second end report reaches no goal.
  robot_.joint.setDone(ExecutionState::ABORTED);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(1u, client_->results("g").size());
  // Counted only after the pause above, so that feedback already under way when the goal ended has
  // arrived and is not mistaken for new messages.
  const std::size_t feedback_count = client_->feedback("g").size();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(feedback_count, client_->feedback("g").size()) << "feedback after the goal ended";
}

TEST_F(PassThroughTest, BadGoalsAreRejectedAndNothingIsHandedOver)
{
  startJointController();
  struct Case
  {
    // Also serves as the goal id, so each case needs a different name.
    const char* name;
    std::function<void(control_msgs::FollowJointTrajectoryGoal&)> change;
    int32_t code;
  };
  // Each case breaks one thing in a valid goal. Clearing the names leaves six values per point, so
  // the names and the sizes then disagree as well; the expected code shows that the joints take
  // precedence.
  const std::vector<Case> cases{
    { "wrong_joint", [](auto& g) { g.trajectory.joint_names[5] = "j7"; }, JointResult::INVALID_JOINTS },
    { "missing_joint",
      [](auto& g) {
        // Rebuilt rather than edited, so that each point has five values to match the five names
        // and only the set of joints is wrong.
        g = jointGoal({ "j1", "j2", "j3", "j4", "j5" });
      },
      JointResult::INVALID_JOINTS },
    { "repeated_joint",
      [](auto& g) {
        // Six names, so a comparison of counts alone would pass; the fault is that j5 appears
        // twice and j6 is absent.
        g = jointGoal({ "j1", "j2", "j3", "j4", "j5", "j5" });
      },
      JointResult::INVALID_JOINTS },
    { "extra_joint",
      [](auto& g) {
        g = jointGoal({ "j1", "j2", "j3", "j4", "j5", "j6", "j7" });
      },
      JointResult::INVALID_JOINTS },
    { "no_joints", [](auto& g) { g.trajectory.joint_names.clear(); }, JointResult::INVALID_JOINTS },
    { "short_positions", [](auto& g) { g.trajectory.points[1].positions.pop_back(); }, JointResult::INVALID_GOAL },
    { "short_velocities", [](auto& g) { g.trajectory.points[0].velocities.resize(3); }, JointResult::INVALID_GOAL },
    { "long_accelerations", [](auto& g) { g.trajectory.points[0].accelerations.assign(7, 0.0); },
      JointResult::INVALID_GOAL },
  };
  for (const Case& c : cases)
  {
    auto goal = jointGoal(kJoints);
    c.change(goal);
    client_->send(c.name, goal);
    EXPECT_EQ(GoalStatus::REJECTED, client_->waitResult(c.name)) << c.name;
    // Stops the test here if no result came, because the lines below index the first entry.
    ASSERT_FALSE(client_->results(c.name).empty()) << c.name;
    EXPECT_EQ(c.code, client_->results(c.name)[0].result.error_code) << c.name;
    EXPECT_FALSE(client_->results(c.name)[0].result.error_string.empty()) << c.name;
  }
  // Checked after every case has been answered, so no goal is still waiting to be judged.
  EXPECT_EQ(0u, robot_.jointGoals());

  // Empty velocities, accelerations and efforts are fine.
  auto goal = jointGoal(kJoints);
  // Only the first point loses its velocities while the second keeps them, so an optional field
  // may be present in one point and empty in another.
  goal.trajectory.points[0].velocities.clear();
  client_->send("fine", goal);
  ASSERT_TRUE(waitFor([&] { return robot_.jointGoals() == 1; }));
  robot_.joint.setDone(ExecutionState::SUCCESS);
  EXPECT_EQ(GoalStatus::SUCCEEDED, client_->waitResult("fine"));
}

TEST_F(PassThroughTest, GoalsWhileStoppedAreRejected)
{
  // Loaded but never started: the action server already answers, though the controller is not
  // running.
  ASSERT_TRUE(manager_->loadController("joint_pt"));
  client_ = std::make_unique<JointClient>(nh_, "joint_pt/follow_joint_trajectory");
  client_->send("loaded", jointGoal(kJoints));
  EXPECT_EQ(GoalStatus::REJECTED, client_->waitResult("loaded"));

  ASSERT_TRUE(manager_->switchController({ "joint_pt" }, {}, STRICT));
  // The second stopped state, reached after running, must refuse goals just like the first.
  ASSERT_TRUE(manager_->switchController({}, { "joint_pt" }, STRICT));
  client_->send("stopped", jointGoal(kJoints));
  EXPECT_EQ(GoalStatus::REJECTED, client_->waitResult("stopped"));
  EXPECT_EQ(JointResult::INVALID_GOAL, client_->results("stopped")[0].result.error_code);
  EXPECT_EQ(0u, robot_.jointGoals());
}

TEST_F(PassThroughTest, CancelPassesThroughAndTheReportedEndDecides)
{
  startJointController();
  client_->send("canceled", jointGoal(kJoints));
  ASSERT_TRUE(waitFor([&] { return robot_.jointGoals() == 1; }));
  client_->cancel("canceled");
  // Reaching the hardware is all a cancel does at this point. The counter keeps adding up over the
  // test, hence 1 here and 2 for the next goal.
  ASSERT_TRUE(waitFor([&] { return robot_.cancels == 1; }));
  // Still running until the hardware reports the end.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(client_->results("canceled").empty());
  robot_.joint.setDone(ExecutionState::PREEMPTED);
  EXPECT_EQ(GoalStatus::PREEMPTED, client_->waitResult("canceled"));

  // The robot may finish before the cancel takes effect: then the goal succeeded.
  client_->send("finished", jointGoal(kJoints));
  ASSERT_TRUE(waitFor([&] { return robot_.jointGoals() == 2; }));
  client_->cancel("finished");
  ASSERT_TRUE(waitFor([&] { return robot_.cancels == 2; }));
  robot_.joint.setDone(ExecutionState::SUCCESS);
  EXPECT_EQ(GoalStatus::SUCCEEDED, client_->waitResult("finished"));

  client_->send("aborted", jointGoal(kJoints));
  ASSERT_TRUE(waitFor([&] { return robot_.jointGoals() == 3; }));
  robot_.joint.setDone(ExecutionState::ABORTED);
  EXPECT_EQ(GoalStatus::ABORTED, client_->waitResult("aborted"));
  // An ABORTED report carries no error code of its own here; the controller is expected to turn it
  // into this one.
  EXPECT_EQ(JointResult::PATH_TOLERANCE_VIOLATED, client_->results("aborted")[0].result.error_code);

  // Leaves time for a surplus result to arrive before the entries are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const char* id : { "canceled", "finished", "aborted" })
    EXPECT_EQ(1u, client_->results(id).size()) << id;
}

TEST_F(PassThroughTest, NewGoalPreemptsTheRunningOneAndStaleEndsAreIgnored)
{
  // The hardware reports the replaced trajectory's end from another thread while it takes the new
  // goal: that end must not end the new goal.
  robot_.on_joint_goal = [this](const hardware_interface::JointTrajectory&) {
    // The goal being taken is already recorded, so 2 means the second one is being handed over.
    // Joining the thread makes the stale end complete before setGoal can return.
    if (robot_.jointGoals() == 2)
      std::thread([this] { robot_.joint.setDone(ExecutionState::PREEMPTED); }).join();
  };
  startJointController();
  client_->send("first", jointGoal(kJoints));
  ASSERT_TRUE(waitFor([&] { return robot_.jointGoals() == 1; }));
  client_->send("second", jointGoal(kJoints));
  // No end was reported before the second goal arrived, so the first one is preempted by its
  // replacement and not by the hardware.
  EXPECT_EQ(GoalStatus::PREEMPTED, client_->waitResult("first"));
  ASSERT_TRUE(waitFor([&] { return robot_.jointGoals() == 2; }));
  EXPECT_TRUE(waitFor([&] { return client_->status("second") == GoalStatus::ACTIVE; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(client_->results("second").empty()) << "the stale end ended the new goal";
  EXPECT_EQ(0, robot_.cancels) << "the hardware replaces the trajectory itself";

  robot_.joint.setDone(ExecutionState::SUCCESS);
  EXPECT_EQ(GoalStatus::SUCCEEDED, client_->waitResult("second"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(1u, client_->results("first").size());
  EXPECT_EQ(1u, client_->results("second").size());
}

TEST_F(PassThroughTest, EndReportedInsideSetGoalEndsThatGoal)
{
  robot_.on_joint_goal = [this](const hardware_interface::JointTrajectory&) {
    // Runs on the thread that is inside setGoal, so the report arrives before the hand-over has
    // returned. Unlike the stale end from another thread in the previous test, this one must count
    // for the goal being handed over.
    robot_.joint.setDone(ExecutionState::ABORTED);  // e.g. no robot connection
  };
  startJointController();
  client_->send("refused", jointGoal(kJoints));
  EXPECT_EQ(GoalStatus::ABORTED, client_->waitResult("refused"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(1u, client_->results("refused").size());
}

TEST_F(PassThroughTest, StoppingAbortsTheRunningGoalAndCancelsItsTrajectory)
{
  startJointController();
  client_->send("running", jointGoal(kJoints));
  ASSERT_TRUE(waitFor([&] { return robot_.jointGoals() == 1; }));
  ASSERT_TRUE(manager_->switchController({}, { "joint_pt" }, STRICT));
  EXPECT_EQ(GoalStatus::ABORTED, client_->waitResult("running"));
  // Read without waiting: the cancel has to be out by the time the switch has returned and the
  // result has arrived.
  EXPECT_EQ(1, robot_.cancels);
  // The robot's answer to the cancel comes later and reaches nothing.
  robot_.joint.setDone(ExecutionState::PREEMPTED);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(1u, client_->results("running").size());

  // Restarted, it takes goals again.
  ASSERT_TRUE(manager_->switchController({ "joint_pt" }, {}, STRICT));
  client_->send("again", jointGoal(kJoints));
  ASSERT_TRUE(waitFor([&] { return robot_.jointGoals() == 2; }));
  robot_.joint.setDone(ExecutionState::SUCCESS);
  EXPECT_EQ(GoalStatus::SUCCEEDED, client_->waitResult("again"));
}

TEST_F(PassThroughTest, EndsRacingNewGoalsEndEachGoalExactlyOnce)
{
  startJointController();
  std::atomic<bool> reporting{ true };
  // Reports ends without regard to whether a goal is running, cycling through the three states. At
  // about 300 microseconds per report and 3 milliseconds per goal, up to some ten reports fall
  // between two goals, so they hit hand-over, replacement and cancel at varying moments.
  std::thread reporter([&] {
    const ExecutionState states[] = { ExecutionState::SUCCESS, ExecutionState::ABORTED, ExecutionState::PREEMPTED };
    for (int i = 0; reporting; ++i)
    {
      robot_.joint.setDone(states[i % 3]);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  const int goals = 40;
  for (int i = 0; i < goals; ++i)
  {
    client_->send("race" + std::to_string(i), jointGoal(kJoints));
    // Cancels goals 0, 3, 6 and so on up to 39, which is 14 of the 40, adding a third source of
    // events to the race.
    if (i % 3 == 0)
      client_->cancel("race" + std::to_string(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  // The reporter has to keep running during this wait, because no later goal replaces the last one
  // and only a report can end it. EXPECT is used so that a timeout still reaches the join below;
  // leaving with the thread joinable would terminate the process.
  EXPECT_TRUE(waitFor([&] {
    for (int i = 0; i < goals; ++i)
      if (client_->results("race" + std::to_string(i)).empty())
        return false;
    return true;
  }));
  reporting = false;
  reporter.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Only the number of results is compared, since the timing decides which end a goal gets.
  for (int i = 0; i < goals; ++i)
    EXPECT_EQ(1u, client_->results("race" + std::to_string(i)).size()) << i;
}

TEST_F(PassThroughTest, CartesianGoalIsHandedOverUnchanged)
{
  ASSERT_TRUE(manager_->loadController("cartesian_pt"));
  ASSERT_TRUE(manager_->switchController({ "cartesian_pt" }, {}, STRICT));
  CartesianClient client(nh_, "cartesian_pt/follow_cartesian_trajectory");
  cartesian_control_msgs::FollowCartesianTrajectoryGoal goal;
  cartesian_control_msgs::CartesianTrajectoryPoint point;
  point.pose.position.x = 0.4;
  point.pose.orientation.w = 1.0;
  point.time_from_start = ros::Duration(1.5);
  goal.trajectory.points.push_back(point);
  client.send("pose", goal);
  ASSERT_TRUE(waitFor([&] {
    // Locks by hand because the jointGoals() helper covers the joint goals only.
    std::lock_guard<std::mutex> lock(robot_.mutex);
    return robot_.cartesian_goals.size() == 1;
  }));
  {
    std::lock_guard<std::mutex> lock(robot_.mutex);
    ASSERT_EQ(1u, robot_.cartesian_goals[0].trajectory.points.size());
    EXPECT_EQ(0.4, robot_.cartesian_goals[0].trajectory.points[0].pose.position.x);
  }
  robot_.cartesian.setDone(ExecutionState::SUCCESS);
  EXPECT_EQ(GoalStatus::SUCCEEDED, client.waitResult("pose"));
  // The joint interface's ends belong to the joint controller, not to this one.
  client.send("other", goal);
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> lock(robot_.mutex);
    return robot_.cartesian_goals.size() == 2;
  }));
  // Sent while a Cartesian goal is running, so an end routed to the wrong interface would show up
  // as a result for "other".
  robot_.joint.setDone(ExecutionState::SUCCESS);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(client.results("other").empty());
  robot_.cartesian.setDone(ExecutionState::ABORTED);
  EXPECT_EQ(GoalStatus::ABORTED, client.waitResult("other"));
}

TEST_F(PassThroughTest, ControllerClaimsItsJointsAndRefusesBadConfigurations)
{
  ASSERT_TRUE(manager_->loadController("joint_pt"));
  // Loading succeeds despite the shared joints, as the conflict is only judged when a switch would
  // have both running.
  ASSERT_TRUE(manager_->loadController("joint_pt_too"));
  // Both claim the same joints: they cannot run together, and the one that runs owns the ends.
  ASSERT_TRUE(manager_->switchController({ "joint_pt" }, {}, STRICT));
  EXPECT_FALSE(manager_->switchController({ "joint_pt_too" }, {}, STRICT));
  // Relies on the refused switch having left joint_pt running. Stopping one and starting the other
  // in a single call frees the joints for the new controller.
  ASSERT_TRUE(manager_->switchController({ "joint_pt_too" }, { "joint_pt" }, STRICT));
  JointClient client(nh_, "joint_pt_too/follow_joint_trajectory");
  client.send("second_controller", jointGoal(kJoints));
  ASSERT_TRUE(waitFor([&] { return robot_.jointGoals() == 1; }));
  robot_.joint.setDone(ExecutionState::SUCCESS);
  EXPECT_EQ(GoalStatus::SUCCEEDED, client.waitResult("second_controller"));

  struct Case
  {
    const char* name;
    std::function<void()> configure;
  };
  const std::vector<Case> cases{
    { "no_joints", [&] {} },
    { "not_a_list", [&] { nh_.setParam("bad/joints", "j1"); } },
    { "empty", [&] { nh_.setParam("bad/joints", std::vector<std::string>{}); } },
    { "unknown_joint",
      [&] {
        nh_.setParam("bad/joints", std::vector<std::string>{ "j1", "elbow" });
      } },
    { "repeated_joint",
      [&] {
        nh_.setParam("bad/joints", std::vector<std::string>{ "j1", "j1" });
      } },
  };
  for (const Case& c : cases)
  {
    // Removes what the previous case configured, so each case starts from the type alone and the
    // cases do not depend on their order.
    nh_.deleteParam("bad");
    nh_.setParam("bad/type", "pass_through_controllers/JointTrajectoryController");
    c.configure();
    // All cases can share one controller name because a refused controller is not kept by the
    // manager.
    EXPECT_FALSE(manager_->loadController("bad")) << c.name;
  }
}
}  // namespace

int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  ros::init(argc, argv, "pass_through_controllers_test");
  // These threads serve the action servers and the clients' callbacks while the test thread blocks
  // in waitFor. Without them no goal, result or status would be delivered.
  ros::AsyncSpinner spinner(3);
  spinner.start();
  const int result = RUN_ALL_TESTS();
  // Stopped after the last test and before ROS shuts down, so no callback is running during the
  // shutdown.
  spinner.stop();
  ros::shutdown();
  return result;
}
