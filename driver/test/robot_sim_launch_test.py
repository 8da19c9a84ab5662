#!/usr/bin/env python3
"""The launch file brings up the driver against the simulated controller: live state, reconnects, and a
follow_joint_trajectory goal from a Python actionlib client."""
import time
import unittest

import actionlib
import rospy
import rostest
from actionlib_msgs.msg import GoalStatus
from control_msgs.msg import FollowJointTrajectoryAction, FollowJointTrajectoryGoal
from robot_sim.control_port import ControlPort
from trajectory_msgs.msg import JointTrajectoryPoint
from std_msgs.msg import Bool
from tf2_msgs.msg import TFMessage
from ur_dashboard_msgs.msg import RobotMode, SafetyMode
from ur_msgs.msg import IOStates, ToolDataMsg

from tervala_test_support import JOINTS, PKG, Latest

NS = "/ur_hardware_interface/"


class RobotSimLaunchTest(unittest.TestCase):
    def setUp(self):
        self.sim = ControlPort(rospy.get_param("~sim_address"), rospy.get_param("~control_port"))

    def joints(self):
        return [float(v) for v in self.sim.get("actual_q").split(",")]

    def test_follow_joint_trajectory_moves_the_arm(self):
        client = actionlib.SimpleActionClient("/follow_joint_trajectory", FollowJointTrajectoryAction)
        self.assertTrue(client.wait_for_server(rospy.Duration(30)))
        running = Latest(NS + "robot_program_running", Bool)
        self.assertIsNotNone(running.wait(lambda m: m.data), "the robot program did not connect back")

        start = self.joints()
        target = [q + 0.1 * (i + 1) for i, q in enumerate(start)]
        goal = FollowJointTrajectoryGoal()
        goal.trajectory.joint_names = JOINTS
        goal.trajectory.points = [
            JointTrajectoryPoint(positions=start, velocities=[0.0] * 6, time_from_start=rospy.Duration(0)),
            JointTrajectoryPoint(positions=target, velocities=[0.0] * 6, time_from_start=rospy.Duration(1.5)),
        ]
        client.send_goal(goal)
        self.assertTrue(client.wait_for_result(rospy.Duration(30)))
        self.assertEqual(client.get_state(), GoalStatus.SUCCEEDED)
        self.assertEqual(client.get_result().error_code, 0)
        # Positions travel with six significant digits.
        for q, expected in zip(self.joints(), target):
            self.assertAlmostEqual(q, expected, delta=1e-5)

        # A goal that leaves out a joint is rejected with its code.
        goal.trajectory.joint_names = JOINTS[:5]
        client.send_goal(goal)
        self.assertTrue(client.wait_for_result(rospy.Duration(10)))
        self.assertEqual(client.get_state(), GoalStatus.REJECTED)
        self.assertEqual(client.get_result().error_code, -2)

    def test_live_state_and_reconnect(self):
        tf = Latest("/tf", TFMessage)
        io = Latest(NS + "io_states", IOStates)
        tool = Latest(NS + "tool_data", ToolDataMsg)
        robot_mode = Latest(NS + "robot_mode", RobotMode)
        safety_mode = Latest(NS + "safety_mode", SafetyMode)
        running = Latest(NS + "robot_program_running", Bool)

        def tool0(msg):
            return any(t.header.frame_id == "base" and t.child_frame_id == "tool0_controller" for t in msg.transforms)

        self.assertIsNotNone(tf.wait(tool0), "no TCP transform on /tf")
        self.assertIsNotNone(robot_mode.wait(lambda m: m.mode == RobotMode.RUNNING))
        self.assertIsNotNone(safety_mode.wait(lambda m: m.mode == SafetyMode.NORMAL))
        self.assertIsNotNone(tool.wait(lambda m: True))
        # The headless robot program connects back.
        self.assertIsNotNone(running.wait(lambda m: m.data))

        self.sim.command("set digital_in_3 1")
        self.assertIsNotNone(io.wait(lambda m: m.digital_in_states[3].state), "input 3 not seen")

        # The stream drops; the driver reconnects and the state is live again.
        self.sim.command("fault close rtde")
        time.sleep(0.5)
        self.sim.command("set digital_in_3 0")
        self.sim.command("set digital_in_5 1")
        self.assertIsNotNone(io.wait(lambda m: m.digital_in_states[5].state and not m.digital_in_states[3].state),
                             "no live state after the stream dropped")
        count = tf.count
        self.assertIsNotNone(tf.wait(lambda m: tf.count > count + 10))


if __name__ == "__main__":
    rospy.init_node("robot_sim_launch_test")
    rostest.rosrun(PKG, "robot_sim_launch", RobotSimLaunchTest)
