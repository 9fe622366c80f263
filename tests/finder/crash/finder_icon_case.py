#!/usr/bin/env python3
"""One item of the Finder icon kill-at-every-point test, driven through quillet-finder-icon.

  finder_icon_case.py setup  <scratch> <kind>   lays out the item in its original state (and, for the restore
                                                kinds, applies an icon to it with the driver)
  finder_icon_case.py verify <scratch> <kind>   after an interrupted operation: finishes it the way a user
                                                would, checks that the item shows its original icon again
                                                with its original FinderInfo bytes, and that a later apply works

Kinds: <file|folder>-<custom|plain>, the item's original (a custom icon of its own, or none); file-damaged, a
plain file whose backup record was cut short after the apply: the restore refuses it and keeps it under a second
name, and at every kill point the record stays whole at its name, kept aside at most once; and app-moved, an
application whose icon was applied and restored and which was then moved: the next restore moves its record to
the new path (and removes the one of the old path), and at every kill point it ends with one record, of the new
path, that a later move of the application takes along again. The driver path is
taken from QUILLET_FINDER_ICON; the user Library and platform root are set below the scratch folder.
"""
import hashlib
import os
import random
import shutil
import struct
import subprocess
import sys
import zlib

FINDER_INFO = "user.com.apple.FinderInfo"
RESOURCE_FORK = "user.com.apple.ResourceFork"
CARRIER = "Icon\r"
REFERENCE_PREFIX = b"QuilletIconRef1\n"
TIMEOUT = 60


def png(width, height, seed, noise=True):
    rng = random.Random(seed)
    if noise:
        rows = b"".join(b"\x00" + bytes(rng.getrandbits(8) for _ in range(width * 4)) for _ in range(height))
    else:
        rows = b"".join(b"\x00" + bytes((x * 4 + y + seed) & 0xFF for x in range(width * 4)) for y in range(height))

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def is_folder(kind):
    return kind.startswith(("folder", "app"))


def paths(scratch, kind):
    suffix = ".app" if kind.startswith("app") else ".d" if is_folder(kind) else ".txt"
    item = os.path.join(scratch, "item-" + kind + suffix)
    return item, os.path.join(scratch, "icon.png"), os.path.join(scratch, "original.png")


def moved_from(scratch, kind):
    """Where an app-moved application was when its icon was applied and restored."""
    return os.path.join(scratch, "old-" + kind + ".app")


def moved_again_to(scratch, kind):
    """Where the verify moves an app-moved application once its restore is finished."""
    return os.path.join(scratch, "again-" + kind + ".app")


def make_application(bundle, identifier):
    os.makedirs(os.path.join(bundle, "Contents"))
    with open(os.path.join(bundle, "Contents", "Info.plist"), "w") as handle:
        handle.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
                     f"<key>CFBundleIdentifier</key><string>{identifier}</string>"
                     "<key>CFBundleName</key><string>Moved</string></dict></plist>\n")


def environment(scratch):
    env = dict(os.environ)
    env["QUILLET_USER_LIBRARY"] = os.path.join(scratch, "Library")
    env["QUILLET_PLATFORM_ROOT"] = os.path.join(scratch, "root")
    return env


def driver(scratch, *arguments):
    result = subprocess.run([os.environ["QUILLET_FINDER_ICON"], *arguments], env=environment(scratch),
                            capture_output=True, timeout=TIMEOUT)
    return result.returncode, result.stderr.decode(errors="replace").strip()


# The questions of the restore road. An interruption must leave a state the next run finishes on its own:
# the driver would confirm them, so being asked at all is a failure.
CONFIRMATIONS = ("Current Icon Ownership Cannot Be Verified", "Original Icon Backup Unavailable")


def finish(scratch, what, *arguments):
    code, text = driver(scratch, *arguments)
    if code != 0:
        sys.exit(what + " failed: " + text)
    for question in CONFIRMATIONS:
        if question in text:
            sys.exit(what + " needed a confirmation: " + text)


def original_finder_info(kind):
    if not kind.endswith("custom"):
        return None
    info = bytearray(32)
    info[0:4] = b"TEXT"
    info[8] = 0x04
    info[9] = 0x40
    return bytes(info)


def getxattr(path, name):
    try:
        return os.getxattr(path, name, follow_symlinks=False)
    except OSError:
        return None


