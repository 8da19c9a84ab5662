#!/usr/bin/python3
"""Runs driver/launch/ur_system.launch for scripts/run: prints where to look once the system is up,
and on Ctrl-C stops the controller spawners first (they stop and unload their controllers while
the driver still runs), then the rest.

usage: run_system.py [name:=value ...]   (the workspace must be sourced)
"""
import os
import signal
import subprocess
import sys
import threading
import time

SPAWNERS = ["/controller_spawner", "/controller_stopped_spawner"]
FORWARDING = ["forward_joint_trajectory_controller", "forward_cartesian_trajectory_controller"]
SPAWNER_STOP_WAIT = 20.0
STILL_WAITING_AFTER = 30.0


def launch_arg(args, name, default):
    for arg in args:
        if arg.startswith(name + ":="):
            return arg[len(name) + 2:]
    return default


def guide(args, program_running):
    robot_ip = launch_arg(args, "robot_ip", "")
    where = ("the robot controller at %s" % robot_ip if robot_ip else
             "the simulated controller at %s" % launch_arg(args, "sim_ip", "127.0.0.1"))
    if program_running:
        program = "running"
    elif robot_ip:
        program = ("not running: start the program with the External Control node on the robot "
                   "(or rosservice call /ur_hardware_interface/dashboard/play)")
    else:
        program = "not running yet: rosservice call /ur_hardware_interface/dashboard/play starts it"
    return """
The system is up, against %s. In another terminal (source build/devel/setup.bash first):

  state     rostopic echo /joint_states   (also /tf, /ur_hardware_interface/io_states,
            /ur_hardware_interface/robot_mode, /ur_hardware_interface/safety_mode,
            /ur_hardware_interface/robot_program_running)
  actions   /follow_joint_trajectory                        (the driver's own)
            /forward_joint_trajectory_controller/follow_joint_trajectory
            /forward_cartesian_trajectory_controller/follow_cartesian_trajectory
            (the forwarding controllers are loaded and stopped: start one with
            /controller_manager/switch_controller while the robot program runs)
  services  rosservice list /ur_hardware_interface    (IO, payload, speed slider, dashboard/...)
            rosservice list /controller_manager       (list_controllers, switch_controller, ...)
            /set_output_signal /read_output_signal /read_input_signal /run_program   (IO adapter)
  URScript  rostopic pub -1 /ur_hardware_interface/script_command std_msgs/String "data: 'movej([0, -1.57, 1.57, -1.57, -1.57, 0], a=1.4, v=1.05)'"
  a goal    rosrun tervala example_move        (rosrun tervala example_move --help for more)

Robot program: %s.
Ctrl-C stops the system.
""" % (where, program)


class Watcher(threading.Thread):
    """Waits until the controllers are spawned and /joint_states flows, then prints the guide."""

    def __init__(self, args, stopping):
        super().__init__(daemon=True)
        self.args = args
        self.stopping = stopping

    def up(self):
        import rospy
        from controller_manager_msgs.srv import ListControllers
        from sensor_msgs.msg import JointState
        try:
            rospy.wait_for_service("/controller_manager/list_controllers", timeout=1.0)
            states = {c.name: c.state for c in
                      rospy.ServiceProxy("/controller_manager/list_controllers", ListControllers)().controller}
            if states.get("joint_state_controller") != "running" or any(n not in states for n in FORWARDING):
                return False
            rospy.wait_for_message("/joint_states", JointState, timeout=1.0)
            return True
        except (rospy.ROSException, rospy.ServiceException):
            return False

    def program_running(self):
        import rospy
        from std_msgs.msg import Bool
        try:
            return rospy.wait_for_message("/ur_hardware_interface/robot_program_running", Bool, timeout=2.0).data
        except rospy.ROSException:
            return False

    def run(self):
        import rosgraph
        import rospy
        while not self.stopping.is_set() and not rosgraph.is_master_online():
            time.sleep(0.5)
        if self.stopping.is_set():
            return
        rospy.init_node("scripts_run_watch", anonymous=True, disable_signals=True, disable_rosout=True)
        started = time.monotonic()
        warned = False
        while not self.stopping.is_set() and not self.up():
            if not warned and time.monotonic() - started > STILL_WAITING_AFTER:
                print("scripts/run: still waiting for the controllers and /joint_states "
                      "(is the robot reachable?)", flush=True)
                warned = True
            time.sleep(0.5)
        if not self.stopping.is_set():
            # The simulated robot's program comes up with the autostart, a moment after the rest.
            deadline = time.monotonic() + 10.0
            running = self.program_running()
            while not running and time.monotonic() < deadline and not self.stopping.is_set():
                time.sleep(0.5)
                running = self.program_running()
            if not self.stopping.is_set():
                print(guide(self.args, running), flush=True)
        rospy.signal_shutdown("done")


def node_pid(name):
    """The process id of a running ROS node, or None."""
    import xmlrpc.client

    import rosgraph
    try:
        uri = rosgraph.Master("/scripts_run").lookupNode(name)
        code, _, pid = xmlrpc.client.ServerProxy(uri).getPid("/scripts_run")
        return pid if code == 1 else None
    except Exception:  # not registered, or gone already
        return None


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def main(args):
    stop_requests = []
    stopping = threading.Event()

    def request_stop(signum, _frame):
        stop_requests.append(signum)
        stopping.set()

    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, request_stop)

    # In its own session, so that Ctrl-C reaches only this script, which orders the stop.
    launch = subprocess.Popen(["roslaunch", "tervala", "ur_system.launch"] + args, start_new_session=True)
    Watcher(args, stopping).start()

    while launch.poll() is None and not stopping.is_set():
        time.sleep(0.1)
    if launch.poll() is None:
        # Spawners first: their controllers are stopped and unloaded while the control loop runs.
        pids = [pid for pid in (node_pid(name) for name in SPAWNERS) if pid]
        for pid in pids:
            try:
                os.kill(pid, signal.SIGINT)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + SPAWNER_STOP_WAIT
        while (any(alive(pid) for pid in pids) and time.monotonic() < deadline and len(stop_requests) < 2
               and launch.poll() is None):
            time.sleep(0.1)
        if launch.poll() is None:
            launch.send_signal(signal.SIGINT)
    while True:
        try:
            return launch.wait()
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
