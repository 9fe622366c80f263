#!/usr/bin/env python3
"""tests/tools/leftovers.py: what ended test processes left is removed at the next run's start, what running ones
use is not, and nothing outside the user's own temporary folders and "quillet-" accounts is touched."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CLEANER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "leftovers.py")


def exists(database, name):
    with open(database, encoding="utf-8") as entries:
        return any(line.split(":", 1)[0] == name for line in entries)


def ended_process():
    """The id and start time of a process that has ended."""
    child = subprocess.Popen(["sleep", "60"])
    with open(f"/proc/{child.pid}/stat", encoding="utf-8") as stat_file:
        text = stat_file.read()
    started = text[text.rfind(")") + 2:].split()[19]
    child.kill()
    child.wait()
    return child.pid, started


def own_record_name():
    with open("/proc/self/stat", encoding="utf-8") as stat_file:
        text = stat_file.read()
    return f"{os.getpid()}-{text[text.rfind(')') + 2:].split()[19]}"


class Leftovers(unittest.TestCase):
    def setUp(self):
        self.records = tempfile.mkdtemp(prefix="quillet-leftovers-records-")
        os.chmod(self.records, 0o700)
        self.folders = []
        self.accounts = []

    def tearDown(self):
        for folder in self.folders:
            if os.path.islink(folder):
                os.unlink(folder)
            else:
                shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(self.records, ignore_errors=True)
        for tool, name, database in reversed(self.accounts):
            if exists(database, name):
                subprocess.run([tool, name], capture_output=True)

    def folder(self, prefix):
        made = tempfile.mkdtemp(prefix=prefix, dir="/tmp")
        self.folders.append(made)
        return made

    def record(self, name, lines):
        with open(os.path.join(self.records, name), "w", encoding="utf-8") as out:
            out.write("".join(f"{kind} {value}\n" for kind, value in lines))

    def clean(self, *arguments):
        return subprocess.run([sys.executable, CLEANER, self.records, *arguments], capture_output=True, text=True)

    def make_accounts(self, user, group):
        self.accounts += [("groupdel", group, "/etc/group"), ("userdel", user, "/etc/passwd")]
        subprocess.run(["groupadd", "--system", group], check=True, capture_output=True)
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", "--user-group",
                        user], check=True, capture_output=True)

    def test_what_an_ended_process_listed_goes_and_what_a_running_one_listed_stays(self):
        pid, started = ended_process()
        gone = self.folder("quillet-killed-")
        os.makedirs(os.path.join(gone, "deep", "er"))
        os.chmod(os.path.join(gone, "deep"), 0)  # a test may take permissions away
        kept = self.folder("quillet-running-")
        lines = [("folder", gone)]
        user, group = f"quillet-lo-user-{pid}x", f"quillet-lo-group-{pid}x"
        if os.geteuid() == 0:
            self.make_accounts(user, group)
            lines += [("group", group), ("user", user)]
        self.record(f"{pid}-{started}", lines)
        self.record(own_record_name(), [("folder", kept)])
        # The same id with another start time: a process that reused the id of an ended one is not that one.
        self.record(f"{os.getpid()}-1", [("folder", self.folder("quillet-reused-"))])
        ran = self.clean()
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertFalse(os.path.lexists(gone), ran.stdout)
        self.assertTrue(os.path.isdir(kept))
        self.assertEqual(sorted(os.listdir(self.records)), [own_record_name()])
        self.assertFalse(os.path.lexists(self.folders[-1]))
        if os.geteuid() == 0:
            self.assertFalse(exists("/etc/passwd", user), ran.stdout)
            self.assertFalse(exists("/etc/group", group), ran.stdout)

    def test_what_still_runs_from_an_ended_runs_folder_is_stopped_first(self):
        pid, started = ended_process()
        listed = self.folder("quillet-listed-")
        # A program run from the folder (as a system root's service manager is), one that names the folder on its
        # command line (as the display does), and one of another folder's, which stays.
        program = os.path.join(listed, "service")
        shutil.copy("/bin/sleep", program)
        other = self.folder("quillet-other-")
        children = [subprocess.Popen([program, "300"]),
                    subprocess.Popen([sys.executable, "-c", "import time; time.sleep(300)", os.path.join(listed, "logs")]),
                    subprocess.Popen([sys.executable, "-c", "import time; time.sleep(300)", os.path.join(other, "logs")])]
        try:
            self.record(f"{pid}-{started}", [("folder", listed)])
            ran = self.clean()
            self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
            self.assertEqual(children[0].wait(timeout=60), -9)
            self.assertEqual(children[1].wait(timeout=60), -9)
            self.assertIsNone(children[2].poll(), ran.stdout)
            self.assertFalse(os.path.lexists(listed), ran.stdout)
        finally:
            for child in children:
                child.kill()
                child.wait()

    def test_only_the_users_own_folders_below_a_temporary_folder_are_removed(self):
        pid, started = ended_process()
        target = self.folder("quillet-link-target-")
        link = target + "-link"
        os.symlink(target, link)
        self.folders.append(link)
        outside = self.folder("quillet-outside-")  # a folder deeper down, not one of a temporary folder's own
        outside = os.path.join(outside, "deeper")
        os.mkdir(outside)
        self.record(f"{pid}-{started}", [("folder", link), ("folder", outside), ("folder", target + "/../" +
                                                                                  os.path.basename(target)),
                                         ("folder", "/tmp")])
        ran = self.clean()
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        for left in (target, link, outside, "/tmp"):
            self.assertTrue(os.path.lexists(left), left)

    def test_a_record_folder_others_can_write_is_left_alone(self):
        pid, started = ended_process()
        listed = self.folder("quillet-listed-")
        self.record(f"{pid}-{started}", [("folder", listed)])
        os.chmod(self.records, 0o777)
        ran = self.clean()
        self.assertEqual(ran.returncode, 1, ran.stdout + ran.stderr)
        self.assertTrue(os.path.isdir(listed))

    @unittest.skipIf(os.geteuid() != 0, "making accounts needs root")
    def test_accounts_named_after_an_ended_process_go_without_a_record(self):
        pid, _ = ended_process()
        ended_user, ended_group = f"quillet-lo-{pid}", f"quillet-lo-admins-{pid}"
        live_user = f"quillet-lo-{os.getpid()}"
        self.make_accounts(ended_user, ended_group)
        self.accounts.append(("userdel", live_user, "/etc/passwd"))
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", live_user],
                       check=True, capture_output=True)
        # A process of the ended run's account still runs (a killed run's forked child): userdel refuses the account
        # until it is stopped.
        straggler = subprocess.Popen(["setpriv", f"--reuid={ended_user}", f"--regid={ended_user}", "--clear-groups",
                                      "sleep", "300"])
        try:
            ran = self.clean()
            self.assertEqual(straggler.wait(timeout=60), -9, ran.stdout)
        finally:
            straggler.kill()
            straggler.wait()
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertFalse(exists("/etc/passwd", ended_user), ran.stdout)
        self.assertFalse(exists("/etc/group", ended_group), ran.stdout)
        self.assertTrue(exists("/etc/passwd", live_user))


if __name__ == "__main__":
    unittest.main()
