/*
 * Exercises a goal/feedback interface built on two small local types, so routing and locking are
 * checked without any ROS message. Goals, cancels and done states go straight to registered
 * callbacks, while feedback is stored and read back by polling. The cases cover missing callbacks,
 * callbacks that call back into the interface, a writer thread racing a reader, and the claiming
 * of joint names.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <pass_through_controllers/trajectory_interface.h>

using hardware_interface::ExecutionState;

namespace
{
struct Goal
{
  int id = 0;
};

struct Feedback
{
  std::vector<int> values;
};

using Interface = hardware_interface::TrajectoryInterface<Goal, Feedback>;
}  // namespace

TEST(TrajectoryInterface, WithoutCallbacksNothingIsCalled)
{
  Interface iface;
  int goals = 0;
  iface.registerGoalCallback([&](const Goal&) { ++goals; });

  // No done or cancel callback registered: these are harmless and reach nothing else.
  iface.setDone(ExecutionState::SUCCESS);
  iface.setDone(ExecutionState::ABORTED);
  iface.setCancel();
  EXPECT_EQ(0, goals);

  Interface empty;
  // With no goal callback registered the goal has no taker, which setGoal() reports by returning
  // false.
  EXPECT_FALSE(empty.setGoal(Goal{ 1 }));
}

TEST(TrajectoryInterface, CallbacksAreRoutedAndMayCallBackIn)
{
  Interface iface;
  std::vector<std::string> log;
  iface.registerGoalCallback([&](const Goal& goal) {
    log.push_back("goal " + std::to_string(goal.id));
    iface.setFeedback(Feedback{ { goal.id } });  // re-entering must not deadlock
  });
  iface.registerCancelCallback([&] { log.push_back("cancel"); });
  iface.registerDoneCallback([&](const ExecutionState& state) {
    log.push_back("done " + std::to_string(static_cast<int32_t>(state)));
    iface.getFeedback();
  });

  EXPECT_TRUE(iface.setGoal(Goal{ 7 }));
  iface.setCancel();
  iface.setDone(ExecutionState::SUCCESS);
  iface.setDone(ExecutionState::PREEMPTED);
  iface.setDone(ExecutionState::ABORTED);

  // The numbers are the ExecutionState values cast to int32_t: success 0, preempted -1, aborted
  // -2.
  const std::vector<std::string> expected{ "goal 7", "cancel", "done 0", "done -1", "done -2" };
  EXPECT_EQ(expected, log);
  EXPECT_EQ(std::vector<int>{ 7 }, iface.getFeedback().values);
}

TEST(TrajectoryInterface, FeedbackIsNeverSeenHalfWritten)
{
  Interface iface;
  constexpr int kRounds = 20000;
  std::thread writer([&] {
    for (int i = 1; i <= kRounds; ++i)
    {
      // Length and content both derive from i, so a mixed copy shows: round 10 stores 67 elements,
      // all equal to 10.
      iface.setFeedback(Feedback{ std::vector<int>(64 + i % 7, i) });
    }
  });

  int last = 0;
  while (last < kRounds)
  {
    const Feedback feedback = iface.getFeedback();
    // Until the writer's first store the vector is empty, and front() on it would be undefined.
    if (feedback.values.empty())
    {
      continue;
    }
    const int value = feedback.values.front();
    ASSERT_EQ(static_cast<size_t>(64 + value % 7), feedback.values.size());
    for (int v : feedback.values)
    {
      ASSERT_EQ(value, v);
    }
    // The reader may skip rounds or see one twice, but must not go back; the last round stays
    // stored, so the loop ends.
    ASSERT_GE(value, last);
    last = value;
  }
  writer.join();
}

TEST(TrajectoryInterface, SetResourcesClaimsThem)
{
  Interface iface;
  iface.setResources({ "shoulder_pan_joint", "elbow_joint" });
  const std::vector<std::string> expected{ "shoulder_pan_joint", "elbow_joint" };
  EXPECT_EQ(expected, iface.getJointNames());
  EXPECT_EQ(std::set<std::string>(expected.begin(), expected.end()), iface.getClaims());
}
