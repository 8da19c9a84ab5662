// Controller switching through the controller manager's "switch_controller" service, with the test
// controllers of test_controllers.cpp. Needs a ROS master (rostest). Addresses 127.0.0.150-159,
// host ports 24000-24099.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include <controller_manager/controller_manager.h>
#include <controller_manager_msgs/ListControllers.h>
#include <controller_manager_msgs/LoadController.h>
#include <controller_manager_msgs/SwitchController.h>
#include <std_srvs/Trigger.h>

#include "robot_fixture.h"
#include "tervala/korvan_log_handler.h"

using namespace tervala_test;
using controller_manager_msgs::SwitchController;

namespace
{
using Flag = std::atomic<bool> korvan::HardwareInterface::*;

/// Reads the switching state of any hardware interface.
struct SwitchState : korvan::HardwareInterface
{
  // Pairs a readable name with a pointer to each atomic flag. The pointers are formed through the
  // derived struct, which has access to protected members, yet they apply to any
  // korvan::HardwareInterface. The map is built once, on first use.
  static const std::map<std::string, Flag>& flags()
  {
    static const std::map<std::string, Flag> all = {
      { "position", &SwitchState::position_controller_active_ },
      { "velocity", &SwitchState::velocity_controller_active_ },
      { "joint_forward", &SwitchState::joint_forward_active_ },
      { "cartesian_forward", &SwitchState::cartesian_forward_active_ },
      { "twist", &SwitchState::twist_controller_active_ },
      { "pose", &SwitchState::pose_controller_active_ },
    };
    return all;
  }
  // Kept apart from flags() because it belongs to no controller. In that map it would turn up in
  // every set of active flags after the first switch.
  static Flag firstSwitchDone()
  {
    return &SwitchState::first_switch_done_;
  }
};

/// The names of the controller flags that are set.
std::set<std::string> activeFlags(korvan::HardwareInterface& hw)
{
  // The flags are read one after another, not as one snapshot. The tests call this after a switch
  // has been answered, when no other switch is under way.
  std::set<std::string> active;
  for (const auto& flag : SwitchState::flags())
  {
    if ((hw.*flag.second).load())
    {
      active.insert(flag.first);
    }
  }
  return active;
}

const std::vector<std::string> NONE = {};
const char* const READER = "tervala_test::StateReader";

/// A simulated controller, an initialised hardware interface, and a controller manager on it that a
/// control loop thread updates (reading from the robot while connected), as the driver's main does.
class Switching : public ::testing::Test
{
protected:
  void start(int address_byte, const std::string& tf_prefix, bool connect = false)
  {
    f_ = std::make_unique<RobotFixture>(RobotSetup(address_byte, 24000 + 10 * (address_byte - 150)));
    // Set before init() or connect(), so the prefix is there when the hardware interface is
    // initialised. It decides which tool frame names count as the driver's own.
    f_->nh().setParam("tf_prefix", tf_prefix);
    if (connect)
    {
      f_->connect();
    }
    else
    {
      f_->init();
    }
    // A namespace per address keeps the parameters and services of one start() apart from those of
    // the next, which matters where a test starts several times.
    ns_ = "/switching_" + std::to_string(address_byte);
    cm_nh_ = ros::NodeHandle(ns_);
    cm_nh_.setParam("controller_manager/plugin_libraries", std::vector<std::string>{ TEST_CONTROLLERS_LIBRARY });
    cm_ = std::make_unique<controller_manager::ControllerManager>(&f_->hw(), cm_nh_);
    // Must be true before the thread begins, or the loop could see false and end at once.
    looping_ = true;
    loop_ = std::thread([this] { controlLoop(); });
  }

  // Also runs after a failed assertion. Without the join in stop(), destroying a thread that is
  // still running would terminate the whole test program.
  void TearDown() override
  {
    stop();
  }

