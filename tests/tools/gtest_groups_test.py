#!/usr/bin/env python3
"""cmake/gtest_groups.py: which cases share a process, under which names, with which filters; and how the registered
tests of a real GoogleTest program end under CTest when a case fails, crashes, ends the process or skips.

Usage: gtest_groups_test.py [<sample GoogleTest program> <ctest>]   (without them only the registration is tried)"""
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

SAMPLE = sys.argv[1] if len(sys.argv) > 2 else None
CTEST = sys.argv[2] if len(sys.argv) > 2 else shutil.which("ctest")
SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake", "gtest_groups.py")
COUNT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "count_cases.py")

# What a GoogleTest program prints for --gtest_list_tests (gtest_main's banner first).
LISTING = """Running main() from ./googletest/src/gtest_main.cc
Store.
  SavesTheRecord
  KeepsTheOldRecord
  DISABLED_WaitsForever
  KilledAtEveryCallLosesNothing
Lonely.
  OnlyCase
Points/Sweep.
  KillsAt/none  # GetParam() = none
  KillsAt/applying  # GetParam() = applying
DISABLED_Old.
  Anything
Runs/Fault.
  Every/0  # GetParam() = 8-byte object <14-00 00-00>
"""


class GtestGroups(unittest.TestCase):
    def register(self, long_names):
        with tempfile.TemporaryDirectory() as scratch:
            program = os.path.join(scratch, "store_tests")
            with open(program, "w", encoding="utf-8") as out:
                out.write("#!/bin/sh\n[ \"$1\" = --gtest_list_tests ] || exit 3\ncat <<'LIST'\n" + LISTING + "LIST\n")
            os.chmod(program, stat.S_IRWXU)
            costs = os.path.join(scratch, "costs.txt")
            with open(costs, "w", encoding="utf-8") as out:
                out.write("".join(f"{name} 1 42.5\n" for name in long_names))
            ctest_file = os.path.join(scratch, "out", "cases.cmake")
            subprocess.run([sys.executable, SCRIPT, program, scratch, ctest_file, costs, "/records", "TIMEOUT=1800"],
                           check=True)
            text = open(ctest_file, encoding="utf-8").read()
        tests = {}
        for name, arguments in re.findall(r"^add_test\(\[=+\[(.*?)\]=+\] (.*)\)$", text, re.M):
            tests[name] = {"arguments": arguments}
        for name, properties in re.findall(r"^set_tests_properties\(\[=+\[(.*?)\]=+\] PROPERTIES (.*)\)$", text, re.M):
            tests[name]["properties"] = properties
        return tests

    def test_short_cases_of_a_suite_share_one_process_and_long_ones_run_alone(self):
        # A parameter's case is named without the comment on its value (CTest's cost file cannot hold a space).
        applying = "Points/Sweep.KillsAt/applying"
        tests = self.register(["Store.KilledAtEveryCallLosesNothing", applying])
        self.assertEqual(sorted(tests), sorted([
            "Store.*", "Store.KilledAtEveryCallLosesNothing", "Store.WaitsForever", "Lonely.OnlyCase",
            "Runs/Fault.Every/0",
            applying, "Points/Sweep.KillsAt/none", "Old.Anything"]))
        group = tests["Store.*"]
        self.assertIn("[=[--gtest_filter=Store.*-Store.DISABLED_WaitsForever:Store.KilledAtEveryCallLosesNothing]=]",
                      group["arguments"])
        self.assertNotIn("--gtest_also_run_disabled_tests", group["arguments"],
                         "a suite's process runs no disabled case")
        self.assertNotIn("SKIP_REGULAR_EXPRESSION", group["properties"], "one skipped case must not hide the others")
        self.assertIn("--gtest_shuffle", group["arguments"], "a suite's cases run in a random order")
        alone = tests[applying]
        self.assertIn("[=[--gtest_filter=Points/Sweep.KillsAt/applying]=]", alone["arguments"])
        self.assertIn("[=[--gtest_filter=Points/Sweep.KillsAt/none]=]",
                      tests["Points/Sweep.KillsAt/none"]["arguments"])
        self.assertIn("[=[--gtest_filter=Store.DISABLED_WaitsForever]=] --gtest_also_run_disabled_tests",
                      tests["Store.WaitsForever"]["arguments"])
        self.assertNotIn("--gtest_shuffle", alone["arguments"])
        for test in tests.values():
            # Every test runs through the script, which tells a skipped process by its status.
            self.assertRegex(test["arguments"], r"gtest_groups\.py\]=+\] --run \[=+\[/records/store_tests-[0-9]+\.xml\]=+\] ")
            self.assertIn("SKIP_RETURN_CODE 77", test["properties"])
        self.assertIn("DISABLED TRUE", tests["Store.WaitsForever"]["properties"])
        self.assertIn("DISABLED TRUE", tests["Old.Anything"]["properties"])
        self.assertNotIn("DISABLED TRUE", tests["Store.*"]["properties"])
        for name, test in tests.items():
            self.assertIn("TIMEOUT [=[1800]=]", test["properties"], name)
            self.assertRegex(test["arguments"], r"--gtest_output=xml:/records/store_tests-[0-9]+\.xml", name)
        records = [re.search(r"store_tests-([0-9]+)\.xml", t["arguments"]).group(1) for t in tests.values()]
        self.assertEqual(len(set(records)), len(records), "every process writes a record of its own")

    @unittest.skipIf(shutil.which("cmake") is None or CTEST is None, "needs cmake and ctest")
    def test_the_build_registers_every_test_with_the_properties_it_was_given(self):
        # Through the build's own function (cmake/QuilletTargets.cmake), as a folder's CMakeLists.txt calls it: a
        # property named like a keyword of the commands in between (TIMEOUT) must reach every test too.
        source_root = os.path.join(os.path.dirname(SCRIPT), "..")
        with tempfile.TemporaryDirectory() as scratch:
            project = os.path.join(scratch, "project")
            os.makedirs(os.path.join(project, "tests"))
            os.symlink(os.path.abspath(os.path.join(source_root, "cmake")), os.path.join(project, "cmake"))
            open(os.path.join(project, "tests", "ctest-costs.txt"), "w", encoding="utf-8").close()
            program = os.path.join(scratch, "store_tests")
            with open(program, "w", encoding="utf-8") as out:
                out.write("#!/bin/sh\n[ \"$1\" = --gtest_list_tests ] || exit 3\ncat <<'LIST'\n" + LISTING + "LIST\n")
            os.chmod(program, stat.S_IRWXU)
            with open(os.path.join(project, "CMakeLists.txt"), "w", encoding="utf-8") as out:
                out.write("cmake_minimum_required(VERSION 3.20)\nproject(sample NONE)\nenable_testing()\n"
                          "include(cmake/QuilletTargets.cmake)\nadd_executable(store_tests IMPORTED)\n"
                          f"set_target_properties(store_tests PROPERTIES IMPORTED_LOCATION [==[{program}]==])\n"
                          "quillet_discover_tests(store_tests PROPERTIES TIMEOUT 1800 COST 7)\n")
            build = os.path.join(scratch, "build")
            subprocess.run(["cmake", "-S", project, "-B", build], check=True, capture_output=True)
            shown = subprocess.run([CTEST, "--show-only=json-v1"], cwd=build, check=True, capture_output=True,
                                   text=True)
        import json
        tests = json.loads(shown.stdout)["tests"]
        self.assertEqual(len(tests), 6, [t["name"] for t in tests])
        for test in tests:
            properties = {p["name"]: p["value"] for p in test.get("properties", [])}
            self.assertEqual(properties.get("TIMEOUT"), 1800, test["name"])
            self.assertEqual(properties.get("LABELS"), ["store"], test["name"])
            self.assertEqual(properties.get("ENVIRONMENT"), [f"QUILLET_SOURCE_DIR={project}"], test["name"])

    def test_without_long_cases_every_suite_is_one_test_and_a_single_case_keeps_its_name(self):
        tests = self.register([])
        self.assertIn("Points/Sweep.*", tests)
        self.assertIn("[=[--gtest_filter=Points/Sweep.*]=]", tests["Points/Sweep.*"]["arguments"])
        self.assertIn("Lonely.OnlyCase", tests)
        self.assertIn("[=[--gtest_filter=Runs/Fault.Every/0]=]", tests["Runs/Fault.Every/0"]["arguments"])
        self.assertEqual([name for name in tests if " " in name], [], "CTest's cost file cannot hold such a name")
        self.assertIn("[=[--gtest_filter=Lonely.OnlyCase]=]", tests["Lonely.OnlyCase"]["arguments"])


