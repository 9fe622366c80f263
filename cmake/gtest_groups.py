#!/usr/bin/env python3
"""Registers a GoogleTest program's cases with CTest, the short ones of a suite as one test.

Usage: gtest_groups.py <program> <working directory> <ctest file> <long-test list> <case record folder>
                       [<property>=<value>]...
       gtest_groups.py --run <case record> <program> [arguments...]   (how each registered test runs)

A test process of the sanitized build costs a third of a second before its first case runs (the shared libraries'
relocations, the sanitizers' start and their exit-time leak scan), more than most cases themselves. So the cases of
one suite run in one process, as the test "<suite>.*"; the cases named in the long-test list (CTest's cost file:
"<name> <runs> <seconds>" a line) run alone under their own names, so that CTest can start them first and spread
them over the cores; disabled cases are registered alone and disabled, as gtest_discover_tests does. A case's test
is named as GoogleTest names the case ("<suite>.<case>", a parameter by its index or given name), not with the
parameter's value as gtest_discover_tests does: CTest's cost file cannot hold a name with spaces, and a value may
have them. Every process writes its cases' results to <case record folder>/<program>-<n>.xml, from which the test
command counts the cases.
The properties after the folder are set on every test.
Every test runs its program through this script (--run), which fails the test when the program ended before its
cases were done, even with status 0 (a case that called exit(): GoogleTest's premature-exit file is left, and no
record is written) and when its record holds a failed case, whatever the status (an atexit handler that calls
_exit(0) after a failure), and reports the test as skipped (status 77, CTest's SKIP_RETURN_CODE) when every case of the
process skipped. A suite's process runs its cases shuffled (--gtest_shuffle; GoogleTest prints the seed, and
--gtest_random_seed=<seed> replays that order), so that a case that passes only after another shows. The seed is
fixed per suite, so that a run is repeatable; QUILLET_TEST_SEED=<1-99999> runs every suite in another order.
"""
import ctypes
import os
import re
import signal
import subprocess
import sys
import xml.etree.ElementTree as tree
import zlib

SKIPPED = 77  # the status of a test whose cases all skipped (SKIP_RETURN_CODE)


def bracket(text):
    """A CMake bracket argument holding text as it stands."""
    equals = "="
    while f"]{equals}]" in text:
        equals += "="
    return f"[{equals}[{text}]{equals}]"


def listed_cases(program, workdir):
    """[(suite, case, test name, disabled)] in the program's own order."""
    output = subprocess.run([program, "--gtest_list_tests"], cwd=workdir, capture_output=True, text=True, timeout=120,
                            check=True).stdout
    cases, suite = [], None
    for line in output.splitlines():
        if not line.strip() or "gtest_main.cc" in line:
            continue
        if not line.startswith("  "):
            suite = re.sub(r"\.( *#.*)?$", "", line)
            continue
        test = re.sub(r" +#.*", "", line.strip())
        disabled = suite.startswith("DISABLED_") or test.startswith("DISABLED_")
        name = re.sub(r"^DISABLED_", "", suite) + "." + re.sub(r"^DISABLED_", "", test)
        cases.append((suite, test, name, disabled))
    return cases


def shuffle_seed(record):
    """The seed of a suite's shuffled order: QUILLET_TEST_SEED when set (1-99999), else one fixed per suite.

    A fixed seed keeps a run repeatable (the order a machine saw is the order CI sees); setting QUILLET_TEST_SEED
    runs every suite in another order."""
    chosen = os.environ.get("QUILLET_TEST_SEED", "")
    if chosen.isdigit() and 1 <= int(chosen) <= 99999:
        return int(chosen)
    return zlib.crc32(os.path.basename(record).encode()) % 99999 + 1