  /// Ends the control loop and releases the manager, the hardware interface and the simulator.
  void stop()
  {
    // The order matters: the loop uses the manager and the fixture, and the manager holds a
    // pointer to the fixture's hardware interface. So the thread ends first, then the manager
    // goes, then the fixture. A second call, or one before any start(), does nothing.
    looping_ = false;
    if (loop_.joinable())
    {
      loop_.join();
    }
    cm_.reset();
    f_.reset();
  }

  // The manager carries out a requested switch inside update(), and the switch service waits for
  // that. This loop must therefore be running whenever a test switches controllers, even without a
  // robot.
  void controlLoop()
  {
    while (looping_)
    {
      if (f_->hw().isConnected())
      {
        try
        {
          f_->read();
        }
        catch (const std::exception&)
        {
          // the connection dropped; the next cycle sleeps instead
        }
      }
      else
      {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      // `exchange` reads and clears the reset flag in one step, so a request leads to one reset
      // and one raised at the same moment is not lost.
      cm_->update(ros::Time::now(), ros::Duration(0.002), f_->hw().resetControllersFlag().exchange(false));
    }
  }

  /// Configures and loads a test controller; `resources` are what it claims (ignored by the reader).
  void load(const std::string& name, const std::string& type, const std::vector<std::string>& resources = NONE)
  {
    // The manager looks up the type under the controller's name while loading, so the parameters
    // have to be written before the service call. Loading does not start the controller.
    cm_nh_.setParam(name + "/type", type);
    cm_nh_.setParam(name + "/resources", resources);
    controller_manager_msgs::LoadController srv;
    srv.request.name = name;
    ASSERT_TRUE(ros::service::call(ns_ + "/controller_manager/load_controller", srv));
    ASSERT_TRUE(srv.response.ok) << name;
  }

  bool switchControllers(const std::vector<std::string>& start, const std::vector<std::string>& stop)
  {
    SwitchController srv;
    srv.request.start_controllers = start;
    srv.request.stop_controllers = stop;
    // With STRICT, a request is carried out completely or not at all. That is why a reader named
    // together with a refused controller does not start either.
    srv.request.strictness = SwitchController::Request::STRICT;
    EXPECT_TRUE(ros::service::call(ns_ + "/controller_manager/switch_controller", srv));
    return srv.response.ok;
  }

  std::set<std::string> runningControllers()
  {
    controller_manager_msgs::ListControllers srv;
    EXPECT_TRUE(ros::service::call(ns_ + "/controller_manager/list_controllers", srv));
    std::set<std::string> running;
    for (const auto& controller : srv.response.controller)
    {
      // The service lists each loaded controller, including the stopped ones, so the state has to
      // be checked.
      if (controller.state == "running")
      {
        running.insert(controller.name);
      }
    }
    return running;
  }

  /// The controllers named by the refusal messages logged since `log` was cleared; each name once.
  static std::multiset<std::string> refused(const LogCapture& log)
  {
    const std::string prefix = "Robot control is currently inactive. Starting controllers that claim resources is "
                               "currently not possible. Not starting controller '";
    // A multiset keeps duplicates, so a controller named twice for one request makes the
    // comparison fail.
    std::multiset<std::string> names;
    for (const auto& line : log.lines())
    {
      if (line.level == ros::console::levels::Error && line.text.compare(0, prefix.size(), prefix) == 0)
      {
        // Takes what lies between the prefix, which ends with the opening quote, and the last
        // character, which closes it.
        names.insert(line.text.substr(prefix.size(), line.text.size() - prefix.size() - 1));
      }
    }
    return names;
  }

  void setProgramRunning(bool running)
  {
    // Calls the driver's own callback directly, so tests without a robot can make the hardware
    // interface believe that its program runs.
    f_->hw().programStateCallback(running);
  }

  std::set<std::string> flags()
  {
    return activeFlags(f_->hw());
  }

  std::vector<std::string> joints() const
  {
    return JOINTS;
  }

  // Declared before the manager and therefore destroyed after it, since the manager keeps a
  // pointer into this fixture.
  std::unique_ptr<RobotFixture> f_;
  std::string ns_;
  ros::NodeHandle cm_nh_;
  std::unique_ptr<controller_manager::ControllerManager> cm_;
  std::atomic<bool> looping_{ false };
  std::thread loop_;
};

/// One switch request and what must follow from it.
struct SwitchCase
{
  const char* label;
  std::vector<std::string> start;
  std::vector<std::string> stop;
  // False means that the whole request was refused. In the tests below, such a row expects the
  // same running controllers and flags as the row before it.
  bool ok;
  std::multiset<std::string> refused;  // controllers named in a refusal message
  std::set<std::string> running;       // controllers running afterwards
  std::set<std::string> flags;         // flags set afterwards
};
}  // namespace

TEST_F(Switching, WithoutARobotProgramOnlyTheFirstSwitchMayStartClaimingControllers)
{
  start(150, "arm_");
  load("reader", READER);
  load("scaled_position", "tervala_test/ScaledPositionController", joints());
  load("velocity", "tervala_test::VelocityController", joints());
  load("twist", "tervala_test::TwistController", { "arm_tool0_controller" });
  // Claims nothing of the driver's, yet is refused like the others while no program runs: what
  // counts is that it claims something, not what.
  load("other_hardware", "tervala_test::PositionController", { "gripper_finger_joint" });
  // Loading controllers is not a switch, so the one permitted start is still available to the
  // first row.
  EXPECT_FALSE((f_->hw().*SwitchState::firstSwitchDone()).load());

  // Rows run in order, each from the state the row before left; no robot program runs throughout.
  const SwitchCase cases[] = {
    { "first switch", { "scaled_position" }, {}, true, {}, { "scaled_position" }, { "position" } },
    { "only stopping", {}, { "scaled_position" }, true, {}, {}, {} },
    { "a reader and a claiming controller", { "reader", "scaled_position" }, {}, false, { "scaled_position" }, {}, {} },
    { "claiming only other hardware", { "other_hardware" }, {}, false, { "other_hardware" }, {}, {} },
    { "each claiming controller is named", { "velocity", "twist" }, {}, false, { "velocity", "twist" }, {}, {} },
    { "claiming nothing", { "reader" }, {}, true, {}, { "reader" }, {} },
    { "stop and a refused start", { "velocity" }, { "reader" }, false, { "velocity" }, { "reader" }, {} },
    { "stopping the reader", {}, { "reader" }, true, {}, {}, {} },
  };
  LogCapture log;
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.label);
    log.clear();
    EXPECT_EQ(switchControllers(c.start, c.stop), c.ok);
    EXPECT_EQ(refused(log), c.refused);
    EXPECT_EQ(runningControllers(), c.running);
    EXPECT_EQ(flags(), c.flags);
    // Set by the first row and expected to stay set, also after refused requests and after
    // switches that only stop something.
    EXPECT_TRUE((f_->hw().*SwitchState::firstSwitchDone()).load());
  }
}

