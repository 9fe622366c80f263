#!/usr/bin/env python3
"""Every extended attribute the programs set or remove goes through the replaceable file calls
(src/platform/FileSystemCalls.h: filecalls::fsetxattr, lsetxattr, fremovexattr, lremovexattr), so that a
fault-injection or power-cut test that installs its own calls sees every attribute write. This check finds a direct
call of setxattr, lsetxattr, fsetxattr, removexattr, lremovexattr or fremovexattr in src/ and tools/ (comments and
string literals left out); the real calls themselves live in FileSystemCalls.cpp. It is tried on sample texts first.

Usage: attribute_writes_test.py [ROOT]  (default: the checkout this file lies in). Exits 1 naming every place.
"""
import os
import re
import sys
import unittest

ROOT = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FOLDERS = ("src", "tools")
SUFFIXES = (".cpp", ".cc", ".h", ".hpp")
# Where the replaceable calls are declared and the real ones made.
HOME = {os.path.join("src", "platform", "FileSystemCalls.h"), os.path.join("src", "platform", "FileSystemCalls.cpp")}
# A direct call: the name not reached through filecalls:: or as a member (calls.fsetxattr, ->fsetxattr).
CALL = re.compile(r"(?<![\w.>])(?:::\s*)?\b([fl]?(?:set|remove)xattr)\s*\(")
QUALIFIED = re.compile(r"filecalls\s*::\s*$")


def code_only(text):
    """The text with comments, string and character literals blanked (same length, newlines kept)."""
    out, i, n = [], 0, len(text)
    while i < n:
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
        elif text[i] in "\"'":
            quote, j = text[i], i + 1
            while j < n and text[j] != quote and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
        else:
            out.append(text[i])
            i += 1
            continue
        out.append(re.sub(r"[^\n]", " ", text[i:j]))
        i = j
    return "".join(out)


def direct_calls(text):
    """(line, name) of every direct attribute write in a source text."""
    code = code_only(text)
    found = []
    for match in CALL.finditer(code):
        if QUALIFIED.search(code[:match.start()]):
            continue
        # A declaration of a member or field of that name (the replaceable set's own fields) is no call.
        before = code[max(0, match.start() - 2):match.start()]
        if before.endswith("(*"):
            continue
        found.append((code.count("\n", 0, match.start()) + 1, match.group(1)))
    return found


class Samples(unittest.TestCase):
    def test_direct_calls_are_found_and_routed_ones_are_not(self):
        cases = (
            ("if (::fsetxattr(fd, n, v, s, 0) != 0) {}", [(1, "fsetxattr")]),
            ("x = lremovexattr(path, name);", [(1, "lremovexattr")]),
            ("x = setxattr(path, name, v, s, 0);\ny = removexattr(p, n);", [(1, "setxattr"), (2, "removexattr")]),
            ("if (platform::filecalls::fsetxattr(fd, n, v, s, 0) != 0) {}", []),
            ("if (filecalls::lremovexattr(p, n) != 0) {}", []),
            ("calls.fsetxattr(fd, n, v, s); engine->fremovexattr(fd, n);", []),
            ("// ::fsetxattr(fd, ...) in a comment\nconst char* s = \"setxattr(\";", []),
            ("int (*fsetxattr)(int fd, const char* name) = nullptr;", []),
            ("ssize_t n = ::fgetxattr(fd, name, b, s) + ::llistxattr(p, b, s);", []),
        )
        for text, expected in cases:
            with self.subTest(text):
                self.assertEqual(direct_calls(text), expected)


def main():
    suite = unittest.TestLoader().loadTestsFromTestCase(Samples)
    if not unittest.TextTestRunner(stream=sys.stderr, verbosity=0).run(suite).wasSuccessful():
        return 1
    failures = []
    for folder in FOLDERS:
        for directory, _, names in os.walk(os.path.join(ROOT, folder)):
            for name in sorted(names):
                path = os.path.join(directory, name)
                relative = os.path.relpath(path, ROOT)
                if not name.endswith(SUFFIXES) or relative in HOME:
                    continue
                with open(path, encoding="utf-8", errors="replace") as source:
                    for line, call in direct_calls(source.read()):
                        failures.append(f"{relative}:{line}: {call} is called directly; call filecalls::{call}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
