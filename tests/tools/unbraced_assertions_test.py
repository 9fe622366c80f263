#!/usr/bin/env python3
"""Finds an unbraced `if` whose statement is a GoogleTest assertion.

GoogleTest's EXPECT_* and ASSERT_* macros expand to an if-else of their own, so `if (c) EXPECT_EQ(a, b);` is an
if with a dangling else inside it: g++ reports -Wdangling-else, which fails the g++ build (warnings are errors with
every compiler), while clang, the tests' compiler, says nothing. This check sees what the tests' build cannot.

Usage: unbraced_assertions_test.py [ROOT]  (default: the checkout this file lies in). Exits 1 naming every place.
"""
import os
import re
import sys

# The assertions that expand to an if-else (GTEST_SKIP, GTEST_FAIL, ADD_FAILURE and FAIL do not).
ASSERTION = re.compile(r"(EXPECT|ASSERT)_[A-Z_0-9]+\s*\(")
IF = re.compile(r"\bif\s*(constexpr\s*)?\(")
FOLDERS = ("tests", "bench", "fuzz", "src", "tools")
SUFFIXES = (".cpp", ".cc", ".h", ".hpp")


def code_only(text):
    """The text with comments, string and character literals blanked (same length, newlines kept)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^()\\ ]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i + m.end())
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + (c if j - i >= 2 else ""))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def source_files(root, folders=FOLDERS, suffixes=SUFFIXES):
    """(path relative to root, text) of every source file below the folders of root, in a stable order."""
    for folder in folders:
        for directory, subdirectories, names in os.walk(os.path.join(root, folder)):
            subdirectories[:] = sorted(d for d in subdirectories if not d.startswith("."))
            for name in sorted(names):
                if not name.endswith(suffixes):
                    continue
                path = os.path.join(directory, name)
                with open(path, encoding="utf-8", errors="replace") as source:
                    yield os.path.relpath(path, root), source.read()


def findings(text):
    """Line numbers (1-based) of each `if (...)` whose statement is an assertion without braces."""
    code = code_only(text)
    found = []
    for m in IF.finditer(code):
        depth, j = 1, m.end()
        while j < len(code) and depth:
            depth += {"(": 1, ")": -1}.get(code[j], 0)
            j += 1
        rest = code[j:].lstrip()
        if ASSERTION.match(rest):
            found.append(code.count("\n", 0, m.start()) + 1)
    return found


SAMPLES = [
    ("if (a) EXPECT_EQ(b, c);", 1),
    ("if (a) EXPECT_EQ(b, c) << \"why\";", 1),
    ("  if (x != y &&\n      z) ASSERT_TRUE(w);", 1),
    ("} else if (q) EXPECT_FALSE(r);", 1),
    ("if (f(g(h))) EXPECT_NEAR(i, j, k) << \"n\";", 1),
    ("if constexpr (k) ASSERT_NO_THROW(l());", 1),
    ("if (a) GTEST_SKIP() << \"n\";", 0),
    ("if (a) ADD_FAILURE() << \"n\";", 0),
    ("if (a) {\n  EXPECT_EQ(b, c);\n}", 0),
    ("if (a) return;\nEXPECT_EQ(b, c);", 0),
    ("// if (a) EXPECT_EQ(b, c);", 0),
    ("auto s = \"if (a) EXPECT_EQ(b, c);\";", 0),
    ("auto s = R\"(if (a) EXPECT_EQ(b, c);)\";", 0),
    ("for (auto x : xs) EXPECT_TRUE(x);", 0),
    ("if (a) EXPECT_CALL_HELPER_DOES_NOT_EXIST;", 0),
    ("if (a) notify(EXPECT_EQ);", 0),
]


def main():
    for text, expected in SAMPLES:
        got = len(findings(text))
        if got != expected:
            print(f"the check itself is wrong: {text!r} gave {got} findings, expected {expected}")
            return 1
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    root = os.path.abspath(root)
    places, files = [], 0
    for path, text in source_files(root):
        files += 1
        places += [f"{path}:{line}" for line in findings(text)]
    if files == 0:
        print(f"no source files found below {root}")
        return 1
    for place in places:
        print(f"{place}: an unbraced if whose statement is a GoogleTest assertion (g++ -Wdangling-else): add braces")
    print(f"{files} files checked, {len(places)} unbraced assertions")
    return 1 if places else 0


if __name__ == "__main__":
    sys.exit(main())
