#!/usr/bin/env python3
"""The autostart beside the driver and the simulated controller: the configured program is restarted
whenever the robot becomes RUNNING, and another loaded program is left alone."""
import time
import unittest

import rospy
import rostest
from robot_sim.control_port import ControlPort

from adapter_test_support import RosoutLog, wait_until

PKG = "zantor_ur_io_adapter"
NODE = "/zantor_io_client_adapter"
RESTART = ["get loaded program\n", "stop\n", "running\n", "load /programs/zantor.urp\n", "get loaded program\n",
           "play\n"]


def collapse(lines):
    out = []
    for line in lines:
        if not (line == "running\n" and out and out[-1] == line):
            out.append(line)
    return out


class AutostartSimTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = ControlPort(rospy.get_param("~sim_address"), rospy.get_param("~control_port"))
        cls.log = RosoutLog()
        rospy.wait_for_service("/run_program", timeout=60)
        assert cls.log.connected([NODE])

    def playing(self):
        return self.sim.get("runtime_state") == "2"

    def become_running(self):
        """Leaves RUNNING (which stops the program) and comes back."""
        self.sim.set("robot_mode", "IDLE")
        self.assertTrue(wait_until(lambda: not self.playing(), 10))
        time.sleep(0.5)
        self.sim.command("clear")
        self.sim.set("robot_mode", "RUNNING")

    def test_autostart(self):
        # The driver's first robot mode after start-up is RUNNING: the program is restarted once.
        self.assertTrue(wait_until(self.playing, 60))
        self.assertEqual(self.sim.get("loaded_program"), "/programs/zantor.urp")

        # Each return to RUNNING restarts it again.
        for _ in range(2):
            # (The line of the restart at start-up may still be on its way.)
            triggered = self.log.count(NODE, "INFO", "[UrProgramLoader] Autostart UR program triggered.")
            self.become_running()
            self.assertTrue(wait_until(self.playing, 20))
            self.assertTrue(wait_until(lambda: self.log.count(
                NODE, "INFO", "[UrProgramLoader] Autostart UR program triggered.") >= triggered + 1, 10))
            self.assertEqual(collapse(self.sim.lines("dashboard_raw")), RESTART)

        # Another program loaded: four checks, nothing stopped or played, then the ERROR.
        self.sim.set("loaded_program", "/programs/other.urp")
        failed = self.log.count(NODE, "ERROR", "[UrProgramLoader] Autostart failed!")
        self.become_running()
        self.assertTrue(wait_until(lambda: self.log.count(
            NODE, "ERROR", "[UrProgramLoader] Autostart failed!") == failed + 1, 20))
        self.assertEqual(self.sim.lines("dashboard_raw"), ["get loaded program\n"] * 4)
        self.assertFalse(self.playing())
        self.assertTrue(self.log.count(NODE, "WARN", "[UrProgramLoader] Current program on UR controller: "
                                                     "/programs/other.urp, configured autostart program: zantor.urp"))


if __name__ == "__main__":
    rospy.init_node("autostart_sim_test")
    rostest.rosrun(PKG, "autostart_sim", AutostartSimTest)
