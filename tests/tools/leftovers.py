#!/usr/bin/env python3
"""Removes what earlier test runs left on the machine: leftovers.py [<record folder>]

The test command runs this at its start. A test process notes every account, group and temporary folder it makes
in its record (tests/support/RunLeftovers.h: <record folder>/<pid>-<start time>, "<kind> <value>" a line; the
folder is /tmp/quillet-test-leftovers-<uid> unless named). For the record of every process that has ended (no
process of that id, or one started at another time), what it lists and is still there is removed (as root:
userdel, groupdel), then the record; first the processes run from a listed folder or naming it on their command
line are stopped (a killed test's service manager, daemon, display and application runs). A record of a running
process is left alone: another run may be under way.
Accounts made before the records existed, or by a program that noted nothing, are found by their names: an
account or group "quillet-<role>-<pid>" whose process is gone is removed (as root).

Only what the user running this owns is touched: the record folder must be the user's own and closed to others, a
listed folder is removed only when it is a folder (not a link) of that user below a temporary folder, and an
account only when its name starts with "quillet-". Prints one line per removal; the status is 1 when something
could not be removed.
"""
import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import sys
import time

ACCOUNT = re.compile(r"^quillet-[a-z0-9-]*-([0-9]+)$")


def start_time(pid):
    """The start time of a running process (field 22 of /proc/<pid>/stat), or None when none has that id."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as stat_file:
            text = stat_file.read()
    except OSError:
        return None
    return text[text.rfind(")") + 2:].split()[19]


def ended(record_name):
    pid, _, started = record_name.partition("-")
    return not pid.isdigit() or start_time(pid) != started


def account_exists(database, name):
    try:
        with open(database, encoding="utf-8", errors="replace") as entries:
            return any(line.split(":", 1)[0] == name for line in entries)
    except OSError:
        return False


def remove_account(kind, name):
    if not name.startswith("quillet-") or os.geteuid() != 0:
        return True
    database, tool = ("/etc/passwd", "userdel") if kind == "user" else ("/etc/group", "groupdel")
    if not account_exists(database, name):
        return True
    if kind == "user":
        stop_processes_of_user(name)
    ran = subprocess.run([tool, name], capture_output=True, text=True)
    if ran.returncode != 0 and account_exists(database, name):
        print(f"leftovers: {tool} {name} failed: {ran.stderr.strip()}")
        return False
    print(f"leftovers: removed the {kind} {name} of an ended test run")
    return True


def temporary_folders():
    return {os.path.realpath(p) for p in ("/tmp", "/var/tmp", "/dev/shm", os.environ.get("TMPDIR", "/tmp"))}


def own_temporary_folder(path):
    """Whether path names a folder (not a link) of this user's, straight below a temporary folder."""
    if os.path.normpath(path) != path or not os.path.isabs(path):
        return False
    if os.path.realpath(os.path.dirname(path)) not in temporary_folders():
        return False
    try:
        status = os.lstat(path)
    except OSError:
        return False
    return stat.S_ISDIR(status.st_mode) and status.st_uid == os.geteuid()


def remove_folder(path):
    if not own_temporary_folder(path):
        return True
    # A test may have taken permissions away from its folders.
    for folder, folders, _ in os.walk(path):
        for name in [folder] + [os.path.join(folder, f) for f in folders]:
            try:
                if not os.path.islink(name):
                    os.chmod(name, os.lstat(name).st_mode | stat.S_IRWXU)
            except OSError:
                pass
    shutil.rmtree(path, ignore_errors=True)
    if os.path.lexists(path):
        print(f"leftovers: could not remove {path}")
        return False
    print(f"leftovers: removed {path}, left by an ended test run")
    return True


def processes_of(folders):
    """The ids of the processes (other than this one) run from a folder or below it, or named on their command
    line: what a killed test started there (a system root's service manager and daemon, a display, the
    application's runs)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            executable = os.readlink(f"/proc/{entry}/exe")
        except OSError:
            executable = ""
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as line:
                words = [w.decode("utf-8", "replace") for w in line.read().split(b"\0") if w]
        except OSError:
            continue
        for folder in folders:
            inside = folder.rstrip("/") + "/"
            if executable.startswith(inside) or any(w == folder or w.startswith(inside) for w in words):
                found.append(int(entry))
                break
    return found


def stop_processes(find, whose):
    """Kills the processes find() answers until none is left (a service manager may start its daemon again: a few
    rounds); whether none is left. whose names them in the lines printed."""
    for _ in range(10):
        running = find()
        if not running:
            return True
        for pid in running:
            try:
                os.kill(pid, signal.SIGKILL)
                print(f"leftovers: stopped the process {pid} {whose} of an ended test run")
            except OSError:
                pass
        time.sleep(0.2)
    left = find()
    for pid in left:
        print(f"leftovers: could not stop the process {pid} {whose} of an ended test run")
    return not left


def processes_of_uid(uid):
    found = []
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.stat(f"/proc/{entry}").st_uid == uid:
                found.append(int(entry))
        except OSError:
            pass
    return found


def stop_processes_of_user(name):
    """Stops the processes of a test account whose run has ended (a forked child of a killed run's application
    outlives it): userdel refuses an account that a process still uses."""
    try:
        uid = pwd.getpwnam(name).pw_uid
    except KeyError:
        return
    stop_processes(lambda: processes_of_uid(uid), f"of the account {name}")


def clean_records(folder):
    try:
        status = os.lstat(folder)
    except FileNotFoundError:
        return True
    if not stat.S_ISDIR(status.st_mode) or status.st_uid != os.geteuid() or status.st_mode & 0o022:
        print(f"leftovers: {folder} is not a folder of this user's own; left alone")
        return False
    sound = True
    for name in sorted(os.listdir(folder)):
        record = os.path.join(folder, name)
        if not ended(name):
            continue
        try:
            with open(record, encoding="utf-8", errors="replace") as lines:
                entries = [line.rstrip("\n").split(" ", 1) for line in lines if " " in line]
        except OSError:
            continue
        # What still runs from the listed folders first: an account cannot be removed while a process of it runs,
        # nor a folder while a program in it starts more.
        folders = [value for kind, value in entries if kind == "folder" and own_temporary_folder(value)]
        done = stop_processes(lambda: processes_of(folders), "run from its folders")
        # The latest first: a user before the group it is a member of.
        for kind, value in reversed(entries):
            done = (remove_account(kind, value) if kind in ("user", "group") else remove_folder(value)) and done
        if done:
            os.unlink(record)
        sound = sound and done
    try:
        os.rmdir(folder)
    except OSError:
        pass
    return sound


def clean_named_accounts():
    """Accounts and groups "quillet-<role>-<pid>" whose process has ended."""
    if os.geteuid() != 0:
        return True
    sound = True
    for kind, database in (("user", "/etc/passwd"), ("group", "/etc/group")):
        try:
            with open(database, encoding="utf-8", errors="replace") as entries:
                names = [line.split(":", 1)[0] for line in entries]
        except OSError:
            continue
        for name in names:
            match = ACCOUNT.match(name)
            if match and start_time(match.group(1)) is None:
                sound = remove_account(kind, name) and sound
    return sound


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else f"/tmp/quillet-test-leftovers-{os.geteuid()}"
    sound = clean_records(folder)
    sound = clean_named_accounts() and sound
    sys.exit(0 if sound else 1)


if __name__ == "__main__":
    main()
