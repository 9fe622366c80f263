#!/usr/bin/env python3
"""Counts the GoogleTest cases of a run from their records: count_cases.py <case record folder>.

Prints "<passed> passed, <failed> failed, <skipped> skipped". A process that ended before writing its record has
failed its test already (cmake/gtest_groups.py), so an unreadable record is left out here.
"""
import glob
import sys
import xml.etree.ElementTree as tree

passed = failed = skipped = 0
for record in glob.glob(sys.argv[1] + "/*.xml"):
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
print(f"{passed} passed, {failed} failed, {skipped} skipped")
