#!/usr/bin/env python3
"""The driver program's control loop against the simulated controller: the controller reset after a
reconnect, SIGINT while connected, and a read that fails on every cycle."""
import os
import re
import signal
import tempfile
import time
import unittest

import rospy
import rostest
from controller_manager_msgs.srv import LoadController, SwitchController, SwitchControllerRequest
from roslib.packages import get_pkg_dir
from std_msgs.msg import Bool, UInt32
from ur_dashboard_msgs.msg import RobotMode
from ur_msgs.msg import IOStates
from ur_msgs.srv import SetSpeedSliderFraction

from tervala_test_support import PKG, Driver, Latest, Simulator, set_driver_params

FATAL_LINE = re.compile(r"\[FATAL\] \[(\d+\.\d+)\]: (.*)$")
ANSI = re.compile(r"\x1b\[[0-9;]*m")
MISSING_TCP_OFFSET = "Did not find 'tcp_offset' in data sent from robot. This should not happen!"


def recipe_without(field):
    """A copy of the driver's output recipe without one field."""
    with open(os.path.join(get_pkg_dir(PKG), "resources", "rtde_output_recipe.txt")) as f:
        names = [line.strip() for line in f if line.strip() and line.strip() != field]
    out = tempfile.NamedTemporaryFile("w", prefix="tervala_recipe_", suffix=".txt", delete=False)
    out.write("\n".join(names) + "\n")
    out.close()
    return out.name


