"""Helpers of the driver's node tests: the driver program and the simulated controller as child
processes, and topic watchers."""
import os
import subprocess
import threading
import time

import rospy
from robot_sim.control_port import ControlPort
from roslib.packages import find_node

PKG = "tervala"
JOINTS = ["shoulder_pan_joint", "shoulder_lift_joint", "elbow_joint",
          "wrist_1_joint", "wrist_2_joint", "wrist_3_joint"]
# Nothing listens on this address: every connection attempt is refused at once.
NO_ROBOT = "127.0.0.250"


def set_driver_params(ns, **overrides):
    """Driver parameters below ns; an override of None deletes the parameter."""
    base = ns + "/ur_hardware_interface/"
    params = {
        "robot_ip": NO_ROBOT,
        "script_file": "/nonexistent/external_control.urscript",
        "output_recipe_file": "/nonexistent/rtde_output_recipe.txt",
        "input_recipe_file": "/nonexistent/rtde_input_recipe.txt",
        "headless_mode": True,
        "use_tool_communication": False,
        "joints": JOINTS,
    }
    params.update(overrides)
    for key, value in params.items():
        if value is None:
            if rospy.has_param(base + key):
                rospy.delete_param(base + key)
        else:
            rospy.set_param(base + key, value)


class OutputCollector:
    """Collects the lines a child process writes to stdout and stderr."""

    def __init__(self, args, env=None):
        self.lines = []
        self._lock = threading.Lock()
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     env=dict(os.environ, **(env or {})))
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self._lock:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))

    def output(self):
        with self._lock:
            return list(self.lines)

    def count(self, text):
        return sum(1 for line in self.output() if text in line)

    def wait_for(self, text, timeout):
        end = time.time() + timeout
        while time.time() < end:
            if self.count(text):
                return True
            time.sleep(0.05)
        return False

    def wait(self, timeout):
        status = self.proc.wait(timeout=timeout)
        self._reader.join(timeout=5)
        return status

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class Driver(OutputCollector):
    """The driver program in its own namespace. In a ThreadSanitizer build, the reports expected from
    ROS's uninstrumented libraries are suppressed (the repository's list, unless the caller's
    TSAN_OPTIONS name one), so the exit status stays the program's own."""

    def __init__(self, ns, env=None):
        self.ns = ns
        exe = find_node(PKG, "tervala")[0]
        tsan_options = os.environ.get("TSAN_OPTIONS", "")
        if "suppressions=" not in tsan_options:
            suppressions = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                                        "sanitizers", "tsan.supp")
            tsan_options = ("%s suppressions=%s" % (tsan_options, os.path.normpath(suppressions))).strip()
        super().__init__([exe, "__ns:=" + ns], dict({"ROSCONSOLE_STDOUT_LINE_BUFFERED": "1",
                                                     "TSAN_OPTIONS": tsan_options}, **(env or {})))


class Simulator(OutputCollector):
    """The simulated controller as a program, with its control port on control_port."""

    def __init__(self, address, control_port, *args):
        exe = find_node("robot_sim", "robot_sim")[0]
        super().__init__([exe, "--address", address, "--control-port", str(control_port), "--log-level", "warn"]
                         + list(args))
        if not self.wait_for("robot_sim ready on " + address, 30):
            self.kill()
            raise AssertionError("robot_sim did not start:\n" + "\n".join(self.output()))
        self.control = ControlPort(address, control_port)

    def stop(self):
        self.control.close()
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.kill()


class Latest:
    """Last message and message count of one topic."""

    def __init__(self, topic, msg_type):
        self.lock = threading.Lock()
        self.msg = None
        self.count = 0
        self.sub = rospy.Subscriber(topic, msg_type, self.callback, queue_size=100)

    def callback(self, msg):
        with self.lock:
            self.msg = msg
            self.count += 1

    def wait(self, condition, timeout=30.0):
        deadline = time.time() + timeout
        while time.time() < deadline and not rospy.is_shutdown():
            with self.lock:
                if self.msg is not None and condition(self.msg):
                    return self.msg
            time.sleep(0.02)
        return None
