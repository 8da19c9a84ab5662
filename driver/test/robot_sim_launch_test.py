#!/usr/bin/env python3
"""The launch file brings up the driver against the simulated controller: live state, reconnects."""
import threading
import time
import unittest

import rospy
import rostest
from robot_sim.control_port import ControlPort
from std_msgs.msg import Bool
from tf2_msgs.msg import TFMessage
from ur_dashboard_msgs.msg import RobotMode, SafetyMode
from ur_msgs.msg import IOStates, ToolDataMsg

PKG = "tervala"
NS = "/ur_hardware_interface/"


class Latest:
    """Last message and message count of one topic."""

    def __init__(self, topic, msg_type):
        self.lock = threading.Lock()
        self.msg = None
        self.count = 0
        self.sub = rospy.Subscriber(topic, msg_type, self.callback, queue_size=100)

    def callback(self, msg):
        with self.lock:
            self.msg = msg
            self.count += 1

    def wait(self, condition, timeout=30.0):
        deadline = time.time() + timeout
        while time.time() < deadline and not rospy.is_shutdown():
            with self.lock:
                if self.msg is not None and condition(self.msg):
                    return self.msg
            time.sleep(0.02)
        return None


class RobotSimLaunchTest(unittest.TestCase):
    def setUp(self):
        self.sim = ControlPort(rospy.get_param("~sim_address"), rospy.get_param("~control_port"))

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
