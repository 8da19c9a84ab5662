/*
 * Takes joint trajectory goals from an actionlib server and has a follower run them one after
 * another on a worker thread. onGoal checks a goal on the callback thread and parks it in
 * pending_goal_; trajectoryThread moves it to goal_handle_ and runs it through translate and the
 * follower. goal_mutex_ guards the parked goal and running_goal_mutex_ the active one; where both
 * are held, goal_mutex_ is taken first. A newer goal or a cancel stops the active one by setting
 * interrupt_, which the follower is given. Goals are rejected until start has run.
 */
#include "tervala/action_server.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace
{
using Result = control_msgs::FollowJointTrajectoryResult;

// Upper bound on one wait of the worker, so a wake-up missed at shutdown delays its next look at
// running_ by at most 100 ms.
constexpr std::chrono::milliseconds WAIT_PERIOD{ 100 };
// Pause between the end of a preempted goal and the start of the goal that displaced it.
constexpr std::chrono::milliseconds PREEMPTION_PAUSE{ 250 };

const char* const ANOTHER_TRAJECTORY = "Received another trajectory";
const char* const CANCELLED = "Goal cancelled by client";
const int32_t ERROR_ROBOT = -100;

Result makeResult(int32_t error_code, const std::string& error_string)
{
  Result result;
  result.error_code = error_code;
  result.error_string = error_string;
  return result;
}

// Computed in 64 bits, since seconds times 1e9 overflow 32 bits. ROS keeps nsec non-negative, so
// minus half a second is sec -1, nsec 500000000 and gives -500000000.
int64_t toNanoseconds(const ros::Duration& duration)
{
  return static_cast<int64_t>(duration.sec) * 1000000000LL + duration.nsec;
}

template <typename Names>
std::string listNames(const Names& names)
{
  std::string text;
  for (const auto& name : names)
  {
    text += name + ", ";
  }
  return text;
}

// Returns the text of the first problem, or an empty string when the points are acceptable. Within
// a point the counts are compared before the values.
std::string checkPoints(const std::vector<trajectory_msgs::JointTrajectoryPoint>& points, std::size_t joint_count,
                        double max_velocity)
{
  for (const auto& point : points)
  {
    if (point.velocities.size() != joint_count)
    {
      return "Received a goal with an invalid number of velocities";
    }
    if (point.positions.size() != point.velocities.size())
    {
      return "Received a goal with an invalid number of positions";
    }
    for (const double velocity : point.velocities)
    {
      // Tested before the limit, because a NaN compares false with everything and would pass the
      // comparison below.
      if (!std::isfinite(velocity))
      {
        return "Received a goal with infinities or NaNs in velocity";
      }
      // The limit itself is allowed: with max_velocity 10, both 10 and -10 pass and 10.1 is
      // refused.
      if (std::fabs(velocity) > max_velocity)
      {
        std::ostringstream text;
        text.imbue(std::locale::classic());
        text << "Received a goal with velocities that are higher than max_velocity_ " << std::fixed
             << std::setprecision(6) << max_velocity;
        return text.str();
      }
    }
    for (const double position : point.positions)
    {
      if (!std::isfinite(position))
      {
        return "Received a goal with infinities or NaNs in positions";
      }
    }
  }
  return "";
}
}  // namespace

// The server is built with auto-start off, so goal callbacks begin no earlier than start(). The
// set exposes a repeated name: six entries with one duplicate leave five in it.
ActionServer::ActionServer(std::shared_ptr<ActionTrajectoryFollowerInterface> follower,
                           const std::vector<std::string>& joint_names, double max_velocity)
  : node_handle_()
  , joint_names_(joint_names)
  , joint_name_set_(joint_names.begin(), joint_names.end())
  , max_velocity_(max_velocity)
  , goal_pending_(false)
  , running_(false)
  , interrupt_(false)
  , follower_(std::move(follower))
  , actionlib_server_(
        node_handle_, "follow_joint_trajectory", [this](GoalHandle goal_handle) { onGoal(goal_handle); },
        [this](GoalHandle goal_handle) { onCancel(goal_handle); }, false)
{
  if (joint_names_.size() != 6 || joint_name_set_.size() != 6)
  {
    throw std::invalid_argument("ActionServer needs six distinct joint names");
  }
  if (!follower_)
  {
    throw std::invalid_argument("ActionServer needs a trajectory follower");
  }
}

