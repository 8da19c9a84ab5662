#!/usr/bin/env python3
"""scripts/run's arguments: usage, refused arguments, the launch file started, and that the
workspace's setup.bash never sees the script's arguments. A copy of the script runs in a scratch
tree whose setup, setup.bash and roslaunch only record how they were called."""
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

import rospkg
import rostest

PKG = "tervala"
ROOT = os.path.dirname(os.path.realpath(rospkg.RosPack().get_path(PKG)))

FAKE_SETUP = """#!/bin/bash
touch "$MARKS/setup_ran"
"""
FAKE_SETUP_BASH = """echo "$#" > "$MARKS/setup_bash_args"
export PATH="$FAKE_BIN:$PATH"
"""
FAKE_ROSLAUNCH = """#!/bin/bash
printf '%s\\n' "$@" > "$MARKS/roslaunch_args"
"""


def write(path, text, executable=False):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    if executable:
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


class RunScriptTest(unittest.TestCase):
    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix="run_script_test_")
        self.marks = os.path.join(self.tree, "marks")
        os.makedirs(self.marks)
        os.makedirs(os.path.join(self.tree, "scripts"))
        for name in ("run", "run_system.py"):
            shutil.copy2(os.path.join(ROOT, "scripts", name), os.path.join(self.tree, "scripts", name))
        shutil.copytree(os.path.join(ROOT, "driver", "launch"), os.path.join(self.tree, "driver", "launch"))
        write(os.path.join(self.tree, "scripts", "setup"), FAKE_SETUP, executable=True)
        write(os.path.join(self.tree, "build", "devel", "setup.bash"), FAKE_SETUP_BASH)
        write(os.path.join(self.tree, "bin", "roslaunch"), FAKE_ROSLAUNCH, executable=True)

    def tearDown(self):
        shutil.rmtree(self.tree, ignore_errors=True)

    def run_script(self, *args):
        env = dict(os.environ, MARKS=self.marks, FAKE_BIN=os.path.join(self.tree, "bin"),
                   BUILD_DIR=os.path.join(self.tree, "build"))
        return subprocess.run([os.path.join(self.tree, "scripts", "run")] + list(args), env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                              timeout=60)

    def mark(self, name):
        path = os.path.join(self.marks, name)
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return f.read().splitlines()

    def test_help_prints_the_usage_and_builds_nothing(self):
        for flag in ("--help", "-h"):
            r = self.run_script(flag)
            self.assertEqual(r.returncode, 0, r.stderr)
            for part in ("usage: scripts/run [name:=value ...]", "scripts/run robot_ip:=ADDRESS",
                         "sim_ip:=127.0.0.1", "robot_ip:=''", "headless_mode:=false", "servoj_gain:=2000",
                         "enable_autostart:=true", "ROS_MASTER_URI=http://localhost:11312 scripts/run"):
                self.assertIn(part, r.stdout, flag)
            self.assertIsNone(self.mark("setup_ran"))
            self.assertIsNone(self.mark("roslaunch_args"))

    def test_bad_arguments_fail_before_anything_starts(self):
        cases = [
            (["robot_ip:="], "robot_ip:= needs the robot's address"),
            (["robot_ip:= "], "robot_ip:= needs the robot's address"),
            (["headless_mode:=true", "robot_ip:="], "robot_ip:= needs the robot's address"),
            (["192.168.56.101"], "unexpected argument '192.168.56.101'"),
            (["robot_ip=192.168.56.101"], "unexpected argument 'robot_ip=192.168.56.101'"),
            ([":=x"], "unexpected argument ':=x'"),
        ]
        for args, message in cases:
            r = self.run_script(*args)
            self.assertEqual(r.returncode, 2, args)
            self.assertIn(message, r.stderr, args)
            self.assertIsNone(self.mark("setup_ran"), args)
            self.assertIsNone(self.mark("roslaunch_args"), args)

    def test_launch_file_and_arguments(self):
        cases = [
            ([], ["tervala", "ur_system.launch"]),
            (["sim_series:=cb3", "sim_control_port:=29998"],
             ["tervala", "ur_system.launch", "sim_series:=cb3", "sim_control_port:=29998"]),
            (["robot_ip:=192.168.56.101"], ["tervala", "ur_system.launch", "robot_ip:=192.168.56.101"]),
            (["headless_mode:=true", "robot_ip:=ur5.local"],
             ["tervala", "ur_system.launch", "headless_mode:=true", "robot_ip:=ur5.local"]),
        ]
        for args, launched in cases:
            for name in os.listdir(self.marks):
                os.remove(os.path.join(self.marks, name))
            r = self.run_script(*args)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIsNotNone(self.mark("setup_ran"), args)
            self.assertEqual(self.mark("setup_bash_args"), ["0"], args)
            self.assertEqual(self.mark("roslaunch_args"), launched, args)


if __name__ == "__main__":
    rostest.rosrun(PKG, "run_script", RunScriptTest)
