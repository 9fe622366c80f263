#!/usr/bin/env python3
"""cmake/unity_groups.py keeps apart two files whose headers declare functions of one name in different places,
wherever the checkout lies: also below folders named like the project's own (a clone called "src" in "tests")."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake", "unity_groups.py")

FILES = {
    "src/one/Errors.h": '#pragma once\ninline int errorOf(int code) { return code; }\n',
    "tests/two/Harness.h": '#pragma once\ninline int errorOf(long code) { return int(code) + 1; }\n',
    "tests/two/FirstTest.cpp": '#include "one/Errors.h"\nint first() { return errorOf(1); }\n',
    "tests/two/SecondTest.cpp": '#include "Harness.h"\nint second() { return errorOf(2L); }\n',
    "tests/two/ThirdTest.cpp": 'int third() { return 3; }\n',
}


class UnityGroups(unittest.TestCase):
    def groups_in(self, checkout):
        shutil.copytree(os.path.dirname(SCRIPT), os.path.join(checkout, "cmake"))
        for name, text in FILES.items():
            path = os.path.join(checkout, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as out:
                out.write(text)
        sources = [os.path.join(checkout, "tests/two", f) for f in ("FirstTest.cpp", "SecondTest.cpp", "ThirdTest.cpp")]
        request, output = os.path.join(checkout, "request.txt"), os.path.join(checkout, "groups.txt")
        with open(request, "w", encoding="utf-8") as out:
            out.write("two_tests\t" + ";".join(sources) + "\n")
        subprocess.run([sys.executable, os.path.join(checkout, "cmake", "unity_groups.py"), request, "16", output],
                       check=True)
        groups = {}
        for line in open(output, encoding="utf-8"):
            _, path, group = line.rstrip("\n").split("\t")
            groups[os.path.basename(path)] = group
        return groups

    def test_files_whose_headers_clash_are_batched_apart_wherever_the_checkout_lies(self):
        with tempfile.TemporaryDirectory() as scratch:
            for checkout in ("quillet", "tests/src", "src/tools/bench"):
                with self.subTest(checkout=checkout):
                    groups = self.groups_in(os.path.join(scratch, checkout))
                    self.assertNotEqual(groups["FirstTest.cpp"], groups["SecondTest.cpp"])
                    self.assertEqual(groups["ThirdTest.cpp"], groups["FirstTest.cpp"],
                                     "a file that clashes with none joins the first batch")


if __name__ == "__main__":
    unittest.main()