class ControlLoopTest(unittest.TestCase):
    def start(self, ns, address, port_base, headless, series="e-series", **overrides):
        """The simulated controller on address and the driver connected to it. Host ports:
        port_base to port_base + 3; the control port is port_base + 9."""
        sim = Simulator(address, port_base + 9, "--series", series, "--host-address", "127.0.0.1",
                        "--script-sender-port", str(port_base + 1))
        self.addCleanup(sim.stop)
        ur_client_library = get_pkg_dir("ur_client_library")
        params = {
            "robot_ip": address,
            "reverse_ip": "127.0.0.1",
            "reverse_port": port_base,
            "script_sender_port": port_base + 1,
            "trajectory_port": port_base + 2,
            "script_command_port": port_base + 3,
            "headless_mode": headless,
            "script_file": os.path.join(ur_client_library, "resources", "external_control.urscript"),
            "output_recipe_file": os.path.join(get_pkg_dir(PKG), "resources", "rtde_output_recipe.txt"),
            "input_recipe_file": os.path.join(get_pkg_dir(PKG), "resources", "rtde_input_recipe.txt"),
            "kinematics/hash": sim.control.get("calibration_hash"),
        }
        params.update(overrides)
        set_driver_params(ns, **params)
        driver = Driver(ns, {"ROSCONSOLE_FORMAT": "[${severity}] [${time}]: ${message}"})
        # Cleanups run in reverse: the driver ends before the simulated controller.
        self.addCleanup(driver.kill)
        return sim, driver

    def test_reconnect_resets_the_controllers_exactly_once(self):
        # Without headless mode no robot program runs, so a reconnect is the only reason for a reset.
        ns = "/loop_reset"
        rospy.set_param(ns + "/reset_recorder/type", "tervala_test::ResetRecordingController")
        rospy.set_param(ns + "/controller_manager/plugin_libraries", ["tervala_test_controllers"])
        sim, driver = self.start(ns, "127.0.0.215", 24700, headless=False)
        robot_mode = Latest(ns + "/ur_hardware_interface/robot_mode", RobotMode)
        io = Latest(ns + "/ur_hardware_interface/io_states", IOStates)
        self.assertIsNotNone(robot_mode.wait(lambda m: m.mode == RobotMode.RUNNING), "\n".join(driver.output()))

        rospy.wait_for_service(ns + "/controller_manager/switch_controller", 30)
        load = rospy.ServiceProxy(ns + "/controller_manager/load_controller", LoadController)
        switch = rospy.ServiceProxy(ns + "/controller_manager/switch_controller", SwitchController)
        self.assertTrue(load("reset_recorder").ok, "\n".join(driver.output()))
        starts = Latest(ns + "/reset_recorder/starts", UInt32)
        stops = Latest(ns + "/reset_recorder/stops", UInt32)
        self.assertTrue(switch(["reset_recorder"], [], SwitchControllerRequest.STRICT, False, 5.0).ok)
        self.assertIsNotNone(starts.wait(lambda m: m.data == 1))
        self.assertIsNotNone(stops.wait(lambda m: m.data == 0))

        for reconnect in (1, 2):
            sim.control.command("fault close rtde")
            # The controller manager resets a running controller by stopping and starting it.
            self.assertIsNotNone(starts.wait(lambda m: m.data >= 1 + reconnect), "\n".join(driver.output()))
            # The loop runs on: an input set now reaches io_states, and many cycles pass meanwhile.
            pin = 2 + reconnect
            sim.control.set("digital_in_%d" % pin, 1)
            self.assertIsNotNone(io.wait(lambda m: m.digital_in_states[pin].state))
            count = io.count
            self.assertIsNotNone(io.wait(lambda m: io.count > count + 50))
            self.assertEqual(starts.msg.data, 1 + reconnect)
            self.assertEqual(stops.msg.data, reconnect)
        self.assertEqual(driver.count("Could not get fresh data package from robot"), 2)
        self.assertEqual(driver.count("Initializing urdriver"), 3)

    def test_sigint_while_connected(self):
        ns = "/loop_sigint"
        sim, driver = self.start(ns, "127.0.0.216", 24710, headless=True)
        running = Latest(ns + "/ur_hardware_interface/robot_program_running", Bool)
        self.assertIsNotNone(running.wait(lambda m: m.data), "\n".join(driver.output()))
        self.assertEqual(sim.control.get("external_control"), "1")

        driver.proc.send_signal(signal.SIGINT)
        self.assertEqual(driver.wait(30), 2, "\n".join(driver.output()))
        out = driver.output()
        self.assertEqual(out.count("Interrupt signal (2) received."), 1, "\n".join(out))
        self.assertEqual(driver.count("Shutting down."), 0)
        self.assertEqual(driver.count("terminate called"), 0)
        # The robot program's connections to the host are gone, so the program has ended.
        deadline = time.time() + 10
        while time.time() < deadline and sim.control.get("external_control") != "0":
            time.sleep(0.05)
        self.assertEqual(sim.control.get("external_control"), "0")
        self.assertIsNone(sim.proc.poll())

    def test_failing_read_logs_fatal_on_every_cycle(self):
        # A CB3 controller sends 125 data packages per second; each cycle reads one.
        ns = "/loop_fatal"
        recipe = recipe_without("tcp_offset")
        self.addCleanup(os.remove, recipe)
        sim, driver = self.start(ns, "127.0.0.217", 24720, headless=False, series="cb3", output_recipe_file=recipe)

        def fatal_lines():
            lines = []
            for line in driver.output():
                m = FATAL_LINE.search(ANSI.sub("", line))
                if m:
                    lines.append((float(m.group(1)), m.group(2)))
            return lines

        self.assertTrue(driver.wait_for("[FATAL]", 30), "\n".join(driver.output()))
        # The node keeps serving while every cycle fails, and the robot connection stays up.
        rospy.wait_for_service(ns + "/ur_hardware_interface/set_speed_slider", 30)
        slider = rospy.ServiceProxy(ns + "/ur_hardware_interface/set_speed_slider", SetSpeedSliderFraction)
        self.assertTrue(slider(0.25).success)
        deadline = time.time() + 10
        while time.time() < deadline and sim.control.get("target_speed_fraction") != "0.25":
            time.sleep(0.05)
        self.assertEqual(sim.control.get("target_speed_fraction"), "0.25")
        answered = len(fatal_lines())
        time.sleep(2.0)

        lines = fatal_lines()
        self.assertIsNone(driver.proc.poll())
        self.assertGreater(len(lines), answered)
        self.assertEqual(set(text for _, text in lines), {MISSING_TCP_OFFSET})
        stamps = [t for t, _ in lines]
        rate = (len(stamps) - 1) / (stamps[-1] - stamps[0])
        gap = max(b - a for a, b in zip(stamps, stamps[1:]))
        # One line per cycle: never more than the packages that pace the loop, and no pause.
        self.assertLessEqual(rate, 125 * 1.2, "%d FATAL lines at %.1f/s" % (len(stamps), rate))
        self.assertGreaterEqual(rate, 25, "%d FATAL lines at %.1f/s" % (len(stamps), rate))
        self.assertLess(gap, 1.0)
        self.assertEqual(driver.count("Initializing urdriver"), 1)
        self.assertEqual(driver.count("Could not get fresh data package from robot"), 0)

        driver.proc.send_signal(signal.SIGINT)
        self.assertEqual(driver.wait(30), 2, "\n".join(line for line in driver.output() if "[FATAL]" not in line))


if __name__ == "__main__":
    rospy.init_node("control_loop_test")
    rostest.rosrun(PKG, "control_loop", ControlLoopTest)