// The worker is joined before the parked goal is touched, so no thread can still move it to the
// active slot. A goal left there is rejected, which gives its client an end.
ActionServer::~ActionServer()
{
  running_ = false;
  goal_condition_.notify_all();
  if (trajectory_thread_.joinable())
  {
    trajectory_thread_.join();
  }
  std::lock_guard<std::mutex> lock(goal_mutex_);
  if (goal_pending_)
  {
    pending_goal_.setRejected(makeResult(Result::INVALID_GOAL, "Internal error"), "Internal error");
    pending_goal_ = GoalHandle();
    goal_pending_ = false;
  }
}

void ActionServer::start()
{
  // A second call ends here; assigning a new thread over a joinable one would terminate the
  // process.
  if (running_)
  {
    return;
  }
  ROS_INFO("Starting ActionServer");
  // Set before the thread starts, because its loop ends when it reads false, and before the server
  // starts, because onGoal rejects goals while it is false.
  running_ = true;
  trajectory_thread_ = std::thread(&ActionServer::trajectoryThread, this);
  actionlib_server_.start();
}

// Checks the names, then that there are points, then their values; the first failure decides the
// code. runGoal and translate rely on this when they take front() and index positions and
// velocities by joint.
ActionServer::GoalCheck ActionServer::checkGoal(const control_msgs::FollowJointTrajectoryGoal& goal,
                                                const std::vector<std::string>& joint_names, double max_velocity)
{
  GoalCheck check;
  const auto& goal_names = goal.trajectory.joint_names;
  const std::set<std::string> expected(joint_names.begin(), joint_names.end());
  // The multiset keeps repeats that a set hides. For joints a to f, the names a, a, b, c, d, e
  // have the right count of six but fail the set comparison, because f is absent.
  const std::multiset<std::string> found(goal_names.begin(), goal_names.end());
  // Each configured joint exactly once: a repeated name would leave another joint without values.
  if (found.size() != joint_names.size() || std::set<std::string>(found.begin(), found.end()) != expected)
  {
    check.error_code = Result::INVALID_JOINTS;
    check.error_string =
        "Invalid joint names for goal\nExpected: " + listNames(expected) + "\nFound: " + listNames(found);
    return check;
  }
  if (goal.trajectory.points.empty())
  {
    check.error_code = Result::INVALID_GOAL;
    return check;
  }
  check.error_string = checkPoints(goal.trajectory.points, joint_names.size(), max_velocity);
  if (!check.error_string.empty())
  {
    check.error_code = Result::INVALID_GOAL;
  }
  return check;
}

// Goals may name the joints in another order. index[j] is the place of configured joint j in the
// goal: if the goal starts with the third configured joint, index[2] is 0.
std::vector<TrajectoryPoint> ActionServer::translate(const trajectory_msgs::JointTrajectory& trajectory,
                                                     const std::vector<std::string>& joint_names)
{
  std::array<std::size_t, 6> index{};
  for (std::size_t j = 0; j < index.size(); ++j)
  {
    const auto it = std::find(trajectory.joint_names.begin(), trajectory.joint_names.end(), joint_names.at(j));
    if (it == trajectory.joint_names.end())
    {
      throw std::invalid_argument("Goal does not name joint " + joint_names[j]);
    }
    index[j] = static_cast<std::size_t>(it - trajectory.joint_names.begin());
  }

  std::vector<TrajectoryPoint> points;
  points.reserve(trajectory.points.size());
  for (const auto& goal_point : trajectory.points)
  {
    TrajectoryPoint point;
    for (std::size_t j = 0; j < index.size(); ++j)
    {
      point.positions[j] = goal_point.positions.at(index[j]);
      point.velocities[j] = goal_point.velocities.at(index[j]);
    }
    // The rest below a microsecond is cut off: 1000001900 ns becomes 1000001 us.
    point.time_from_start = std::chrono::microseconds(toNanoseconds(goal_point.time_from_start) / 1000);
    points.push_back(point);
  }
  return points;
}

