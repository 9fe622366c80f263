#!/usr/bin/env python3
"""What every test program checks after each case (tests/support/TestProgram.cpp): a case that leaves a variable
changed or writes into the real home fails, naming it; one that puts everything back passes. A killed case's
temporary folder is named in its process's record, and the next run's start (leftovers.py) removes both.

Usage: left_as_found_test.py <left_as_found_sample program>"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SAMPLE = sys.argv[1] if len(sys.argv) > 1 else None
CLEANER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "leftovers.py")


@unittest.skipIf(SAMPLE is None, "no sample program given")
class LeftAsFound(unittest.TestCase):
    def setUp(self):
        # The sample's "real home" is this folder: nothing here writes into the home of the user running the tests.
        self.home = tempfile.mkdtemp(prefix="quillet-left-as-found-home-")
        os.makedirs(os.path.join(self.home, ".config"))

    def tearDown(self):
        shutil.rmtree(self.home)

    def run_sample(self, cases):
        environment = dict(os.environ, HOME=self.home, QUILLET_LEFT_AS_FOUND_SAMPLE_KEPT="kept")
        environment.pop("QUILLET_LEFT_AS_FOUND_SAMPLE", None)
        return subprocess.run([SAMPLE, f"--gtest_filter={cases}"], env=environment, capture_output=True, text=True,
                              timeout=120)

    def test_a_case_that_leaves_a_variable_changed_fails(self):
        for case, said in (("Leaks.AVariableSetAndNotPutBack", "QUILLET_LEFT_AS_FOUND_SAMPLE (added)"),
                           ("Leaks.AVariableRemovedAndNotPutBack", "QUILLET_LEFT_AS_FOUND_SAMPLE_KEPT (removed)")):
            ran = self.run_sample(case)
            self.assertNotEqual(ran.returncode, 0, ran.stdout)
            self.assertIn("the case left the environment changed: " + said, ran.stdout)
            self.assertIn(f"[  FAILED  ] {case}", ran.stdout)

    def test_a_case_that_writes_into_the_home_fails(self):
        ran = self.run_sample("Leaks.AFileIntoTheHome")
        self.assertNotEqual(ran.returncode, 0, ran.stdout)
        self.assertIn(f"the case wrote into the real home {self.home}: {self.home}/.config/QtProject.conf", ran.stdout)

    def test_a_case_that_puts_back_what_it_changed_passes(self):
        ran = self.run_sample("Restores.*")
        self.assertEqual(ran.returncode, 0, ran.stdout)

    def test_a_killed_cases_folder_is_removed_at_the_next_runs_start(self):
        ran = self.run_sample("Killed.*")
        self.assertEqual(ran.returncode, -9, ran.stdout)
        folder = re.search(r"folder: (\S+)", ran.stdout).group(1)
        self.assertTrue(os.path.isdir(folder))
        records = f"/tmp/quillet-test-leftovers-{os.geteuid()}"

        def lists_the_folder(name):
            with open(os.path.join(records, name), encoding="utf-8") as record:
                return f"folder {folder}\n" in record.read()

        listed = [name for name in os.listdir(records) if lists_the_folder(name)]
        self.assertEqual(len(listed), 1, os.listdir(records))
        cleaned = subprocess.run([sys.executable, CLEANER], capture_output=True, text=True)
        self.assertIn(f"removed {folder}", cleaned.stdout)
        self.assertFalse(os.path.lexists(folder))
        self.assertFalse(os.path.lexists(os.path.join(records, listed[0])))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