def shown_picture(scratch, item):
    """The bytes of the item's picture as stored, following a side-store reference (checked by its digest)."""
    if os.path.isdir(item):
        carrier = os.path.join(item, CARRIER)
        if not os.path.isfile(carrier) or os.path.islink(carrier):
            return None
        with open(carrier, "rb") as handle:
            return handle.read()
    value = getxattr(item, RESOURCE_FORK)
    if value is not None and value.startswith(REFERENCE_PREFIX):
        digest = value[len(REFERENCE_PREFIX):].decode()
        side = os.path.join(scratch, "Library", "Application Support", "orvex.Quillet.workspace-icons", digest + ".png")
        if not os.path.isfile(side):
            return None
        with open(side, "rb") as handle:
            data = handle.read()
        return data if hashlib.sha256(data).hexdigest() == digest else None
    return value


def backups_folder(scratch):
    return os.path.join(scratch, "Library", "Application Support", "Quillet", "FinderIconBackups")


def record_name(scratch):
    """The one backup record in the store (a SHA-256 named ".json" file)."""
    names = [name for name in os.listdir(backups_folder(scratch)) if len(name) == 69 and name.endswith(".json")]
    if len(names) != 1:
        sys.exit(f"expected one backup record, found {names!r}")
    return names[0]


def damage_record(scratch):
    """Cuts the record short, as a disk error would, and remembers the bytes it then holds."""
    path = os.path.join(backups_folder(scratch), record_name(scratch))
    with open(path, "rb") as handle:
        whole = handle.read()
    with open(path, "r+b") as handle:
        handle.truncate(len(whole) // 2)
    with open(os.path.join(scratch, "damaged-record"), "wb") as handle:
        handle.write(whole[: len(whole) // 2])


def save_snapshot(scratch, item, snapshot):
    """Keeps the state after the first apply: the Library files, the item's attributes and a folder's entries."""
    os.mkdir(snapshot)
    shutil.copytree(os.path.join(scratch, "Library"), os.path.join(snapshot, "Library"), symlinks=True)
    attributes = {name: os.getxattr(item, name, follow_symlinks=False)
                  for name in os.listxattr(item, follow_symlinks=False)}
    entries = {}
    if os.path.isdir(item):
        for name in os.listdir(item):
            if os.path.isdir(os.path.join(item, name)):
                continue  # an application's Contents: never changed
            with open(os.path.join(item, name), "rb") as handle:
                entries[name] = handle.read()
    with open(os.path.join(snapshot, "item"), "w") as handle:
        handle.write(repr((attributes, entries)))


def restore_snapshot(scratch, item, snapshot):
    """Puts the kept state back on the same item (its identity must not change), far quicker than applying."""
    shutil.rmtree(os.path.join(scratch, "Library"), ignore_errors=True)
    shutil.rmtree(os.path.join(scratch, "root"), ignore_errors=True)
    shutil.copytree(os.path.join(snapshot, "Library"), os.path.join(scratch, "Library"), symlinks=True)
    with open(os.path.join(snapshot, "item")) as handle:
        attributes, entries = eval(handle.read())  # written by save_snapshot above
    for name in os.listxattr(item, follow_symlinks=False):
        if name not in attributes:
            os.removexattr(item, name, follow_symlinks=False)
    for name, value in attributes.items():
        os.setxattr(item, name, value, follow_symlinks=False)
    if os.path.isdir(item):
        for name in os.listdir(item):
            if not os.path.isdir(os.path.join(item, name)):
                os.unlink(os.path.join(item, name))
        for name, data in entries.items():
            with open(os.path.join(item, name), "wb") as handle:
                handle.write(data)


def setup(scratch, kind):
    item = paths(scratch, kind)[0]
    snapshot = os.path.join(scratch, "snapshot-" + kind)
    applied = os.environ.get("FINDER_ICON_CASE_APPLIED") == "1"
    if applied and os.path.isdir(snapshot):
        moved_again = moved_again_to(scratch, kind)
        if os.path.isdir(moved_again):  # the verify's later move of the application
            os.rename(moved_again, item)
        restore_snapshot(scratch, item, snapshot)
        return
    for name in ("Library", "root"):
        shutil.rmtree(os.path.join(scratch, name), ignore_errors=True)
    item, icon, original = paths(scratch, kind)
    for stale in (moved_from(scratch, kind), moved_again_to(scratch, kind)):
        shutil.rmtree(stale, ignore_errors=True)
    if os.path.isdir(item):
        shutil.rmtree(item)
    elif os.path.lexists(item):
        os.unlink(item)
    with open(icon, "wb") as handle:
        # Smooth: drawn at 512 x 512 it still needs the side store on ext4, but encodes quickly.
        handle.write(png(64, 64, 1, noise=False))
    with open(original, "wb") as handle:
        handle.write(png(8, 8, 2))
    if kind.startswith("app"):
        make_application(moved_from(scratch, kind), "orvex.test.moved")
    elif kind.startswith("folder"):
        os.mkdir(item)
    else:
        with open(item, "w") as handle:
            handle.write("content")
    if kind.endswith("custom"):
        with open(original, "rb") as handle:
            picture = handle.read()
        if kind.startswith("folder"):
            with open(os.path.join(item, CARRIER), "wb") as handle:
                handle.write(picture)
        else:
            os.setxattr(item, RESOURCE_FORK, picture, follow_symlinks=False)
        os.setxattr(item, FINDER_INFO, original_finder_info(kind), follow_symlinks=False)
    if kind.startswith("app"):
        old = moved_from(scratch, kind)
        for step in (("apply", icon, old), ("restore", old)):
            code, text = driver(scratch, *step)
            if code != 0:
                sys.exit(f"setup {step[0]} failed: {text}")
        record_name(scratch)  # the receipt of the old path, alone
        os.rename(old, item)
        save_snapshot(scratch, item, snapshot)
        return
    if applied:
        code, text = driver(scratch, "apply", icon, item)
        if code != 0:
            sys.exit("setup apply failed: " + text)
        if kind == "file-damaged":
            damage_record(scratch)
        save_snapshot(scratch, item, snapshot)


def check_original(scratch, kind, item, when):
    info = getxattr(item, FINDER_INFO)
    if info != original_finder_info(kind):
        sys.exit(f"{when}: FinderInfo is {info!r}")
    if kind.endswith("custom"):
        with open(paths(scratch, kind)[2], "rb") as handle:
            if shown_picture(scratch, item) != handle.read():
                sys.exit(f"{when}: the original picture is not shown")
    elif is_folder(kind):
        if os.path.lexists(os.path.join(item, CARRIER)):
            sys.exit(f"{when}: a stray icon carrier is left in the folder")
    elif getxattr(item, RESOURCE_FORK) is not None:
        sys.exit(f"{when}: a stray picture attribute is left on the file")


def check_damaged_record_kept(scratch, when, exactly_once):
    folder = backups_folder(scratch)
    name = record_name(scratch)
    with open(os.path.join(scratch, "damaged-record"), "rb") as handle:
        damaged = handle.read()
    with open(os.path.join(folder, name), "rb") as handle:
        if handle.read() != damaged:
            sys.exit(f"{when}: the damaged record was changed or replaced")
    kept = [entry for entry in os.listdir(folder) if entry.startswith(name + ".")]
    if len(kept) > 1 or (exactly_once and len(kept) != 1):
        sys.exit(f"{when}: the damaged record is kept under {kept!r}")
    for entry in kept:
        if not entry.startswith(name + ".damaged-"):
            sys.exit(f"{when}: the record is kept under an unexpected name {entry!r}")
        with open(os.path.join(folder, entry), "rb") as handle:
            if handle.read() != damaged:
                sys.exit(f"{when}: the kept copy {entry!r} does not hold the damaged bytes")


def verify_damaged(scratch, kind):
    item = paths(scratch, kind)[0]
    check_damaged_record_kept(scratch, "after the interruption", False)
    # The record may be the only copy of the original icon: the restore is still refused, the icon left as it is.
    code, _ = driver(scratch, "restore", item)
    if code == 0:
        sys.exit("a restore went through on a damaged record")
    check_damaged_record_kept(scratch, "after the next restore", True)
    info = getxattr(item, FINDER_INFO)
    if info is None or not info[8] & 0x04:
        sys.exit("the applied icon was taken off although its record is damaged")


def verify(scratch, kind):
    if kind == "file-damaged":
        return verify_damaged(scratch, kind)
    item, icon, _ = paths(scratch, kind)
    interrupted_apply = os.environ.get("FINDER_ICON_CASE_APPLIED") != "1"
    if interrupted_apply:
        # Apply again: nothing the interruption left may block it.
        finish(scratch, "apply after the interruption", "apply", icon, item)
    finish(scratch, "restore", "restore", item)
    check_original(scratch, kind, item, "after restore")
    if kind.startswith("app"):
        check_one_record(scratch, item, "after restore")
    if not interrupted_apply:
        finish(scratch, "a later apply", "apply", icon, item)
    if kind.startswith("app"):
        # The record goes along with the application again: no record of an earlier path is left to disagree.
        check_one_record(scratch, item, "after a later apply")
        again = moved_again_to(scratch, kind)
        os.rename(item, again)
        finish(scratch, "a restore after a second move", "restore", again)
        check_original(scratch, kind, again, "after a second move")
        check_one_record(scratch, again, "after a second move")


def check_one_record(scratch, item, when):
    name = record_name(scratch)
    expected = hashlib.sha256(item.encode()).hexdigest() + ".json"
    if name != expected:
        sys.exit(f"{when}: the one record is {name}, not the one of {item}")


if __name__ == "__main__":
    command, scratch, kind = sys.argv[1:4]
    {"setup": setup, "verify": verify}[command](scratch, kind)
