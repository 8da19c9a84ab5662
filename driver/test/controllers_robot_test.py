#!/usr/bin/env python3
"""The controllers through the driver's controller manager against the simulated controller:
joint_states, the pass-through joint and Cartesian controllers, list_controller_types, the spawner,
and URScript on script_command moving the arm."""
import math
import os
import signal
import subprocess
import threading
import time
import unittest

import actionlib
import rospy
import rostest
from actionlib_msgs.msg import GoalStatus
from cartesian_control_msgs.msg import (CartesianTrajectoryPoint, FollowCartesianTrajectoryAction,
                                        FollowCartesianTrajectoryGoal)
from control_msgs.msg import (FollowJointTrajectoryAction, FollowJointTrajectoryActionResult,
                              FollowJointTrajectoryFeedback, FollowJointTrajectoryGoal, FollowJointTrajectoryResult)
from controller_manager_msgs.srv import (ListControllers, ListControllerTypes, LoadController, SwitchController,
                                         SwitchControllerRequest, UnloadController)
from robot_sim.control_port import ControlPort
from sensor_msgs.msg import JointState
from std_msgs.msg import Bool, String
from std_srvs.srv import Trigger
from trajectory_msgs.msg import JointTrajectoryPoint

PKG = "tervala"
DRIVER = "/ur_hardware_interface/"
CM = "/controller_manager/"
JOINTS = ["shoulder_pan_joint", "shoulder_lift_joint", "elbow_joint", "wrist_1_joint", "wrist_2_joint", "wrist_3_joint"]
HOME = [0.0, -1.5708, 1.5708, -1.5708, -1.5708, 0.0]
JOINT_ACTION = "/forward_joint_traj_controller/follow_joint_trajectory"
CARTESIAN_ACTION = "/forward_cartesian_traj_controller/follow_cartesian_trajectory"


def wait_until(condition, timeout=30.0):
    deadline = time.time() + timeout
    while time.time() < deadline and not rospy.is_shutdown():
        if condition():
            return True
        time.sleep(0.02)
    return False


def vector(text):
    return [float(v) for v in text.split(",")]


class Latest:
    """Last message and message count of one topic."""

    def __init__(self, topic, msg_type):
        self.lock = threading.Lock()
        self.msgs = []
        self.sub = rospy.Subscriber(topic, msg_type, self.callback, queue_size=1000)

    def callback(self, msg):
        with self.lock:
            self.msgs.append(msg)

    def all(self):
        with self.lock:
            return list(self.msgs)

    def last(self):
        with self.lock:
            return self.msgs[-1] if self.msgs else None

    def close(self):
        self.sub.unregister()


class ControllersRobotTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = ControlPort(rospy.get_param("~sim_address"), rospy.get_param("~control_port"))
        for name in ("load_controller", "unload_controller", "switch_controller", "list_controllers",
                     "list_controller_types"):
            rospy.wait_for_service(CM + name, timeout=60)
        cls.load = rospy.ServiceProxy(CM + "load_controller", LoadController)
        cls.unload = rospy.ServiceProxy(CM + "unload_controller", UnloadController)
        cls.switch = rospy.ServiceProxy(CM + "switch_controller", SwitchController)
        cls.list = rospy.ServiceProxy(CM + "list_controllers", ListControllers)
        cls.types = rospy.ServiceProxy(CM + "list_controller_types", ListControllerTypes)
        cls.program = Latest(DRIVER + "robot_program_running", Bool)

    def setUp(self):
        self.ensure_program()
        self.sim.set("actual_q", ",".join(str(v) for v in HOME))

    def tearDown(self):
        running = [c.name for c in self.list().controller if c.state == "running"]
        if running:
            self.assertTrue(self.switch([], running, SwitchControllerRequest.STRICT, False, 0.0).ok)
        for c in self.list().controller:
            self.assertTrue(self.unload(c.name).ok, c.name)

    # helpers

    def ensure_program(self):
        """The headless robot program runs (a script on the primary interface replaces it)."""
        if wait_until(lambda: self.program.last() is not None and self.program.last().data, 5.0):
            return
        rospy.ServiceProxy(DRIVER + "resend_robot_program", Trigger)()
        self.assertTrue(wait_until(lambda: self.program.last() is not None and self.program.last().data),
                        "the robot program does not run")

    def start(self, *names):
        for name in names:
            self.assertTrue(self.load(name).ok, name)
        self.assertTrue(self.switch(list(names), [], SwitchControllerRequest.STRICT, False, 0.0).ok)

    def states(self):
        return {c.name: c.state for c in self.list().controller}

    def sim_q(self):
        return vector(self.sim.get("actual_q"))

    def at(self, target, tolerance=1e-4):
        return max(abs(a - b) for a, b in zip(self.sim_q(), target)) < tolerance

    @staticmethod
    def joint_goal(names, positions, seconds):
        goal = FollowJointTrajectoryGoal()
        goal.trajectory.joint_names = names
        goal.trajectory.points = [JointTrajectoryPoint(positions=positions, velocities=[0.0] * len(positions),
                                                       time_from_start=rospy.Duration(seconds))]
        return goal

    def joint_client(self):
        client = actionlib.SimpleActionClient(JOINT_ACTION, FollowJointTrajectoryAction)
        self.assertTrue(client.wait_for_server(rospy.Duration(10)))
        return client

    # tests

    def test_controller_types_are_listed(self):
        answer = self.types()
        listed = dict(zip(answer.types, answer.base_classes))
        for t in ("joint_state_controller/JointStateController", "pass_through_controllers/JointTrajectoryController",
                  "pass_through_controllers/CartesianTrajectoryController"):
            self.assertEqual("controller_interface::ControllerBase", listed.get(t), t)

    def test_spawner_starts_and_takes_down_its_controllers(self):
        states = Latest("/joint_states", JointState)
        spawner = subprocess.Popen(["rosrun", "controller_manager", "spawner", "joint_state_controller"])
        try:
            self.assertTrue(wait_until(lambda: self.states().get("joint_state_controller") == "running"))
            # The six joints, following the simulated arm.
            self.assertTrue(wait_until(lambda: states.last() is not None))
            msg = states.last()
            self.assertEqual(sorted(JOINTS), list(msg.name))
            self.assertEqual(6, len(msg.position))
            moved = [0.3, -1.2, 1.4, -1.6, -1.5, 0.2]
            self.sim.set("actual_q", ",".join(str(v) for v in moved))

            def follows():
                m = states.last()
                return all(abs(m.position[m.name.index(j)] - v) < 1e-6 for j, v in zip(JOINTS, moved))

            self.assertTrue(wait_until(follows, 10.0), "joint_states does not follow the arm")
            stamps = [m.header.stamp.to_sec() for m in states.all()[-20:]]
            self.assertTrue(all(b > a for a, b in zip(stamps, stamps[1:])))
        finally:
            spawner.send_signal(signal.SIGINT)
            self.assertEqual(0, spawner.wait(60))
        self.assertNotIn("joint_state_controller", self.states())
        count = len(states.all())
        time.sleep(0.5)
        self.assertEqual(count, len(states.all()), "joint_states still published")
        states.close()

        stopped = subprocess.Popen(["rosrun", "controller_manager", "spawner", "--stopped", "--shutdown-timeout", "10",
                                    "forward_joint_traj_controller", "no_such_controller"])
        try:
            self.assertTrue(wait_until(lambda: self.states().get("forward_joint_traj_controller") == "initialized"))
            time.sleep(1.0)
            self.assertEqual({"forward_joint_traj_controller": "initialized"}, self.states())
        finally:
            stopped.send_signal(signal.SIGINT)
            self.assertEqual(0, stopped.wait(60))
        self.assertEqual({}, self.states())

    def test_joint_goal_moves_the_arm_and_succeeds_once(self):
        self.start("forward_joint_traj_controller")
        results = Latest(JOINT_ACTION + "/result", FollowJointTrajectoryActionResult)
        feedback = []
        client = self.joint_client()
        target = [0.4, -1.3, 1.2, -1.4, -1.6, 0.3]
        # Listed in another order than the robot's: the controller sorts the points.
        order = [2, 0, 1, 5, 3, 4]
        goal = self.joint_goal([JOINTS[i] for i in order], [target[i] for i in order], 2.0)
        client.send_goal(goal, feedback_cb=feedback.append)
        self.assertTrue(client.wait_for_result(rospy.Duration(20)))
        self.assertEqual(GoalStatus.SUCCEEDED, client.get_state())
        self.assertEqual(FollowJointTrajectoryResult.SUCCESSFUL, client.get_result().error_code)
        self.assertTrue(self.at(target), self.sim_q())
        self.assertTrue(feedback, "no feedback")
        self.assertEqual(JOINTS, list(feedback[-1].joint_names))
        self.assertEqual(6, len(feedback[-1].actual.positions))
        time.sleep(0.5)
        self.assertEqual(1, len(results.all()))
        results.close()

    def test_goal_with_wrong_joints_is_rejected(self):
        self.start("forward_joint_traj_controller")
        client = self.joint_client()
        names = JOINTS[:5] + ["elbow"]
        client.send_goal(self.joint_goal(names, [0.5] * 6, 1.0))
        self.assertTrue(client.wait_for_result(rospy.Duration(10)))
        self.assertEqual(GoalStatus.REJECTED, client.get_state())
        self.assertEqual(FollowJointTrajectoryResult.INVALID_JOINTS, client.get_result().error_code)
        time.sleep(0.5)
        self.assertTrue(self.at(HOME))

    def test_cancel_and_preempt_end_each_goal_once(self):
        self.start("forward_joint_traj_controller")
        results = Latest(JOINT_ACTION + "/result", FollowJointTrajectoryActionResult)
        far = [1.5, -1.5708, 1.5708, -1.5708, -1.5708, 0.0]

        canceled = self.joint_client()
        canceled.send_goal(self.joint_goal(JOINTS, far, 5.0))
        self.assertTrue(wait_until(lambda: self.sim_q()[0] > 0.05, 10.0), "the arm does not move")
        canceled.cancel_goal()
        self.assertTrue(canceled.wait_for_result(rospy.Duration(10)))
        self.assertEqual(GoalStatus.PREEMPTED, canceled.get_state())
        time.sleep(0.3)
        stopped_at = self.sim_q()[0]
        time.sleep(0.3)
        self.assertEqual(stopped_at, self.sim_q()[0], "the arm goes on after the cancel")
        self.assertLess(stopped_at, 1.0)

        first = self.joint_client()
        second = self.joint_client()
        first.send_goal(self.joint_goal(JOINTS, far, 5.0))
        self.assertTrue(wait_until(lambda: self.sim_q()[0] > stopped_at + 0.05, 10.0))
        target = [0.2, -1.4, 1.5, -1.5, -1.5, 0.1]
        second.send_goal(self.joint_goal(JOINTS, target, 1.5))
        self.assertTrue(first.wait_for_result(rospy.Duration(10)))
        self.assertEqual(GoalStatus.PREEMPTED, first.get_state())
        self.assertTrue(second.wait_for_result(rospy.Duration(20)))
        self.assertEqual(GoalStatus.SUCCEEDED, second.get_state())
        self.assertTrue(self.at(target), self.sim_q())
        time.sleep(0.5)
        ids = [r.status.goal_id.id for r in results.all()]
        self.assertEqual(3, len(ids))
        self.assertEqual(3, len(set(ids)), "a goal ended twice")
        results.close()

    def test_cartesian_goal_reaches_its_pose(self):
        self.start("forward_cartesian_traj_controller")
        client = actionlib.SimpleActionClient(CARTESIAN_ACTION, FollowCartesianTrajectoryAction)
        self.assertTrue(client.wait_for_server(rospy.Duration(10)))
        pose = vector(self.sim.get("actual_TCP_pose"))
        target = [pose[0] + 0.05, pose[1] - 0.03, pose[2] - 0.04] + pose[3:]
        angle = math.sqrt(sum(v * v for v in pose[3:]))
        axis = [v / angle for v in pose[3:]] if angle > 0 else [0.0, 0.0, 0.0]
        point = CartesianTrajectoryPoint()
        point.pose.position.x, point.pose.position.y, point.pose.position.z = target[:3]
        s = math.sin(angle / 2)
        point.pose.orientation.x, point.pose.orientation.y, point.pose.orientation.z = [a * s for a in axis]
        point.pose.orientation.w = math.cos(angle / 2)
        point.time_from_start = rospy.Duration(1.5)
        goal = FollowCartesianTrajectoryGoal()
        goal.trajectory.points = [point]
        client.send_goal(goal)
        self.assertTrue(client.wait_for_result(rospy.Duration(20)))
        self.assertEqual(GoalStatus.SUCCEEDED, client.get_state())
        reached = vector(self.sim.get("actual_TCP_pose"))
        for a, b in zip(reached[:3], target[:3]):
            self.assertAlmostEqual(a, b, places=4)

    def test_movej_on_script_command_moves_the_arm(self):
        script = rospy.Publisher(DRIVER + "script_command", String, queue_size=1)
        self.assertTrue(wait_until(lambda: script.get_num_connections() > 0))
        target = [0.6, -1.4, 1.4, -1.5708, -1.5708, 0.2]
        script.publish(String(data="movej([%s], a=1.4, v=1.05, t=1.0)" % ", ".join(str(v) for v in target)))
        self.assertTrue(wait_until(lambda: self.at(target, 1e-6), 15.0), self.sim_q())
        script.unregister()


if __name__ == "__main__":
    rospy.init_node("controllers_robot_test")
    rostest.rosrun(PKG, "controllers_robot", ControllersRobotTest)
