#!/usr/bin/env python3
"""run_program beside the driver and the simulated controller: the variables written as the
controller's globals, the dashboard commands in their order, hostile names and values refused with
nothing sent, and the script port's failures played by a fake controller."""
import math
import re
import socket
import struct
import threading
import unittest

import rospy
import rostest
from geometry_msgs.msg import Point, Pose, Quaternion
from pelvadra_msgs.msg import (Float32Variable, JointStateVariable, PoseListVariable, PoseVariable, StringListVariable,
                               StringVariable, UInt8Variable, UInt32Variable)
from pelvadra_msgs.srv import RunProgram, RunProgramRequest
from robot_sim.control_port import ControlPort

from adapter_test_support import RosoutLog, call, case, robot_link_lock, wait_until

PKG = "zantor_ur_io_adapter"
NODE = "/zantor_io_client_adapter"
FAKE_NODE = "/fake/zantor_io_client_adapter"
PREVIOUS = "/programs/zantor.urp"
WRITE_FAILED = "Could not write variable(s) to robot controller: "
RUN_FAILED = "[UrProgramLoader] Run program failed, just restarting previous program: \n"


def collapse(lines):
    """Dashboard lines with each run of polls ("running", "get loaded program") as one."""
    out = []
    for line in lines:
        if not (line in ("running\n", "get loaded program\n") and out and out[-1] == line):
            out.append(line)
    return out


def dashboard_run(program=None):
    """The dashboard lines of one run_program call: prepare, run `program` (if any), restart."""
    run = ["load %s.urp\n" % program, "get loaded program\n", "play\n", "running\n"] if program else []
    return (["get loaded program\n", "stop\n", "running\n"] + run +
            ["load %s\n" % PREVIOUS, "get loaded program\n", "play\n", "get loaded program\n"])


def pose(position, orientation):
    return Pose(position=Point(*position), orientation=Quaternion(*orientation))


def shown(name):
    """A name as the refusal shows it: bytes outside printable ASCII as \\xHH."""
    return "".join(chr(b) if 0x20 <= b < 0x7f else "\\x%02x" % b for b in name.encode())


def version_message(timestamp):
    """The controller's version message (binary; its timestamp may hold 0x0A bytes)."""
    body = struct.pack(">BQbBb", 20, timestamp, -2, 3, 9) + b"URControl" + struct.pack(">BBii", 5, 11, 1, 2)
    body += b"Jun 20 2021, 12:00:00"
    return struct.pack(">I", len(body) + 4) + body


class FakeController:
    """Port 30002 of a controller played by the test: greets, takes the script, and confirms by
    connecting to the address the script names, from each address of `confirm_from` in turn."""

    def __init__(self, address, greeting=None, confirm_from=()):
        self.address = address
        self.greeting = greeting
        self.confirm_from = confirm_from
        self.connections = 0
        self.received = b""
        self.foreign_closed = []
        self._listener = socket.socket()
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((address, 30002))
        self._listener.listen(4)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        try:
            conn, _ = self._listener.accept()
        except OSError:
            return
        self.connections += 1
        with conn:
            conn.settimeout(10)
            if self.greeting is not None:
                conn.sendall(self.greeting)
            try:
                while True:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    self.received += chunk
            except OSError:
                pass
        target = re.search(rb'socket_open\("([^"]*)", (\d+)\)', self.received)
        for source in self.confirm_from if target else ():
            with socket.socket() as confirm:
                confirm.bind((source, 0))
                confirm.settimeout(3)
                confirm.connect((target.group(1).decode(), int(target.group(2))))
                # The host closes it without a word.
                try:
                    closed = confirm.recv(1) == b""
                except OSError:
                    closed = False
                if source != self.address:
                    self.foreign_closed.append(closed)

    def close(self):
        # Wakes an accept that waits still.
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        self._thread.join(30)


class ProgramLoaderSimTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The adapters under test listen on port 50000 during their calls.
        cls.lock = robot_link_lock()
        cls.lock.__enter__()
        cls.sim = ControlPort(rospy.get_param("~sim_address"), rospy.get_param("~control_port"))
        cls.fake_address = rospy.get_param("~fake_address")
        cls.other_address = rospy.get_param("~other_address")
        cls.log = RosoutLog()
        for service in ["/run_program", "/fake/run_program", "/ur_hardware_interface/dashboard/get_loaded_program"]:
            rospy.wait_for_service(service, timeout=60)
        assert cls.log.connected([NODE, FAKE_NODE])

    @classmethod
    def tearDownClass(cls):
        cls.lock.__exit__(None, None, None)

    def run_program(self, request, service="/run_program"):
        self.sim.command("clear")
        res, err = call(service, RunProgram, request)
        self.assertIsNotNone(res, err)
        self.assertEqual(res.result_code, 0)
        return res.success

    def assert_restored(self):
        self.assertEqual(self.sim.get("loaded_program"), PREVIOUS)

    def test_variables_of_every_type(self):
        request = RunProgramRequest(
            program_name="pick",
            uint8_variables=[UInt8Variable(name="count", value=3), UInt8Variable(name="code", value=65)],
            uint32_variables=[UInt32Variable(name="big", value=4294967295)],
            float32_variables=[Float32Variable(name="speed", value=0.25), Float32Variable(name="neg", value=-1.5)],
            string_variables=[StringVariable(name="label", value='say "hi"')],
            pose_variables=[PoseVariable(name="target", value=pose((0.1, 0.2, 0.3), (0, 0, 1, 0))),
                            PoseVariable(name="turned", value=pose((-1, 0, 0), (math.sqrt(0.5), 0, 0,
                                                                                   math.sqrt(0.5))))],
            joint_state_variables=[JointStateVariable(name="joints")],
            pose_list_variables=[PoseListVariable(name="path", value=[pose((0, 0, 0), (0, 0, 0, 1))])],
            string_list_variables=[StringListVariable(name="words", value=["a"])])
        self.assertTrue(self.run_program(request))

        globals_ = [tuple(line.split(" ", 2)) for line in self.sim.lines("globals")]
        self.assertEqual(globals_, [
            ("count", "int", "3"), ("code", "int", "65"), ("big", "int", "4294967295"),
            ("speed", "float", "0.250000"), ("neg", "float", "-1.500000"), ("label", "string", '"say  hi "'),
            ("target", "pose", "p[0.100000, 0.200000, 0.300000, 0.000000, 0.000000, 3.141593]"),
            ("turned", "pose", "p[-1.000000, 0.000000, 0.000000, 1.570796, 0.000000, 0.000000]")])
        # The confirmation line names this host's end of the script connection.
        scripts = self.sim.lines("scripts")
        self.assertEqual(len(scripts), 1, scripts)
        self.assertTrue(scripts[0].startswith("secondary def setVariableProg():\n"), scripts[0])
        self.assertTrue(scripts[0].endswith('\nsocket_open("127.0.0.1", 50000)\nend\n'), scripts[0])
        self.assertEqual(collapse(self.sim.lines("dashboard_raw")), dashboard_run("pick"))
        self.assert_restored()

    def test_no_variables_write_nothing(self):
        request = RunProgramRequest(program_name="pick", joint_state_variables=[JointStateVariable(name="j")],
                                    string_list_variables=[StringListVariable(name="s", value=["x"])])
        before = self.log.count(NODE, "INFO", "[UrProgramLoader] No variables given")
        self.assertTrue(self.run_program(request))
        self.assertEqual(self.sim.lines("scripts"), [])
        self.assertEqual(collapse(self.sim.lines("dashboard_raw")), dashboard_run("pick"))
        self.assertEqual(self.log.count(NODE, "INFO", "[UrProgramLoader] No variables given"), before + 1)
        self.assert_restored()

    def test_hostile_names_and_values(self):
        nan, inf = float("nan"), float("inf")
        injection = 'x = 1\nsocket_open("127.0.12.9", 80)\nglobal y'

        def u8(name):
            return RunProgramRequest(uint8_variables=[UInt8Variable(name=name, value=1)])

        def text(value):
            return RunProgramRequest(string_variables=[StringVariable(name="s", value=value)])

        def not_identifier(name):
            return ("Variable name '%s' is no URScript identifier (ASCII letters, digits and underscores, not "
                    "beginning with a digit)" % shown(name))

        line_break = "String variable s holds a line break"
        control = "String variable s holds a control character"
        cases = [
            (u8(injection), not_identifier(injection)),
            (u8('x = 1 socket_open("127.0.12.9", 80) #'), not_identifier('x = 1 socket_open("127.0.12.9", 80) #')),
            (u8("end\ndef evil():"), not_identifier("end\ndef evil():")),
            (u8("a;b"), not_identifier("a;b")),
            (u8("a b"), not_identifier("a b")),
            (u8("x=1"), not_identifier("x=1")),
            (u8("1abc"), not_identifier("1abc")),
            (u8("a\rb"), not_identifier("a\rb")),
            (u8("a\tb"), not_identifier("a\tb")),
            (u8("\x00"), not_identifier("\x00")),
            (u8("caf\u00e9"), not_identifier("caf\u00e9")),
            (u8("p[0]"), not_identifier("p[0]")),
            (RunProgramRequest(uint32_variables=[UInt32Variable(name="b\nc", value=1)]), not_identifier("b\nc")),
            (RunProgramRequest(float32_variables=[Float32Variable(name='s"', value=1)]), not_identifier('s"')),
            (RunProgramRequest(pose_variables=[PoseVariable(name="a.b", value=pose((0, 0, 0), (0, 0, 0, 1)))]),
             not_identifier("a.b")),
            (text('ok"\nend\ndef evil():\n  popup("x")\n'), line_break),
            (text("a\rb"), line_break),
            (text("tab\there"), control),
            (text("nul\x00"), control),
            (text("esc\x1b[31m"), control),
            (text("bell\x07"), control),
            (text("del\x7f"), control),
            (RunProgramRequest(float32_variables=[Float32Variable(name="f", value=nan)]),
             "Float32 variable f is not a finite number"),
            (RunProgramRequest(float32_variables=[Float32Variable(name="f", value=inf)]),
             "Float32 variable f is not a finite number"),
            (RunProgramRequest(float32_variables=[Float32Variable(name="f", value=-inf)]),
             "Float32 variable f is not a finite number"),
            (RunProgramRequest(pose_variables=[PoseVariable(name="p", value=pose((nan, 0, 0), (0, 0, 0, 1)))]),
             "Pose variable p is not a finite number"),
            (RunProgramRequest(pose_variables=[PoseVariable(name="p", value=pose((0, 0, 0), (0, inf, 0, 1)))]),
             "Pose variable p is not a finite number"),
            (RunProgramRequest(pose_variables=[PoseVariable(name="p", value=pose((0, 0, 0), (0, 0, 0, 0)))]),
             "Error while processing pose argument p (see log)"),
            # A good variable first does not let a bad one through.
            (RunProgramRequest(uint8_variables=[UInt8Variable(name="good", value=1)],
                               string_variables=[StringVariable(name="s", value="a\nb")]), line_break),
        ]
        for request, reason in cases:
            with case(request=request, reason=reason):
                request.program_name = "pick"
                error = RUN_FAILED + WRITE_FAILED + reason + "\n"
                before = self.log.count(NODE, "ERROR", error)
                self.assertFalse(self.run_program(request))
                self.assertTrue(wait_until(lambda: self.log.count(NODE, "ERROR", error) == before + 1, 5),
                                self.log.lines(NODE, "ERROR")[-3:])
                self.assertEqual(self.sim.lines("scripts"), [])
                self.assertEqual(self.sim.lines("globals"), [])
                self.assertEqual(collapse(self.sim.lines("dashboard_raw")), dashboard_run())
                self.assert_restored()
        self.assertTrue(self.log.count(NODE, "ERROR", "Error while processing pose argument p. Quaternion is x: "
                                                      "0.000000, y: 0.000000, z: 0.000000, w: 0.000000"))

    def test_script_port_failures(self):
        fake = self.fake_address
        banner = b"URControl\n"

        def connect_failed(what):
            return RUN_FAILED + "Could not connect to robot controller: %s\nIP: %s, Port: 30002\n" % (what, fake)

        no_confirmation = RUN_FAILED + WRITE_FAILED + \
            "Timeout expired while waiting for confirm message from robot controller\n"
        variables = [UInt8Variable(name="count", value=3)]
        # what, greeting (None: silent; False: nothing listens), confirming addresses, variables,
        # success, ERROR line, connections expected
        cases = [
            ("no variables, no connection", banner, [fake], [], True, None, 0),
            ("a binary banner with line feeds before the text", version_message(0x0a0a0a0a0a0a0a0a), [fake],
             variables, True, None, 1),
            ("no confirmation", banner, [], variables, False, no_confirmation, 1),
            ("a confirmation from another host only", banner, [self.other_address], variables, False,
             no_confirmation, 1),
            ("another host, then the controller", banner, [self.other_address, fake], variables, True, None, 1),
            ("a banner without URControl", b"Connected: Universal Robots Dashboard Server\n", [fake], variables,
             False, connect_failed("Response from UR controller not as expected."), 1),
            ("a silent peer", None, [fake], variables, False, connect_failed("Connection timed out"), 1),
            ("connection refused", False, [fake], variables, False, connect_failed("connect: Connection refused"), 0),
        ]
        for what, greeting, confirm_from, uint8_variables, success, error, connections in cases:
            with case(what=what):
                controller = None if greeting is False else FakeController(fake, greeting, confirm_from)
                before = self.log.count(FAKE_NODE, "ERROR", error) if error else 0
                try:
                    request = RunProgramRequest(program_name="pick", uint8_variables=uint8_variables)
                    self.assertEqual(self.run_program(request, "/fake/run_program"), success)
                finally:
                    if controller:
                        controller.close()
                if error:
                    self.assertTrue(wait_until(lambda: self.log.count(FAKE_NODE, "ERROR", error) == before + 1, 5),
                                    self.log.lines(FAKE_NODE, "ERROR")[-3:])
                if controller:
                    self.assertEqual(controller.connections, connections)
                    if success and uint8_variables:
                        self.assertEqual(controller.received.decode(), "def setVariableProg():\nglobal count = 3\n"
                                         'socket_open("127.0.0.1", 50000)\nend\n')
                    if self.other_address in confirm_from:
                        self.assertEqual(controller.foreign_closed, [True])
                    if greeting is not banner and not success:
                        self.assertEqual(controller.received, b"")
                self.assertEqual(collapse(self.sim.lines("dashboard_raw")), dashboard_run("pick" if success else None))
                self.assert_restored()


if __name__ == "__main__":
    rospy.init_node("program_loader_sim_test")
    rostest.rosrun(PKG, "program_loader_sim", ProgramLoaderSimTest)
