#!/usr/bin/env python3
"""The whole system as a user meets it (ur_system.launch with its own simulated controller): set_io
in io_states, the dashboard's power cycle in robot_mode with the autostart restarting the robot
program, and run_program writing variables and restoring the program that was loaded. Only the
public ROS interface is called; the simulator's control port is read to check what the robot got."""

import rospy
import rostest
from geometry_msgs.msg import Point, Pose, Quaternion
from pelvadra_msgs.msg import Float32Variable, PoseVariable, StringVariable, UInt8Variable
from pelvadra_msgs.srv import RunProgram, RunProgramRequest
from std_msgs.msg import Bool
from std_srvs.srv import Trigger
from ur_dashboard_msgs.msg import RobotMode
from ur_msgs.msg import IOStates
from ur_msgs.srv import SetIO, SetIORequest

from adapter_test_support import RobotLinkTestCase, Topic, call, wait_until

PKG = "zantor_ur_io_adapter"
DRIVER = "/ur_hardware_interface/"
AUTOSTART_PROGRAM = "/programs/zantor.urp"
# Generous: the system and its simulator share the machine with other tests.
TIMEOUT = 60.0


class SystemIoTest(RobotLinkTestCase):
    @classmethod
    def setUpClass(cls):
        # run_program listens on port 50000 while it writes variables.
        super().setUpClass()
        for service in ("/run_program", DRIVER + "set_io", DRIVER + "dashboard/power_off"):
            rospy.wait_for_service(service, timeout=TIMEOUT)
        cls.program = Topic(DRIVER + "robot_program_running", Bool)
        cls.modes = Topic(DRIVER + "robot_mode", RobotMode)
        cls.io = Topic(DRIVER + "io_states", IOStates)

    def setUp(self):
        self.assertTrue(self.program_running(), "the robot program does not run")

    # helpers

    def program_running(self, running=True):
        """Waits until robot_program_running last said `running`."""
        return wait_until(lambda: self.program.messages() and self.program.messages()[-1].data == running, TIMEOUT)

    def dashboard(self, service):
        res, err = call(DRIVER + "dashboard/" + service, Trigger)
        self.assertIsNotNone(res, err)
        self.assertTrue(res.success, res.message)

    def mode_reached(self, mode):
        return wait_until(lambda: any(m.mode == mode for m in self.modes.messages()), TIMEOUT)

    def set_output(self, pin, state):
        res, err = call(DRIVER + "set_io", SetIO, SetIORequest.FUN_SET_DIGITAL_OUT, pin, state)
        self.assertIsNotNone(res, err)
        self.assertTrue(res.success)

    def output_shown(self, pin, state):
        def shown():
            msgs = self.io.messages()
            return msgs and msgs[-1].digital_out_states[pin].state == state

        return wait_until(shown, TIMEOUT)

    # tests

    def test_set_io_shows_in_io_states(self):
        for pin in (2, 9, 16):  # a standard, a configurable and a tool output
            self.set_output(pin, 1.0)
            self.assertTrue(self.output_shown(pin, True), pin)
            self.assertEqual(pin, self.io.messages()[-1].digital_out_states[pin].pin)
            self.set_output(pin, 0.0)
            self.assertTrue(self.output_shown(pin, False), pin)

    def test_power_cycle_changes_robot_mode_and_autostart_restarts_the_program(self):
        self.modes.clear()
        self.dashboard("power_off")
        self.assertTrue(self.mode_reached(RobotMode.POWER_OFF))
        self.assertTrue(self.program_running(False), "the robot program still counts as running")
        self.dashboard("power_on")
        self.assertTrue(self.mode_reached(RobotMode.IDLE))
        self.sim.command("clear")
        self.dashboard("brake_release")
        self.assertTrue(self.mode_reached(RobotMode.RUNNING))
        self.assertEqual([RobotMode.POWER_OFF, RobotMode.IDLE, RobotMode.RUNNING],
                         [m.mode for m in self.modes.messages() if m.mode in (RobotMode.POWER_OFF, RobotMode.IDLE,
                                                                              RobotMode.RUNNING)])
        # RUNNING again: the autostart stops, loads and plays its program, which is the one that runs
        # the robot program.
        self.assertTrue(self.program_running(), "the robot program was not restarted")
        lines = self.sim.lines("dashboard_raw")
        self.assertIn("load %s\n" % AUTOSTART_PROGRAM, lines)
        load = lines.index("load %s\n" % AUTOSTART_PROGRAM)
        self.assertLess(lines.index("brake release\n"), load)
        self.assertIn("play\n", lines[load:])
        self.assertEqual(AUTOSTART_PROGRAM, self.sim.get("loaded_program"))

    def test_run_program_writes_variables_and_restores_the_previous_program(self):
        self.sim.command("clear")
        self.program.clear()
        request = RunProgramRequest(
            program_name="pick",
            uint8_variables=[UInt8Variable(name="count", value=3)],
            float32_variables=[Float32Variable(name="speed", value=0.25)],
            string_variables=[StringVariable(name="label", value="box")],
            pose_variables=[PoseVariable(name="target", value=Pose(position=Point(0.1, 0.2, 0.3),
                                                                   orientation=Quaternion(0, 0, 0, 1)))])
        res, err = call("/run_program", RunProgram, request)
        self.assertIsNotNone(res, err)
        self.assertTrue(res.success)
        self.assertEqual(0, res.result_code)
        globals_ = [tuple(line.split(" ", 2)) for line in self.sim.lines("globals")]
        self.assertEqual([("count", "int", "3"), ("speed", "float", "0.250000"), ("label", "string", '"box"'),
                          ("target", "pose", "p[0.100000, 0.200000, 0.300000, 0.000000, 0.000000, 0.000000]")],
                         globals_)
        lines = self.sim.lines("dashboard_raw")
        self.assertLess(lines.index("load pick.urp\n"), lines.index("load %s\n" % AUTOSTART_PROGRAM))
        # The program loaded before runs again, and with it the robot program.
        self.assertEqual(AUTOSTART_PROGRAM, self.sim.get("loaded_program"))
        self.assertTrue(any(not m.data for m in self.program.messages()), "the robot program never stopped")
        self.assertTrue(self.program_running(), "the robot program does not run again")


if __name__ == "__main__":
    rospy.init_node("system_io_test")
    rostest.rosrun(PKG, "system_io", SystemIoTest)
