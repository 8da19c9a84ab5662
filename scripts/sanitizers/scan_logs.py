#!/usr/bin/env python3
"""Turns the sanitizer logs of one test run into failed test cases.

    scan_logs.py LOG_DIR RESULTS_DIR ROS_LOG_DIR SOURCE_ROOT [OUTPUT_LOG ...]

Every process of a sanitized run writes its reports to LOG_DIR/<tool>.<program>.<pid> (log_path with
log_exe_name). Suppressed reports are never written, so each report found there fails the run: one
failed case per distinct report and program, in RESULTS_DIR/sanitizers/sanitizer_reports.xml, where the
results summary counts it. A node started by a rostest file is named with that file (its pid is in the
rostest logs below ROS_LOG_DIR); a test binary is its own name. The exit status is non-zero only when
the scan itself failed.

UndefinedBehaviorSanitizer, linked beside AddressSanitizer, ignores log_path and writes to the
program's stderr: its "runtime error:" lines are looked for in the OUTPUT_LOG files and in every file
below ROS_LOG_DIR (the output of the nodes rostest starts).
"""
import collections
import os
import re
import sys
import xml.etree.ElementTree as ET

LOG_NAME = re.compile(r"^(?P<tool>[a-z]+)\.(?P<program>.+)\.(?P<pid>\d+)$")
# "#3 0x7f.. in func(args) /path/file.cpp:12" (ASan, UBSan) or "#3 func(args) /path/file.cpp:12 (lib+0x1f)" (TSan)
FRAME = re.compile(r"^\s*#\d+ 0x[0-9a-f]+ in (?P<func>.+) (?P<where>\S+)$|^\s*#\d+ (?P<func2>.+) (?P<where2>\S+) \([^ ()]+\)$")
# Lines a sanitizer writes that are not reports.
NOT_REPORTS = (
    re.compile(r"^ThreadSanitizer: reported \d+ warnings$"),
    re.compile(r"^ThreadSanitizer: Matched \d+ suppressions"),
    re.compile(r"^\s*\d+ .+$"),  # a "used suppressions" table row
    re.compile(r"^-+$"),
    re.compile(r"^Suppressions used:$"),
    re.compile(r"^\s*count\s+(bytes\s+)?template$"),
    re.compile(r"^==\d+==WARNING: ASan is ignoring requested __asan_handle_no_return"),
    re.compile(r"^==\d+==WARNING: ASan doesn't fully support makecontext/swapcontext"),
    re.compile(r"^stack top: .*; bottom .*; size: .*"),
    re.compile(r"^False positive error reports may follow$"),
    re.compile(r"^For details see https?://\S+$"),
    # AddressSanitizer's shadow memory around the address, printed after its report's summary.
    re.compile(r"^Shadow bytes around the buggy address:$"),
    re.compile(r"^(=>|  )0x[0-9a-f]+: [0-9a-f\[\] ]+$"),
    re.compile(r"^Shadow byte legend \(.*\):$"),
    re.compile(r"^  [A-Z][A-Za-z ]+:\s+[0-9a-f ]+$"),
)


def started_by(ros_log_dir):
    """pid -> rostest file, from the "started with pid" lines of the rostest logs."""
    tests = {}
    for dirpath, _, files in os.walk(ros_log_dir):
        for name in files:
            if not (name.startswith("rostest-") and name.endswith(".log")):
                continue
            test_file = None
            with open(os.path.join(dirpath, name), errors="replace") as log:
                for line in log:
                    found = re.search(r"loading config file (\S+\.test)$", line)
                    if found:
                        test_file = os.path.basename(found.group(1))
                    found = re.search(r"process\[(.+)\]: started with pid \[(\d+)\]", line)
                    if found and test_file:
                        tests[found.group(2)] = test_file
    return tests


def split_reports(text):
    """(body, summary) per report: each report ends with its SUMMARY line. Returns the reports and the
    lines outside any report that are not known to be harmless."""
    reports, body, stray = [], [], []
    for line in text.splitlines():
        if line.startswith("SUMMARY: "):
            reports.append(("\n".join(body), line))
            body = []
        else:
            body.append(line)
    for line in body:
        if line.strip() and not line.startswith("=") and not any(p.match(line) for p in NOT_REPORTS):
            stray.append(line)
    return reports, stray