def run(record, command):
    """Runs one test's program; its status, or a failure of its own when the program ended early."""
    finished_early = record + ".running"
    # GoogleTest writes the premature-exit file before its first case (and cannot make its folder).
    os.makedirs(os.path.dirname(record) or ".", exist_ok=True)
    for stale in (record, finished_early):
        if os.path.exists(stale):
            os.remove(stale)
    environment = dict(os.environ, TEST_PREMATURE_EXIT_FILE=finished_early)
    if "--gtest_shuffle" in command and not any(a.startswith("--gtest_random_seed") for a in command):
        command = command + [f"--gtest_random_seed={shuffle_seed(record)}"]

    # The program does not outlive this script (CTest ends a test that runs too long by killing it).
    libc = ctypes.CDLL(None, use_errno=True)
    child = subprocess.Popen(command, env=environment,
                             preexec_fn=lambda: libc.prctl(1, int(signal.SIGKILL), 0, 0, 0))  # PR_SET_PDEATHSIG
    for forwarded in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(forwarded, lambda number, _frame: child.send_signal(number))
    status = child.wait()
    if status < 0:
        print(f"gtest_groups: the test process was ended by signal {-status}", flush=True)
        return 128 - status
    if os.path.exists(finished_early):
        os.remove(finished_early)
        print("gtest_groups: the test process ended before its cases were done (the last case started above ended "
              f"it with status {status})", flush=True)
        return status or 1
    if status != 0:
        # 77 is this script's own word for "every case skipped".
        return 1 if status == SKIPPED else status
    try:
        cases = list(tree.parse(record).iter("testcase"))
    except (OSError, tree.ParseError) as error:
        print(f"gtest_groups: the test process wrote no record of its cases ({error})", flush=True)
        return 1
    # A case that failed fails the test whatever the status said (an atexit handler may end a failed run with 0).
    failed = [f"{case.get('classname')}.{case.get('name')}" for case in cases if case.find("failure") is not None]
    if failed:
        print(f"gtest_groups: the test process ended with status 0, but its record holds {len(failed)} failed "
              f"case(s): {', '.join(failed)}", flush=True)
        return 1
    ran = [case for case in cases if case.get("status") != "notrun"]
    if ran and all(case.get("result") == "skipped" for case in ran):
        print(f"gtest_groups: every case skipped ({len(ran)})", flush=True)
        return SKIPPED
    return 0


def main():
    if sys.argv[1:2] == ["--run"]:
        sys.exit(run(sys.argv[2], sys.argv[3:]))
    program, workdir, ctest_file, long_list, records = sys.argv[1:6]
    properties = []
    for word in sys.argv[6:]:
        name, equals, value = word.partition("=")
        if not equals or not name:
            sys.exit(f"gtest_groups: a property is given as <name>=<value>, not {word!r}")
        properties += [name, value]
    long_names = set()
    if os.path.isfile(long_list):
        for line in open(long_list, encoding="utf-8"):
            fields = line.rstrip("\n").rsplit(" ", 2)
            if len(fields) == 3:
                long_names.add(fields[0])
    cases = listed_cases(program, workdir)
    alone = [c for c in cases if c[3] or c[2] in long_names]
    alone_keys = {(c[0], c[1]) for c in alone}
    suites = {}
    for suite, test, pretty, disabled in cases:
        if (suite, test) not in alone_keys:
            suites.setdefault(suite, []).append((test, pretty))
    base = os.path.basename(program)
    common = " ".join(f"{name} {bracket(value)}" for name, value in zip(properties[::2], properties[1::2]))
    lines, index = [], 0

    def add(name, gtest_filter, single, disabled=False):
        nonlocal index
        index += 1
        record = os.path.join(records, f"{base}-{index}.xml")
        # A disabled case registered alone runs when asked for by name; a suite's process runs no disabled case, and
        # runs its cases in a random order.
        also_disabled = " --gtest_also_run_disabled_tests" if single else " --gtest_shuffle"
        lines.append(f"add_test({bracket(name)} {bracket(sys.executable)} {bracket(os.path.abspath(__file__))} --run "
                     f"{bracket(record)} {bracket(program)} {bracket('--gtest_filter=' + gtest_filter)}"
                     f"{also_disabled} {bracket('--gtest_output=xml:' + record)})")
        extra = f" SKIP_RETURN_CODE {SKIPPED}"
        if disabled:
            extra += " DISABLED TRUE"
        lines.append(f"set_tests_properties({bracket(name)} PROPERTIES WORKING_DIRECTORY {bracket(workdir)}"
                     f"{extra} {common})")

    for suite, test, pretty, disabled in alone:
        add(pretty, f"{suite}.{test}", True, disabled)
    for suite, tests in suites.items():
        if len(tests) == 1:
            # A suite of one case keeps that case's name.
            test, pretty = tests[0]
            add(pretty, f"{suite}.{test}", True)
        else:
            # The suite's cases registered alone are left out of its process.
            excluded = [f"{s}.{t}" for s, t, _, _ in alone if s == suite]
            add(f"{suite}.*", f"{suite}.*" + ("-" + ":".join(excluded) if excluded else ""), False)
    os.makedirs(os.path.dirname(ctest_file) or ".", exist_ok=True)
    temporary = ctest_file + ".tmp"
    with open(temporary, "w", encoding="utf-8") as out:
        out.write("\n".join(lines) + "\n")
    os.replace(temporary, ctest_file)


if __name__ == "__main__":
    main()
