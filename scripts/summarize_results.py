#!/usr/bin/env python3
"""Counts test cases in the JUnit files below a folder; prints failures and a summary line."""
import os
import sys
import xml.etree.ElementTree as ET


def main(folder):
    passed = failed = skipped = 0
    failures = []
    for dirpath, _, files in os.walk(folder):
        for name in sorted(files):
            if not name.endswith(".xml"):
                continue
            path = os.path.join(dirpath, name)
            try:
                root = ET.parse(path).getroot()
            except ET.ParseError as err:
                failed += 1
                failures.append("%s: unreadable result file (%s)" % (path, err))
                continue
            for case in root.iter("testcase"):
                label = "%s.%s" % (case.get("classname", "?"), case.get("name", "?"))
                if case.find("failure") is not None or case.find("error") is not None:
                    failed += 1
                    node = case.find("failure")
                    if node is None:
                        node = case.find("error")
                    text = (node.get("message") or node.text or "").strip().splitlines()
                    failures.append("FAILED %s (%s)%s" % (label, os.path.relpath(path, folder),
                                                          (": " + text[0][:300]) if text else ""))
                elif case.find("skipped") is not None or case.get("status") == "notrun":
                    skipped += 1
                else:
                    passed += 1
    for line in failures:
        print(line)
    if passed + failed + skipped == 0:
        print("no test results found under %s" % folder)
        failed = 1
    print("%d passed, %d failed, %d skipped" % (passed, failed, skipped))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
