#!/usr/bin/env python3
"""The driver program against a controller that answers the RTDE handshake but sends no data: the
reconnect loop pauses, and the robot program keeps running. Address 127.0.0.197, ports 24470-24479."""
import os
import time
import unittest

import rospy
import rostest
from roslib.packages import get_pkg_dir
from std_msgs.msg import Bool
from ur_msgs.msg import IOStates

from tervala_test_support import PKG, Driver, Latest, Simulator, set_driver_params

ADDRESS = "127.0.0.197"
PORT_BASE = 24470


class LinkFaultsNodeTest(unittest.TestCase):
    def test_a_controller_that_sends_no_data_is_retried_once_a_second(self):
        sim = Simulator(ADDRESS, PORT_BASE + 9, "--host-address", "127.0.0.1", "--script-sender-port",
                        str(PORT_BASE + 1))
        self.addCleanup(sim.stop)
        ns = "/link_hold"
        resources = os.path.join(get_pkg_dir(PKG), "resources")
        set_driver_params(ns, robot_ip=ADDRESS, reverse_ip="127.0.0.1", reverse_port=PORT_BASE,
                          script_sender_port=PORT_BASE + 1, trajectory_port=PORT_BASE + 2,
                          script_command_port=PORT_BASE + 3,
                          script_file=os.path.join(get_pkg_dir("ur_client_library"), "resources",
                                                   "external_control.urscript"),
                          output_recipe_file=os.path.join(resources, "rtde_output_recipe.txt"),
                          input_recipe_file=os.path.join(resources, "rtde_input_recipe.txt"))
        states = []
        states_sub = rospy.Subscriber(ns + "/ur_hardware_interface/robot_program_running", Bool,
                                      lambda m: states.append(m.data), queue_size=100)
        self.addCleanup(states_sub.unregister)
        running = Latest(ns + "/ur_hardware_interface/robot_program_running", Bool)
        io = Latest(ns + "/ur_hardware_interface/io_states", IOStates)
        driver = Driver(ns)
        self.addCleanup(driver.kill)
        self.assertIsNotNone(running.wait(lambda m: m.data), "\n".join(driver.output()))
        self.assertIsNotNone(io.wait(lambda m: True))

        attempts = driver.count("Initializing urdriver")
        sim.control.command("fault rtde_hold on")
        time.sleep(5.0)
        attempts = driver.count("Initializing urdriver") - attempts
        print("[ measure ] connection attempts in 5 s while the controller sends no data: %d" % attempts)
        print("[ measure ] robot programs sent: %d" % driver.count("Sending the robot program"))
        # One attempt, then one a second at most (plus the attempt's own time).
        self.assertGreaterEqual(attempts, 2, "\n".join(driver.output()))
        self.assertLessEqual(attempts, 6, "\n".join(driver.output()))
        self.assertGreaterEqual(driver.count("Reconnecting failed."), 1)

        sim.control.command("fault rtde_hold off")
        sim.control.set("digital_in_6", 1)
        self.assertIsNotNone(io.wait(lambda m: m.digital_in_states[6].state, 10.0), "\n".join(driver.output()))
        # The program went out once, at the start, and ran all along.
        self.assertEqual(driver.count("Sending the robot program"), 1, "\n".join(driver.output()))
        self.assertEqual(sim.control.get("external_control"), "1")
        self.assertNotIn(False, states[states.index(True):])


if __name__ == "__main__":
    rospy.init_node("link_faults_node_test")
    rostest.rosrun(PKG, "link_faults_node", LinkFaultsNodeTest)
