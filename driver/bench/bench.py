#!/usr/bin/env python3
"""Runs the benchmarks and prints one table. Started by scripts/bench, which builds first and sets up
the workspace's environment; see `scripts/bench --help`."""

import argparse
import datetime
import json
import os
import platform
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import xmlrpc.client

# Loopback address of the simulated controller, host ports of the driver, ROS master port.
SIM_ADDRESS = "127.0.0.200"
HOST_PORTS = {"reverse_port": 25001, "script_sender_port": 25002, "trajectory_port": 25003,
              "script_command_port": 25004}
FOLLOWER_PORT = 25010
MASTER_PORT = 25311
PERIOD_NS = 2_000_000  # e-Series RTDE rate, 500 Hz

# The joint state controller a driver runs beside it, and the topics of the subscribed run. Without
# that controller, the IO states stand in for /joint_states and the row says so.
JOINT_STATE_CONTROLLER = "joint_state_controller/JointStateController"
SUBSCRIBED = ["/tf", "/joint_states"]
SUBSCRIBED_FALLBACK = ["/tf", "/ur_hardware_interface/io_states"]

CLK_TCK = os.sysconf("SC_CLK_TCK")


def log(text):
    print("bench: " + text, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# Machine and process figures
# ---------------------------------------------------------------------------------------------
def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return "%s, %d cores, %s" % (model, os.cpu_count(), platform.release())


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def cpu_seconds(pid):
    """User plus system time of a process (all its threads), in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def threads(pid):
    """Per thread: (tid, name, cpu seconds, voluntary + involuntary context switches)."""
    result = []
    for tid in sorted(os.listdir("/proc/%d/task" % pid), key=int):
        base = "/proc/%d/task/%s/" % (pid, tid)
        try:
            with open(base + "stat") as f:
                stat = f.read()
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            fields = stat.rsplit(")", 1)[1].split()
            switches = 0
            with open(base + "status") as f:
                for line in f:
                    if "ctxt_switches" in line:
                        switches += int(line.split()[1])
            result.append((int(tid), name, (int(fields[11]) + int(fields[12])) / CLK_TCK, switches))
        except (OSError, ValueError):
            pass
    return result


class CpuWindow:
    """CPU use of some processes between start() and stop(), in % of one core."""

    def __init__(self, pids):
        self.pids = pids

    def start(self):
        self.t0 = time.monotonic()
        self.c0 = {p: cpu_seconds(p) for p in self.pids}

    def stop(self):
        wall = time.monotonic() - self.t0
        return {p: 100.0 * (cpu_seconds(p) - self.c0[p]) / wall for p in self.pids}


class RssSampler(threading.Thread):
    """Reads a process's resident memory once a second; at(t) is the reading at t seconds after start."""

    def __init__(self, pid, start):
        super().__init__(daemon=True)
        self.pid, self.start_time, self.samples, self.done = pid, start, [], threading.Event()

    def run(self):
        while not self.done.wait(1.0):
            try:
                self.samples.append((time.monotonic() - self.start_time, rss_kib(self.pid)))
            except OSError:
                return

    def at(self, seconds):
        later = [kib for t, kib in self.samples if t >= seconds]
        return later[0] if later else None


# ---------------------------------------------------------------------------------------------
# Statistics
# ---------------------------------------------------------------------------------------------
def percentile(values, p):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    return ordered[min(len(ordered) - 1, int(len(ordered) * p / 100.0))]


def analyse_probe(path):
    """Cycle periods, arrival-to-update latencies and missed packages from the cycle probe's file."""
    rows = []
    with open(path) as f:
        for line in f:
            v = line.split()
            if len(v) != 16:
                continue
            packages = [(int(v[2 + 4 * i]), int(v[3 + 4 * i]), int(v[4 + 4 * i]), float(v[5 + 4 * i]))
                        for i in range(3)]
            rows.append({"mono": int(v[0]), "real": int(v[1]), "packages": packages,
                         "thread_allocs": int(v[14]), "process_allocs": int(v[15])})
    if len(rows) < 3:
        raise RuntimeError("the cycle probe recorded %d updates" % len(rows))
    periods_us = [(b["mono"] - a["mono"]) / 1000.0 for a, b in zip(rows, rows[1:])]

    # The package each update used: the newest one complete at the update, unless the next update
    # saw no newer one (then this update still ran on the one before; each update takes a new one).
    used = [0] * len(rows)
    used[-1] = rows[-1]["packages"][0][0]
    for k in range(len(rows) - 2, -1, -1):
        used[k] = min(rows[k]["packages"][0][0], used[k + 1] - 1)
    latencies_us, read_us, unresolved, stamps = [], [], 0, {}
    for k, row in enumerate(rows):
        by_count = {c: (arrival, read, stamp) for c, arrival, read, stamp in row["packages"] if c > 0}
        if used[k] in by_count:
            arrival, read, stamp = by_count[used[k]]
            latencies_us.append((row["real"] - arrival) / 1000.0)
            read_us.append((read - arrival) / 1000.0)
            stamps[k] = stamp
        else:
            unresolved += 1

    # Packages the controller produced over the window: from its own timestamps when the recipe has
    # them, else those the socket received.
    received = used[-1] - used[0] + 1
    first = min(stamps) if stamps else None
    last = max(stamps) if stamps else None
    if first is not None and stamps[first] >= 0 and stamps[last] >= 0:
        produced = int(round((stamps[last] - stamps[first]) * 1e9 / PERIOD_NS)) + 1
    else:
        produced = received
    updates = len(rows)
    allocs = None
    if rows[-1]["process_allocs"]:
        allocs = {"thread": (rows[-1]["thread_allocs"] - rows[0]["thread_allocs"]) / (updates - 1),
                  "process": (rows[-1]["process_allocs"] - rows[0]["process_allocs"]) / (updates - 1)}
    return {
        "updates": updates,
        "produced": produced,
        "received": received,
        "missed": produced - updates,
        "period_us": (statistics.median(periods_us), percentile(periods_us, 99), max(periods_us)),
        "latency_us": (statistics.median(latencies_us), percentile(latencies_us, 99), max(latencies_us))
        if latencies_us else (float("nan"),) * 3,
        "unresolved": unresolved,
        # The part of the latency until the process had read the package off the socket.
        "read_us": (statistics.median(read_us), percentile(read_us, 99)) if read_us else (float("nan"),) * 2,
        "allocs": allocs,
    }


# ---------------------------------------------------------------------------------------------
# The system under test
# ---------------------------------------------------------------------------------------------
class System:
    """ROS master, simulated controller and driver, started in that order and stopped in reverse."""

    def __init__(self, devel, workdir, preload):
        self.devel, self.workdir, self.preload = devel, workdir, preload
        self.procs = []
        self.env = dict(os.environ)
        self.env["ROS_MASTER_URI"] = "http://127.0.0.1:%d" % MASTER_PORT
        self.env["ROS_IP"] = "127.0.0.1"
        self.env["PYTHONUNBUFFERED"] = "1"
        self.env["ROS_LOG_DIR"] = os.path.join(workdir, "ros_log")
        self.env["ROS_HOME"] = os.path.join(workdir, "ros_home")
        os.environ.update({k: self.env[k] for k in ("ROS_MASTER_URI", "ROS_IP", "ROS_LOG_DIR", "ROS_HOME")})

    def spawn(self, name, cmd, env=None, **kwargs):
        out = open(os.path.join(self.workdir, name + ".log"), "w")
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=env or self.env,
                                start_new_session=True, **kwargs)
        self.procs.append((name, proc))
        return proc

    def start(self):
        self.spawn("rosmaster", ["rosmaster", "--core", "-p", str(MASTER_PORT)])
        self.master = xmlrpc.client.ServerProxy(self.env["ROS_MASTER_URI"])
        wait_for(lambda: self.master_up(), 20, "the ROS master")

        sim_bin = os.path.join(self.devel, "lib", "robot_sim", "robot_sim")
        self.sim = self.spawn("robot_sim", [sim_bin, "--address", SIM_ADDRESS, "--series", "e-series",
                                            "--host-address", "127.0.0.1", "--script-sender-port",
                                            str(HOST_PORTS["script_sender_port"]), "--log-level", "warn"])
        wait_for(lambda: "ready" in self.read_log("robot_sim"), 20, "the simulated controller")

        env = dict(self.env)
        env["LD_PRELOAD"] = ":".join(self.preload)
        args = ["roslaunch", "tervala", "ur_hardware_interface.launch", "robot_ip:=" + SIM_ADDRESS,
                "reverse_ip:=127.0.0.1", "headless_mode:=true"]
        args += ["%s:=%d" % item for item in HOST_PORTS.items()]
        self.launch = self.spawn("driver", args, env=env)
        self.driver_pid = wait_for(lambda: self.find_child(self.launch.pid, "tervala"), 30, "the driver process")
        self.driver_start = time.monotonic()

    def master_up(self):
        try:
            self.master.getSystemState("/tervala_bench")
            return True
        except OSError:
            return False

    def read_log(self, name):
        with open(os.path.join(self.workdir, name + ".log"), errors="replace") as f:
            return f.read()

    @staticmethod
    def find_child(parent, comm):
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % pid) as f:
                    stat = f.read()
            except OSError:
                continue
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            ppid = int(stat.rsplit(")", 1)[1].split()[1])
            if ppid == parent and name == comm:
                return int(pid)
        return None

    def stop(self):
        for name, proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGINT)
                try:
                    proc.wait(15)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()


