#!/usr/bin/env python3
"""Setup and verification of the application custom-icon migration's kill-at-every-point sweep.

  migration_case.py setup <scratch>    two flagged bundles in the platform's /Applications, listed under
                                       "modifiedApps" of a source domain and of the standard defaults
  migration_case.py action <scratch>   one run of the program's "--clean-legacy-finder-icons" mode
  migration_case.py verify <scratch>   after a killed run: every bundle still holds its original FinderInfo, or
                                       holds the cleared one and a manifest records the original (nothing lost);
                                       every manifest that exists is whole and private; the next run (with a
                                       time-out) ends with status 0, clears both bundles and completes both
                                       manifests, and a further run finds them completed.
"""
import glob, json, os, plistlib, shutil, stat, subprocess, sys

PROGRAM = os.environ["QUILLET_PROGRAM"]
ORIGINAL = bytes.fromhex("4150504c3f3f3f3f0400000000000000000000000000000000000000000000ff")
MASKED = bytes.fromhex("4150504c3f3f3f3f0000000000000000000000000000000000000000000000ff")
NAMES = ["One.app", "Two.app"]


def paths(scratch):
    return {
        "root": os.path.join(scratch, "root"),
        "library": os.path.join(scratch, "Library"),
        "home": os.path.join(scratch, "home"),
        "recovery": os.path.join(scratch, "Library", "Application Support", "Quillet", "LegacyRecovery"),
        "bundles": [os.path.join(scratch, "root", "Applications", name) for name in NAMES],
    }


def setup(scratch):
    shutil.rmtree(scratch, ignore_errors=True)
    p = paths(scratch)
    os.makedirs(os.path.join(p["library"], "Preferences"))
    os.makedirs(os.path.join(p["home"], "Applications"))
    for bundle in p["bundles"]:
        os.makedirs(os.path.join(bundle, "Contents"))
        with open(os.path.join(bundle, "Contents", "Info.plist"), "wb") as f:
            plistlib.dump({"CFBundleIdentifier": "com.example." + os.path.basename(bundle)[:-4].lower()}, f)
        os.setxattr(bundle, "user.com.apple.FinderInfo", ORIGINAL)
    for domain in ("orvex.Kavro", "orvex.Quillet"):
        with open(os.path.join(p["library"], "Preferences", domain + ".plist"), "wb") as f:
            plistlib.dump({"modifiedApps": p["bundles"]}, f, fmt=plistlib.FMT_BINARY)


def run(scratch, timeout=60):
    p = paths(scratch)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": p["home"], "QUILLET_PLATFORM_ROOT": p["root"],
           "QUILLET_USER_LIBRARY": p["library"], "QT_QPA_PLATFORM": "offscreen"}
    arguments = [PROGRAM, "--clean-legacy-finder-icons"]
    for bundle in p["bundles"]:
        arguments += ["--legacy-finder-cleanup-target", bundle]
    return subprocess.run(arguments, env=env, capture_output=True, timeout=timeout)


def manifests(scratch):
    found = {}
    for path in glob.glob(os.path.join(paths(scratch)["recovery"], "legacy-finder-icon-*.json")):
        st = os.lstat(path)
        if not stat.S_ISREG(st.st_mode) or stat.S_IMODE(st.st_mode) != 0o600:
            raise SystemExit("manifest not private: " + path)
        with open(path, "rb") as f:
            manifest = json.loads(f.read())  # a partial file would not parse
        found[manifest["applicationPath"]] = manifest
    return found


def finder_info(bundle):
    try:
        return os.getxattr(bundle, "user.com.apple.FinderInfo", follow_symlinks=False)
    except OSError:
        return None


def verify(scratch):
    p = paths(scratch)
    recorded = manifests(scratch)
    for bundle in p["bundles"]:
        info = finder_info(bundle)
        if info == ORIGINAL:
            continue
        if info != MASKED:
            raise SystemExit("FinderInfo lost on %s: %r" % (bundle, info))
        manifest = recorded.get(bundle)
        if manifest is None or manifest["originalFinderInfo"] != "QVBQTD8/Pz8EAAAAAAAAAAAAAAAAAAAAAAAAAAAAAP8=":
            raise SystemExit("cleared without a manifest holding the original: " + bundle)
    result = run(scratch)
    if result.returncode != 0 or result.stderr:
        raise SystemExit("next run: status %d, stderr %r" % (result.returncode, result.stderr))
    report = json.loads(result.stdout)
    statuses = [entry["status"] for entry in report["entries"]]
    if len(statuses) != 2:
        raise SystemExit("entries: %r" % statuses)
    for status in statuses:
        if status not in ("cleaned", "completedInterruptedCleanup", "alreadyCompleted"):
            raise SystemExit("next run left %r" % statuses)
    recorded = manifests(scratch)
    for bundle in p["bundles"]:
        if finder_info(bundle) != MASKED:
            raise SystemExit("not cleared after the next run: " + bundle)
        if recorded.get(bundle, {}).get("state") != "completed":
            raise SystemExit("manifest not completed after the next run: " + bundle)
    again = run(scratch)
    if again.returncode != 0:
        raise SystemExit("third run: status %d" % again.returncode)


if __name__ == "__main__":
    command, scratch = sys.argv[1], sys.argv[2]
    if command == "setup":
        setup(scratch)
    elif command == "action":
        sys.exit(run(scratch, timeout=120).returncode)
    elif command == "verify":
        verify(scratch)
    else:
        raise SystemExit("unknown command " + command)