void ActionServer::onGoal(GoalHandle goal_handle)
{
  ROS_INFO("Received new goal");
  GoalCheck check = checkGoal(*goal_handle.getGoal(), joint_names_, max_velocity_);
  if (check.error_code == Result::SUCCESSFUL && !running_)
  {
    check = { Result::INVALID_GOAL, "Internal error" };
  }
  if (check.error_code != Result::SUCCESSFUL)
  {
    ROS_WARN("Goal error: %s", check.error_string.c_str());
    goal_handle.setRejected(makeResult(check.error_code, check.error_string), check.error_string);
    return;
  }

  std::lock_guard<std::mutex> lock(goal_mutex_);
  // Tested again under the lock: the destructor may have cleared running_ since the first test,
  // and a goal parked after it had looked would get no answer.
  if (!running_)
  {
    ROS_WARN("Goal error: %s", "Internal error");
    goal_handle.setRejected(makeResult(Result::INVALID_GOAL, "Internal error"), "Internal error");
    return;
  }
  if (goal_pending_)
  {
    // The worker has not taken it yet: it ends here.
    pending_goal_.setRejected(makeResult(Result::INVALID_GOAL, ANOTHER_TRAJECTORY), ANOTHER_TRAJECTORY);
  }
  {
    // Ends the displaced goal for its client at once, while the follower may still be stopping. If
    // a cancel came first, the worker ends the goal as cancelled; the pause before the next goal
    // applies either way.
    std::lock_guard<std::mutex> running_lock(running_goal_mutex_);
    if (goal_active_)
    {
      pending_after_preemption_ = true;
      if (interruption_ == Interruption::NONE)
      {
        interruption_ = Interruption::PREEMPTION;
        interrupt_ = true;
        goal_handle_.setAborted(makeResult(Result::INVALID_GOAL, ANOTHER_TRAJECTORY), ANOTHER_TRAJECTORY);
      }
    }
  }
  pending_goal_ = goal_handle;
  goal_pending_ = true;
  goal_condition_.notify_one();
}

// Looks at the parked goal first, then at the active one. The worker moves a goal while holding
// both mutexes, so one taken over between the two blocks was made active before the second one
// looks.
void ActionServer::onCancel(GoalHandle goal_handle)
{
  {
    std::lock_guard<std::mutex> lock(goal_mutex_);
    if (goal_pending_ && pending_goal_ == goal_handle)
    {
      pending_goal_ = GoalHandle();
      goal_pending_ = false;
      goal_handle.setCanceled(makeResult(ERROR_ROBOT, CANCELLED), "");
      return;
    }
  }
  std::lock_guard<std::mutex> lock(running_goal_mutex_);
  if (goal_active_ && interruption_ == Interruption::NONE && goal_handle_ == goal_handle)
  {
    // The follower answers the robot's next request with the sentinel; the worker ends the goal.
    interruption_ = Interruption::CANCEL;
    interrupt_ = true;
  }
}

