#!/usr/bin/env python3
"""The driver program against the simulated controller's faults, one table of cases per group (the
group is the test's argument: rtde, dashboard or link). In each case: the driver keeps running and
answers, service calls and goals made during the fault end within their own time limit (plus a
margin) with a result or a clear failure, state flows again once the controller is back (the time is
printed), and the lines the driver logs over the fault stay bounded.
Addresses 127.0.0.242-244, ports 25200-25239."""
import collections
import os
import sys
import threading
import time
import unittest

import actionlib
import rospy
import rostest
from actionlib_msgs.msg import GoalStatus
from control_msgs.msg import FollowJointTrajectoryAction, FollowJointTrajectoryGoal
from controller_manager_msgs.srv import LoadController, SwitchController
from roslib.packages import get_pkg_dir
from std_msgs.msg import Bool
from std_srvs.srv import Trigger
from trajectory_msgs.msg import JointTrajectoryPoint
from ur_dashboard_msgs.srv import GetRobotMode
from ur_msgs.msg import IOStates
from ur_msgs.srv import SetSpeedSliderFraction

from tervala_test_support import JOINTS, PKG, Driver, Latest, Simulator, set_driver_params

GROUPS = {"rtde": ("127.0.0.242", 25200), "dashboard": ("127.0.0.243", 25210), "link": ("127.0.0.244", 25220)}
# The dashboard bridge's "receive_timeout" (default) and its three sends per request.
DASHBOARD_TIMEOUT = 1.0
# A controller switch (a restart of PROBE_CONTROLLER) waits for the control loop's next update, at
# most its own timeout.
SWITCH_TIMEOUT = 1.0
PROBE_CONTROLLER = "joint_state_controller"
# Own time limits of the calls made during a fault: the driver's services wait for nothing, a goal
# lasts 3 s and fails after 1 s without the robot; the margin makes them hang guards only.
LIMITS = {"slider": 0.0, "resend": 0.0, "dashboard": 3 * DASHBOARD_TIMEOUT, "goal": 3.0 + 1.0,
          "switch": SWITCH_TIMEOUT}
MARGIN = 3.0
RECOVERY_GUARD = 15.0
MARKER_PIN = 5
# The simulated controller's default kinematics.
SIM_CALIBRATION = "calib_29ef48b134216867"

# hold: seconds from the fault to its release; None: until the calls made during the fault have ended.
# log_lines: bound on the driver's lines from the fault until it has settled, as (lines, lines per
# second from the fault to the state flowing again). settle: seconds for an unasked fault to reach the
# driver before the calls are made.
Case = collections.namedtuple("Case", "name inject release hold probes must_fail log_lines settle")
Case.__new__.__defaults__ = (None, 0.0, ("slider", "dashboard", "switch"), (), (20, 10), 0.0)


def command(text):
    return lambda rig: rig.sim.control.command(text)


def resend(rig):
    rig.call("resend", rig.resend)


CASES = {
    "rtde": [
        Case("rtde_closed", command("fault close rtde")),
        Case("rtde_stalled_0_5s", command("fault stall rtde on"), command("fault stall rtde off"), 0.5),
        Case("rtde_stalled_3s", command("fault stall rtde on"), command("fault stall rtde off"), 3.0,
             ("slider", "dashboard", "switch", "goal")),
        Case("rtde_held", command("fault rtde_hold on"), command("fault rtde_hold off"), 3.0,
             ("slider", "dashboard", "switch", "goal")),
        Case("rtde_truncated", command("fault malformed rtde_truncated")),
        Case("rtde_oversized", command("fault malformed rtde_oversized")),
        Case("rtde_unknown_type", command("fault malformed rtde_unknown_type")),
    ],
    "dashboard": [
        Case("dashboard_silent", command("fault stall dashboard on"), command("fault stall dashboard off"), None,
             ("dashboard", "slider"), ("dashboard",)),
        Case("dashboard_garbage", command("fault malformed dashboard_garbage"), probes=("dashboard", "slider"),
             settle=0.3),
        Case("dashboard_garbage_answer", command("fault dashboard_answer \x01\x7f\x1b[2J?? \\x00 garbage"),
             probes=("dashboard", "slider"), must_fail=("dashboard",)),
        Case("dashboard_closed_mid_answer", command("fault dashboard_cut 1"), probes=("dashboard", "slider")),
        Case("dashboard_closed_mid_every_answer", command("fault dashboard_cut -1"), command("fault dashboard_cut 0"),
             None, ("dashboard", "slider"), ("dashboard",)),
    ],
    "link": [
        Case("primary_closed", command("fault close primary"), probes=("slider", "dashboard", "resend"), settle=0.3),
        Case("primary_garbage", command("fault malformed primary_garbage"), probes=("slider", "dashboard", "resend"),
             settle=0.3),
        Case("lowbandwidth_client_vanishes", command("fault close reverse"), resend, 0.0,
             ("goal_first", "slider", "dashboard", "switch"), ("goal",)),
        Case("simulator_killed_and_restarted", lambda rig: rig.kill_sim(), lambda rig: rig.start_sim(), 2.0,
             ("goal_first", "slider", "dashboard", "switch"), ("goal", "slider", "dashboard", "switch")),
    ],
}