@unittest.skipIf(SAMPLE is None, "no sample program given")
class GtestGroupsRun(unittest.TestCase):
    """The sample program's cases registered and run under CTest, as the build's test run does."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="gtest-groups-")
        cls.records = os.path.join(cls.scratch, "records")
        ctest_file = os.path.join(cls.scratch, "cases.cmake")
        subprocess.run([sys.executable, SCRIPT, SAMPLE, cls.scratch, ctest_file, os.path.join(cls.scratch, "none"),
                        cls.records], check=True)
        with open(os.path.join(cls.scratch, "CTestTestfile.cmake"), "w", encoding="utf-8") as out:
            out.write("include(cases.cmake)\n")
        run = subprocess.run([CTEST, "--output-on-failure", "--timeout", "120"], cwd=cls.scratch,
                             capture_output=True, text=True, timeout=600)
        cls.output = run.stdout + run.stderr
        cls.results = dict(re.findall(r"Test +#[0-9]+: (\S+) \.+[ *]*(Passed|Failed|Skipped|Not Run|Exception)",
                                      cls.output))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def test_every_way_a_process_ends_is_told_apart(self):
        expected = {
            "Steady.*": "Passed",  # one skipped case among passing ones hides nothing
            "Failing.*": "Failed",
            "Crashing.*": "Failed",
            "Exiting.*": "Failed",  # status 0, but the case after the exit never ran
            "ExitingAlone.Exits": "Failed",
            "FailingQuietly.*": "Failed",  # status 0 (an atexit _exit(0)), but a failure in the record
            "Skipping.*": "Skipped",
            "SkippingAlone.Skips": "Skipped",
            "Shuffled.*": "Passed",
            "Parked.Waits": "Not Run",  # disabled
        }
        self.assertEqual(self.results, expected, self.output)
        self.assertIn("ended before its cases were done", self.output)
        self.assertIn("its record holds 1 failed case(s): FailingQuietly.FailsThenExitsWithZero", self.output)

    def test_the_count_tells_passed_failed_and_skipped_apart(self):
        # CTest's own summary counts the skipped and the disabled tests as passed; the count does not.
        log = os.path.join(self.scratch, "ctest.log")
        with open(log, "w", encoding="utf-8") as out:
            out.write(self.output)
        counted = subprocess.run([sys.executable, COUNT, "--ctest", log], capture_output=True, text=True,
                                 check=True).stdout.split()
        self.assertEqual(counted, ["2", "5", "3"], self.output)  # Steady, Shuffled; five failed; two skipped, one off
        cases = subprocess.run([sys.executable, COUNT, self.records], capture_output=True, text=True,
                               check=True).stdout.strip()
        # The records of the processes that ended early are missing (their tests failed already); the quiet
        # failure's record is there.
        passed, failed, skipped = (int(n) for n in re.findall(r"([0-9]+) (?:passed|failed|skipped)", cases))
        self.assertEqual((failed, skipped), (2, 4), cases)  # Failing.Fails, the quiet one; Steady.Skips, 3 skipped
        self.assertGreaterEqual(passed, 6 + 2, cases)

    def test_a_suite_runs_shuffled_with_its_seed_printed_and_the_seed_replays_the_order(self):
        seeds = re.findall(r"Randomizing tests' orders with a seed of ([0-9]+)", self.output)
        self.assertNotEqual(seeds, [], self.output)

        def order(*arguments):
            listing = subprocess.run([SAMPLE, "--gtest_filter=Shuffled.*", *arguments], capture_output=True,
                                     text=True, check=True).stdout
            return re.findall(r"\[ RUN +\] Shuffled\.(\w+)", listing)

        orders = {seed: order("--gtest_shuffle", f"--gtest_random_seed={seed}") for seed in range(1, 5)}
        self.assertGreater(len({tuple(o) for o in orders.values()}), 1, "the seed chooses the order")
        for seed, first in orders.items():
            self.assertEqual(order("--gtest_shuffle", f"--gtest_random_seed={seed}"), first, seed)
            self.assertEqual(sorted(first), sorted(["One", "Two", "Three", "Four", "Five", "Six"]))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
