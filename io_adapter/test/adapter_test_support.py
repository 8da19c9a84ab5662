"""Helpers shared by the IO adapter's rostests: log and topic capture, service calls, the simulator."""
import contextlib
import fcntl
import os
import re
import signal
import subprocess
import threading
import time

import rosgraph
import rospy
from rosgraph_msgs.msg import Log
from roslib.packages import find_node

TIMEOUT = 30.0


@contextlib.contextmanager
def robot_link_lock():
    """Held by every test that makes an IO adapter use its fixed robot-link ports (30002 on the robot,
    50000 on every local address), for as long as it may use them: such tests never overlap within one
    network namespace, whichever process runs them."""
    netns = re.sub(r"\D", "", os.readlink("/proc/self/ns/net"))
    with open("/tmp/zantor_ur_io_adapter_robot_link_%s.lock" % netns, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def wait_until(condition, timeout=TIMEOUT, period=0.02):
    """Polls condition() until it returns something true; returns that value, or None on timeout."""
    deadline = time.time() + timeout
    while time.time() < deadline and not rospy.is_shutdown():
        value = condition()
        if value:
            return value
        time.sleep(period)
    return None


@contextlib.contextmanager
def case(**fields):
    """Names the table row in an assertion failure (rosunit's result files drop subTest failures)."""
    try:
        yield
    except AssertionError as e:
        raise AssertionError("case %s: %s" % (", ".join("%s=%r" % f for f in sorted(fields.items())), e)) from None


def call(name, srv_type, *args):
    """Calls a service once. Returns (response, None), or (None, error text) when the call failed."""
    proxy = rospy.ServiceProxy(name, srv_type)
    try:
        return proxy(*args), None
    except rospy.ServiceException as e:
        return None, str(e)
    finally:
        proxy.close()


class RosoutLog:
    """Every /rosout line, with the node that logged it."""

    LEVELS = {"DEBUG": Log.DEBUG, "INFO": Log.INFO, "WARN": Log.WARN, "ERROR": Log.ERROR, "FATAL": Log.FATAL}

    def __init__(self):
        self._lock = threading.Lock()
        self._lines = []
        self._sub = rospy.Subscriber("/rosout", Log, self._callback, queue_size=1000)

    def _callback(self, msg):
        with self._lock:
            self._lines.append((msg.name, msg.level, msg.msg))

    def connected(self, nodes, timeout=TIMEOUT):
        """Waits until the log of each of these nodes reaches this capture."""
        master = rosgraph.Master(rospy.get_name())

        def all_connected():
            endpoints = {info[1] for info in self._sub.impl.get_stats_info()}
            return all(master.lookupNode(node) in endpoints for node in nodes)

        return wait_until(all_connected, timeout)

    def lines(self, node, level=None):
        with self._lock:
            return [text for name, lvl, text in self._lines
                    if name == node and (level is None or lvl == self.LEVELS[level])]

    def count(self, node, level, text):
        """Lines of `node` at `level` that equal `text`."""
        return sum(1 for line in self.lines(node, level) if line == text)

    def wait_for(self, node, level, text, timeout=10.0):
        return wait_until(lambda: self.count(node, level, text) > 0, timeout)


class Topic:
    """Messages of one topic, from the moment of creation or of the last clear()."""

    def __init__(self, name, msg_type):
        self._lock = threading.Lock()
        self._msgs = []
        self._sub = rospy.Subscriber(name, msg_type, self._callback, queue_size=100)

    def _callback(self, msg):
        with self._lock:
            self._msgs.append(msg)

    def clear(self):
        with self._lock:
            self._msgs = []

    def messages(self):
        with self._lock:
            return list(self._msgs)

    def wait_count(self, count, timeout=10.0):
        """The first `count` messages since the last clear(), or None when fewer came in time."""
        got = wait_until(lambda: len(self.messages()) >= count, timeout)
        return self.messages()[:count] if got else None

    def unregister(self):
        self._sub.unregister()


class AdapterProcess:
    """The IO adapter program in a namespace of its own, its output collected line by line as
    "[SEVERITY] [logger]: text"."""

    def __init__(self, ns):
        self.ns = ns
        self._lock = threading.Lock()
        self._lines = []
        exe = find_node("zantor_ur_io_adapter", "zantor_ur_io_adapter")[0]
        env = dict(os.environ, ROSCONSOLE_STDOUT_LINE_BUFFERED="1",
                   ROSCONSOLE_FORMAT="[${severity}] [${logger}]: ${message}")
        # Under ThreadSanitizer, roscpp's uninstrumented internals always draw reports, which would
        # replace the program's own exit status; the reports stay in the output.
        env.setdefault("TSAN_OPTIONS", "exitcode=0")
        self.proc = subprocess.Popen([exe, "__ns:=" + ns], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            # Drop the colour codes and the padding of the severity.
            line = re.sub(r"\x1b\[[0-9;]*m", "", raw.decode(errors="replace").rstrip("\n"))
            line = re.sub(r"^\[\s*([A-Z]+)\]", r"[\1]", line)
            with self._lock:
                self._lines.append(line)

    def lines(self):
        with self._lock:
            return list(self._lines)

    def wait_for(self, start, timeout=TIMEOUT):
        """Waits for a line that starts with `start`."""
        return wait_until(lambda: any(line.startswith(start) for line in self.lines()), timeout)

    def wait(self, timeout=TIMEOUT):
        status = self.proc.wait(timeout=timeout)
        self._reader.join(timeout=5)
        return status

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
