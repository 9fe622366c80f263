#!/usr/bin/env python3
"""Finds an include in src/ that runs up the layers.

Every file of src/ belongs to a layer: the deepest of its folders that the table LOWER names (each such folder is a
library of its own). A layer may include its own files and those of the layers LOWER names for it, and of theirs in
turn; anything else is an include up the layers (or across them), which the libraries' link order cannot follow.

Usage: layer_includes_test.py [ROOT]  (default: the checkout this file lies in). Exits 1 naming every place.
"""
import os
import re
import sys
import tempfile

# Folder below src/ -> the folders right below it that it may include (and, through them, theirs). A file belongs
# to the deepest folder of its path that has a row; a file whose folders have none is reported.
LOWER = {
    "platform": (),
    "platform/qt": ("platform",),
    "platform/url": ("platform",),
    "platform/iconservices": ("platform",),
    # The privileged daemon: the contract and the platform, nothing of the application.
    "contract": ("platform",),
    "helper": ("contract", "platform/iconservices"),
    # The application, from the rule model's values and the icon library up to the window.
    "rulemodel": ("platform",),
    "library": ("platform/qt", "rulemodel"),
    "rules": ("library",),
    "finder": ("rules",),
    "iconservices": ("platform/iconservices", "platform/qt"),
    # The system-icon service: the daemon's client, the support objects and override store, the apply, the restore.
    "systemicons/helperclient": ("contract", "finder", "iconservices"),
    "systemicons/support": ("systemicons/helperclient",),
    "systemicons/apply": ("systemicons/support",),
    "systemicons/restore": ("systemicons/apply",),
    "applier": ("systemicons/restore",),
    "catalog": ("contract", "library", "platform/url"),
    "mutations": ("catalog", "systemicons/restore"),
    "categories": ("mutations",),
    "restoreall": ("categories",),
    "legacy": ("finder",),
    "toolserver": ("catalog",),
    "maintenance": ("legacy", "systemicons/restore"),
    "app": ("maintenance", "restoreall", "applier", "toolserver"),
    "ui": ("app",),
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SUFFIXES = (".cpp", ".h")


def layer_of(path):
    """The layer of a path relative to src/: its deepest folder with a row in the table, else None."""
    folders = path.split("/")[:-1]
    for depth in range(len(folders), 0, -1):
        folder = "/".join(folders[:depth])
        if folder in LOWER:
            return folder
    return None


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
    ("rulemodel/RuleModel.h", "library/DurableFiles.h"),
    ("rulemodel/RuleModel.cpp", "rules/RuleCoding.h"),
    ("library/ThemeModelTypes.h", "rules/RuleCoding.h"),
    ("finder/IconManager.cpp", "systemicons/apply/SystemIconService.h"),
    ("app/main.cpp", "ui/QuilletScene.h"),
    ("ui/model/PaletteModel.cpp", "helper/daemon/HelperService.h"),
    ("helper/daemon/HelperService.cpp", "library/DurableFiles.h"),
    ("helper/records/SafeFileAccess.cpp", "platform/qt/Workspace.h"),
    ("contract/HelperProtocol.h", "helper/daemon/HelperService.h"),
    ("platform/CodeSigning.cpp", "contract/HelperProtocol.h"),
    ("platform/Paths.h", "platform/url/URLSession.h"),
    ("platform/iconservices/Runtime.cpp", "platform/qt/Workspace.h"),
    ("rulemodel/RuleModel.h", "applier/AppearanceIconApplier.h"),
    ("rules/AppearanceStore.h", "applier/AppearanceIconApplier.h"),
    ("systemicons/support/DesktopRefresh.cpp", "applier/AppearanceApplicationRoad.h"),
    # The four parts of the system-icon service, each below the next.
    ("systemicons/helperclient/PrivilegedHelperManager.h", "systemicons/support/OperationLease.h"),
    ("systemicons/helperclient/HelperRoles.h", "systemicons/apply/ApplyRoles.h"),
    ("systemicons/support/SystemIconServiceState.cpp", "systemicons/apply/SystemIconService.h"),
    ("systemicons/apply/ExplicitPendingReconciliation.h", "systemicons/restore/LaunchRecovery.h"),
    ("systemicons/support/OverrideStore.cpp", "systemicons/restore/RestoreRoles.h"),
    ("finder/IconManager.cpp", "mutations/IconActionController.h"),
    ("catalog/CatalogWire.h", "toolserver/MCPLines.h"),
    ("legacy/LegacyMigration.cpp", "systemicons/support/DesktopRefresh.h"),
    ("library/IconStorage.cpp", "iconservices/Bridge.h"),
]
MUST_PASS = [
    ("applier/AppearanceIconApplier.cpp", "systemicons/support/DesktopRefresh.h"),
    ("applier/AppearanceApplicationRoad.cpp", "rulemodel/RuleModel.h"),
    ("applier/AppearanceIconApplier.h", "rules/IconRuleApplying.h"),
    ("rules/RuleCoding.h", "library/DurableFiles.h"),
    ("library/ThemeModelTypes.h", "rulemodel/RuleModel.h"),
    ("rules/RuleCoding.h", "rulemodel/RuleModel.h"),
    ("ui/main.cpp", "app/QuilletApp.h"),
    ("ui/model/PaletteModel.cpp", "app/QuilletApp.h"),
    ("ui/MainWindowView.cpp", "platform/iconservices/Runtime.h"),
    ("systemicons/apply/SystemIconServiceAdapter.h", "finder/SystemIconService.h"),
    ("systemicons/restore/RestoreRoles.h", "systemicons/apply/ApplyRoles.h"),
    ("systemicons/apply/ApplyRoles.h", "systemicons/support/SupportRoles.h"),
    ("systemicons/support/SupportRoles.h", "systemicons/helperclient/HelperRoles.h"),
    ("systemicons/restore/LaunchRecovery.h", "systemicons/helperclient/PrivilegedHelperManager.h"),
    ("mutations/IconActionController.cpp", "systemicons/restore/ApplicationIconRestore.h"),
    ("helper/daemon/HelperService.cpp", "platform/iconservices/Runtime.h"),
    ("helper/daemon/HelperService.cpp", "contract/HelperProtocol.h"),
    ("platform/qt/Workspace.cpp", "platform/Paths.h"),
    ("platform/servicemanagement/ServiceManagement.cpp", "platform/CodeSigning.h"),
    ("library/IconStorage.cpp", "library/IconStorage.h"),
    ("maintenance/SelfTest.cpp", "legacy/LegacyMigration.h"),
    ("app/QuilletApp.cpp", "applier/AppearanceIconApplier.h"),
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
        # A folder whose subfolders have rows but which has none itself (systemicons/) holds no file of its own.
        os.remove(os.path.join(root, "newfolder", "Thing.h"))
        for path in ("systemicons/Loose.h", "systemicons/support/Lease.h"):
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as out:
                out.write('#pragma once\n#include "library/Local.h"\n')
        if verdict(root)[1][:-1] != ["systemicons/Loose.h: its folder has no row in the layer table"]:
            problems.append(f"a file beside the system-icon parts gave {verdict(root)}")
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
