// The joint state controller loaded by the controller manager on a small hardware: what it publishes,
// where, how often, and which configurations it refuses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <controller_manager/controller_manager.h>
#include <controller_manager_msgs/SwitchController.h>
#include <hardware_interface/joint_state_interface.h>
#include <hardware_interface/robot_hw.h>
#include <ros/ros.h>
#include <sensor_msgs/JointState.h>

namespace
{
constexpr int STRICT = controller_manager_msgs::SwitchController::Request::STRICT;

bool waitFor(const std::function<bool()>& pred, double seconds = 10.0)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!pred())
  {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class ThreeJointRobot : public hardware_interface::RobotHW
{
public:
  ThreeJointRobot()
  {
    // Registered out of order: the controller lists them sorted, as the interface does.
    const char* names[] = { "c_joint", "a_joint", "b_joint" };
    for (int i = 0; i < 3; ++i)
      joints.registerHandle(hardware_interface::JointStateHandle(names[i], &pos[i], &vel[i], &eff[i]));
    registerInterface(&joints);
  }
  hardware_interface::JointStateInterface joints;
  double pos[3] = { 3.0, 1.0, 2.0 }, vel[3] = { 30.0, 10.0, 20.0 }, eff[3] = { 300.0, 100.0, 200.0 };
};

class JointStateControllerTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ns_ = std::string("/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    nh_ = ros::NodeHandle(ns_);
    manager_ = std::make_unique<controller_manager::ControllerManager>(&robot_, nh_);
    sub_ = nh_.subscribe<sensor_msgs::JointState>("joint_states", 1000,
                                                  [this](const sensor_msgs::JointState::ConstPtr& m) {
                                                    std::lock_guard<std::mutex> lock(mutex_);
                                                    messages_.push_back(*m);
                                                  });
  }

  void TearDown() override
  {
    stopUpdates();
    manager_.reset();
  }

  /// Runs the control loop on a clock of its own: `step` seconds per cycle, one cycle per
  /// millisecond of wall time; `hold` pauses the clock's cycles.
  void startUpdates(double step)
  {
    updating_ = true;
    update_thread_ = std::thread([this, step] {
      while (updating_)
      {
        if (!hold_)
        {
          std::lock_guard<std::mutex> lock(robot_mutex_);
          clock_ += ros::Duration(step);
          manager_->update(clock_, ros::Duration(step));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }

  void stopUpdates()
  {
    updating_ = false;
    if (update_thread_.joinable())
      update_thread_.join();
  }

  std::vector<sensor_msgs::JointState> messages()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

  std::string ns_;
  ros::NodeHandle nh_;
  ThreeJointRobot robot_;
  std::mutex robot_mutex_;
  std::unique_ptr<controller_manager::ControllerManager> manager_;
  ros::Subscriber sub_;
  std::mutex mutex_;
  std::vector<sensor_msgs::JointState> messages_;
  std::atomic<bool> updating_{ false };
  std::atomic<bool> hold_{ false };
  ros::Time clock_{ 1000.0 };
  std::thread update_thread_;
};

TEST_F(JointStateControllerTest, PublishesEveryJointAtItsRateStampedWithTheCycleTime)
{
  nh_.setParam("state/type", "joint_state_controller/JointStateController");
  nh_.setParam("state/publish_rate", 50);  // an integer is taken as well
  ASSERT_TRUE(manager_->loadController("state"));
  ASSERT_TRUE(waitFor([this] { return sub_.getNumPublishers() > 0; }));
  startUpdates(0.001);
  ASSERT_TRUE(manager_->switchController({ "state" }, {}, STRICT));
  ASSERT_TRUE(waitFor([this] { return messages().size() >= 30; }));

  const auto first = messages();
  const auto& m = first.back();
  EXPECT_EQ((std::vector<std::string>{ "a_joint", "b_joint", "c_joint" }), m.name);
  EXPECT_EQ((std::vector<double>{ 1.0, 2.0, 3.0 }), m.position);
  EXPECT_EQ((std::vector<double>{ 10.0, 20.0, 30.0 }), m.velocity);
  EXPECT_EQ((std::vector<double>{ 100.0, 200.0, 300.0 }), m.effort);
  // Stamps are cycle times (the loop's clock runs from 1000 s in steps of 1 ms), one publish
  // period (20 cycles) apart on average. A single gap may be a few cycles off: a cycle that finds
  // the publisher busy leaves the message to the next one.
  for (const auto& message : first)
  {
    EXPECT_GE(message.header.stamp, ros::Time(1000.0));
    EXPECT_EQ((message.header.stamp - ros::Time(1000.0)).toNSec() % 1000000, 0) << message.header.stamp;
  }
  const double mean_gap =
      (first.back().header.stamp - first.front().header.stamp).toSec() / static_cast<double>(first.size() - 1);
  EXPECT_NEAR(0.020, mean_gap, 0.001);

  // The values follow the handles.
  {
    std::lock_guard<std::mutex> lock(robot_mutex_);
    robot_.pos[1] = -1.5;
  }
  ASSERT_TRUE(waitFor([this] { return messages().back().position[0] == -1.5; }));

  // After a pause of the control loop's clock it does not catch up in a burst.
  hold_ = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    std::lock_guard<std::mutex> lock(robot_mutex_);
    clock_ += ros::Duration(5.0);
  }
  const std::size_t before = messages().size();
  hold_ = false;
  ASSERT_TRUE(waitFor([&] { return messages().size() >= before + 5; }));
  const auto after = messages();
  for (std::size_t i = before + 1; i < after.size(); ++i)
    EXPECT_GE((after[i].header.stamp - after[i - 1].header.stamp).toSec(), 0.019) << i;

  // Stopped, it publishes nothing more.
  ASSERT_TRUE(manager_->switchController({}, { "state" }, STRICT));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::size_t stopped = messages().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(stopped, messages().size());
}

TEST_F(JointStateControllerTest, RefusesAMissingOrUnusableRate)
{
  struct Case
  {
    const char* name;
    std::function<void()> configure;
  };
  const std::vector<Case> cases{
    { "missing", [] {} },
    { "zero", [this] { nh_.setParam("state/publish_rate", 0.0); } },
    { "negative", [this] { nh_.setParam("state/publish_rate", -5.0); } },
    { "not_a_number", [this] { nh_.setParam("state/publish_rate", std::numeric_limits<double>::quiet_NaN()); } },
    { "infinite", [this] { nh_.setParam("state/publish_rate", std::numeric_limits<double>::infinity()); } },
    { "text", [this] { nh_.setParam("state/publish_rate", "fast"); } },
  };
  for (const Case& c : cases)
  {
    nh_.deleteParam("state");
    nh_.setParam("state/type", "joint_state_controller/JointStateController");
    c.configure();
    EXPECT_FALSE(manager_->loadController("state")) << c.name;
  }
  nh_.setParam("state/publish_rate", 125.5);
  EXPECT_TRUE(manager_->loadController("state"));
}
}  // namespace

int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  ros::init(argc, argv, "joint_state_controller_test");
  ros::AsyncSpinner spinner(2);
  spinner.start();
  const int result = RUN_ALL_TESTS();
  spinner.stop();
  ros::shutdown();
  return result;
}
