#!/usr/bin/env python3
"""The whole system as a user meets it (ur_system.launch against a simulated controller that this
test runs, so that it can kill and restart it): joint_states, the driver's trajectory action, the
pass-through joint and Cartesian controllers, the switching rule and the recovery after the
controller restarts. Only the public ROS interface is used; the simulator's control port is read to
check where the arm is."""
import time
import unittest

import actionlib
import rospy
import rostest
from actionlib_msgs.msg import GoalStatus
from cartesian_control_msgs.msg import (CartesianTrajectoryPoint, FollowCartesianTrajectoryAction,
                                        FollowCartesianTrajectoryGoal)
from control_msgs.msg import FollowJointTrajectoryAction, FollowJointTrajectoryGoal
from controller_manager_msgs.srv import ListControllers, SwitchController, SwitchControllerRequest
from sensor_msgs.msg import JointState
from std_msgs.msg import Bool
from std_srvs.srv import Trigger
from tf2_msgs.msg import TFMessage
from trajectory_msgs.msg import JointTrajectoryPoint
from ur_dashboard_msgs.msg import RobotMode

from tervala_test_support import JOINTS, Latest, Simulator

PKG = "tervala"
DRIVER = "/ur_hardware_interface/"
CM = "/controller_manager/"
JOINT_CONTROLLER = "forward_joint_trajectory_controller"
CARTESIAN_CONTROLLER = "forward_cartesian_trajectory_controller"
# Generous: the system and its simulator share the machine with other tests.
TIMEOUT = 60.0


def wait_until(condition, timeout=TIMEOUT):
    deadline = time.time() + timeout
    while time.time() < deadline and not rospy.is_shutdown():
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    return None


def positions(msg):
    """The joint_states message's positions in the robot's joint order."""
    return [msg.position[msg.name.index(j)] for j in JOINTS]


def close(a, b, tolerance):
    return max(abs(x - y) for x, y in zip(a, b)) < tolerance


class SystemMotionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.address = rospy.get_param("~sim_address")
        cls.control_port = rospy.get_param("~control_port")
        cls.sim = cls.start_sim()
        for name in ("switch_controller", "list_controllers"):
            rospy.wait_for_service(CM + name, timeout=TIMEOUT)
        cls.switch = rospy.ServiceProxy(CM + "switch_controller", SwitchController)
        cls.list = rospy.ServiceProxy(CM + "list_controllers", ListControllers)
        cls.joint_states = Latest("/joint_states", JointState)
        cls.program = Latest(DRIVER + "robot_program_running", Bool)
        cls.mode = Latest(DRIVER + "robot_mode", RobotMode)
        cls.tool = Latest("/tf", TFMessage)
        cls.tool_pose = None

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    @classmethod
    def start_sim(cls, *args):
        """The simulated controller as the system's launch file sets it up: its loaded program is the
        autostart program, which is the one with the External Control node."""
        return Simulator(cls.address, cls.control_port, "--host-address", "127.0.0.1", "--script-sender-port",
                         str(rospy.get_param("~script_sender_port")), "--external-control-program", "zantor.urp",
                         "--loaded-program", "zantor.urp", *args)

    def setUp(self):
        # The spawner has loaded both forwarding controllers, and the autostart has started the robot
        # program.
        self.assertTrue(wait_until(lambda: {JOINT_CONTROLLER, CARTESIAN_CONTROLLER} <= set(self.states())),
                        self.states())
        self.assertTrue(self.program_running(), "the robot program does not run")

    def tearDown(self):
        running = [name for name, state in self.states().items()
                   if state == "running" and name in (JOINT_CONTROLLER, CARTESIAN_CONTROLLER)]
        if running:
            self.assertTrue(self.switch([], running, SwitchControllerRequest.STRICT, False, 0.0).ok)

    # helpers

    def states(self):
        return {c.name: c.state for c in self.list().controller}

    def program_running(self, timeout=TIMEOUT):
        return self.program.wait(lambda m: m.data, timeout) is not None

    def start_controller(self, name):
        self.assertTrue(self.switch([name], [], SwitchControllerRequest.STRICT, False, 0.0).ok, name)
        self.assertEqual("running", self.states()[name])

    def arm(self):
        """Joint positions the simulated controller reports."""
        return [float(v) for v in self.sim.control.get("actual_q").split(",")]

    def published_joints_at(self, target, tolerance=1e-4):
        msg = self.joint_states.wait(lambda m: close(positions(m), target, tolerance), 10.0)
        return msg is not None

    def tool_transform(self):
        """The latest base -> tool0_controller transform on /tf."""
        msg = self.tool.wait(lambda m: any(t.child_frame_id == "tool0_controller" for t in m.transforms), 10.0)
        self.assertIsNotNone(msg, "no tool0_controller on /tf")
        t = next(t for t in msg.transforms if t.child_frame_id == "tool0_controller")
        self.assertEqual("base", t.header.frame_id)
        return t.transform

    @staticmethod
    def joint_goal(start, target, seconds):
        """From where the arm stands (the driver's own action wants the trajectory to begin at 0 s) to
        the target."""
        goal = FollowJointTrajectoryGoal()
        goal.trajectory.joint_names = JOINTS
        goal.trajectory.points = [
            JointTrajectoryPoint(positions=start, velocities=[0.0] * 6, time_from_start=rospy.Duration(0)),
            JointTrajectoryPoint(positions=target, velocities=[0.0] * 6, time_from_start=rospy.Duration(seconds))]
        return goal

    def run_joint_goal(self, action, target):
        client = actionlib.SimpleActionClient(action, FollowJointTrajectoryAction)
        self.assertTrue(client.wait_for_server(rospy.Duration(TIMEOUT)), action)
        client.send_goal(self.joint_goal(self.arm(), target, 1.5))
        self.assertTrue(client.wait_for_result(rospy.Duration(TIMEOUT)), action)
        self.assertEqual(GoalStatus.SUCCEEDED, client.get_state(), client.get_goal_status_text())
        self.assertTrue(close(self.arm(), target, 1e-4), self.arm())
        self.assertTrue(self.published_joints_at(target), "joint_states does not show the goal reached")

    def target_near_arm(self, offset):
        return [q + offset * (1 if i % 2 == 0 else -1) for i, q in enumerate(self.arm())]

    def call_until_success(self, service):
        """A dashboard service, called again while the bridge is still reconnecting."""
        proxy = rospy.ServiceProxy(DRIVER + "dashboard/" + service, Trigger)

        def call():
            try:
                return proxy().success
            except rospy.ServiceException:
                return False

        self.assertTrue(wait_until(call), service)

    def play_unless_running(self):
        """Plays the loaded program (the one that runs the robot program) again after a test stopped it."""
        if not self.program_running(2.0):
            self.call_until_success("play")
            self.assertTrue(self.program_running(), "the robot program does not run again")

    # tests

    def test_joint_states_carry_the_six_joints_and_follow_the_arm(self):
        msg = self.joint_states.wait(lambda m: True)
        self.assertIsNotNone(msg, "no /joint_states")
        self.assertEqual(sorted(JOINTS), sorted(msg.name))
        self.assertEqual(6, len(msg.position))
        self.assertEqual(6, len(msg.velocity))
        moved = self.target_near_arm(0.1)
        self.sim.control.set("actual_q", ",".join(repr(v) for v in moved))
        self.assertTrue(self.published_joints_at(moved, 1e-9), "joint_states does not follow the arm")

    def test_driver_trajectory_action_moves_the_arm(self):
        self.run_joint_goal("/follow_joint_trajectory", self.target_near_arm(0.15))

    def test_pass_through_joint_controller_moves_the_arm(self):
        self.start_controller(JOINT_CONTROLLER)
        self.run_joint_goal("/" + JOINT_CONTROLLER + "/follow_joint_trajectory", self.target_near_arm(0.15))

    def test_pass_through_cartesian_controller_reaches_the_pose(self):
        self.start_controller(CARTESIAN_CONTROLLER)
        start_joints = self.arm()
        start = self.tool_transform()
        target = [start.translation.x + 0.05, start.translation.y - 0.03, start.translation.z - 0.04]
        point = CartesianTrajectoryPoint()
        point.pose.position.x, point.pose.position.y, point.pose.position.z = target
        point.pose.orientation = start.rotation
        point.time_from_start = rospy.Duration(1.5)
        goal = FollowCartesianTrajectoryGoal()
        goal.trajectory.points = [point]
        client = actionlib.SimpleActionClient("/" + CARTESIAN_CONTROLLER + "/follow_cartesian_trajectory",
                                              FollowCartesianTrajectoryAction)
        self.assertTrue(client.wait_for_server(rospy.Duration(TIMEOUT)))
        client.send_goal(goal)
        self.assertTrue(client.wait_for_result(rospy.Duration(TIMEOUT)))
        self.assertEqual(GoalStatus.SUCCEEDED, client.get_state(), client.get_goal_status_text())

        def reached():
            t = self.tool_transform()
            at = [t.translation.x, t.translation.y, t.translation.z]
            q = [t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w]
            q0 = [start.rotation.x, start.rotation.y, start.rotation.z, start.rotation.w]
            same_rotation = abs(abs(sum(a * b for a, b in zip(q, q0))) - 1.0) < 1e-6
            return close(at, target, 1e-4) and same_rotation

        self.assertTrue(wait_until(reached, 10.0), self.tool_transform())
        # The arm got there by moving its joints, and joint_states shows them.
        moved = self.arm()
        self.assertFalse(close(moved, start_joints, 1e-3), moved)
        self.assertTrue(self.published_joints_at(moved))

    def test_forwarding_controller_is_refused_while_no_robot_program_runs(self):
        self.call_until_success("stop")
        self.addCleanup(self.play_unless_running)
        self.assertIsNotNone(self.program.wait(lambda m: not m.data), "the robot program still runs")
        answer = self.switch([JOINT_CONTROLLER], [], SwitchControllerRequest.STRICT, False, 0.0)
        self.assertFalse(answer.ok)
        self.assertNotEqual("running", self.states()[JOINT_CONTROLLER])
        # With the program playing again, the same switch goes through.
        self.call_until_success("play")
        self.assertTrue(self.program_running())
        self.start_controller(JOINT_CONTROLLER)

    def test_system_recovers_when_the_controller_restarts(self):
        self.sim.proc.kill()
        self.sim.stop()
        self.assertIsNotNone(self.program.wait(lambda m: not m.data), "the robot program still counts as running")
        # A controller that comes back is powered off, with the arm somewhere else.
        joints = [0.3, -1.4, 1.4, -1.6, -1.5, 0.2]
        type(self).sim = self.start_sim("--robot-mode", "POWER_OFF", "--joints", ",".join(repr(v) for v in joints))
        self.assertIsNotNone(self.joint_states.wait(lambda m: close(positions(m), joints, 1e-9)),
                             "joint_states does not flow again")
        self.assertIsNotNone(self.mode.wait(lambda m: m.mode == RobotMode.POWER_OFF), "robot_mode stays stale")
        # Powered on and released: the autostart starts the robot program again.
        self.call_until_success("power_on")
        self.call_until_success("brake_release")
        self.assertIsNotNone(self.mode.wait(lambda m: m.mode == RobotMode.RUNNING))
        self.assertTrue(self.program_running(), "the robot program does not run again")
        self.run_joint_goal("/follow_joint_trajectory", self.target_near_arm(0.1))
        self.start_controller(JOINT_CONTROLLER)
        self.run_joint_goal("/" + JOINT_CONTROLLER + "/follow_joint_trajectory", self.target_near_arm(0.1))


if __name__ == "__main__":
    rospy.init_node("system_motion_test")
    rostest.rosrun(PKG, "system_motion", SystemMotionTest)
