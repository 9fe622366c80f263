#!/usr/bin/env python3
"""Checks the evidence directory the crash driver writes: `partial` accepts any file absent but requires every
present one whole; `complete` requires the final state (phase applying), the image and the report. Exit 1 with
a line on the first fault."""
import json
import os
import stat
import sys

directory = os.path.join(sys.argv[1], "Quillet", "RuntimeSystemIconSmoke")
mode = sys.argv[2]
PHASES = ["prepared", "armed", "applying"]


def fail(message):
    print(message)
    sys.exit(1)


def private(path):
    st = os.lstat(path)
    if not stat.S_ISREG(st.st_mode) or stat.S_IMODE(st.st_mode) != 0o600:
        fail(f"{path} is not a private regular file")


state_path = os.path.join(directory, "state.json")
image_path = os.path.join(directory, "baseline.png")
report_path = os.path.join(directory, "report.json")

if os.path.exists(state_path):
    private(state_path)
    with open(state_path, "rb") as f:
        state = json.loads(f.read())
    if state.get("format") != "orvex.Quillet.system-icon-runtime-state" or state.get("phase") not in PHASES:
        fail(f"state is not whole: {state}")
    if len(state.get("expectedEntryUUIDs", [])) != 1 or len(state.get("baselineSignature", [])) != 12:
        fail("state lost fields")
elif mode == "complete":
    fail("no state")

if os.path.exists(image_path):
    private(image_path)
    with open(image_path, "rb") as f:
        data = f.read()
    if data != bytes(k % 251 for k in range(100000)):
        fail(f"image is not whole ({len(data)} bytes)")
elif mode == "complete":
    fail("no image")

if os.path.exists(report_path):
    private(report_path)
    with open(report_path, "rb") as f:
        report = json.loads(f.read())
    if report.get("outcome") != "success":
        fail("report is not whole")
elif mode == "complete":
    fail("no report")

if mode == "complete":
    if state["phase"] != "applying":
        fail(f"final phase {state['phase']}")
    leftovers = [n for n in os.listdir(directory) if n.endswith(".tmp")]
    # Leftovers of killed runs may stay; they never take a final name.
    for name in leftovers:
        if not name.startswith("."):
            fail(f"odd temporary file {name}")
