#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Prints the tests that CTest's last run skipped, with the reasons they
gave: CTest itself shows a skipped test's output only in its log.

Usage: skip_reasons.py BUILD/Testing/Temporary/LastTest.log

A skipped test prints a line starting `SKIPPED` (the script tests) or
`[  SKIPPED ]` (GoogleTest). The log records a skipped test as passed, so
those lines are what tells.
"""
import re
import sys

TEST = re.compile(r"^(\d+)/\d+ Testing: (.+)$")
MARK = re.compile(r"^(SKIPPED\b|\[  SKIPPED \])")
HARNESS_PREFIX = re.compile(r"^SKIPPED( [^ :]+)?: ")  # SKIPPED CASE: REASON


def skipped(log):
    """(number, name, [SKIPPED lines]) of each test whose output holds one."""
    found = []
    current, lines, in_output = None, [], False
    for line in log.splitlines():
        match = TEST.match(line)
        if match:
            current, lines, in_output = (int(match.group(1)), match.group(2)), [], False
        elif line == "Output:":
            in_output = True
        elif line == "<end of output>":
            if current and lines:
                found.append((*current, lines))
            in_output = False
        elif in_output and MARK.match(line):
            lines.append(line)
    return sorted(found)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        with open(sys.argv[1], encoding="utf-8", errors="replace") as f:
            log = f.read()
    except FileNotFoundError:
        print(f"No test run to report on: {sys.argv[1]} does not exist.")
        return 0
    tests = skipped(log)
    if not tests:
        print("No test was skipped in the last run.")
        return 0
    print(f"{len(tests)} test{'s' if len(tests) > 1 else ''} skipped in the last run:")
    for _, name, lines in tests:
        for line in lines:
            print(f"  {name}: {HARNESS_PREFIX.sub('', line)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