TEST_F(Switching, FlagsFollowTheInterfaceOfWhatTheControllerClaims)
{
  start(151, "arm_");
  const std::vector<std::string> tool = { "arm_tool0_controller" };
  const struct
  {
    const char* type;
    std::vector<std::string> resources;
    std::set<std::string> flags;
  } cases[] = {
    { "tervala_test::ScaledPositionController", joints(), { "position" } },
    { "tervala_test::PositionController", joints(), { "position" } },
    { "tervala_test::ScaledVelocityController", joints(), { "velocity" } },
    { "tervala_test::VelocityController", joints(), { "velocity" } },
    { "tervala_test::JointTrajectoryController", joints(), { "joint_forward" } },
    { "tervala_test::CartesianTrajectoryController", tool, { "cartesian_forward" } },
    { "tervala_test::TwistController", tool, { "twist" } },
    { "tervala_test::PoseController", tool, { "pose" } },
    // An interface without a flag, even when it names the joints.
    { "tervala_test::JointStateClaimingController", joints(), {} },
    { READER, {}, {} },
    // Other hardware alone sets nothing; one of the driver's joints among it does.
    { "tervala_test::PositionController", { "gripper_finger_joint" }, {} },
    { "tervala_test::PositionController", { "gripper_finger_joint", "wrist_3_joint" }, { "position" } },
    { "tervala_test::TwistController", { "gripper_tcp", "arm_tool0_controller" }, { "twist" } },
  };
  // Without a running program just the first row could start its controller, and each later row
  // that claims something would be refused.
  setProgramRunning(true);
  int n = 0;
  for (const auto& c : cases)
  {
    // Controllers stay loaded after they are stopped, so each row needs a name of its own.
    const std::string name = "controller_" + std::to_string(n++);
    SCOPED_TRACE(name + " " + c.type);
    load(name, c.type, c.resources);
    ASSERT_TRUE(switchControllers({ name }, {}));
    EXPECT_EQ(flags(), c.flags);
    // Frees the resources for the next row, as many rows claim the same joints, and shows that
    // stopping clears the flag again.
    ASSERT_TRUE(switchControllers({}, { name }));
    EXPECT_EQ(flags(), std::set<std::string>{});
  }
}

