#!/usr/bin/env python3
"""Finds a closure or a braced temporary in the full-expression of a `co_await`.

g++ before 13 destroys a temporary that is initialised member by member in place — a lambda's closure (each
capture is such a member) or a braced aggregate, `Awaiter{...}` — twice when it lives across a suspension point,
that is, when it stands in the full-expression of a `co_await`: `co_await awaitCompletion(main, [load] { ... })`
frees the captured std::function once when the awaited call returns and again at the end of the statement. The
shipped build (g++, Release) crashed at start-up with it; clang, the sanitized tests' compiler, has no such fault.
A closure or braced value is therefore named before the statement that awaits (`const std::function<...> call =
[...] {...}; co_await awaitCompletion(main, call);`); a class value built with parentheses is fine.

Usage: coroutine_temporaries_test.py [ROOT]  (default: the checkout this file lies in). Exits 1 naming every place.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# code_only: the text with comments and literals blanked (same length); source_files: every source file.
from unbraced_assertions_test import code_only, source_files  # noqa: E402

CO_AWAIT = re.compile(r"(?<!operator )\bco_await\b")
# A `[` after one of these words, or after no word and no closing bracket, opens a lambda (not a subscript).
WORDS_BEFORE_A_LAMBDA = {"return", "co_await", "co_return", "co_yield", "throw"}
CONDITIONS = {"if", "while", "switch", "for", "catch"}


def word_before(code, i):
    """The identifier that ends right before position i (spaces skipped), and the character before it."""
    j = i
    while j > 0 and code[j - 1].isspace():
        j -= 1
    k = j
    while k > 0 and (code[k - 1].isalnum() or code[k - 1] == "_"):
        k -= 1
    return code[k:j], (code[j - 1] if j > 0 else "")


def matching_open(code, close):
    """The position of the parenthesis that the one at `close` closes (-1 when there is none)."""
    depth = 0
    for k in range(close, -1, -1):
        depth += {")": 1, "(": -1}.get(code[k], 0)
        if depth == 0:
            return k
    return -1


def matching_close(code, open_):
    depth = 0
    for k in range(open_, len(code)):
        depth += {"(": 1, ")": -1}.get(code[k], 0)
        if depth == 0:
            return k
    return len(code)


def full_expression(code, at):
    """(start, end) of the full-expression around the `co_await` at position `at`: the statement it stands in, or
    the condition of the if, while, switch or for it stands in."""
    depth, i, unclosed = 0, at, []
    while i > 0:
        i -= 1
        c = code[i]
        if c == "}" and depth == 0:
            break
        if c == ")" and depth == 0:
            k = matching_open(code, i)
            if k < 0 or word_before(code, k)[0] in CONDITIONS:
                break
            i = k
            continue
        if c in ")]}":
            depth += 1
        elif c in "([{":
            if depth:
                depth -= 1
            elif c == "(":
                unclosed.append(i)
            else:
                break
        elif c == ";" and depth == 0:
            break
    start = i + 1
    if unclosed and word_before(code, unclosed[-1])[0] in CONDITIONS:
        return unclosed[-1] + 1, matching_close(code, unclosed[-1])
    depth, j = 0, at
    while j < len(code):
        c = code[j]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth < -len(unclosed):
                break
        elif c == ";" and depth == -len(unclosed):
            break
        j += 1
    return start, j


def findings(text):
    """(line, what) of each `co_await` whose full-expression holds a lambda or a braced temporary."""
    code = code_only(text)
    found = []
    for m in CO_AWAIT.finditer(code):
        start, end = full_expression(code, m.start())
        piece = code[start:end]
        what = None
        for k, c in enumerate(piece):
            if c == "[":
                word, before = word_before(piece, k)
                if word in WORDS_BEFORE_A_LAMBDA or (not word and before not in (")", "]", ">")):
                    what = "a lambda"
                    break
            elif c == "{":
                what = "a braced temporary"
                break
        if what:
            found.append((code.count("\n", 0, m.start()) + 1, what))
    return found


SAMPLES = [
    # the form that crashed the shipped build's start
    ("co_await awaitCompletion(main, [load, reading](std::function<void()> done) { load(done); });", ["a lambda"]),
    ("co_return co_await awaitBoolCompletion(*main, [&](auto done) { go(done); });", ["a lambda"]),
    ("const bool ok = co_await first(x, [] { return 1; }) && more;", ["a lambda"]),
    ("if (co_await check([id] { return id; })) {\n  go();\n}", ["a lambda"]),
    ("co_await Awaiter{state};", ["a braced temporary"]),
    ("auto r = co_await run(Options{.fast = true});", ["a braced temporary"]),
    ("co_await queue.push(std::vector<int>{1, 2});", ["a braced temporary"]),
    ("x = f([] { return 0; }) + co_await g();", ["a lambda"]),
    ("co_await call(a,\n    [b] {\n      use(b);\n    });", ["a lambda"]),
    # named first, or built with parentheses: fine
    ("const std::function<void()> call = [load] { load(); };\nco_await awaitCompletion(main, call);", []),
    ("co_await Awaiter(std::move(start));", []),
    ("co_await items[index].run();", []),
    ("co_return co_await store.reconcile(scope, std::move(ids));", []),
    ("if (ready) co_await start();\nauto f = [x] { return x; };", []),
    ("if (ready) {\n  co_await start();\n}\nauto f = [x] { return x; };", []),
    ("while (co_await more()) {\n  auto f = [x] { return x; };\n}", []),
    ("auto f = [x]() -> Task<> { co_await step(x); };", []),
    ("Awaiter operator co_await() { return Awaiter{this}; }", []),
    ("// co_await run([] {});", []),
    ("log(\"co_await run([] {})\");", []),
]


def main():
    for text, expected in SAMPLES:
        got = [what for _, what in findings(text)]
        if got != expected:
            print(f"the check itself is wrong: {text!r} gave {got}, expected {expected}")
            return 1
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    root = os.path.abspath(root)
    places, files, awaits = [], 0, 0
    for path, text in source_files(root):
        files += 1
        awaits += len(CO_AWAIT.findall(code_only(text)))
        places += [f"{path}:{line}: {what}" for line, what in findings(text)]
    if files == 0 or awaits == 0:
        print(f"no source files with co_await found below {root}")
        return 1
    for place in places:
        print(f"{place} in the full-expression of a co_await (g++ 12 destroys it twice): name it before the statement")
    print(f"{files} files and {awaits} co_await checked, {len(places)} awaited temporaries")
    return 1 if places else 0


if __name__ == "__main__":
    sys.exit(main())
