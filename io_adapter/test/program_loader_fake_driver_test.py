#!/usr/bin/env python3
"""The program loader against a fake driver run by this test: the autostart for sequences of robot
modes, and run_program's dashboard calls, outcomes and texts when the robot's script port refuses."""
import threading
import time
import unittest

import rospy
import rostest
from pelvadra_msgs.msg import JointStateVariable, UInt8Variable
from pelvadra_msgs.srv import RunProgram, RunProgramRequest
from std_srvs.srv import Trigger, TriggerResponse
from ur_dashboard_msgs.msg import RobotMode
from ur_dashboard_msgs.srv import (GetLoadedProgram, GetLoadedProgramResponse, IsProgramRunning,
                                   IsProgramRunningResponse, Load, LoadResponse)

from adapter_test_support import RosoutLog, call, case, wait_until

PKG = "zantor_ur_io_adapter"
AUTO = "/auto/zantor_io_client_adapter"
RUN = "/run/zantor_io_client_adapter"
PREFIX = "/ur_hardware_interface/dashboard/"
RUNNING, IDLE, POWER_OFF, NO_CONTROLLER, DISCONNECTED = 7, 5, 3, -1, 0

GET = ("get_loaded_program",)
STOP = ("stop",)
POLL = ("program_running",)
PLAY = ("play",)


def load(name):
    return ("load_program", name)


RESTART = [GET, STOP, POLL, load("/programs/zantor.urp"), GET, PLAY]


def collapse(calls):
    """The calls with each run of polls (program_running, get_loaded_program) as one."""
    out = []
    for c in calls:
        if not (c in (POLL, GET) and out and out[-1] == c):
            out.append(c)
    return out


class FakeDashboard:
    """The five dashboard services the loader uses, over a small program state; every call recorded."""

    def __init__(self):
        self._lock = threading.Lock()
        self.reset()
        self._services = [
            rospy.Service(PREFIX + "get_loaded_program", GetLoadedProgram, self._get_loaded_program),
            rospy.Service(PREFIX + "program_running", IsProgramRunning, self._program_running),
            rospy.Service(PREFIX + "load_program", Load, self._load_program),
            rospy.Service(PREFIX + "play", Trigger, self._play),
            rospy.Service(PREFIX + "stop", Trigger, self._stop),
        ]

    def reset(self, loaded="/programs/zantor.urp", failures=None, run_polls=0, load_sticks=False):
        """`failures`: service name -> number of its next calls answered with success false;
        `run_polls`: polls for which a played program reports running; `load_sticks`: loading changes
        nothing."""
        with self._lock:
            self.loaded = loaded
            self.failures = dict(failures or {})
            self.run_polls = run_polls
            self.load_sticks = load_sticks
            self.running_left = 0
            self._calls = []

    def calls(self):
        with self._lock:
            return list(self._calls)

    def _record(self, *call_):
        """Records the call; True when it is to fail."""
        with self._lock:
            self._calls.append(call_)
            left = self.failures.get(call_[0], 0)
            if left:
                self.failures[call_[0]] = left - 1
            return left > 0

    def _get_loaded_program(self, req):
        if self._record(*GET):
            return GetLoadedProgramResponse(answer="No program loaded", success=False)
        with self._lock:
            return GetLoadedProgramResponse(answer="Loaded program: " + self.loaded, program_name=self.loaded,
                                            success=True)

    def _program_running(self, req):
        if self._record(*POLL):
            return IsProgramRunningResponse(answer="could not understand: 'running'", success=False)
        with self._lock:
            running = self.running_left > 0
            self.running_left = max(0, self.running_left - 1)
        return IsProgramRunningResponse(answer="Program running: %s" % str(running).lower(), program_running=running,
                                        success=True)

    def _load_program(self, req):
        if self._record("load_program", req.filename):
            return LoadResponse(answer="File not found: " + req.filename, success=False)
        with self._lock:
            if not self.load_sticks:
                self.loaded = req.filename if req.filename.startswith("/") else "/programs/" + req.filename
            self.running_left = 0
        return LoadResponse(answer="Loading program: " + req.filename, success=True)

    def _play(self, req):
        if self._record(*PLAY):
            return TriggerResponse(success=False, message="Failed to execute: play")
        with self._lock:
            self.running_left = self.run_polls
        return TriggerResponse(success=True, message="Starting program")

    def _stop(self, req):
        if self._record(*STOP):
            return TriggerResponse(success=False, message="Command is not allowed in local control mode.")
        with self._lock:
            self.running_left = 0
        return TriggerResponse(success=True, message="Stopped")


class ProgramLoaderFakeDriverTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dashboard = FakeDashboard()
        cls.log = RosoutLog()
        cls.mode = rospy.Publisher("/ur_hardware_interface/robot_mode", RobotMode, queue_size=10, latch=True)
        rospy.wait_for_service("/auto/run_program", timeout=60)
        rospy.wait_for_service("/run/run_program", timeout=60)
        assert cls.log.connected([AUTO, RUN])
        assert wait_until(lambda: cls.mode.get_num_connections() >= 1)

    def counts(self, node, lines):
        return [self.log.count(node, level, text) for level, text in lines]

    def test_autostart(self):
        triggered = ("INFO", "[UrProgramLoader] Autostart UR program triggered.")
        attempt = ("INFO", "[UrProgramLoader] Autostart UR program: zantor.urp")
        retry = ("WARN", "[UrProgramLoader] Autostart failed, trying again shortly...")
        failed = ("ERROR", "[UrProgramLoader] Autostart failed!")

        def mismatch(loaded):
            return [("WARN", "[UrProgramLoader] Current program on UR controller: %s, configured autostart program: "
                             "zantor.urp" % loaded),
                    ("WARN", "[UrProgramLoader] Could not reset autostart UR program: Current program does not match "
                             "autostart program.")]

        play_failed = ("WARN", "[UrProgramLoader] Could not reset autostart UR program: Failed to play ur program. "
                               "answer:  Failed to execute: play")
        # Rows run in order on one adapter, which remembers the last mode of the row before.
        # what, modes published, loaded program, failures, expected calls, expected lines with their counts
        cases = [
            ("first RUNNING after start-up", [RUNNING], "/programs/zantor.urp", {}, RESTART,
             [(attempt, 1), (triggered, 1), (retry, 0), (failed, 0)]),
            ("RUNNING again", [RUNNING], "/programs/zantor.urp", {}, [], [(attempt, 0)]),
            ("modes that are not RUNNING", [IDLE, POWER_OFF, NO_CONTROLLER, DISCONNECTED], "/programs/zantor.urp", {},
             [], [(attempt, 0)]),
            ("RUNNING after other modes", [POWER_OFF, IDLE, RUNNING], "/programs/zantor.urp", {}, RESTART,
             [(attempt, 1), (triggered, 1)]),
            ("RUNNING twice after IDLE", [IDLE, RUNNING, RUNNING], "/programs/zantor.urp", {}, RESTART,
             [(attempt, 1), (triggered, 1)]),
            ("a program loaded without a path", [IDLE, RUNNING], "zantor.urp", {},
             [GET, STOP, POLL, load("zantor.urp"), GET, PLAY], [(triggered, 1)]),
            ("another program loaded", [IDLE, RUNNING], "/programs/other.urp", {}, [GET],
             [(attempt, 4), (mismatch("/programs/other.urp")[0], 4), (mismatch("/programs/other.urp")[1], 4),
              (retry, 3), (failed, 1), (triggered, 0)]),
            ("the name is no pattern", [IDLE, RUNNING], "/programs/zantorXurp", {}, [GET],
             [(mismatch("/programs/zantorXurp")[0], 4), (retry, 3), (failed, 1)]),
            ("play fails four times", [IDLE, RUNNING], "/programs/zantor.urp", {"play": 4}, RESTART * 4,
             [(attempt, 4), (play_failed, 4), (retry, 3), (failed, 1), (triggered, 0)]),
            ("the fourth attempt succeeds", [IDLE, RUNNING], "/programs/zantor.urp", {"get_loaded_program": 3},
             RESTART,
             [(attempt, 4), (("WARN", "[UrProgramLoader] Could not reset autostart UR program: Failed to get loaded "
                                      "program from dashboard. answer:  No program loaded"), 3),
              (retry, 3), (failed, 0), (triggered, 1)]),
        ]
        for what, modes, loaded, failures, calls, lines in cases:
            with case(what=what):
                self.dashboard.reset(loaded=loaded, failures=failures)
                before = self.counts(AUTO, [line for line, _ in lines])
                for mode in modes:
                    self.mode.publish(RobotMode(mode=mode))
                    time.sleep(0.3)
                if calls:
                    self.assertTrue(wait_until(lambda: len(collapse(self.dashboard.calls())) >= len(calls), 20),
                                    self.dashboard.calls())
                # Whatever follows would have come by now (pauses of 0.2 s).
                time.sleep(1.0)
                self.assertEqual(collapse(self.dashboard.calls()), calls)
                after = self.counts(AUTO, [line for line, _ in lines])
                self.assertEqual([a - b for a, b in zip(after, before)], [n for _, n in lines],
                                 self.log.lines(AUTO)[-20:])
        self.assertEqual(self.log.lines(RUN, "INFO").count("[UrProgramLoader] Autostart UR program: zantor.urp"), 0)

    def test_run_program(self):
        refused = ("[UrProgramLoader] Run program failed, just restarting previous program: \n"
                   "Could not connect to robot controller: connect: Connection refused\n"
                   "IP: 127.0.12.250, Port: 30002\n")
        restart = [load("/programs/zantor.urp"), GET, PLAY, GET]
        with_variable = RunProgramRequest(program_name="pick", uint8_variables=[UInt8Variable(name="count", value=3)])
        # what, request, dashboard set-up, expected success (None: the call fails) or error, calls, lines
        cases = [
            ("no variables: the unused lists are not written",
             RunProgramRequest(program_name="pick", joint_state_variables=[JointStateVariable(name="j")]),
             dict(run_polls=3), True, [GET, STOP, POLL, load("pick.urp"), GET, PLAY, POLL] + restart,
             [("INFO", "[UrProgramLoader] No variables given")]),
            ("the script port refuses", with_variable, dict(), False, [GET, STOP, POLL] + restart,
             [("ERROR", refused)]),
            ("the program is never seen running", RunProgramRequest(program_name="fast"), dict(), True,
             [GET, STOP, POLL, load("fast.urp"), GET, PLAY, POLL] + restart,
             [("WARN", "[UrProgramLoader] Timeout waiting for UR Program start.\n  Either it never started or "
                       "program execution was too fast for our watchdog.\n  Assuming program has finished already.")]),
            ("play fails", RunProgramRequest(program_name="pick"), dict(failures={"play": 1}), False,
             [GET, STOP, POLL, load("pick.urp"), GET, PLAY] + restart,
             [("ERROR", "[UrProgramLoader] Run program failed, just restarting previous program: \nCould not start "
                        "program on robot: Failed to play ur program. answer:  Failed to execute: play\n")]),
            ("the program does not load", RunProgramRequest(program_name="pick"), dict(load_sticks=True), False,
             [GET, STOP, POLL, load("pick.urp"), GET] + restart,
             [("ERROR", "[UrProgramLoader] Load program: pick.urp, loaded is: /programs/zantor.urp"),
              ("ERROR", "[UrProgramLoader] Run program failed, just restarting previous program: \nCould not start "
                        "program on robot: Timeout waiting for UR Program to load.\n")]),
            ("the loaded program cannot be read", with_variable, dict(failures={"get_loaded_program": 1}),
             "[UrProgramLoader] Could not prepare robot controller: Failed to get loaded program from dashboard. "
             "answer:  No program loaded\n", [GET], []),
            ("the running program cannot be stopped", with_variable, dict(failures={"stop": 1}),
             "[UrProgramLoader] Could not prepare robot controller: Failed to stop current ur program. answer:  "
             "Command is not allowed in local control mode.\n", [GET, STOP], []),
            ("another program is loaded after the restart", RunProgramRequest(program_name="pick"),
             dict(loaded="zantor.urp"),
             "[UrProgramLoader] Could not start program on robot: [UrProgramLoader] Restarting previously loaded "
             "program failed ('/programs/zantor.urp' != 'zantor.urp'\n\n",
             [GET, STOP, POLL, load("pick.urp"), GET, PLAY, POLL, load("zantor.urp"), GET, PLAY, GET], []),
        ]
        for what, request, setup, outcome, calls, lines in cases:
            with case(what=what):
                self.dashboard.reset(**setup)
                before = self.counts(RUN, lines)
                res, err = call("/run/run_program", RunProgram, request)
                if isinstance(outcome, bool):
                    self.assertIsNotNone(res, err)
                    self.assertEqual((res.success, res.result_code), (outcome, 0))
                else:
                    self.assertIsNone(res)
                    # rospy shows the failure text as a bytes literal.
                    self.assertTrue(err.endswith("responded with an error: " + repr(outcome.encode())), err)
                self.assertEqual(collapse(self.dashboard.calls()), calls)
                wanted = [n + 1 for n in before]
                self.assertEqual(wait_until(lambda: self.counts(RUN, lines) == wanted, 5) and wanted,
                                 self.counts(RUN, lines), self.log.lines(RUN)[-10:])


if __name__ == "__main__":
    rospy.init_node("program_loader_fake_driver_test")
    rostest.rosrun(PKG, "program_loader_fake_driver", ProgramLoaderFakeDriverTest)