TEST_F(Switching, OnlyExactJointAndToolFrameNamesCount)
{
  // A prefix or an extension of a joint or frame name is somebody else's resource.
  const struct
  {
    const char* tf_prefix;
    int address_byte;
    const char* type;
    std::string flag;
    // With the prefix "arm_" both the prefixed and the bare tool frame name count. With an empty
    // prefix only the bare one does, so "arm_tool0_controller" then belongs to somebody else.
    std::vector<std::pair<std::string, bool>> resources;  // claimed name, sets the flag
  } setups[] = {
    { "arm_",
      152,
      "tervala_test::TwistController",
      "twist",
      { { "arm_tool0_controller", true },
        { "tool0_controller", true },
        { "left_tool0_controller", false },
        { "arm_tool0_controller_2", false },
        { "arm_tool0", false },
        { "arm_", false },
        { "", false } } },
    { "",
      153,
      "tervala_test::TwistController",
      "twist",
      { { "tool0_controller", true }, { "arm_tool0_controller", false }, { "tool0", false } } },
    { "",
      154,
      "tervala_test::PositionController",
      "position",
      { { "shoulder_pan_joint", true },
        { "shoulder", false },
        { "shoulder_pan_joint_2", false },
        { "Shoulder_pan_joint", false },
        { "elbow_joint ", false } } },
  };
  for (const auto& setup : setups)
  {
    SCOPED_TRACE(std::string("tf_prefix '") + setup.tf_prefix + "', " + setup.type);
    // Releases the previous setup before the next is built; in the first round there is nothing to
    // release.
    stop();
    start(setup.address_byte, setup.tf_prefix);
    setProgramRunning(true);
    int n = 0;
    for (const auto& resource : setup.resources)
    {
      SCOPED_TRACE("claiming '" + resource.first + "'");
      const std::string name = "controller_" + std::to_string(n++);
      load(name, setup.type, { resource.first });
      ASSERT_TRUE(switchControllers({ name }, {}));
      // A name that does not match is no error: the switch succeeds and the controller runs, but
      // no flag is set.
      EXPECT_EQ(flags(), resource.second ? std::set<std::string>{ setup.flag } : std::set<std::string>{});
      ASSERT_TRUE(switchControllers({}, { name }));
    }
  }
}