void ActionServer::trajectoryThread()
{
  ROS_INFO("Trajectory thread started");
  while (running_)
  {
    GoalHandle goal_handle;
    {
      std::unique_lock<std::mutex> lock(goal_mutex_);
      if (!goal_condition_.wait_for(lock, WAIT_PERIOD, [this] { return !running_ || goal_pending_; }) || !running_)
      {
        continue;
      }
      if (pending_after_preemption_)
      {
        const auto ready = last_goal_end_ + PREEMPTION_PAUSE;
        if (std::chrono::steady_clock::now() < ready)
        {
          // Waiting gives up goal_mutex_, so the parked goal may be replaced or cancelled
          // meanwhile. The loop therefore starts over: after an end at 10.00 s, the next goal is
          // taken no earlier than 10.25 s.
          goal_condition_.wait_until(lock, ready, [this] { return !running_.load(); });
          continue;
        }
      }
      std::lock_guard<std::mutex> running_lock(running_goal_mutex_);
      goal_handle = pending_goal_;
      goal_handle_ = pending_goal_;
      pending_goal_ = GoalHandle();
      goal_pending_ = false;
      pending_after_preemption_ = false;
      goal_active_ = true;
      interruption_ = Interruption::NONE;
      interrupt_ = false;
      // Accepted under the lock, so that a newer goal or a cancel always finds it active.
      ROS_INFO("Trajectory received and accepted");
      goal_handle_.setAccepted("");
      // In actionlib a cancel that reaches a pending goal makes it recalling, and accepting it
      // then yields PREEMPTING.
      if (goal_handle_.getGoalStatus().status == actionlib_msgs::GoalStatus::PREEMPTING)
      {
        // Cancelled before it was taken over: it runs interrupted, so the robot gets the sentinel.
        interruption_ = Interruption::CANCEL;
        interrupt_ = true;
      }
    }

    try
    {
      runGoal(goal_handle);
    }
    catch (const std::exception& e)
    {
      ROS_ERROR("Trajectory failed: %s", e.what());
      abortRunningGoal(e.what());
    }
    {
      std::lock_guard<std::mutex> running_lock(running_goal_mutex_);
      // From here on a new goal no longer counts as displacing this one.
      goal_active_ = false;
      goal_handle_ = GoalHandle();
    }
    std::lock_guard<std::mutex> lock(goal_mutex_);
    last_goal_end_ = std::chrono::steady_clock::now();
  }
}

void ActionServer::runGoal(GoalHandle& goal_handle)
{
  const auto goal = goal_handle.getGoal();

  ROS_INFO("Translating trajectory");
  // The first point must lie below one microsecond: 999 ns passes, 1000 ns does not.
  if (toNanoseconds(goal->trajectory.points.front().time_from_start) > 999)
  {
    ROS_ERROR("Trajectory without t0 recieved");
    abortRunningGoal("Trajectory without t0 recieved");
    return;
  }
  std::vector<TrajectoryPoint> points = translate(goal->trajectory, joint_names_);
  ROS_INFO("Executing trajectory with %zu points and duration of %4.3fs", points.size(),
           static_cast<double>(points.back().time_from_start.count()) / 1000000.0);

  ROS_INFO("Attempting to start follower");
  if (!follower_->start())
  {
    ROS_ERROR("Failed to start trajectory follower!");
    abortRunningGoal("Robot connection could not be established");
    return;
  }
  const bool succeeded = follower_->execute(points, interrupt_);
  finishRunningGoal(succeeded);
  follower_->stop();
}

// A preempted goal got its terminal state in onGoal, and actionlib takes just one per goal, so it
// is skipped here.
void ActionServer::abortRunningGoal(const std::string& text)
{
  std::lock_guard<std::mutex> lock(running_goal_mutex_);
  if (interruption_ != Interruption::PREEMPTION)
  {
    goal_handle_.setAborted(makeResult(ERROR_ROBOT, text), text);
  }
}

// After a successful run, interruption_ picks the end: NONE succeeds, CANCEL is cancelled, and
// PREEMPTION needs nothing more. A failed run goes to abortRunningGoal, even if a cancel was
// requested.
void ActionServer::finishRunningGoal(bool succeeded)
{
  if (!succeeded)
  {
    ROS_INFO("Trajectory failed");
    abortRunningGoal("Connection to robot was lost");
    return;
  }
  std::lock_guard<std::mutex> lock(running_goal_mutex_);
  if (interruption_ == Interruption::NONE)
  {
    ROS_INFO("Trajectory executed successfully");
    goal_handle_.setSucceeded(makeResult(Result::SUCCESSFUL, ""), "");
    return;
  }
  ROS_INFO("Trajectory interrupted");
  if (interruption_ == Interruption::CANCEL)
  {
    goal_handle_.setCanceled(makeResult(ERROR_ROBOT, CANCELLED), "");
  }
}