def wait_for(check, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    raise RuntimeError("timed out waiting for " + what)


class Controllers:
    """The controller manager's services, through rospy."""

    def __init__(self):
        import rospy
        from controller_manager_msgs.srv import LoadController, SwitchController
        self.rospy = rospy
        rospy.wait_for_service("/controller_manager/load_controller", 60)
        self.load_srv = rospy.ServiceProxy("/controller_manager/load_controller", LoadController)
        self.switch_srv = rospy.ServiceProxy("/controller_manager/switch_controller", SwitchController)

    def load(self, name, params):
        for key, value in params.items():
            self.rospy.set_param("/%s/%s" % (name, key), value)
        return self.load_srv(name).ok

    def switch(self, start, stop):
        if not self.switch_srv(start_controllers=start, stop_controllers=stop, strictness=2,
                               start_asap=False, timeout=5.0).ok:
            raise RuntimeError("switching controllers failed (start %s, stop %s)" % (start, stop))


def wait_for_program(seconds):
    import rospy
    from std_msgs.msg import Bool
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            msg = rospy.wait_for_message("/ur_hardware_interface/robot_program_running", Bool, 2.0)
            if msg.data:
                return
        except rospy.ROSException:
            pass
    raise RuntimeError("the robot program did not start")


def prepare(system):
    """Waits for the robot program, loads the cycle probe and the joint state controller (when there is
    one). Returns the controller manager's services, the probe's output file and the topics to
    subscribe to."""
    import rospy
    wait_for_program(60)
    controllers = Controllers()
    probe_file = os.path.join(system.workdir, "probe.txt")
    lib = os.path.join(system.devel, "lib")
    rospy.set_param("/controller_manager/plugin_libraries", [os.path.join(lib, "libtervala_bench_probe.so")])
    if not controllers.load("bench_probe", {"type": "tervala_bench/CycleProbe", "output": probe_file}):
        raise RuntimeError("the cycle probe did not load; see %s/driver.log" % system.workdir)
    topics = SUBSCRIBED
    if controllers.load("joint_state_controller", {"type": JOINT_STATE_CONTROLLER, "publish_rate": 500.0}):
        controllers.switch(["joint_state_controller"], [])
    else:
        topics = SUBSCRIBED_FALLBACK
    time.sleep(3.0)
    return controllers, probe_file, topics


def measure_loop(system, controllers, probe_file, seconds):
    """One window: the cycle probe records while CPU of the driver and the simulator is counted."""
    window = CpuWindow([system.driver_pid, system.sim.pid])
    window.start()
    controllers.switch(["bench_probe"], [])
    time.sleep(seconds)
    controllers.switch([], ["bench_probe"])
    cpu = window.stop()
    figures = analyse_probe(probe_file)
    figures["driver_cpu"] = cpu[system.driver_pid]
    figures["sim_cpu"] = cpu[system.sim.pid]
    return figures


# ---------------------------------------------------------------------------------------------
# Table
# ---------------------------------------------------------------------------------------------
class Table:
    def __init__(self):
        self.rows = []

    def add(self, what, figure, unit, target=None, upper=True, note="", target_text=None):
        """target: the limit; upper: the figure must stay below it (else reach it). A target of 0 means none
        at all."""
        if target is None or figure is None or figure != figure:
            ratio, met = "—", "—"
        elif target == 0:
            ratio, met = "—", "yes" if figure == 0 else "NO"
        else:
            ratio = "%.2f" % (figure / target)
            met = "yes" if (figure < target if upper else figure >= target) else "NO"
        if target is None:
            target_text = "—"
        elif target == 0:
            target_text = "0"
        elif not target_text:
            target_text = ("< " if upper else "≥ ") + join(fmt(target), unit)
        self.rows.append((what, "n/a" if figure is None else join(fmt(figure), unit), target_text, ratio, met, note))

    def render(self):
        head = ("measure", "figure", "target", "ratio", "met", "note")
        lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        for row in self.rows:
            lines.append(("| " + " | ".join(row) + " |").replace("|  |", "| |"))
        return "\n".join(lines)


def join(number, unit):
    return number + (" " + unit if unit else "")


def fmt(value):
    if isinstance(value, int):
        return str(value)
    if abs(value) >= 1000:
        return "%.0f" % value
    if abs(value) >= 100:
        return "%.1f" % value
    return "%.2f" % value


# ---------------------------------------------------------------------------------------------
def run_decode(devel):
    binary = os.path.join(devel, "lib", "tervala", "tervala_bench_decode")
    out = subprocess.run([binary, "--benchmark_format=json"], check=True, capture_output=True, text=True).stdout
    found = {}
    for b in json.loads(out)["benchmarks"]:
        found[b["name"].split("/")[0]] = b
    return found["BM_DecodePackage"]["cpu_time"], found["BM_DecodeFlood"]["items_per_second"]


def run_follower(devel, points):
    binary = os.path.join(devel, "lib", "tervala", "tervala_bench_follower")
    proc = subprocess.run([binary, str(FOLLOWER_PORT), str(points)], capture_output=True, text=True, timeout=300)
    line = [l for l in proc.stdout.splitlines() if l.startswith("{")]
    if not line:
        raise RuntimeError("the follower bench failed: " + proc.stdout[-500:] + proc.stderr[-500:])
    return json.loads(line[-1])


def run_dashboard(system, requests):
    binary = os.path.join(system.devel, "lib", "tervala", "tervala_bench_dashboard")
    proc = subprocess.run([binary, "/ur_hardware_interface/dashboard/get_robot_mode", SIM_ADDRESS, str(requests)],
                          capture_output=True, text=True, timeout=300, env=system.env)
    line = [l for l in proc.stdout.splitlines() if l.startswith("{")]
    if not line:
        raise RuntimeError("the dashboard bench failed: " + proc.stdout[-500:] + proc.stderr[-500:])
    return json.loads(line[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--devel", required=True)
    parser.add_argument("--seconds", type=float, default=30.0, help="length of each 500 Hz window")
    parser.add_argument("--long", action="store_true", help="also the resident memory after 5 minutes")
    parser.add_argument("--profile", metavar="DIR", help="profile the driver at 500 Hz into DIR instead")
    parser.add_argument("--subscribed", action="store_true", help="profile with the two subscribers")
    parser.add_argument("--follower-points", type=int, default=10000)
    parser.add_argument("--dashboard-requests", type=int, default=5000)
    args = parser.parse_args()
    if args.profile:
        return profile(args)

    started = datetime.datetime.now(datetime.timezone.utc)
    load_start = load_average()
    table = Table()
    workdir = tempfile.mkdtemp(prefix="tervala_bench_")
    lib = os.path.join(args.devel, "lib")

    log("decoding")
    ns_per_package, flood_rate = run_decode(args.devel)
    log("low-bandwidth follower, %d points" % args.follower_points)
    follower = run_follower(args.devel, args.follower_points)

    system = System(args.devel, workdir, [os.path.join(lib, "libtervala_bench_rtde_arrival.so")])
    results = {}
    try:
        log("starting the ROS master, the simulated controller and the driver (logs in %s)" % workdir)
        system.start()
        import rospy
        rospy.init_node("tervala_bench", anonymous=True, disable_signals=True)
        rss = RssSampler(system.driver_pid, system.driver_start)
        rss.start()
        controllers, probe_file, topics = prepare(system)

        log("500 Hz, no subscribers, %.0f s" % args.seconds)
        results["idle"] = measure_loop(system, controllers, probe_file, args.seconds)

        listener = system.spawn("listener", [os.path.join(lib, "tervala", "tervala_bench_listener")] + topics)
        time.sleep(3.0)
        log("500 Hz, subscribers on %s, %.0f s" % (" and ".join(topics), args.seconds))
        results["subscribed"] = measure_loop(system, controllers, probe_file, args.seconds)
        listener.send_signal(signal.SIGINT)
        listener.wait(15)
        received = [line.split() for line in system.read_log("listener").splitlines()]
        received = ", ".join("%s %s" % (fields[1], fields[0]) for fields in received if len(fields) == 2)

        log("dashboard bridge, %d requests" % args.dashboard_requests)
        dashboard = run_dashboard(system, args.dashboard_requests)

        wait_for(lambda: time.monotonic() - system.driver_start >= 61, 120, "the first minute")
        if args.long:
            log("waiting for the driver's fifth minute")
            wait_for(lambda: time.monotonic() - system.driver_start >= 301, 400, "the fifth minute")
        rss.done.set()
        rss.join()
    finally:
        system.stop()

    # The table
    idle, sub = results["idle"], results["subscribed"]
    stand_in = topics != SUBSCRIBED
    sub_label = " + ".join(t.rsplit("/", 1)[1] for t in topics)
    sub_note = "the subscriber received " + (received or "nothing")
    if stand_in:
        sub_note += "; io_states in place of /joint_states (no %s)" % JOINT_STATE_CONTROLLER
    table.add("driver CPU, no subscribers", idle["driver_cpu"], "%", 2.0)
    table.add("driver CPU, subscribers on " + sub_label, sub["driver_cpu"], "%", 4.0, note=sub_note)
    table.add("simulator CPU, serving the driver", idle["sim_cpu"], "%", 5.0)
    table.add("simulator CPU, subscribed run", sub["sim_cpu"], "%", 5.0)
    for label, r in (("no subscribers", idle), ("subscribed", sub)):
        table.add("packages missed, " + label, r["missed"], "", 0,
                  note="%d sent by the simulator, %d received, %d updates" % (r["produced"], r["received"],
                                                                              r["updates"]))
    for label, r in (("no subscribers", idle), ("subscribed", sub)):
        med, p99, mx = r["period_us"]
        table.add("cycle period median, " + label, med, "µs", None, note="robot period 2000 µs")
        table.add("cycle period p99, " + label, p99, "µs", None)
        table.add("cycle period max, " + label, mx, "µs", None)
    for label, r in (("no subscribers", idle), ("subscribed", sub)):
        med, p99, mx = r["latency_us"]
        note = "read off the socket after %.0f µs (median)" % r["read_us"][0]
        if r["unresolved"]:
            note += "; %d updates unresolved" % r["unresolved"]
        table.add("arrival to update median, " + label, med, "µs", None, note=note)
        table.add("arrival to update p99, " + label, p99, "µs", 100.0,
                  note="read off the socket after %.0f µs (p99)" % r["read_us"][1])
        table.add("arrival to update max, " + label, mx, "µs", None)
    table.add("decoding, one package", ns_per_package, "ns", 50000.0, note="one core; 1 / 20 000 s")
    table.add("decoding, flood", flood_rate, "packages/s", 20000.0, upper=False)
    table.add("follower, %d points" % follower["points"], follower["per_second"], "points/s", 10000.0, upper=False,
              note="p50 %.0f µs, p99 %.0f µs per point" % (follower["p50_us"], follower["p99_us"]))
    bridge, direct = dashboard["bridge"], dashboard["direct"]
    table.add("dashboard bridge robotmode", bridge["per_second"], "requests/s", 2000.0, upper=False,
              note="%d failed" % bridge["failures"] if bridge["failures"] else "")
    table.add("dashboard bridge p99 latency", bridge["p99_us"], "µs", None, note="median %.0f µs" % bridge["p50_us"])
    table.add("dashboard server direct (library)", direct["per_second"], "requests/s", None,
              note="p99 %.0f µs, no ROS" % direct["p99_us"])
    rss1 = rss.at(60)
    rss5 = rss.at(300) if args.long else None
    table.add("driver resident memory at 1 min", rss1 / 1024.0 if rss1 else None, "MiB", None)
    if rss5 is not None and rss1:
        table.add("driver resident memory at 5 min", rss5 / 1024.0, "MiB", rss1 / 1024.0 * 1.01,
                  target_text="no growth (1-min figure + 1 %)", note="ratio to the 1-min figure + 1 %")
    else:
        table.add("driver resident memory at 5 min", None, "MiB", None, note="scripts/bench --long")

    print("tervala bench, %s" % started.strftime("%Y-%m-%d %H:%M UTC"))
    print("machine: %s; load average %s at start, %s at end" % (machine(), load_start, load_average()))
    print("driver against robot_sim (e-Series, 500 Hz, headless, robot program running), %.0f s per window; "
          "ratio = figure / target (an upper limit is met below 1, a lower limit at 1 or above)" % args.seconds)
    print()
    print(table.render())
    return 0


# ---------------------------------------------------------------------------------------------
def profile(args):
    """Where the driver's time goes at 500 Hz: per-thread CPU and context switches and allocations per
    cycle in one window, then a perf recording of a second window."""
    out = os.path.abspath(args.profile)
    os.makedirs(out, exist_ok=True)
    lib = os.path.join(args.devel, "lib")
    system = System(args.devel, out, [os.path.join(lib, "libtervala_bench_rtde_arrival.so"),
                                      os.path.join(lib, "libtervala_bench_alloc_count.so")])
    perf_data = os.path.join(out, "perf.data")
    try:
        system.start()
        import rospy
        rospy.init_node("tervala_bench", anonymous=True, disable_signals=True)
        controllers, probe_file, topics = prepare(system)
        if args.subscribed:
            system.spawn("listener", [os.path.join(lib, "tervala", "tervala_bench_listener")] + topics)
            time.sleep(3.0)
        pid = system.driver_pid
        log("window 1: threads and allocations, %.0f s" % args.seconds)
        t0 = time.monotonic()
        before = {t[0]: t for t in threads(pid)}
        figures = measure_loop(system, controllers, probe_file, args.seconds)
        after = {t[0]: t for t in threads(pid)}
        wall = time.monotonic() - t0
        log("window 2: perf record, %.0f s" % args.seconds)
        subprocess.run(["perf", "record", "-F", "2999", "--call-graph", "dwarf,16384", "-p", str(pid), "-o", perf_data,
                        "--", "sleep", str(args.seconds)], stdout=subprocess.DEVNULL,
                       stderr=open(os.path.join(out, "perf.log"), "w"), check=True)
    finally:
        system.stop()

    roles = thread_roles(perf_data, pid)
    cycles = figures["updates"]
    print("driver at 500 Hz, %s, %.0f s, RTDE arrival shim and allocation counter preloaded: %.2f %% of one core, "
          "%d updates, %d packages missed" % ("subscribers on " + " and ".join(topics) if args.subscribed else
                                              "no subscribers", args.seconds, figures["driver_cpu"], cycles,
                                              figures["missed"]))
    print("cycle period median / p99 / max: %.0f / %.0f / %.0f µs" % figures["period_us"])
    print("arrival at the socket to update median / p99 / max: %.0f / %.0f / %.0f µs; read off the socket after "
          "%.0f / %.0f µs (median / p99)" % (figures["latency_us"] + figures["read_us"]))
    if figures["allocs"]:
        print("allocations per cycle: %.1f on the control thread, %.1f in the whole process"
              % (figures["allocs"]["thread"], figures["allocs"]["process"]))
    print("threads: % of one core, context switches per cycle")
    for tid, t in sorted(after.items(), key=lambda item: -(item[1][2] - before.get(item[0], item[1])[2])):
        b = before.get(tid, (tid, t[1], 0.0, 0))
        print("  %7d %6.2f %%  %5.2f  %s" % (tid, 100.0 * (t[2] - b[2]) / wall, (t[3] - b[3]) / max(cycles, 1),
                                             roles.get(tid, "")))
    with open(os.path.join(out, "perf_self.txt"), "w") as f:
        subprocess.run(["perf", "report", "-i", perf_data, "--no-children", "--sort", "sym", "--stdio", "-g", "none"],
                       stdout=f, stderr=subprocess.DEVNULL)
    with open(os.path.join(out, "perf_children.txt"), "w") as f:
        subprocess.run(["perf", "report", "-i", perf_data, "--children", "--sort", "sym", "--stdio", "-g", "none"],
                       stdout=f, stderr=subprocess.DEVNULL)
    print("perf: %s (self and inclusive shares in perf_self.txt, perf_children.txt)" % perf_data)
    return 0


# The frame that tells what a thread of the driver does.
ROLE_FRAMES = [
    ("RealtimePublisher<tf2_msgs::TFMessage", "realtime publisher /tf"),
    ("RealtimePublisher<ur_msgs::IOStates", "realtime publisher io_states"),
    ("RealtimePublisher<ur_msgs::ToolDataMsg", "realtime publisher tool_data"),
    ("RealtimePublisher<", "realtime publisher"),
    ("HardwareInterface::read", "control loop"),
    ("TCPServer", "host channel server"),
    ("PollManager", "roscpp poll thread"),
    ("CallbackQueue", "spinner"),
    ("XmlRpc", "xmlrpc"),
]


def thread_roles(perf_data, pid):
    """tid -> what the thread does, from the frames perf recorded on it."""
    roles, counts = {pid: "control loop (main thread)"}, {}
    proc = subprocess.run(["perf", "script", "-i", perf_data, "-F", "tid,ip,sym"], capture_output=True, text=True)
    tid = None
    for line in proc.stdout.splitlines():
        if not line.startswith("\t"):
            fields = line.split()
            tid = int(fields[0]) if fields and fields[0].isdigit() else None
            continue
        for frame, role in ROLE_FRAMES:
            if tid is not None and frame in line:
                counts.setdefault(tid, {}).setdefault(role, 0)
                counts[tid][role] += 1
                break
    for t, found in counts.items():
        if t not in roles:
            roles[t] = max(found.items(), key=lambda item: item[1])[0]
    return roles


if __name__ == "__main__":
    sys.exit(main())