TEST_F(Switching, StoppingComesBeforeStartingInOneSwitch)
{
  start(156, "arm_");
  setProgramRunning(true);
  load("position", "tervala_test::PositionController", joints());
  load("scaled_position", "tervala_test::ScaledPositionController", joints());
  load("forward", "tervala_test::JointTrajectoryController", joints());

  const SwitchCase cases[] = {
    { "start", { "position" }, {}, true, {}, { "position" }, { "position" } },
    { "hand the joints over", { "scaled_position" }, { "position" }, true, {}, { "scaled_position" }, { "position" } },
    { "restart", { "scaled_position" }, { "scaled_position" }, true, {}, { "scaled_position" }, { "position" } },
    { "hand over to forwarding", { "forward" }, { "scaled_position" }, true, {}, { "forward" }, { "joint_forward" } },
    { "restart forwarding", { "forward" }, { "forward" }, true, {}, { "forward" }, { "joint_forward" } },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(switchControllers(c.start, c.stop), c.ok);
    EXPECT_EQ(runningControllers(), c.running);
    // The restart rows depend on the order most. The same controller is stopped and started, so
    // clearing the flag after setting it would leave the set empty although the controller runs.
    EXPECT_EQ(flags(), c.flags);
  }
}

TEST_F(Switching, FollowsTheRobotProgram)
{
  start(157, "arm_", true);
  ASSERT_TRUE(f_->waitForProgram());
  load("reader", READER);
  load("forward", "tervala_test::JointTrajectoryController", joints());
  load("scaled_position", "tervala_test::ScaledPositionController", joints());
  LogCapture log;

  // The reader uses up the first switch, which is allowed without a program. The refusal further
  // down therefore cannot be hidden by that exception.
  ASSERT_TRUE(switchControllers({ "reader" }, {}));
  ASSERT_TRUE(switchControllers({ "forward" }, {}));
  EXPECT_EQ(flags(), std::set<std::string>{ "joint_forward" });

  // The robot program ends: claiming controllers may not start, stopping still works.
  f_->sim().closeChannel(robot_sim::Channel::ScriptCommand);
  // The driver notices the closed connection on its own time. A switch requested before that would
  // still be accepted.
  ASSERT_TRUE(waitFor([&] { return !f_->hw().robot_program_running_.load(); }));
  EXPECT_FALSE(switchControllers({ "scaled_position" }, { "forward" }));
  EXPECT_EQ(refused(log), std::multiset<std::string>{ "scaled_position" });
  // The refused request also asked to stop "forward", which nevertheless goes on running, as a
  // strict request is not carried out in part.
  EXPECT_EQ(runningControllers(), (std::set<std::string>{ "reader", "forward" }));
  ASSERT_TRUE(switchControllers({}, { "forward" }));
  EXPECT_EQ(flags(), std::set<std::string>{});

  // Running again after the program is sent anew.
  std_srvs::Trigger resend;
  ASSERT_TRUE(ros::service::call(f_->nh().resolveName("resend_robot_program"), resend));
  ASSERT_TRUE(resend.response.success);
  // A successful answer means that the program was sent, not that it has connected back. Only
  // after that may claiming controllers start.
  ASSERT_TRUE(f_->waitForProgram());
  EXPECT_TRUE(switchControllers({ "scaled_position" }, {}));
  EXPECT_EQ(flags(), std::set<std::string>{ "position" });

  // Handing control back counts as no program running.
  std_srvs::Trigger hand_back;
  ASSERT_TRUE(ros::service::call(f_->nh().resolveName("hand_back_control"), hand_back));
  // Removes the earlier refusal of "scaled_position", which would otherwise appear in the set
  // compared below.
  log.clear();
  EXPECT_FALSE(switchControllers({ "forward" }, { "scaled_position" }));
  EXPECT_EQ(refused(log), std::multiset<std::string>{ "forward" });
  EXPECT_EQ(runningControllers(), (std::set<std::string>{ "reader", "scaled_position" }));
}

TERVALA_ROSTEST_MAIN("switching_test", korvan::registerUrclLogHandler())
