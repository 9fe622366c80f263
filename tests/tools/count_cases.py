#!/usr/bin/env python3
"""Counts the outcomes of a run, passed, failed and skipped apart.

  count_cases.py <case record folder>   the GoogleTest cases, from their records:
                                        prints "<passed> passed, <failed> failed, <skipped> skipped"
  count_cases.py --ctest <ctest log>    the CTest tests, from CTest's own line per test: prints "<passed> <failed>
                                        <skipped>"

A process that ended before writing its record has failed its test already (cmake/gtest_groups.py), so an
unreadable record is left out of the cases. CTest's summary line ("N% tests passed, F tests failed out of T")
counts a skipped test as passed, so the tests are counted from the line CTest prints for each: "Passed" is passed,
"Skipped" and "Not Run (Disabled)" are skipped, every other outcome (Failed, Timeout, Exception, a "Not Run" whose
program is missing, ...) is failed. The summary's failures are a floor: a run cut short may not print every line.
"""
import glob
import re
import sys
import xml.etree.ElementTree as tree

# "  3/40 Test  #7: Store.* ........................   Passed    0.52 sec", "***Skipped", "***Not Run (Disabled)".
RESULT = re.compile(r"^\s*[0-9]+/[0-9]+ Test +#[0-9]+: .*? \.+[ *]*(Passed|Skipped|Not Run \(Disabled\)|\S.*?)\s+"
                    r"[0-9.]+ sec\s*$")
SUMMARY = re.compile(r"^[0-9]+% tests passed, ([0-9]+) tests? failed out of [0-9]+")


def count_records(folder):
    passed = failed = skipped = 0
    for record in glob.glob(folder + "/*.xml"):
        try:
            listed = list(tree.parse(record).iter("testcase"))
        except (OSError, tree.ParseError):
            continue
        for case in listed:
            if case.find("failure") is not None:
                failed += 1
            elif case.get("result") == "skipped" or case.get("status") == "notrun":
                skipped += 1
            else:
                passed += 1
    return passed, failed, skipped


def count_ctest(log):
    passed = failed = skipped = 0
    summary_failed = 0
    with open(log, encoding="utf-8", errors="replace") as lines:
        for line in lines:
            result = RESULT.match(line)
            if result:
                outcome = result.group(1)
                if outcome == "Passed":
                    passed += 1
                elif outcome in ("Skipped", "Not Run (Disabled)"):
                    skipped += 1
                else:
                    failed += 1
                continue
            summary = SUMMARY.match(line)
            if summary:
                summary_failed = int(summary.group(1))
    return passed, max(failed, summary_failed), skipped


def main():
    if sys.argv[1:2] == ["--ctest"]:
        print(*count_ctest(sys.argv[2]))
        return
    passed, failed, skipped = count_records(sys.argv[1])
    print(f"{passed} passed, {failed} failed, {skipped} skipped")


if __name__ == "__main__":
    main()