class Rig:
    """The simulated controller and the driver program in one namespace."""

    def __init__(self, group):
        self.address, self.ports = GROUPS[group]
        self.ns = "/faults_" + group
        self.start_sim()
        resources = os.path.join(get_pkg_dir(PKG), "resources")
        set_driver_params(self.ns, robot_ip=self.address, reverse_ip="127.0.0.1", reverse_port=self.ports,
                          script_sender_port=self.ports + 1, trajectory_port=self.ports + 2,
                          script_command_port=self.ports + 3, **{"kinematics/hash": SIM_CALIBRATION},
                          script_file=os.path.join(get_pkg_dir("ur_client_library"), "resources",
                                                   "external_control.urscript"),
                          output_recipe_file=os.path.join(resources, "rtde_output_recipe.txt"),
                          input_recipe_file=os.path.join(resources, "rtde_input_recipe.txt"))
        private = self.ns + "/ur_hardware_interface/"
        self.running = Latest(private + "robot_program_running", Bool)
        self.io = Latest(private + "io_states", IOStates)
        self.driver = Driver(self.ns)
        self.slider = rospy.ServiceProxy(private + "set_speed_slider", SetSpeedSliderFraction)
        self.dashboard = rospy.ServiceProxy(private + "dashboard/get_robot_mode", GetRobotMode)
        self.resend = rospy.ServiceProxy(private + "resend_robot_program", Trigger)
        rospy.set_param(self.ns + "/" + PROBE_CONTROLLER,
                        {"type": "joint_state_controller/JointStateController", "publish_rate": 10})
        manager = self.ns + "/controller_manager/"
        rospy.wait_for_service(manager + "load_controller", 60)
        if not rospy.ServiceProxy(manager + "load_controller", LoadController)(PROBE_CONTROLLER).ok:
            raise AssertionError("cannot load " + PROBE_CONTROLLER + "\n" + "\n".join(self.driver.output()))
        self.switch = rospy.ServiceProxy(manager + "switch_controller", SwitchController)
        self.action = actionlib.SimpleActionClient(self.ns + "/follow_joint_trajectory", FollowJointTrajectoryAction)
        self.marker = 0

    def start_sim(self):
        self.sim = Simulator(self.address, self.ports + 9, "--host-address", "127.0.0.1", "--script-sender-port",
                             str(self.ports + 1))

    def kill_sim(self):
        self.sim.control.close()
        self.sim.kill()

    def stop(self):
        self.driver.kill()
        self.sim.stop()

    def call(self, name, proxy):
        """(outcome, seconds): outcome "ok", or "failed: " and the failure's text."""
        start = time.time()
        try:
            if name == "slider":
                response = proxy(speed_slider_fraction=1.0)
            elif name == "switch":
                response = proxy(start_controllers=[PROBE_CONTROLLER], stop_controllers=[PROBE_CONTROLLER],
                                 strictness=1, start_asap=False, timeout=SWITCH_TIMEOUT)
            else:
                response = proxy()
            text = getattr(response, "answer", "") or getattr(response, "message", "")
            success = response.ok if name == "switch" else response.success
            outcome = "ok" if success else "failed: " + (text or "no success")
        except (rospy.ServiceException, rospy.ROSException) as e:
            outcome = "failed: " + str(e)
        return outcome, time.time() - start

    def goal(self):
        """(outcome, seconds) of a 3 s trajectory goal from where the arm stands."""
        start = [float(v) for v in self.sim.control.get("actual_q").split(",")]
        goal = FollowJointTrajectoryGoal()
        goal.trajectory.joint_names = JOINTS
        goal.trajectory.points = [
            JointTrajectoryPoint(positions=start, velocities=[0.0] * 6, time_from_start=rospy.Duration(0)),
            JointTrajectoryPoint(positions=[q + 0.05 for q in start], velocities=[0.0] * 6,
                                 time_from_start=rospy.Duration(1.5)),
            JointTrajectoryPoint(positions=start, velocities=[0.0] * 6, time_from_start=rospy.Duration(3.0)),
        ]
        begin = time.time()
        self.action.send_goal(goal)
        if not self.action.wait_for_result(rospy.Duration(LIMITS["goal"] + 30.0)):
            return "no result", time.time() - begin
        elapsed = time.time() - begin
        state = self.action.get_state()
        result = self.action.get_result()
        if state == GoalStatus.SUCCEEDED:
            return "ok", elapsed
        return "failed: state %d, code %d, %s" % (state, result.error_code if result else 0,
                                                   result.error_string if result else ""), elapsed

    def probe(self, name):
        if name.startswith("goal"):
            return self.goal()
        return self.call(name, getattr(self, name))

    def state_flows(self, timeout):
        """Seconds until io_states shows a new value of the marker input; None after the timeout."""
        self.marker ^= 1
        start = time.time()
        while time.time() - start < timeout:
            try:
                self.sim.control.set("digital_in_%d" % MARKER_PIN, self.marker)
                break
            except (OSError, AssertionError):
                time.sleep(0.05)
        if self.io.wait(lambda m: m.digital_in_states[MARKER_PIN].state == bool(self.marker),
                        max(0.0, timeout - (time.time() - start))) is None:
            return None
        return time.time() - start

    def healthy(self):
        """State flows, the robot program runs and both kinds of service answer."""
        if self.state_flows(30.0) is None:
            return "no state"
        if self.running.wait(lambda m: m.data, 3.0) is None:
            resend(self)
            if self.running.wait(lambda m: m.data, 15.0) is None:
                return "the robot program does not run"
        for name in ("slider", "dashboard", "switch"):
            outcome, _ = self.probe(name)
            if outcome != "ok":
                return name + ": " + outcome
        return None


