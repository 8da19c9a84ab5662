/*
 * Runs a ControllerManager in a ROS node and drives it through its services, while a separate
 * thread plays the control loop by calling update(). The robot and its controllers write to one
 * shared event log, so tests can check the order of a switch and the thread it ran on, next to the
 * states the manager lists. A switch is requested on the test thread but carried out by update(),
 * so startUpdates() has to come before any switch that should succeed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <controller_manager/controller_manager.h>
#include <controller_manager_msgs/ListControllerTypes.h>
#include <controller_manager_msgs/ListControllers.h>
#include <controller_manager_msgs/LoadController.h>
#include <controller_manager_msgs/SwitchController.h>
#include <controller_manager_msgs/UnloadController.h>
#include <hardware_interface/robot_hw.h>
#include <ros/ros.h>

#include "recording_interface.h"

using controller_manager_msgs::SwitchController;
using controller_manager_test::Event;
using hardware_interface::ControllerInfo;

namespace
{
const char* const kType = "controller_manager_test::RecordingController";

class TestRobot : public hardware_interface::RobotHW
{
public:
  // Members are built before this body runs, so the interface exists when its address is
  // registered. It has to live as long as the robot.
  TestRobot() { registerInterface(&recording); }

  // The count lets a test tell a request that got as far as the robot from one that was turned
  // down earlier.
  bool prepareSwitch(const std::list<ControllerInfo>& /*start*/, const std::list<ControllerInfo>& /*stop*/) override
  {
    ++prepare_calls;
    return accept_switch;
  }

  // Goes into the same log as the controllers' own events, which fixes its place relative to their
  // starting and stopping.
  void doSwitch(const std::list<ControllerInfo>& /*start*/, const std::list<ControllerInfo>& /*stop*/) override
  {
    recording.record("robot", "doSwitch");
  }

  controller_manager_test::RecordingInterface recording;
  std::atomic<bool> accept_switch{ true };
  std::atomic<int> prepare_calls{ 0 };
};

class ControllerManagerTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The test name becomes the namespace, for example "/ResetRestartsRunningControllers", so
    // parameters and services of one test do not mix with those of another.
    ns_ = std::string("/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    nh_ = ros::NodeHandle(ns_);
    nh_.setParam("claiming/type", kType);
    nh_.setParam("claiming/resource", "joint1");
    nh_.setParam("claiming_too/type", kType);
    // Shares joint1 with "claiming" on purpose, so the two conflict; "other" uses joint2 and can
    // run beside either.
    nh_.setParam("claiming_too/resource", "joint1");
    nh_.setParam("other/type", kType);
    nh_.setParam("other/resource", "joint2");
    // Uses the slash spelling of the type and sets no resource, so this controller claims nothing.
    nh_.setParam("reader/type", "controller_manager_test/RecordingController");
    manager_ = std::make_unique<controller_manager::ControllerManager>(&robot_, nh_);
  }

  void TearDown() override
  {
    // The loop thread uses manager_, so it must be joined before the manager is destroyed.
    stopUpdates();
    manager_.reset();
  }

  void startUpdates()
  {
    // Set before the thread exists; otherwise the loop could read false and end at once.
    updating_ = true;
    update_thread_ = std::thread([this] {
      while (updating_)
      {
        // exchange() reads and clears the flag in one step, so one request resets exactly one
        // cycle.
        manager_->update(ros::Time::now(), ros::Duration(0.002), reset_.exchange(false));
        // Counted after update() returns, so a counted cycle is a finished one.
        ++cycles_;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }

  void stopUpdates()
  {
    updating_ = false;
    // False if the loop was never started or is already joined, which lets TearDown() call this
    // for every test.
    if (update_thread_.joinable())
    {
      update_thread_.join();
    }
  }

  /// Waits until the control loop has run n more cycles (generous bound).
  void waitForCycles(long n)
  {
    // With 40 cycles done and n = 5 the target is 45. A cycle already under way counts as the
    // first, so ask for more than one when a full cycle must follow the call.
    const long target = cycles_ + n;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (cycles_ < target && std::chrono::steady_clock::now() < deadline)
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A failed ASSERT leaves only this helper; the test is marked as failed but its body carries
    // on.
    ASSERT_GE(cycles_, target);
  }

  // Takes the request by value and returns the same object with the response filled in. The checks
  // are EXPECT because ASSERT cannot be used in a function that returns a value; after a failed
  // call the response keeps its defaults, so ok reads as false.
  template <class Service>
  Service call(const std::string& name, Service srv)
  {
    const std::string full = ns_ + "/controller_manager/" + name;
    EXPECT_TRUE(ros::service::waitForService(full, ros::Duration(30)));
    EXPECT_TRUE(ros::service::call(full, srv)) << full;
    return srv;
  }

  bool load(const std::string& name)
  {
    controller_manager_msgs::LoadController srv;
    srv.request.name = name;
    return call("load_controller", srv).response.ok;
  }

  bool unload(const std::string& name)
  {
    controller_manager_msgs::UnloadController srv;
    srv.request.name = name;
    return call("unload_controller", srv).response.ok;
  }

  // Blocks until the manager answers. Pass a timeout in seconds when no update loop is running, as
  // SwitchWithoutUpdateIsWithdrawn does.
  bool switchControllers(const std::vector<std::string>& start, const std::vector<std::string>& stop,
                         int strictness = SwitchController::Request::STRICT, double timeout = 0.0)
  {
    SwitchController srv;
    srv.request.start_controllers = start;
    srv.request.stop_controllers = stop;
    srv.request.strictness = strictness;
    srv.request.timeout = timeout;
    return call("switch_controller", srv).response.ok;
  }

  std::vector<controller_manager_msgs::ControllerState> list()
  {
    return call("list_controllers", controller_manager_msgs::ListControllers()).response.controller;
  }

  /// Controller name -> state.
  std::map<std::string, std::string> states()
  {
    std::map<std::string, std::string> result;
    for (const auto& controller : list())
    {
      result[controller.name] = controller.state;
    }
    return result;
  }

  /// The events as "who what", checking that each happened on the control loop's thread.
  std::vector<std::string> eventsOnUpdateThread()
  {
    std::vector<std::string> result;
    for (const Event& event : robot_.recording.events())
    {
      // Call this while the loop thread is still running: after a join, get_id() no longer returns
      // the id that the events carry.
      EXPECT_EQ(update_thread_.get_id(), event.thread) << event.who << " " << event.what;
      result.push_back(event.who + " " + event.what);
    }
    return result;
  }

  std::string ns_;
  ros::NodeHandle nh_;
  TestRobot robot_;
  // Holds a pointer to robot_, so it is declared after it and reset first in TearDown().
  std::unique_ptr<controller_manager::ControllerManager> manager_;
  std::thread update_thread_;
  std::atomic<bool> updating_{ false };
  // Set by a test and cleared by the loop when it passes the request to update().
  std::atomic<bool> reset_{ false };
  std::atomic<long> cycles_{ 0 };
};
}  // namespace

TEST_F(ControllerManagerTest, LoadedControllersAreListedWithTheirClaims)
{
  nh_.setParam("failing/type", kType);
  // Makes RecordingController::init() return false, so this load fails after the class itself was
  // found.
  nh_.setParam("failing/fail_init", true);
  nh_.setParam("unknown/type", "controller_manager_test::NoSuchController");

  EXPECT_TRUE(load("claiming"));
  EXPECT_TRUE(load("reader"));
  const struct
  {
    const char* name;
    const char* why;
  } refused[] = {
    { "claiming", "already loaded" }, { "untyped", "no type parameter" }, { "unknown", "unknown type" },
    { "failing", "init fails" },      { "bad name!", "invalid name" },
  };
  // "untyped" and "bad name!" have no parameters at all. None of the refused loads may leave an
  // entry behind, which the count of two below confirms.
  for (const auto& r : refused)
  {
    EXPECT_FALSE(load(r.name)) << r.why;
  }

  const auto controllers = list();
  // Fatal, because the lines below index into the list.
  ASSERT_EQ(2u, controllers.size());
  EXPECT_EQ("claiming", controllers[0].name);
  EXPECT_EQ(kType, controllers[0].type);
  EXPECT_EQ("initialized", controllers[0].state);
  ASSERT_EQ(1u, controllers[0].claimed_resources.size());
  EXPECT_EQ("controller_manager_test::RecordingInterface", controllers[0].claimed_resources[0].hardware_interface);
  EXPECT_EQ(std::vector<std::string>{ "joint1" }, controllers[0].claimed_resources[0].resources);
  // A controller that claims nothing still reports its interface, with no resources.
  EXPECT_EQ("reader", controllers[1].name);
  ASSERT_EQ(1u, controllers[1].claimed_resources.size());
  EXPECT_EQ("controller_manager_test::RecordingInterface", controllers[1].claimed_resources[0].hardware_interface);
  EXPECT_TRUE(controllers[1].claimed_resources[0].resources.empty());
}

TEST_F(ControllerManagerTest, ControllerTypesAreListedWithTheirBaseClass)
{
  const auto types = call("list_controller_types", controller_manager_msgs::ListControllerTypes()).response;
  ASSERT_EQ(types.types.size(), types.base_classes.size());
  const auto it = std::find(types.types.begin(), types.types.end(), "controller_manager_test/RecordingController");
  ASSERT_NE(types.types.end(), it);
  // The two arrays run in parallel, so the position of the type also selects its base class.
  EXPECT_EQ("controller_interface::ControllerBase", types.base_classes[it - types.types.begin()]);
  // A listed type loads.
  nh_.setParam("listed/type", *it);
  EXPECT_TRUE(load("listed"));

  // A plugin library that is not there fails the request.
  nh_.setParam("controller_manager/plugin_libraries", std::vector<std::string>{ "no_such_library" });
  controller_manager_msgs::ListControllerTypes srv;
  const std::string full = ns_ + "/controller_manager/list_controller_types";
  // Calls the service directly, since call() would report the expected failure as a test error.
  EXPECT_FALSE(ros::service::call(full, srv));
}

TEST_F(ControllerManagerTest, RefusedSwitchStartsNothing)
{
  ASSERT_TRUE(load("claiming"));
  startUpdates();
  // The loop is already running, so the refusal by the robot is what makes the switch fail, not a
  // missing update().
  robot_.accept_switch = false;

  EXPECT_FALSE(switchControllers({ "claiming" }, {}));
  // Gives a wrongly queued switch time to show up in the log before it is checked.
  waitForCycles(5);
  EXPECT_EQ(1, robot_.prepare_calls);
  EXPECT_TRUE(eventsOnUpdateThread().empty());
  EXPECT_EQ("initialized", states()["claiming"]);
}

TEST_F(ControllerManagerTest, AcceptedSwitchIsCarriedOutByUpdateBeforeTheAnswer)
{
  ASSERT_TRUE(load("claiming"));
  ASSERT_TRUE(load("reader"));
  startUpdates();

  ASSERT_TRUE(switchControllers({ "claiming", "reader" }, {}));
  // Read at once: the answer comes only after update() switched.
  std::vector<std::string> expected{ "robot doSwitch", "claiming starting", "reader starting" };
  EXPECT_EQ(expected, eventsOnUpdateThread());

  ASSERT_TRUE(switchControllers({}, { "reader" }));
  // The log is not cleared between the switches, so the expected list grows with it. A stopped
  // controller is then listed as "stopped", not as "initialized" again.
  expected.insert(expected.end(), { "robot doSwitch", "reader stopping" });
  EXPECT_EQ(expected, eventsOnUpdateThread());
  const std::map<std::string, std::string> expected_states{ { "claiming", "running" }, { "reader", "stopped" } };
  EXPECT_EQ(expected_states, states());
}

TEST_F(ControllerManagerTest, ResetRestartsRunningControllers)
{
  ASSERT_TRUE(load("claiming"));
  ASSERT_TRUE(load("reader"));
  startUpdates();
  ASSERT_TRUE(switchControllers({ "claiming" }, {}));
  // Drops the events of the switch above, leaving only what the reset causes.
  robot_.recording.clear();

  reset_ = true;
  waitForCycles(5);
  // A cleared flag proves that a cycle picked the request up. "reader" was loaded but never
  // started, so the reset must leave it alone.
  ASSERT_FALSE(reset_);
  const std::vector<std::string> expected{ "claiming stopping", "claiming starting" };
  EXPECT_EQ(expected, eventsOnUpdateThread());
  EXPECT_EQ("running", states()["claiming"]);
  EXPECT_EQ("initialized", states()["reader"]);
}

TEST_F(ControllerManagerTest, RunningControllerCannotBeUnloaded)
{
  ASSERT_TRUE(load("claiming"));
  startUpdates();
  ASSERT_TRUE(switchControllers({ "claiming" }, {}));

  // A running controller has to be stopped by a switch first. The last unload below fails for
  // another reason: the name is no longer loaded.
  EXPECT_FALSE(unload("claiming"));
  EXPECT_EQ("running", states()["claiming"]);

  ASSERT_TRUE(switchControllers({}, { "claiming" }));
  EXPECT_TRUE(unload("claiming"));
  EXPECT_TRUE(list().empty());
  EXPECT_FALSE(unload("claiming"));
}

TEST_F(ControllerManagerTest, SwitchWithoutUpdateIsWithdrawn)
{
  ASSERT_TRUE(load("claiming"));

  // No loop is running, so nothing can carry out the switch and the request fails once its 0.5
  // seconds are over. The robot had already been asked.
  EXPECT_FALSE(switchControllers({ "claiming" }, {}, SwitchController::Request::STRICT, 0.5));
  EXPECT_EQ(1, robot_.prepare_calls);

  // Starting the loop afterwards shows that the expired request is not carried out late.
  startUpdates();
  waitForCycles(10);
  EXPECT_TRUE(eventsOnUpdateThread().empty());
  EXPECT_EQ("initialized", states()["claiming"]);
}

TEST_F(ControllerManagerTest, SwitchRequestsAreChecked)
{
  ASSERT_TRUE(load("claiming"));
  ASSERT_TRUE(load("claiming_too"));
  ASSERT_TRUE(load("other"));
  startUpdates();

  const int strict = SwitchController::Request::STRICT;
  const int best_effort = SwitchController::Request::BEST_EFFORT;
  // Rows run in order; each starts from the controllers the row before left running.
  const struct
  {
    const char* label;
    std::vector<std::string> start;
    std::vector<std::string> stop;
    int strictness;
    bool ok;
    // The complete set expected to run after the row, so a refused request must leave it as it
    // was.
    std::set<std::string> running;
  } cases[] = {
    { "same resource twice", { "claiming", "claiming_too" }, {}, strict, false, {} },
    { "unknown name, strict", { "claiming", "missing" }, {}, strict, false, {} },
    { "unknown name, best effort", { "claiming", "missing" }, {}, best_effort, true, { "claiming" } },
    { "already running, strict", { "claiming" }, {}, strict, false, { "claiming" } },
    { "conflict with a running one", { "claiming_too" }, {}, best_effort, false, { "claiming" } },
    { "stop one not running, strict", {}, { "other" }, strict, false, { "claiming" } },
    { "hand a resource over", { "claiming_too" }, { "claiming" }, strict, true, { "claiming_too" } },
    { "unknown strictness", { "other" }, {}, 7, false, { "claiming_too" } },
    { "no strictness means best effort", { "other", "missing" }, {}, 0, true, { "claiming_too", "other" } },
  };
  // Row three leaves "claiming" running, so starting it again fails under strict, and
  // "claiming_too" fails even under best effort because joint1 is taken. The handover works since
  // "claiming" stops in the same switch. In the last row "missing" is skipped and "other" joins on
  // joint2.
  for (const auto& c : cases)
  {
    EXPECT_EQ(c.ok, switchControllers(c.start, c.stop, c.strictness)) << c.label;
    std::set<std::string> running;
    for (const auto& entry : states())
    {
      if (entry.second == "running")
      {
        running.insert(entry.first);
      }
    }
    EXPECT_EQ(c.running, running) << c.label;
  }
}

int main(int argc, char** argv)
{
  // Takes the test framework's own flags out of argv before ROS reads the rest.
  testing::InitGoogleTest(&argc, argv);
  ros::init(argc, argv, "controller_manager_test");
  // Service requests are handled on these threads. The main thread runs the tests and blocks
  // inside service calls to this same process, so without a spinner nothing would answer them.
  ros::AsyncSpinner spinner(2);
  spinner.start();
  const int result = RUN_ALL_TESTS();
  spinner.stop();
  ros::shutdown();
  return result;
}
