#!/usr/bin/env python3
"""The driver program's exit statuses and its reconnect messages while no robot answers."""
import signal
import time
import unittest

import rosnode
import rospy
import rostest

from tervala_test_support import PKG, Driver, set_driver_params


class NodeLifecycleTest(unittest.TestCase):
    def run_until_started(self, ns):
        set_driver_params(ns)
        driver = Driver(ns)
        self.addCleanup(driver.kill)
        self.assertTrue(driver.wait_for("Loaded tervala hardware_interface", 30), "\n".join(driver.output()))
        return driver

    def test_missing_parameter_exits_with_1(self):
        ns = "/lifecycle_missing"
        set_driver_params(ns, script_file=None)
        driver = Driver(ns)
        self.addCleanup(driver.kill)
        self.assertEqual(driver.wait(30), 1)
        out = driver.output()
        self.assertEqual(driver.count("Required parameter %s/ur_hardware_interface/script_file not given." % ns), 1,
                         "\n".join(out))
        self.assertEqual(driver.count("Could not correctly initialize robot. Exiting"), 1)
        # No connection was tried.
        self.assertEqual(driver.count("Initializing urdriver"), 0)

    def test_missing_joints_ends_with_failure_status(self):
        ns = "/lifecycle_nojoints"
        set_driver_params(ns, joints=None)
        driver = Driver(ns)
        self.addCleanup(driver.kill)
        self.assertEqual(driver.wait(30), 1)
        self.assertEqual(driver.count("Cannot find required parameter %s/ur_hardware_interface/joints on the "
                                      "parameter server." % ns), 2)

    def test_sigint_prints_the_signal_and_exits_with_it(self):
        driver = self.run_until_started("/lifecycle_sigint")
        driver.proc.send_signal(signal.SIGINT)
        self.assertEqual(driver.wait(30), 2)
        self.assertIn("Interrupt signal (2) received.", driver.output())
        self.assertEqual(driver.count("Shutting down."), 0)

    def test_ros_shutdown_exits_with_0(self):
        ns = "/lifecycle_shutdown"
        driver = self.run_until_started(ns)
        rosnode.kill_nodes([ns + "/ur_hardware_interface"])
        self.assertEqual(driver.wait(30), 0)
        self.assertEqual(driver.count("Shutting down."), 1, "\n".join(driver.output()))
        self.assertEqual(driver.count("Interrupt signal"), 0)

    def test_reconnect_messages_are_throttled(self):
        driver = self.run_until_started("/lifecycle_throttle")
        # Attempts come about once a second; the two loop messages at most once per 5 s each.
        self.assertTrue(driver.wait_for("Reconnecting failed.", 30), "\n".join(driver.output()))
        first = time.time()
        while time.time() - first < 7.0:
            time.sleep(0.1)
        attempts = driver.count("Initializing urdriver")
        not_connected = driver.count("Ur Client not connected. Trying to reconnect..")
        failed = driver.count("Reconnecting failed.")
        self.assertGreaterEqual(attempts, 5, "\n".join(driver.output()))
        self.assertLessEqual(not_connected, 2)
        self.assertLessEqual(failed, 2)
        self.assertGreaterEqual(not_connected, 1)
        driver.proc.send_signal(signal.SIGINT)
        self.assertEqual(driver.wait(30), 2)


if __name__ == "__main__":
    rospy.init_node("node_lifecycle_test")
    rostest.rosrun(PKG, "node_lifecycle", NodeLifecycleTest)