class FaultInjectionTest(unittest.TestCase):
    rig = None

    @classmethod
    def setUpClass(cls):
        cls.rig = Rig(GROUP)
        if not cls.rig.action.wait_for_server(rospy.Duration(30)):
            raise AssertionError("no action server:\n" + "\n".join(cls.rig.driver.output()))

    @classmethod
    def tearDownClass(cls):
        cls.rig.stop()

    def run_case(self, case):
        rig = self.rig
        problem = rig.healthy()
        self.assertIsNone(problem, "before the fault: %s\n%s" % (problem, "\n".join(rig.driver.output()[-80:])))
        mark = len(rig.driver.output())
        began = time.time()
        results = {}
        threads = []

        def run(name):
            results[name] = rig.probe(name)

        def start(name):
            thread = threading.Thread(target=run, args=(name,), daemon=True)
            thread.start()
            threads.append(thread)

        if "goal_first" in case.probes:
            start("goal_first")
            time.sleep(1.0)
        case.inject(rig)
        time.sleep(case.settle)
        for name in case.probes:
            if name != "goal_first":
                start(name)
        if case.hold is None:
            for thread in threads:
                thread.join(60.0)
        else:
            time.sleep(case.hold)
        if case.release:
            case.release(rig)
        back = time.time()
        recovery = rig.state_flows(RECOVERY_GUARD)
        outage = (back - began) + (recovery or 0.0)
        for thread in threads:
            thread.join(60.0)
        log = rig.driver.output()[mark:]
        report = "%s\nlog during the fault:\n%s" % (results, "\n".join(log))

        self.assertIsNone(rig.driver.proc.poll(), "the driver ended\n" + report)
        self.assertIsNotNone(recovery, "no state within %.0f s of the controller being back\n%s"
                             % (RECOVERY_GUARD, report))
        for name in case.probes:
            self.assertIn(name, results, "still blocked after 60 s\n" + report)
            outcome, seconds = results[name]
            kind = "goal" if name.startswith("goal") else name
            self.assertLessEqual(seconds, LIMITS[kind] + MARGIN, "%s blocked\n%s" % (name, report))
            if kind in case.must_fail:
                self.assertTrue(outcome.startswith("failed: "), "%s: %s\n%s" % (name, outcome, report))
            # A failure says what failed.
            self.assertTrue(outcome == "ok" or len(outcome) > len("failed: ") + 5, "%s: %s" % (name, outcome))
        # Lines that come late count, too: the driver has settled once it answers again after a pause.
        time.sleep(1.0)
        problem = rig.healthy()
        self.assertIsNone(problem, "after the fault: %s\n%s" % (problem, "\n".join(rig.driver.output()[-80:])))
        log = rig.driver.output()[mark:]
        report = "%s\nlog from the fault on:\n%s" % (results, "\n".join(log))
        self.assertLessEqual(len(log), case.log_lines[0] + case.log_lines[1] * outage, report)
        # In a sanitizer build, a report is a fault too.
        self.assertFalse([line for line in log if "Sanitizer" in line or "runtime error:" in line], report)
        print("[ measure ] %s: state again %.3f s after the controller was back; %d log lines over %.1f s; %s"
              % (case.name, recovery, len(log), outage,
                 ", ".join("%s %s in %.2f s" % (n, results[n][0][:60], results[n][1]) for n in case.probes)))
        sys.stdout.flush()


def add_cases(group):
    for index, case in enumerate(CASES[group]):
        setattr(FaultInjectionTest, "test_%02d_%s" % (index, case.name),
                lambda self, case=case: self.run_case(case))


if __name__ == "__main__":
    GROUP = next(arg for arg in rospy.myargv(sys.argv)[1:] if arg in GROUPS)
    add_cases(GROUP)
    rospy.init_node("fault_injection_test_" + GROUP)
    rostest.rosrun(PKG, "fault_injection_" + GROUP, FaultInjectionTest)
