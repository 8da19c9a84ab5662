// The dashboard bridge's connection rules against a scripted dashboard client: what the simulated
// controller cannot show (exceptions of other types, the lock, the receive timeout values, answers
// too long to check). Needs a ROS master.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <ros/ros.h>
#include <ur_client_library/exceptions.h>

#include "log_capture.h"
#include "scripted_dashboard_client.h"
#include "tervala/dashboard_client_ros.h"

using scripted::script;
using scripted::Step;

namespace
{
const char* const ROBOT = "127.0.0.189";

// Counts by the bridge's tag, so lines that other loggers write at the same level do not enter the
// count.
std::size_t bridgeLines(const LogCapture& log, ros::console::Level level)
{
  return log.count(level, "[DashboardClient]");
}

/// A bridge on a fresh script, with the start-up connect left out of the call log.
class RulesTest : public ::testing::Test
{
protected:
  // The namespace carries the running test's name, which keeps the parameters of two tests apart;
  // deleting the whole namespace clears what an earlier run left on the same master.
  void SetUp() override
  {
    // The constructor below already connects, so the script has to be back in its initial state
    // first: a connect_throws left set by another test would throw here.
    script().reset();
    nh_ = ros::NodeHandle("/rules_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    nh_.deleteParam("");
    bridge_ = std::make_unique<korvan::DashboardClientROS>(nh_, ROBOT);
    // Drops the constructor's own calls. A test therefore starts with a connected bridge and an
    // empty call log.
    script().reset();
  }

  ros::NodeHandle nh_;
  std::unique_ptr<korvan::DashboardClientROS> bridge_;
};

TEST_F(RulesTest, ExceptionOfAnotherTypeIsNotRetried)
{
  LogCapture log;
  script().add(Step::STD_EXCEPTION, "boom");
  std_srvs::Trigger::Request req;
  std_srvs::Trigger::Response res;
  try
  {
    // The trailing newline belongs to the command as it is sent; "Stopped" is the expected answer.
    bridge_->handleTrigger("stop\n", "Stopped", req, res);
    FAIL() << "no exception";
  }
  catch (const urcl::UrException&)
  {
    FAIL() << "a library exception";
  }
  catch (const std::runtime_error& e)
  {
    EXPECT_STREQ(e.what(), "boom");
  }
  // One send and then a disconnect: the bridge gives up the connection but neither reconnects nor
  // sends again, unlike after the UR_EXCEPTION in the next test.
  EXPECT_EQ(script().callLog(), (std::vector<std::string>{ "send stop\n", "disconnect" }));
  EXPECT_EQ(bridgeLines(log, ros::console::levels::Error), 0u);

  // The next request first opens the connection anew.
  script().reset();
  script().add(Step::ANSWER, "Stopped");
  EXPECT_EQ(bridge_->clientSendAndReceive("stop\n"), "Stopped");
  EXPECT_EQ(script().callLog(), (std::vector<std::string>{ "connect 0 10000", "timeout 1 0", "send stop\n" }));
}

TEST_F(RulesTest, RetryCallsInOrderAndAFailingReconnectEndsTheRequest)
{
  LogCapture log;
  // Steps are used up in order: the first send throws, the second one, after the reconnect, gets
  // the answer.
  script().add(Step::UR_EXCEPTION, "lost");
  script().add(Step::ANSWER, "Stopped");
  EXPECT_EQ(bridge_->clientSendAndReceive("stop\n"), "Stopped");
  EXPECT_EQ(script().callLog(),
            (std::vector<std::string>{ "send stop\n", "disconnect", "connect 0 10000", "timeout 1 0", "send stop\n" }));
  EXPECT_TRUE(log.contains(ros::console::levels::Error, "[DashboardClient] request failed: lost"));
  EXPECT_TRUE(log.contains(ros::console::levels::Error, "[DashboardClient] reconnect attempt 1"));

  // An exception from the reconnect leaves at once: one send only.
  script().reset();
  script().add(Step::UR_EXCEPTION, "lost");
  script().connect_throws = true;
  EXPECT_THROW(bridge_->clientSendAndReceive("stop\n"), urcl::UrException);
  // A retry that ignored the failed reconnect would show a second "stop\n" here.
  EXPECT_EQ(script().sent, std::vector<std::string>{ "stop\n" });
}

TEST_F(RulesTest, ReceiveTimeoutIsReadAtEveryConnect)
{
  struct Case
  {
    std::function<void(ros::NodeHandle&)> set;
    std::string timeout;
    std::size_t warnings;
  };
  // The first number of the timeout entry follows the parameter. 5 is taken as it is; 0 and -3 are
  // replaced by 1 with one warning; a missing value or one of another type gives 1 silently.
  const std::vector<Case> cases = {
    { [](ros::NodeHandle& nh) { nh.deleteParam("receive_timeout"); }, "timeout 1 0", 0 },
    { [](ros::NodeHandle& nh) { nh.setParam("receive_timeout", 5); }, "timeout 5 0", 0 },
    { [](ros::NodeHandle& nh) { nh.setParam("receive_timeout", 0); }, "timeout 1 0", 1 },
    { [](ros::NodeHandle& nh) { nh.setParam("receive_timeout", -3); }, "timeout 1 0", 1 },
    { [](ros::NodeHandle& nh) { nh.setParam("receive_timeout", std::string("soon")); }, "timeout 1 0", 0 },
  };
  for (const Case& c : cases)
  {
    // The parameter changes between connects of one and the same bridge, so a value read once in
    // the constructor would fail from the second case on.
    c.set(nh_);
    LogCapture log;
    script().reset();
    EXPECT_TRUE(bridge_->connect());
    // Connected before: closed first, then connected and the timeout applied.
    EXPECT_EQ(script().callLog(), (std::vector<std::string>{ "disconnect", "connect 0 10000", c.timeout }));
    EXPECT_EQ(bridgeLines(log, ros::console::levels::Warn), c.warnings) << c.timeout;
  }

  // A failed connect applies the timeout all the same; the next one has nothing to close.
  script().reset();
  // The bridge is still connected from the loop, hence the one "disconnect" at the head of the
  // log. After the failed attempt it counts as not connected, so the second connect closes
  // nothing.
  script().connect_result = false;
  EXPECT_FALSE(bridge_->connect());
  script().connect_result = true;
  EXPECT_TRUE(bridge_->connect());
  EXPECT_EQ(script().callLog(), (std::vector<std::string>{ "disconnect", "connect 0 10000", "timeout 1 0",
                                                           "connect 0 10000", "timeout 1 0" }));
}

TEST_F(RulesTest, OneCallAtATimeInsideTheClient)
{
  // Time spent inside a client call gives the other threads a chance to enter it too, if the lock
  // lets them.
  script().dwell = std::chrono::milliseconds(2);
  std::vector<std::thread> threads;
  const std::vector<std::function<void()>> calls = {
    [&] {
      ur_dashboard_msgs::GetRobotMode::Request req;
      ur_dashboard_msgs::GetRobotMode::Response res;
      bridge_->handleGetRobotMode(req, res);
    },
    [&] {
      ur_dashboard_msgs::IsInRemoteControl::Request req;
      ur_dashboard_msgs::IsInRemoteControl::Response res;
      bridge_->handleIsInRemoteControl(req, res);
    },
    [&] {
      std_srvs::Trigger::Request req;
      std_srvs::Trigger::Response res;
      bridge_->handleConnect(req, res);
    },
    [&] {
      std_srvs::Trigger::Request req;
      std_srvs::Trigger::Response res;
      bridge_->handleQuit(req, res);
    },
  };
  for (const auto& call : calls)
  {
    // Copies the function object into the thread. What it refers to, the fixture and its bridge,
    // stays alive because the threads are joined below.
    threads.emplace_back([call] {
      for (int i = 0; i < 25; ++i)
      {
        // An exception that left the thread function would end the whole process through
        // std::terminate.
        try
        {
          call();
        }
        catch (const std::exception&)
        {
          // "is_in_remote_control" right after "quit" fails: it does not reconnect.
        }
      }
    });
  }
  for (auto& thread : threads)
  {
    thread.join();
  }
  EXPECT_FALSE(script().overlapped.load());
}

TEST_F(RulesTest, AnswerTooLongToCheckDoesNotMatch)
{
  LogCapture log;
  const std::string name(200000, 'a');
  script().add(Step::ANSWER, "Loaded program: " + name);
  ur_dashboard_msgs::GetLoadedProgram::Request req;
  ur_dashboard_msgs::GetLoadedProgram::Response res;
  // The service call itself succeeds; that the answer did not match is told through res.success,
  // with the raw answer still passed on.
  EXPECT_TRUE(bridge_->handleGetLoadedProgram(req, res));
  EXPECT_FALSE(res.success);
  EXPECT_EQ(res.answer, "Loaded program: " + name);
  EXPECT_EQ(res.program_name, "");
  EXPECT_EQ(bridgeLines(log, ros::console::levels::Warn), 1u);

  // The longest answer still checked.
  const std::string longest(korvan::DashboardClientROS::MAX_CHECKED_ANSWER_LENGTH - 16, 'b');
  script().add(Step::ANSWER, "Loaded program: " + longest);
  EXPECT_TRUE(bridge_->handleGetLoadedProgram(req, res));
  EXPECT_TRUE(res.success);
  EXPECT_EQ(res.program_name, longest);
}

// Uses no fixture, because RulesTest::SetUp would build a bridge of its own before the exception
// could be scripted.
TEST(Rules, ConnectExceptionInTheConstructorAdvertisesNothing)
{
  script().reset();
  script().connect_throws = true;
  ros::NodeHandle nh("/rules_constructor");
  EXPECT_THROW(korvan::DashboardClientROS(nh, ROBOT), urcl::UrException);
  EXPECT_FALSE(ros::service::exists("/rules_constructor/brake_release", false));
  EXPECT_FALSE(ros::service::exists("/rules_constructor/quit", false));
}
}  // namespace

int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  ros::init(argc, argv, "dashboard_client_rules_test");
  ros::AsyncSpinner spinner(2);
  spinner.start();
  const int result = RUN_ALL_TESTS();
  spinner.stop();
  ros::shutdown();
  return result;
}
