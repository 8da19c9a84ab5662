#!/usr/bin/env python3
"""The IO adapter beside the driver and the simulated controller: its services switch and read the
controller's signals, and the finger joint state follows the controller's inputs."""
import time
import unittest

import rospy
import rostest
from pelvadra_msgs.srv import ControlHand, ControlHandRequest, ReadSignal, SetSignal
from robot_sim.control_port import ControlPort
from sensor_msgs.msg import JointState
from ur_msgs.msg import IOStates

from adapter_test_support import Topic, call, case, wait_until

PKG = "zantor_ur_io_adapter"


class RobotSimTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = ControlPort(rospy.get_param("~sim_address"), rospy.get_param("~control_port"))
        rospy.wait_for_service("/control_hand", timeout=60)
        # The driver is connected once its IO state flows.
        assert Topic("/ur_hardware_interface/io_states", IOStates).wait_count(1, 60)
        cls.finger = Topic("/joint_states", JointState)

    def sim_output(self, signal):
        return self.sim.get("digital_out_%d" % signal) == "1"

    def read(self, service, signal):
        res, err = call(service, ReadSignal, signal)
        self.assertIsNotNone(res, err)
        self.assertTrue(res.success)
        return res.state

    def test_set_and_read_outputs(self):
        # standard 3, configurable 9 (configurable output 1), tool 17 (tool output 1)
        for signal in [3, 9, 17]:
            for value in [True, False, True, False]:
                with case(signal=signal, value=value):
                    res, err = call("/set_output_signal", SetSignal, signal, value)
                    self.assertIsNotNone(res, err)
                    self.assertTrue(res.success)
                    self.assertTrue(wait_until(lambda: self.sim_output(signal) == value, 10))
                    # The driver's next io_states may still carry a state read before the change.
                    self.assertTrue(wait_until(lambda: self.read("/read_output_signal", signal) == value, 10))

    def test_numbers_the_driver_refuses(self):
        # 18 is no tool output; 200 arrives as pin -56, no output either.
        before = self.sim.get("actual_digital_output_bits")
        for signal in [18, 200]:
            with case(signal=signal):
                res, err = call("/set_output_signal", SetSignal, signal, True)
                self.assertIsNone(res)
        time.sleep(0.2)
        self.assertEqual(self.sim.get("actual_digital_output_bits"), before)

    def test_read_inputs(self):
        for signal in [5, 16]:
            for value in [True, False]:
                with case(signal=signal, value=value):
                    self.sim.set("digital_in_%d" % signal, int(value))
                    self.assertTrue(wait_until(lambda: self.read("/read_input_signal", signal) == value, 10))
        res, err = call("/read_input_signal", ReadSignal, 18)
        self.assertIsNone(res)
        self.assertIn("Signal number 18 is out of range: io_states carries 18 digital inputs!", err)

    def test_control_hand(self):
        # Defaults: output 17 opens, 16 closes.
        for open_hand, on, off in [(True, 17, 16), (False, 16, 17), (True, 17, 16)]:
            with case(open=open_hand):
                res, err = call("/control_hand", ControlHand, ControlHandRequest(open=open_hand))
                self.assertIsNotNone(res, err)
                self.assertTrue(res.success)
                self.assertTrue(wait_until(lambda: self.sim_output(on) and not self.sim_output(off), 10))
                self.assertTrue(self.read("/read_output_signal", on))
                self.assertFalse(self.read("/read_output_signal", off))

    def test_finger_follows_inputs(self):
        # Defaults: input 16 reports open, 17 closed; open 0.006, closed 0.0.
        for is_open, is_closed, position in [(False, True, 0.0), (True, False, 0.006), (False, False, 0.006),
                                             (False, True, 0.0), (True, True, 0.006)]:
            with case(is_open=is_open, is_closed=is_closed):
                self.sim.set("digital_in_16", int(is_open))
                self.sim.set("digital_in_17", int(is_closed))
                time.sleep(0.3)
                self.finger.clear()
                msgs = self.finger.wait_count(5)
                self.assertIsNotNone(msgs)
                self.assertEqual([(m.name, m.position) for m in msgs], [(["finger_joint"], (position,))] * 5)


if __name__ == "__main__":
    rospy.init_node("robot_sim_test")
    rostest.rosrun(PKG, "robot_sim", RobotSimTest)