def frames(body):
    for line in body.splitlines():
        found = FRAME.match(line)
        if found:
            yield (found.group("func") or found.group("func2"), found.group("where") or found.group("where2"))


def describe(body, summary, source_root):
    """A stable key and a short text: the summary without addresses and the first frame in our code."""
    ours = None
    for func, where in frames(body):
        if where.startswith(source_root) and "/build" not in where[len(source_root):len(source_root) + 7]:
            ours = "%s %s" % (func[:160], os.path.relpath(where, source_root))
            break
    key = re.sub(r"0x[0-9a-f]+|\(pid=\d+\)|\b\d+ byte\(s\) leaked in \d+ allocation\(s\)", "", summary)
    key = re.sub(r":\d+(:\d+)?\b", "", key)
    headline = next((line.strip() for line in body.splitlines() if "WARNING:" in line or "ERROR:" in line
                     or "runtime error:" in line), summary)
    return (key, ours or ""), "%s\n%s\nfirst frame in our code: %s" % (headline, summary, ours or "none")


UB_REPORT = re.compile(r"^(?P<where>\S+:\d+(:\d+)?): runtime error: (?P<what>.*)$")


def ub_reports(paths):
    """(file, source place, text) of each UndefinedBehaviorSanitizer line in the given files."""
    for path in paths:
        with open(path, errors="replace") as log:
            for line in log:
                found = UB_REPORT.search(line.strip())
                if found:
                    yield path, found.group("where"), found.group(0)


def output_files(ros_log_dir, output_logs):
    files = [path for path in output_logs if os.path.isfile(path)]
    for dirpath, _, names in os.walk(ros_log_dir):
        files.extend(os.path.join(dirpath, name) for name in sorted(names))
    return files


def main(log_dir, results_dir, ros_log_dir, source_root, *output_logs):
    source_root = os.path.realpath(source_root) + "/"
    owners = started_by(ros_log_dir) if os.path.isdir(ros_log_dir) else {}
    found = collections.OrderedDict()
    names = sorted(os.listdir(log_dir)) if os.path.isdir(log_dir) else []
    for name in names:
        path = os.path.join(log_dir, name)
        match = LOG_NAME.match(name)
        program, pid = (match.group("program"), match.group("pid")) if match else (name, "?")
        where = "%s, %s" % (program, owners[pid]) if pid in owners else program
        with open(path, errors="replace") as log:
            reports, stray = split_reports(log.read())
        for body, summary in reports:
            key, text = describe(body, summary, source_root)
            entry = found.setdefault((where,) + key, {"text": text, "files": [], "count": 0})
            entry["count"] += 1
            if name not in entry["files"]:
                entry["files"].append(name)
        if stray:
            entry = found.setdefault((where, "output that is no report", ""),
                                     {"text": "\n".join(stray[:20]), "files": [], "count": 0})
            entry["count"] += 1
            entry["files"].append(name)

    for path, place, text in ub_reports(output_files(ros_log_dir, output_logs)):
        where = "UndefinedBehaviorSanitizer in the output in %s" % os.path.basename(path)
        entry = found.setdefault((where, re.sub(r":\d+(:\d+)?$", "", place), text),
                                 {"text": text, "files": [], "count": 0})
        entry["count"] += 1
        if path not in entry["files"]:
            entry["files"].append(path)

    suite = ET.Element("testsuite", name="sanitizer_reports", tests=str(len(found)), failures=str(len(found)))
    for (where, _, _), entry in found.items():
        case = ET.SubElement(suite, "testcase", classname="sanitizer_reports", name=where)
        message = "%s\n(%d time(s); %s)" % (entry["text"], entry["count"], ", ".join(entry["files"][:5]))
        failure = ET.SubElement(case, "failure", message=message.splitlines()[0])
        failure.text = message
        print("SANITIZER REPORT in %s: %s" % (where, message.replace("\n", "\n    ")))
    if found:
        out = os.path.join(results_dir, "sanitizers")
        os.makedirs(out, exist_ok=True)
        ET.ElementTree(suite).write(os.path.join(out, "sanitizer_reports.xml"), encoding="utf-8",
                                    xml_declaration=True)
    print("sanitizer logs: %d report(s) not suppressed, from %d log file(s) in %s"
          % (sum(e["count"] for e in found.values()), len(names), log_dir))
    return 0


if __name__ == "__main__":
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
