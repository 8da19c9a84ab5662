#!/usr/bin/env python3
"""The IO adapter's services and finger joint state against a fake driver run by this test."""
import threading
import time
import unittest

import rospy
import rostest
from pelvadra_msgs.srv import ControlHand, ControlHandRequest, ReadSignal, SetSignal
from sensor_msgs.msg import JointState
from ur_msgs.msg import Digital, IOStates
from ur_msgs.srv import SetIO, SetIOResponse

from adapter_test_support import RosoutLog, Topic, call, case, wait_until

PKG = "zantor_ur_io_adapter"
NODE = "zantor_io_client_adapter"
ADAPTER_NAMESPACES = ["/", "/one/", "/nodriver/", "/oob/", "/t00/", "/t01/", "/t10/", "/t11/"]
DRIVER_NAMESPACES = ["/", "/one/", "/oob/"]
OUT_OF_RANGE = "255 which exceeds limit of ur_hardware_interface."
ABOVE_255_ERROR = "[Zantor UR IO adapter] signal number is greater than " + OUT_OF_RANGE


def node(ns):
    return ns + NODE


def io_states(inputs=(), outputs=(), count=18, pins=None):
    """IOStates with `count` digital inputs and outputs (entry i carries pin i unless `pins` says
    otherwise for an input); the numbers in `inputs` and `outputs` are on."""
    msg = IOStates()
    msg.digital_in_states = [Digital(pin=i, state=i in inputs) for i in range(count)]
    msg.digital_out_states = [Digital(pin=i, state=i in outputs) for i in range(count)]
    for index, pin in (pins or {}).items():
        msg.digital_in_states[index].pin = pin
    return msg


class FakeDriver:
    """The driver's "set_io" in some namespaces (requests recorded) and its "io_states" topic."""

    def __init__(self, namespaces):
        self._lock = threading.Lock()
        self._requests = {ns: [] for ns in namespaces}
        self.refused_pins = set()
        self.failing = False
        self._services = [rospy.Service(ns + "ur_hardware_interface/set_io", SetIO,
                                        lambda req, ns=ns: self._set_io(ns, req)) for ns in namespaces]
        self._io = None
        self._publisher = None
        self._io_thread = threading.Thread(target=self._publish_io, daemon=True)
        self._io_thread.start()

    def _set_io(self, ns, req):
        with self._lock:
            self._requests[ns].append((req.fun, req.pin, req.state))
            refused = req.pin in self.refused_pins
            failing = self.failing
        if failing:
            raise rospy.ServiceException("robot not connected")
        return SetIOResponse(success=not refused)

    def requests(self, ns):
        with self._lock:
            return list(self._requests[ns])

    def clear(self):
        with self._lock:
            for ns in self._requests:
                self._requests[ns] = []
            self.refused_pins = set()
            self.failing = False

    def publish(self, msg):
        """Publishes `msg` on io_states at 50 Hz from now on (None: stop, and drop the publisher)."""
        with self._lock:
            self._io = msg
            if msg is None and self._publisher is not None:
                self._publisher.unregister()
                self._publisher = None
            elif msg is not None and self._publisher is None:
                self._publisher = rospy.Publisher("/ur_hardware_interface/io_states", IOStates, queue_size=10)

    def _publish_io(self):
        while not rospy.is_shutdown():
            with self._lock:
                if self._io is not None:
                    self._publisher.publish(self._io)
            time.sleep(0.02)


class FakeDriverTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.log = RosoutLog()
        cls.driver = FakeDriver(DRIVER_NAMESPACES)
        for ns in ADAPTER_NAMESPACES:
            rospy.wait_for_service(ns + "read_input_signal", timeout=60)
        # Every adapter's log reaches this test before the io_states messages start.
        assert cls.log.connected([node(ns) for ns in ADAPTER_NAMESPACES])
        cls.fingers = {ns: Topic(ns + "joint_states", JointState) for ns in ["/", "/oob/", "/t00/", "/t01/", "/t10/",
                                                                               "/t11/"]}

    def setUp(self):
        self.driver.clear()
        self.driver.publish(io_states())

    def test_set_output_signal(self):
        # signal, value, refused pins, expected SetIO request (fun, pin, state) or none, call succeeds, ERROR line
        cases = [
            (3, True, set(), (1, 3, 1.0), True, None),
            (3, False, set(), (1, 3, 0.0), True, None),
            (17, True, set(), (1, 17, 1.0), True, None),
            (127, True, set(), (1, 127, 1.0), True, None),
            (128, True, set(), (1, -128, 1.0), True, None),
            (200, False, set(), (1, -56, 0.0), True, None),
            (255, True, set(), (1, -1, 1.0), True, None),
            (256, True, set(), None, False, ABOVE_255_ERROR),
            (9, True, {9}, (1, 9, 1.0), False,
             "[Zantor UR IO adapter] ur_hardware_interface refused to set signal 9 to 1"),
        ]
        for signal, value, refused, request, ok, error in cases:
            with case(signal=signal, value=value, refused=refused):
                self.driver.clear()
                self.driver.refused_pins = refused
                res, err = call("/set_output_signal", SetSignal, signal, value)
                self.assertEqual(res is not None, ok, err)
                if ok:
                    self.assertTrue(res.success)
                self.assertEqual(self.driver.requests("/"), [request] if request else [])
                self.assertTrue(self.log.wait_for(node("/"), "DEBUG", "SetOutputSignal received: signal %d , val: %d"
                                                  % (signal, value)))
                if error:
                    self.assertTrue(self.log.wait_for(node("/"), "ERROR", error), error)

    def test_set_output_signal_driver_call_fails(self):
        self.driver.failing = True
        res, err = call("/set_output_signal", SetSignal, 4, True)
        self.assertIsNone(res)
        self.assertEqual(self.driver.requests("/"), [(1, 4, 1.0)])

    def test_set_output_signal_without_driver(self):
        # The lookup comes first: without the driver, a number above 255 reports the lookup too.
        for signal in [3, 300]:
            with case(signal=signal):
                res, err = call("/nodriver/set_output_signal", SetSignal, signal, True)
                self.assertIsNone(res)
        missing = "[Zantor UR IO adapter] Service is not available: /nodriver/ur_hardware_interface/set_io"
        self.assertTrue(wait_until(lambda: self.log.count(node("/nodriver/"), "ERROR", missing) == 2, 10))
        self.assertEqual(self.log.count(node("/nodriver/"), "ERROR", ABOVE_255_ERROR), 0)
        self.assertEqual(self.driver.requests("/"), [])

    def test_read_signals(self):
        # message published, service, signal number, expected state or error text
        full = io_states(inputs={5, 17}, outputs={2})
        short = io_states(inputs={9}, count=10)
        mismatch = io_states(pins={3: 4})
        cases = [
            (full, "read_input_signal", 5, True),
            (full, "read_input_signal", 4, False),
            (full, "read_input_signal", 2, False),
            (full, "read_input_signal", 17, True),
            (full, "read_output_signal", 2, True),
            (full, "read_output_signal", 5, False),
            (full, "read_input_signal", 18, "Signal number 18 is out of range: io_states carries 18 digital inputs!"),
            (full, "read_output_signal", 18,
             "Signal number 18 is out of range: io_states carries 18 digital outputs!"),
            (full, "read_output_signal", 4294967295, "Signal number 4294967295 is out of range"),
            (short, "read_input_signal", 9, True),
            (short, "read_input_signal", 12, "Signal number 12 is out of range: io_states carries 10 digital inputs!"),
            (mismatch, "read_input_signal", 3, "Something went wrong: signal_number does not match pin number!"),
        ]
        for msg, service, signal, expected in cases:
            with case(service=service, signal=signal, count=len(msg.digital_in_states)):
                self.driver.publish(msg)
                res, err = call("/" + service, ReadSignal, signal)
                if isinstance(expected, str):
                    self.assertIsNone(res)
                    self.assertIn(expected, err)
                else:
                    self.assertIsNotNone(res, err)
                    self.assertTrue(res.success)
                    self.assertEqual(res.state, expected)
        self.assertTrue(self.log.wait_for(node("/"), "ERROR",
                                          "Something went wrong: signal_number (3) does not match pin number (4)!"))
        self.assertTrue(self.log.wait_for(node("/"), "DEBUG", "ReadInputSignal received: signal 5"))
        self.assertTrue(self.log.wait_for(node("/"), "DEBUG", "ReadOutputSignal received: signal 2"))

    def test_read_takes_a_message_published_after_the_call(self):
        # The root adapter has seen input 6 off for a while; the first message after the call has it on.
        self.driver.publish(io_states())
        time.sleep(0.5)
        self.driver.publish(None)
        result = {}
        caller = threading.Thread(target=lambda: result.update(r=call("/read_input_signal", ReadSignal, 6)))
        caller.start()
        time.sleep(0.4)
        self.driver.publish(io_states(inputs={6}))
        caller.join(10)
        res, err = result["r"]
        self.assertIsNotNone(res, err)
        self.assertTrue(res.state)

    def test_read_without_publisher_fails_after_one_second(self):
        self.driver.publish(None)
        for service in ["/read_input_signal", "/read_output_signal"]:
            with case(service=service):
                start = time.time()
                res, err = call(service, ReadSignal, 0)
                self.assertIsNone(res)
                self.assertIn("Reading IO state failed!", err)
                self.assertGreaterEqual(time.time() - start, 0.9)

    def test_control_hand(self):
        # namespace, open, refused pins, SetIO requests (pin, state) in order, call succeeds
        cases = [
            ("/", True, set(), [(16, 0.0), (17, 1.0)], True),
            ("/", False, set(), [(17, 0.0), (16, 1.0)], True),
            ("/", True, {16}, [(16, 0.0)], False),
            ("/", False, {17}, [(17, 0.0)], False),
            ("/", True, {17}, [(16, 0.0), (17, 1.0)], False),
            ("/one/", True, set(), [(5, 1.0)], True),
            ("/one/", False, set(), [(5, 0.0)], True),
            ("/one/", True, {5}, [(5, 1.0)], False),
        ]
        for ns, open_hand, refused, requests, ok in cases:
            with case(ns=ns, open=open_hand, refused=refused):
                self.driver.clear()
                self.driver.refused_pins = refused
                res, err = call(ns + "control_hand", ControlHand, ControlHandRequest(open=open_hand))
                self.assertEqual(res is not None, ok, err)
                if ok:
                    self.assertTrue(res.success)
                self.assertEqual(self.driver.requests(ns), [(1, pin, state) for pin, state in requests])
        self.assertTrue(self.log.wait_for(node("/"), "DEBUG", "[Zantor UR IO adapter] ControlHand request received. "
                                          "Calling set output Request. (open value: 1)"))

    def finger_positions(self, ns, count=5):
        msgs = self.fingers[ns].wait_count(count)
        self.assertIsNotNone(msgs, "no joint_states in " + ns)
        for msg in msgs:
            self.assertEqual(msg.name, ["finger"])
            self.assertEqual(len(msg.position), 1)
            self.assertEqual((msg.velocity, msg.effort, msg.header.frame_id), ((), (), ""))
        return [msg.position[0] for msg in msgs]

    def test_finger_joint_truth_table(self):
        # t00: both inputs high-active, default values (open 0.006, closed 0); t01: is-closed low-active;
        # t10: is-open low-active; t11: both low-active (open 0.03, closed 0.01).
        # (is-open input 16, is-closed input 17) -> position per node
        table = {
            (False, True): {"/t00/": 0.0, "/t01/": 0.03, "/t10/": 0.03, "/t11/": 0.03},
            (False, False): {"/t00/": 0.006, "/t01/": 0.01, "/t10/": 0.03, "/t11/": 0.03},
            (True, False): {"/t00/": 0.006, "/t01/": 0.03, "/t10/": 0.03, "/t11/": 0.01},
            (True, True): {"/t00/": 0.006, "/t01/": 0.03, "/t10/": 0.01, "/t11/": 0.03},
        }
        for (is_open, is_closed), positions in table.items():
            self.driver.publish(io_states(inputs={n for n, on in [(16, is_open), (17, is_closed)] if on}))
            time.sleep(0.3)
            for ns in positions:
                self.fingers[ns].clear()
            for ns, position in positions.items():
                with case(is_open=is_open, is_closed=is_closed, ns=ns):
                    self.assertEqual(self.finger_positions(ns), [position] * 5)

    def test_finger_errors_are_logged_once_per_fault(self):
        oob = "Configured is_open_signal_number (18) out of bounds!"
        short = "Configured is_open_signal_number (16) out of bounds!"
        mismatch = "Something went wrong: signal_number (17) does not match pin number (3)!"
        # The out-of-bounds adapter has had io_states since the first test: one line for all of them.
        self.driver.publish(io_states())
        time.sleep(1.0)
        self.assertEqual(self.log.count(node("/oob/"), "ERROR", oob), 1)
        self.assertEqual(self.fingers["/oob/"].messages(), [])
        res, err = call("/oob/set_output_signal", SetSignal, 2, True)
        self.assertIsNotNone(res, err)

        # A short array, then good messages again, then the short array again: one line per fault.
        for msg, text, lines in [(io_states(count=10), short, 1), (io_states(pins={17: 3}), mismatch, 1),
                                 (io_states(count=10), short, 2)]:
            with case(text=text, lines=lines):
                self.driver.publish(io_states())
                self.fingers["/"].clear()
                self.assertIsNotNone(self.fingers["/"].wait_count(3))
                self.driver.publish(msg)
                time.sleep(1.0)
                self.assertEqual(self.log.count(node("/"), "ERROR", text), lines)
                self.fingers["/"].clear()
                time.sleep(0.3)
                self.assertEqual(self.fingers["/"].messages(), [])
        self.assertEqual(self.log.count(node("/oob/"), "ERROR", oob), 1)


if __name__ == "__main__":
    rospy.init_node("fake_driver_test")
    rostest.rosrun(PKG, "fake_driver", FakeDriverTest)
