#!/usr/bin/env python3
"""The driver program against a controller that answers the RTDE handshake but sends no data: the
reconnect loop pauses, and the robot program keeps running. Address 127.0.0.197, ports 24470-24479."""
import os
import subprocess
import threading
import time
import unittest

import rospy
import rostest
from roslib.packages import find_node, get_pkg_dir
from robot_sim.control_port import ControlPort
from std_msgs.msg import Bool
from ur_msgs.msg import IOStates

from node_lifecycle_test import Driver, set_driver_params

PKG = "tervala"
ADDRESS = "127.0.0.197"
PORT_BASE = 24470
CONTROL_PORT = PORT_BASE + 9


class Recorder:
    """Every message of one topic."""

    def __init__(self, topic, msg_type):
        self.lock = threading.Lock()
        self.messages = []
        self.sub = rospy.Subscriber(topic, msg_type, self.callback, queue_size=1000)

    def callback(self, msg):
        with self.lock:
            self.messages.append(msg)

    def wait(self, condition, timeout=30.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            with self.lock:
                if self.messages and condition(self.messages[-1]):
                    return True
            time.sleep(0.02)
        return False


class LinkFaultsNodeTest(unittest.TestCase):
    def test_a_controller_that_sends_no_data_is_retried_once_a_second(self):
        exe = find_node("robot_sim", "robot_sim")[0]
        sim = subprocess.Popen([exe, "--address", ADDRESS, "--control-port", str(CONTROL_PORT), "--host-address",
                                "127.0.0.1", "--script-sender-port", str(PORT_BASE + 1), "--log-level", "warn"])
        self.addCleanup(sim.wait)
        self.addCleanup(sim.terminate)
        control = ControlPort(ADDRESS, CONTROL_PORT)
        self.addCleanup(control.close)

        ns = "/link_hold"
        resources = os.path.join(get_pkg_dir(PKG), "resources")
        set_driver_params(ns, robot_ip=ADDRESS, reverse_ip="127.0.0.1", reverse_port=PORT_BASE,
                          script_sender_port=PORT_BASE + 1, trajectory_port=PORT_BASE + 2,
                          script_command_port=PORT_BASE + 3,
                          script_file=os.path.join(get_pkg_dir("ur_client_library"), "resources",
                                                   "external_control.urscript"),
                          output_recipe_file=os.path.join(resources, "rtde_output_recipe.txt"),
                          input_recipe_file=os.path.join(resources, "rtde_input_recipe.txt"))
        running = Recorder(ns + "/ur_hardware_interface/robot_program_running", Bool)
        io = Recorder(ns + "/ur_hardware_interface/io_states", IOStates)
        driver = Driver(ns)
        self.addCleanup(driver.kill)
        self.assertTrue(running.wait(lambda m: m.data), "\n".join(driver.output()))
        self.assertTrue(io.wait(lambda m: True))

        attempts = driver.count("Initializing urdriver")
        control.command("fault rtde_hold on")
        time.sleep(5.0)
        attempts = driver.count("Initializing urdriver") - attempts
        print("[ measure ] connection attempts in 5 s while the controller sends no data: %d" % attempts)
        print("[ measure ] robot programs sent: %d" % driver.count("Sending the robot program"))
        # One attempt, then one a second at most (plus the attempt's own time).
        self.assertGreaterEqual(attempts, 2, "\n".join(driver.output()))
        self.assertLessEqual(attempts, 6, "\n".join(driver.output()))
        self.assertTrue(driver.count("Reconnecting failed.") >= 1)

        control.command("fault rtde_hold off")
        control.set("digital_in_6", 1)
        self.assertTrue(io.wait(lambda m: m.digital_in_states[6].state, 10.0), "\n".join(driver.output()))
        # The program went out once, at the start, and ran all along.
        self.assertEqual(driver.count("Sending the robot program"), 1, "\n".join(driver.output()))
        self.assertEqual(control.get("external_control"), "1")
        with running.lock:
            states = [m.data for m in running.messages]
        self.assertNotIn(False, states[states.index(True):])


if __name__ == "__main__":
    rospy.init_node("link_faults_node_test")
    rostest.rosrun(PKG, "link_faults_node", LinkFaultsNodeTest)
