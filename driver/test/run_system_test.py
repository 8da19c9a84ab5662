#!/usr/bin/env python3
"""scripts/run_system.py (what scripts/run starts) with the whole system against the simulated
controller: it prints where to look once the system is up, and Ctrl-C stops it cleanly: the
spawners take their controllers down while the driver still runs, and nothing prints an ERROR."""
import os
import signal
import subprocess
import threading
import time
import unittest

import rospkg
import rostest

PKG = "tervala"
ROOT = os.path.dirname(os.path.realpath(rospkg.RosPack().get_path(PKG)))
ARGS = ["sim_ip:=127.0.0.241", "reverse_port:=25140", "script_sender_port:=25141", "trajectory_port:=25142",
        "script_command_port:=25143"]


STARVED = ("Could not get fresh data package from robot", "Ur Client not connected. Trying to reconnect..")


class RunSystemTest(unittest.TestCase):
    def test_up_then_a_clean_stop(self):
        env = dict(os.environ, ROSCONSOLE_STDOUT_LINE_BUFFERED="1")
        proc = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "scripts", "run_system.py")] + ARGS,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True, env=env)
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(proc.stdout), daemon=True)
        reader.start()
        try:
            deadline = time.time() + 120
            while time.time() < deadline and not any("Ctrl-C stops the system." in l for l in lines):
                self.assertIsNone(proc.poll(), "".join(lines))
                time.sleep(0.2)
            output = "".join(lines)
            self.assertIn("The system is up, against the simulated controller at 127.0.0.241", output)
            self.assertIn("Robot program: running.", output)
            self.assertIn("rosrun tervala example_move", output)

            proc.send_signal(signal.SIGINT)
            self.assertEqual(0, proc.wait(timeout=90), "".join(lines))
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        reader.join(timeout=10)
        output = "".join(lines)
        for name in ("joint_state_controller", "forward_joint_trajectory_controller",
                     "forward_cartesian_trajectory_controller"):
            self.assertIn("Unloaded " + name, output)
        if "TSAN_OPTIONS" in os.environ or "ASAN_OPTIONS" in os.environ:
            # A sanitized run on a loaded machine may hold the control loop or the simulator's stream
            # past the 100 ms a read waits for a package; the driver then reconnects, as it should.
            output = "".join(l for l in output.splitlines(True) if not any(t in l for t in STARVED))
        for bad in ("ERROR", "Debug:", "withdrawn", "REQUIRED process"):
            self.assertNotIn(bad, output)


if __name__ == "__main__":
    rostest.rosrun(PKG, "run_system", RunSystemTest)
