#!/usr/bin/env python3
"""Finds an include in src/ that runs up the layers.

Every file of src/ belongs to a layer: its folder, except the platform's Qt, URL and IconServices parts and the
rules' working applier, which sit higher than the rest of their folder, and the rule model, which sits lower
(each is a library of its own). A layer may
include its own files and those of the layers LOWER names for it, and of theirs in turn; anything else is an
include up the layers (or across them), which the libraries' link order cannot follow.

Usage: layer_includes_test.py [ROOT]  (default: the checkout this file lies in). Exits 1 naming every place.
"""
import os
import re
import sys
import tempfile

# The layer of a path below src/: the first pattern that matches, else the path's first folder.
SPLITS = [
    (re.compile(r"platform/qt/"), "platform_qt"),
    (re.compile(r"platform/url/"), "platform_url"),
    (re.compile(r"platform/iconservices/"), "platform_iconservices"),
    (re.compile(r"rules/(AppearanceIconApplier[A-Za-z]*|AppearanceApplicationRoad)\.(h|cpp)$"), "rules_applier"),
    (re.compile(r"rules/(RuleModel|RuleTargetOrder|AppearanceError)\.(h|cpp)$"), "rule_model"),
]

# Layer -> the layers right below it that it may include (and, through them, theirs).
LOWER = {
    "platform": (),
    "platform_qt": ("platform",),
    "platform_url": ("platform",),
    "platform_iconservices": ("platform",),
    # The privileged daemon: the contract and the platform, nothing of the application.
    "contract": ("platform",),
    "helper": ("contract", "platform_iconservices"),
    # The application, from the rule model's values and the icon library up to the window.
    "rule_model": ("platform",),
    "library": ("platform_qt", "rule_model"),
    "rules": ("library",),
    "finder": ("rules",),
    "iconservices": ("platform_iconservices", "platform_qt"),
    "systemicons": ("contract", "finder", "iconservices"),
    "rules_applier": ("systemicons",),
    "catalog": ("contract", "library", "platform_url"),
    "mutations": ("catalog", "systemicons"),
    "categories": ("mutations",),
    "restoreall": ("categories",),
    "legacy": ("finder",),
    "toolserver": ("catalog",),
    "maintenance": ("legacy", "systemicons"),
    "app": ("maintenance", "restoreall", "rules_applier", "toolserver"),
    "ui": ("app",),
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SUFFIXES = (".cpp", ".h")


def layer_of(path):
    """The layer of a path relative to src/, or None when its first folder is none of the table's."""
    for pattern, layer in SPLITS:
        if pattern.match(path):
            return layer
    folder = path.split("/", 1)[0]
    return folder if folder in LOWER and "/" in path else None


def allowed_below():
    """Layer -> every layer it may include, its own among them; raises when the table has a cycle or a gap."""
    closure = {}

    def reach(layer, trail):
        if layer in trail:
            raise ValueError("the layer table runs in a circle: " + " -> ".join(trail + [layer]))
        if layer not in LOWER:
            raise ValueError(f"the layer table names {layer!r}, which has no row")
        if layer not in closure:
            found = {layer}
            for lower in LOWER[layer]:
                found |= reach(lower, trail + [layer])
            closure[layer] = found
        return closure[layer]

    for layer in LOWER:
        reach(layer, [])
    return closure


def upward(path, included, closure):
    """Why the file at path (relative to src/) may not include the src/-relative path included, or None."""
    source, target = layer_of(path), layer_of(included)
    if target is None or source is None or target in closure[source]:
        return None
    return f"{source} includes {target}, which is not below it"


def include_lines(text):
    """(line number, included path) of each quoted include that is not commented out with //."""
    return [(number, m.group(1)) for number, line in enumerate(text.splitlines(), 1) if (m := INCLUDE.match(line))]


def scan(src):
    """(places, files, includes): every upward include below src as "path:line: why", and what was read."""
    closure = allowed_below()
    places, files, includes = [], 0, 0
    for directory, subdirectories, names in os.walk(src):
        subdirectories[:] = sorted(d for d in subdirectories if not d.startswith("."))
        for name in sorted(names):
            if not name.endswith(SUFFIXES):
                continue
            full = os.path.join(directory, name)
            path = os.path.relpath(full, src).replace(os.sep, "/")
            files += 1
            if layer_of(path) is None:
                places.append(f"{path}: its folder has no row in the layer table")
                continue
            with open(full, encoding="utf-8", errors="replace") as source:
                text = source.read()
            for number, included in include_lines(text):
                # An include found beside the file is that file; any other is taken from src/.
                beside = os.path.join(directory, included)
                if os.path.isfile(beside):
                    included = os.path.relpath(os.path.normpath(beside), src).replace(os.sep, "/")
                includes += 1
                why = upward(path, included, closure)
                if why:
                    places.append(f"{path}:{number}: #include \"{included}\": {why}")
    return places, files, includes


MUST_FLAG = [
    ("library/IconStorage.h", "rules/RuleCoding.h"),
    ("rules/RuleModel.h", "library/DurableFiles.h"),
    ("rules/RuleModel.cpp", "rules/RuleCoding.h"),
    ("finder/IconManager.cpp", "systemicons/SystemIconService.h"),
    ("app/main.cpp", "ui/QuilletScene.h"),
    ("ui/model/PaletteModel.cpp", "helper/daemon/HelperService.h"),
    ("helper/daemon/HelperService.cpp", "library/DurableFiles.h"),
    ("helper/records/SafeFileAccess.cpp", "platform/qt/Workspace.h"),
    ("contract/HelperProtocol.h", "helper/daemon/HelperService.h"),
    ("platform/CodeSigning.cpp", "contract/HelperProtocol.h"),
    ("platform/Paths.h", "platform/url/URLSession.h"),
    ("platform/iconservices/Runtime.cpp", "platform/qt/Workspace.h"),
    ("rules/RuleModel.h", "rules/AppearanceIconApplier.h"),
    ("systemicons/DesktopRefresh.cpp", "rules/AppearanceApplicationRoad.h"),
    ("finder/IconManager.cpp", "mutations/IconActionController.h"),
    ("catalog/CatalogWire.h", "toolserver/MCPLines.h"),
    ("legacy/LegacyMigration.cpp", "systemicons/DesktopRefresh.h"),
    ("library/IconStorage.cpp", "iconservices/Bridge.h"),
]
MUST_PASS = [
    ("rules/AppearanceIconApplier.cpp", "systemicons/DesktopRefresh.h"),
    ("rules/AppearanceApplicationRoad.cpp", "rules/RuleModel.h"),
    ("rules/RuleCoding.h", "library/DurableFiles.h"),
    ("library/ThemeModelTypes.h", "rules/RuleModel.h"),
    ("rules/RuleCoding.h", "rules/RuleModel.h"),
    ("ui/main.cpp", "app/QuilletApp.h"),
    ("ui/model/PaletteModel.cpp", "app/QuilletApp.h"),
    ("ui/MainWindowView.cpp", "platform/iconservices/Runtime.h"),
    ("systemicons/SystemIconServiceAdapter.h", "finder/SystemIconService.h"),
    ("helper/daemon/HelperService.cpp", "platform/iconservices/Runtime.h"),
    ("helper/daemon/HelperService.cpp", "contract/HelperProtocol.h"),
    ("platform/qt/Workspace.cpp", "platform/Paths.h"),
    ("platform/servicemanagement/ServiceManagement.cpp", "platform/CodeSigning.h"),
    ("library/IconStorage.cpp", "library/IconStorage.h"),
    ("maintenance/SelfTest.cpp", "legacy/LegacyMigration.h"),
    ("app/QuilletApp.cpp", "helper_notes.h"),
    ("library/IconStorage.cpp", "nlohmann/json.hpp"),
]
LINES = [
    ('#include "rules/RuleModel.h"', ["rules/RuleModel.h"]),
    ('  #  include "rules/RuleModel.h"  // the rule types', ["rules/RuleModel.h"]),
    ('#include"rules/RuleModel.h"', ["rules/RuleModel.h"]),
    ('// #include "rules/RuleModel.h"', []),
    ('#include <vector>', []),
    ('const char* text = "#include \\"rules/RuleModel.h\\"";', []),
]


def self_check():
    """Problems of the check itself, on samples and on small trees of its own."""
    problems = []
    try:
        closure = allowed_below()
    except ValueError as error:
        return [str(error)]
    for path, included in MUST_FLAG:
        if not upward(path, included, closure):
            problems.append(f"{path} including {included} was not flagged")
    for path, included in MUST_PASS:
        if upward(path, included, closure):
            problems.append(f"{path} including {included} was flagged")
    for text, expected in LINES:
        got = [included for _, included in include_lines(text)]
        if got != expected:
            problems.append(f"{text!r} read as {got}, expected {expected}")
    with tempfile.TemporaryDirectory() as root:
        files = {
            "library/IconStorage.h": '#pragma once\n#include "library/Records.h"\n#include "rules/Resolver.h"\n',
            "library/Records.h": '#pragma once\n#include "Local.h"\n',
            "library/Local.h": "#pragma once\n",
            "rules/Resolver.h": '#pragma once\n#include "library/Records.h"\n',
            "ui/main.cpp": '#include "app/QuilletApp.h"\n',
            "app/QuilletApp.h": '#pragma once\n#include "../ui/Scene.h"\n',
            "ui/Scene.h": "#pragma once\n",
        }
        for path, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as out:
                out.write(text)
        places, count, _ = scan(root)
        expected = ['library/IconStorage.h:3: #include "rules/Resolver.h"', 'app/QuilletApp.h:2: #include "ui/Scene.h"']
        if count != len(files) or sorted(place.rsplit(": ", 1)[0] for place in places) != sorted(expected):
            problems.append(f"a small tree gave {places} over {count} files, expected {expected}")
        if verdict(root)[0] != 1:
            problems.append("a tree with upward includes passed")
        for path in ("library/IconStorage.h", "app/QuilletApp.h"):
            os.remove(os.path.join(root, path))
        if verdict(root)[0] != 0:
            problems.append(f"a tree without upward includes failed: {verdict(root)[1]}")
        os.makedirs(os.path.join(root, "newfolder"))
        with open(os.path.join(root, "newfolder", "Thing.h"), "w", encoding="utf-8") as out:
            out.write('#pragma once\n#include "library/Local.h"\n')
        if verdict(root)[1][:-1] != ["newfolder/Thing.h: its folder has no row in the layer table"]:
            problems.append(f"a folder with no row in the table gave {verdict(root)}")
    with tempfile.TemporaryDirectory() as root:
        if verdict(root)[0] != 1 or verdict(os.path.join(root, "missing"))[0] != 1:
            problems.append("an empty or missing tree passed")
    return problems


def verdict(src):
    """(exit status, lines to print) of the check of the tree below src: 1 when it has no includes to check."""
    places, files, includes = scan(src)
    if files == 0 or includes == 0:
        return 1, [f"no sources with includes found below {src}"]
    return (1 if places else 0), places + [f"{files} files, {includes} includes: {len(places)} problems"]


def main():
    problems = self_check()
    if problems:
        for problem in problems:
            print(f"the check itself is wrong: {problem}")
        return 1
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    status, lines = verdict(os.path.join(os.path.abspath(root), "src"))
    for line in lines:
        print(line)
    return status


if __name__ == "__main__":
    sys.exit(main())
