#!/usr/bin/env python3
"""The example client against the whole system (ur_system.launch with the simulated controller): its
exit status, the result it prints, and the arm where the goal put it."""
import subprocess
import time
import unittest

import rospy
import rostest
from controller_manager_msgs.srv import SwitchController, SwitchControllerRequest
from robot_sim.control_port import ControlPort
from std_msgs.msg import Bool

PKG = "tervala"
HOME = [0.0, -1.5708, 1.5708, -1.5708, -1.5708, 0.0]


def example_move(*args):
    return subprocess.run(["rosrun", "tervala", "example_move"] + list(args), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, universal_newlines=True, timeout=90)


class ExampleMoveTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rospy.init_node("example_move_test")
        cls.sim = ControlPort(rospy.get_param("~sim_address"), rospy.get_param("~control_port"))
        # The IO adapter's autostart plays the simulated robot's program, which fetches the driver's.
        deadline = time.time() + 90
        running = False
        while not running and time.time() < deadline:
            try:
                running = rospy.wait_for_message("/ur_hardware_interface/robot_program_running", Bool, 5).data
            except rospy.ROSException:
                pass
            if not running:
                time.sleep(0.5)
        assert running, "the robot program did not start"

    def joints(self):
        return [float(v) for v in self.sim.get("actual_q").split(",")]

    def assertArmAt(self, target):
        for actual, wanted in zip(self.joints(), target):
            self.assertAlmostEqual(actual, wanted, delta=0.01)

    def switch(self, start, stop):
        rospy.wait_for_service("/controller_manager/switch_controller", 30)
        return rospy.ServiceProxy("/controller_manager/switch_controller", SwitchController)(
            start_controllers=start, stop_controllers=stop, strictness=SwitchControllerRequest.STRICT,
            start_asap=False, timeout=0.0).ok

    def test_goals_through_both_actions(self):
        # Rows run in order, each from where the one before left the arm.
        forward = "forward_joint_trajectory_controller"
        target_a = [0.4, -1.4, 1.4, -1.5708, -1.5708, 0.2]
        cases = [
            ("driver's action, default offset", [], None, 0, "result: SUCCEEDED, error_code 0 (SUCCESSFUL)",
             lambda start: [start[0] + 0.3] + start[1:]),
            ("driver's action, positions", ["--positions"] + [str(q) for q in target_a] + ["--duration", "2"], None, 0,
             "result: SUCCEEDED, error_code 0 (SUCCESSFUL)", lambda start: target_a),
            ("pass-through controller stopped", ["--pass-through", "--offset", "-0.2"], None, 1,
             "result: REJECTED", lambda start: start),
            ("pass-through controller running", ["--pass-through", "--positions"] + [str(q) for q in HOME], True, 0,
             'result: SUCCEEDED, error_code 0 (SUCCESSFUL) "Trajectory execution successful"', lambda start: HOME),
            ("driver's action while the pass-through controller runs", ["--offset", "0.1"], None, 0,
             "result: SUCCEEDED", lambda start: [start[0] + 0.1] + start[1:]),
        ]
        for label, args, start_forward, status, printed, target in cases:
            if start_forward:
                self.assertTrue(self.switch([forward], []), label)
            start = self.joints()
            run = example_move(*args)
            self.assertEqual(status, run.returncode, "%s: %s" % (label, run.stdout))
            self.assertIn(printed, run.stdout, label)
            self.assertArmAt(target(start))
        self.assertTrue(self.switch([], [forward]))

    def test_bad_arguments_are_refused(self):
        for args in (["--duration", "0"], ["--positions", "1", "2"], ["--offset", "nan"],
                     ["--pass-through", "--action", "x"]):
            run = example_move(*args)
            self.assertEqual(2, run.returncode, args)
            self.assertNotIn("sending a goal", run.stdout, args)


if __name__ == "__main__":
    rostest.rosrun(PKG, "example_move", ExampleMoveTest)
