#!/usr/bin/env python3
"""crashpoint's power cut (crashpoint cut <call> <n> <folder> -- ...): what a machine that lost its power at that
call finds in the folder. A table of small actions (python, with os.fsync as the programs call it), each cut at
the action's one fchmod of a marker file, and what must be left: a write without a sync is lost, a sync keeps it,
a new entry, a rename or a removal without its folder's sync is undone, the folder's sync keeps it; an extended
attribute set, changed or removed is undone unless the item itself was fsynced after it (fdatasync does not keep
it), and so is an owner or mode change; the run is also killed (no power cut): then nothing the kernel holds is lost.
The same tables run in "both" mode (crashpoint both <call> <n> <folder> <copy>: the kill and the cut from one run):
its copy must hold what the cut leaves, and its folder what the kill leaves. A second table cuts over two folder
trees at once, each a disk of its own (on another file system where /dev/shm is one): what each keeps is what its
own syncs made durable.

Usage: crashpoint_power_cut_test.py <crashpoint program>"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CRASHPOINT = sys.argv[1] if len(sys.argv) > 1 else None

PRELUDE = """
import os, sys
root = sys.argv[1]
other = sys.argv[2] if len(sys.argv) > 2 else None  # a second folder tree of the cut: another disk
def opath(name): return os.path.join(other, name)  # the helpers below take such a path as well as a name
os.umask(0o022)  # the modes the table names do not depend on the caller's
def path(name): return os.path.join(root, name)
def write(name, text, mode="a"):
    with open(path(name), mode) as f: f.write(text)
def sync(name):
    fd = os.open(path(name), os.O_RDONLY)
    os.fsync(fd); os.close(fd)
def sync_folder(name=""):
    fd = os.open(path(name) if name else root, os.O_RDONLY | os.O_DIRECTORY)
    os.fsync(fd); os.close(fd)
def datasync(name):
    fd = os.open(path(name), os.O_RDONLY)
    os.fdatasync(fd); os.close(fd)
def cut():
    fd = os.open(path("marker"), os.O_RDONLY)
    os.fchmod(fd, 0o600)  # the power cut comes here
    os.close(fd)
def cut_at_truncate():  # for actions that change modes themselves
    fd = os.open(path("marker"), os.O_WRONLY)
    os.ftruncate(fd, 0)  # the power cut comes here
    os.close(fd)
def descriptor(name):
    return os.open(path(name) if name else root, os.O_RDONLY)
"""

# (name, action, expected files after the power cut: {relative path: contents}, folders expected)
CASES = [
    ("a write without a sync is lost",
     "write('kept', ' and more'); cut()", {"kept": "durable"}, []),
    ("a write and its sync are kept",
     "write('kept', ' and more'); sync('kept'); cut()", {"kept": "durable and more"}, []),
    ("what is written after the sync is lost",
     "write('kept', ' synced'); sync('kept'); write('kept', ' lost'); cut()", {"kept": "durable synced"}, []),
    ("a new file without its folder's sync is gone, even when the file was synced",
     "write('new', 'text', 'w'); sync('new'); cut()", {"kept": "durable"}, []),
    ("a new file with its folder's sync stays, at its synced length",
     "write('new', 'text', 'w'); sync('new'); sync_folder(); write('new', ' lost'); cut()",
     {"kept": "durable", "new": "text"}, []),
    ("a new file whose folder was synced but not the file is empty",
     "write('new', 'text', 'w'); sync_folder(); cut()", {"kept": "durable", "new": ""}, []),
    ("a rename over a file without the folder's sync is undone",
     "write('temp', 'replaced', 'w'); sync('temp'); os.rename(path('temp'), path('kept')); cut()",
     {"kept": "durable"}, []),
    ("a rename with the folder's sync is kept",
     "write('temp', 'replaced', 'w'); sync('temp'); os.rename(path('temp'), path('kept')); sync_folder(); cut()",
     {"kept": "replaced"}, []),
    ("a rename whose file was not synced leaves an empty file",
     "write('temp', 'replaced', 'w'); os.rename(path('temp'), path('kept')); sync_folder(); cut()",
     {"kept": ""}, []),
    ("a file kept under a second name while its first is rewritten, then renamed back, has one link throughout",
     "os.link(path('kept'), path('second')); os.unlink(path('kept')); write('kept', 'rewritten', 'w'); "
     "os.rename(path('second'), path('kept')); "
     "assert os.stat(path('kept')).st_nlink == 1, 'the model left a link'; cut()",
     {"kept": "durable"}, []),
    ("a removal without the folder's sync is undone",
     "os.unlink(path('kept')); cut()", {"kept": "durable"}, []),
    ("a removal with the folder's sync is kept",
     "os.unlink(path('kept')); sync_folder(); cut()", {}, []),
    ("a new folder's entries need that folder's own sync",
     "os.mkdir(path('inner')); write('inner/file', 'x', 'w'); sync('inner/file'); sync_folder(); cut()",
     {"kept": "durable"}, ["inner"]),
    ("a new folder synced with its entries keeps them",
     "os.mkdir(path('inner')); write('inner/file', 'x', 'w'); sync('inner/file'); sync_folder('inner'); "
     "sync_folder(); cut()", {"kept": "durable", "inner/file": "x"}, ["inner"]),
    ("a sync of the whole system keeps everything",
     "write('kept', ' and more'); write('new', 'n', 'w'); os.sync(); cut()", {"kept": "durable and more", "new": "n"},
     []),
]


# Cut over two trees: the first as above, the second ("other") holding "kept" = "other" when the action starts.
# (name, action, files of the first tree after the cut, files of the second)
TWO_TREES = [
    ("a rename in the second tree without its folder's sync is undone",
     "write(opath('temp'), 'replaced', 'w'); sync(opath('temp')); os.rename(opath('temp'), opath('kept')); cut()",
     {"kept": "durable"}, {"kept": "other"}),
    ("a rename in the second tree with its folder's sync is kept",
     "write(opath('temp'), 'replaced', 'w'); sync(opath('temp')); os.rename(opath('temp'), opath('kept')); "
     "sync_folder(other); cut()", {"kept": "durable"}, {"kept": "replaced"}),
    ("a removal in the second tree without its folder's sync is undone",
     "os.unlink(opath('kept')); cut()", {"kept": "durable"}, {"kept": "other"}),
    ("a removal in the second tree with its folder's sync is kept",
     "os.unlink(opath('kept')); sync_folder(other); cut()", {"kept": "durable"}, {}),
    ("the first tree's folder sync keeps nothing of the second's",
     "os.unlink(path('kept')); os.unlink(opath('kept')); sync_folder(); cut()", {}, {"kept": "other"}),
    ("a write in each tree is kept by its own file's sync only",
     "write('kept', ' more'); write(opath('kept'), ' more'); sync(opath('kept')); cut()", {"kept": "durable"},
     {"kept": "other more"}),
    ("a move from the first tree to the second, its source's removal not synced, leaves both",
     "write(opath('moved'), 'durable', 'w'); sync(opath('moved')); sync_folder(other); os.unlink(path('kept')); cut()",
     {"kept": "durable"}, {"kept": "other", "moved": "durable"}),
    ("a sync of the whole system keeps both trees",
     "os.unlink(path('kept')); os.unlink(opath('kept')); os.sync(); cut()", {}, {}),
]


def other_disk(scratch):
    """A folder for a second tree: in /dev/shm where that is another file system than scratch's, else in scratch."""
    try:
        if os.stat("/dev/shm").st_dev != os.stat(scratch).st_dev:
            return tempfile.mkdtemp(prefix="quillet-power-cut-other-", dir="/dev/shm")
    except OSError:
        pass
    return tempfile.mkdtemp(prefix="quillet-power-cut-other-", dir=scratch)


@unittest.skipIf(CRASHPOINT is None, "no crashpoint program given")
class PowerCut(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="quillet-power-cut-")
        self.root = os.path.join(self.scratch, "world")
        os.mkdir(self.root)
        with open(os.path.join(self.root, "kept"), "w", encoding="utf-8") as out:
            out.write("durable")
        os.chmod(os.path.join(self.root, "kept"), 0o644)
        open(os.path.join(self.root, "marker"), "w", encoding="utf-8").close()
        self.script = os.path.join(self.scratch, "action.py")

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def run_action(self, action, mode, call="fchmod", other=None):
        """Runs the action to the call in that mode ("cut", "kill" or "both"), the power cut over the world and, when
        given, the other folder too. After "both" what the kill left is copied to <folder>.killed, and each folder is
        made what the cut left (crashpoint restore), as crashprobe.sh does it."""
        with open(self.script, "w", encoding="utf-8") as out:
            out.write(PRELUDE + action + "\n")
        folders = [self.root] + ([other] if other else [])
        words = {"cut": ["cut", call, "1", *folders], "kill": ["kill", call, "1"],
                 "both": ["both", call, "1", *[word for folder in folders for word in (folder, folder + ".cut")]]}[mode]
        ran = subprocess.run([CRASHPOINT, *words, "--", "/usr/bin/python3", self.script, *folders],
                             capture_output=True, text=True, timeout=120)
        for folder in folders if mode == "both" else []:
            if not os.path.isdir(folder + ".cut"):
                continue
            shutil.copytree(folder, folder + ".killed", symlinks=True)
            restored = subprocess.run([CRASHPOINT, "restore", folder + ".cut", folder], capture_output=True,
                                      text=True, timeout=60)
            self.assertEqual(restored.returncode, 0, restored.stderr)
        return ran

    def tree(self, root=None):
        root = root or self.root
        files, folders = {}, []
        for folder, names, files_here in os.walk(root):
            relative = os.path.relpath(folder, root)
            folders += [os.path.normpath(os.path.join(relative, n)) for n in names]
            for name in files_here:
                if name == "marker":
                    continue
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    files[os.path.normpath(os.path.join(relative, name))] = f.read()
        return files, sorted(folders)

    def test_what_a_power_cut_keeps_is_what_was_synced(self):
        for (name, action, files, folders), mode in [(case, mode) for case in CASES for mode in ("cut", "both")]:
            with self.subTest(name, mode=mode):
                self.tearDown()
                self.setUp()
                ran = self.run_action(action, mode)
                self.assertEqual(ran.returncode, 128 + 9, ran.stderr)
                self.assertEqual(self.tree(), (files, sorted(folders)), name)
                self.assertTrue(os.path.isfile(os.path.join(self.root, "marker")))
                self.assertEqual(sorted(os.listdir(self.scratch)),
                                 ["action.py", "world"] + (["world.killed"] if mode == "both" else []),
                                 "nothing left beside")

    def test_the_folder_of_both_is_what_the_kill_leaves(self):
        # For each action of the table: a kill alone, then both from a fresh start; the folder both leaves (the
        # kill's) holds what the kill alone left.
        for name, action, _, _ in CASES:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                ran = self.run_action(action, "kill")
                self.assertEqual(ran.returncode, 128 + 9, ran.stderr)
                killed = self.tree()
                self.tearDown()
                self.setUp()
                ran = self.run_action(action, "both")
                self.assertEqual(ran.returncode, 128 + 9, ran.stderr)
                self.assertEqual(self.tree(self.root + ".killed"), killed, name)

    def test_over_two_trees_each_keeps_what_its_own_syncs_made_durable(self):
        for (name, action, first, second), mode in [(case, mode) for case in TWO_TREES for mode in ("cut", "both")]:
            with self.subTest(name, mode=mode):
                self.tearDown()
                self.setUp()
                other = other_disk(self.scratch)
                self.addCleanup(shutil.rmtree, other, True)
                self.addCleanup(shutil.rmtree, other + ".killed", True)
                self.addCleanup(shutil.rmtree, other + ".cut", True)
                with open(os.path.join(other, "kept"), "w", encoding="utf-8") as out:
                    out.write("other")
                ran = self.run_action(action, mode, other=other)
                self.assertEqual(ran.returncode, 128 + 9, ran.stderr)
                self.assertEqual(self.tree(), (first, []), name)
                self.assertEqual(self.tree(other), (second, []), name)
                beside = sorted(os.listdir(os.path.dirname(other)))
                self.assertEqual([n for n in beside if n.startswith(os.path.basename(other))],
                                 [os.path.basename(other)] + ([os.path.basename(other) + ".killed"]
                                                              if mode == "both" else []), "nothing left beside")

    def test_a_syncfs_keeps_only_the_trees_of_its_file_system(self):
        # syncfs on the first tree's folder, then a removal in each tree undone or kept: the second tree's removal
        # is kept only when it lies on the same file system.
        other = other_disk(self.scratch)
        self.addCleanup(shutil.rmtree, other, True)
        with open(os.path.join(other, "kept"), "w", encoding="utf-8") as out:
            out.write("other")
        shared = os.stat(other).st_dev == os.stat(self.root).st_dev
        ran = self.run_action("import ctypes\nos.unlink(path('kept')); os.unlink(opath('kept'))\n"
                              "fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)\n"
                              "assert ctypes.CDLL(None, use_errno=True).syncfs(fd) == 0\ncut()", "cut", other=other)
        self.assertEqual(ran.returncode, 128 + 9, ran.stderr)
        self.assertEqual(self.tree(), ({}, []))
        self.assertEqual(self.tree(other), ({} if shared else {"kept": "other"}, []))

    def test_trees_that_overlap_or_share_an_item_are_refused(self):
        # A folder inside another (or the same twice) is refused before the command runs; an item renamed from one
        # tree into another (two trees of one file system) cannot be brought back, and the cut says so.
        inner = os.path.join(self.root, "inner")
        os.mkdir(inner)
        for folders in ([self.root, inner], [inner, self.root], [self.root, self.root + "/"]):
            with self.subTest(folders=folders):
                ran = subprocess.run([CRASHPOINT, "cut", "fchmod", "1", *folders, "--", "/bin/true"],
                                     capture_output=True, text=True, timeout=60)
                self.assertEqual(ran.returncode, 2, ran.stderr)
                self.assertIn("of a power cut overlap", ran.stderr)
                self.assertEqual(sorted(os.listdir(self.scratch)), ["world"], "nothing made beside")
        os.rmdir(inner)
        second = os.path.join(self.scratch, "second")
        os.mkdir(second)
        ran = self.run_action("os.rename(path('kept'), opath('kept')); cut()", "cut", other=second)
        self.assertEqual(ran.returncode, 2, ran.stderr)
        self.assertIn("cannot be brought back", ran.stderr)

    def test_a_cut_when_the_action_ended_names_what_either_tree_did_not_make_durable(self):
        # Each path is named from its tree's folder ("{first}" and "{other}" below).
        for action, status, named in (
                ("os.unlink(opath('kept')); sync_folder(other)", 0, None),
                ("os.unlink(opath('kept'))", 124, "{other}/kept (gone, after the cut file of 5 bytes; "),
                ("write(opath('new'), 'n', 'w'); sync(opath('new'))", 124,
                 "{other}/new (file of 1 bytes; mode 0644, owner 0:0, after the cut gone)"),
                ("os.unlink(path('kept')); os.unlink(opath('kept')); sync_folder(other)", 124,
                 "{first}/kept (gone, after the cut file of 7 bytes; ")):
            with self.subTest(action):
                self.tearDown()
                self.setUp()
                other = other_disk(self.scratch)
                self.addCleanup(shutil.rmtree, other, True)
                with open(os.path.join(other, "kept"), "w", encoding="utf-8") as out:
                    out.write("other")
                with open(self.script, "w", encoding="utf-8") as out:
                    out.write(PRELUDE + action + "\n")
                ran = subprocess.run([CRASHPOINT, "cut", "fsync", "end", self.root, other, "--", "/usr/bin/python3",
                                      self.script, self.root, other], capture_output=True, text=True, timeout=120)
                self.assertEqual(ran.returncode, status, ran.stderr)
                if named:
                    self.assertIn("not durable when the command ended: " + named.format(
                        first=os.path.realpath(self.root), other=os.path.realpath(other)), ran.stderr)

    def test_a_sweep_over_two_disks_fails_a_move_whose_source_removal_is_not_synced(self):
        # crashprobe.sh with CRASHPROBE_POWER_CUT naming two folders (":" between them), over a writer that moves a
        # file from one to the other as a move between disks does: copy, sync, publish by rename, sync the
        # destination's folder, remove the source. Without the source folder's sync after the removal the cut at
        # the end brings the source back; with it the sweep passes. Both ways of cutting (a run per cut, and the
        # kill and the cut from one run).
        probe = os.path.join(os.path.dirname(os.path.abspath(__file__)), "crashprobe.sh")
        source = other_disk(self.scratch)
        self.addCleanup(shutil.rmtree, source, True)
        into = os.path.join(self.scratch, "into")
        setup = f"rm -rf '{source}'/* '{into}' && mkdir '{into}' && printf data > '{source}/item'"
        verify = (f"if [ -e '{into}/item' ]; then [ \"$(cat '{into}/item')\" = data ]; "
                  f"else [ \"$(cat '{source}/item')\" = data ]; fi")
        for synced, passes, one_run in ((False, False, "0"), (True, True, "0"), (False, False, "1"), (True, True, "1")):
            with self.subTest(synced=synced, one_run=one_run):
                writer = (f"python3 -c \"import os; s, d = '{source}', '{into}'; "
                          f"fd = os.open(d + '/temp', os.O_WRONLY | os.O_CREAT, 0o644); os.write(fd, b'data'); "
                          f"os.fsync(fd); os.close(fd); os.rename(d + '/temp', d + '/item'); "
                          f"dfd = os.open(d, os.O_RDONLY); os.fsync(dfd); os.close(dfd); os.unlink(s + '/item'); "
                          f"{'sfd = os.open(s, os.O_RDONLY); os.fsync(sfd); os.close(sfd)' if synced else 'pass'}\"")
                environment = dict(os.environ, CRASHPOINT=CRASHPOINT, CRASHPROBE_POWER_CUT=source + ":" + into,
                                   CRASHPROBE_CUT_FROM_KILL=one_run)
                ran = subprocess.run(["bash", probe, setup, writer, verify, "fsync,rename,unlink,write"],
                                     env=environment, capture_output=True, text=True, timeout=300)
                self.assertEqual(ran.returncode == 0, passes, ran.stdout + ran.stderr)
                self.assertNotIn("could not", ran.stdout)
                if not passes:
                    self.assertIn("not durable when the action ended: " + os.path.realpath(source) +
                                  "/item (gone, after the cut file of 4 bytes", ran.stdout)
                self.assertEqual(sorted(os.listdir(self.scratch)), sorted(["into", "world"] + (
                    [os.path.basename(source)] if os.path.dirname(source) == self.scratch else [])),
                    "nothing left beside")
                self.assertEqual([n for n in os.listdir(os.path.dirname(source))
                                  if n.startswith(os.path.basename(source))], [os.path.basename(source)],
                                 "nothing left beside")

    def test_a_sweep_takes_a_folder_whose_name_holds_a_colon_as_one_folder(self):
        probe = os.path.join(os.path.dirname(os.path.abspath(__file__)), "crashprobe.sh")
        world = os.path.join(self.scratch, "a:b")
        os.mkdir(world)
        environment = dict(os.environ, CRASHPOINT=CRASHPOINT, CRASHPROBE_POWER_CUT=world)
        for synced, passes in ((False, False), (True, True)):
            with self.subTest(synced=synced):
                writer = f"printf x > '{world}/item'" + ("; sync" if synced else "")
                ran = subprocess.run(["bash", probe, f"rm -f '{world}/item'", writer, "true", "write"],
                                     env=environment, capture_output=True, text=True, timeout=300)
                self.assertEqual(ran.returncode == 0, passes, ran.stdout + ran.stderr)
                self.assertNotIn("could not", ran.stdout)
                if not passes:
                    self.assertIn("not durable when the action ended: item (file of 1 bytes", ran.stdout)

    def test_a_cut_when_the_action_ended_names_what_it_did_not_make_durable(self):
        for action, status, named in (
                ("write('temp', 'new', 'w'); sync('temp'); os.rename(path('temp'), path('kept')); sync_folder()", 0,
                 None),
                ("write('temp', 'new', 'w'); os.rename(path('temp'), path('kept')); sync_folder()", 124,
                 "kept (file of 3 bytes; mode 0644, owner 0:0, after the cut file of 0 bytes; mode 0644, owner 0:0)"),
                ("write('temp', 'new', 'w'); sync('temp'); os.rename(path('temp'), path('kept'))", 124,
                 "kept (file of 3 bytes; mode 0644, owner 0:0, after the cut file of 7 bytes; mode 0644, owner 0:0)"),
                ("write('temp', 'ENDURED', 'w'); sync('temp'); os.rename(path('temp'), path('kept'))", 124,
                 "kept (file of 7 bytes; mode 0644, owner 0:0, after the cut an earlier item: file of 7 bytes;"),
                ("write('run.lock', '', 'w')", 0, None)):
            with self.subTest(action):
                self.tearDown()
                self.setUp()
                with open(self.script, "w", encoding="utf-8") as out:
                    out.write(PRELUDE + action + "\n")
                ran = subprocess.run([CRASHPOINT, "cut", "fsync", "end", self.root, "--", "/usr/bin/python3",
                                      self.script, self.root], capture_output=True, text=True, timeout=120)
                self.assertEqual(ran.returncode, status, ran.stderr)
                if named:
                    self.assertIn("not durable when the command ended: " + named, ran.stderr)

    def test_what_the_cut_keeps_stays_the_same_item(self):
        # A folder that was there (with an extended attribute) and one made and synced during the run, each with a
        # synced file: after the cut every kept folder and file is the same inode as before it, the folder keeps
        # its attribute, and a file the cut only shortens is not replaced either. In "both" too, where the folder is
        # made what the cut left by crashpoint restore.
        checks = (
            ("a folder that stays keeps its inode and attribute",
             "write('item/file', 'x', 'w'); sync('item/file'); sync_folder('item'); write('kept', ' lost'); cut()",
             {"kept": "durable", "item/file": "x"}, ["item"]),
            ("a folder renamed without the folder's sync is back under its name, the same folder",
             "os.rename(path('item'), path('moved')); cut()", {"kept": "durable", "item/file": "y"}, ["item"]),
            ("a folder moved into another, only that one synced, is under both names (the old one a copy)",
             "os.mkdir(path('into')); sync_folder(); os.rename(path('item'), path('into/item')); "
             "sync_folder('into'); cut()", {"kept": "durable", "into/item/file": "y", "item/file": "y"},
             ["into", "into/item", "item"]),
        )
        for (name, action, files, folders), mode in [(check, mode) for check in checks for mode in ("cut", "both")]:
            with self.subTest(name, mode=mode):
                self.tearDown()
                self.setUp()
                item = os.path.join(self.root, "item")
                os.mkdir(item)
                if "moved" in action or "into" in action:
                    with open(os.path.join(item, "file"), "w", encoding="utf-8") as out:
                        out.write("y")
                os.setxattr(item, "user.quillet.test", b"attribute")
                before = {"item": os.stat(item).st_ino, "kept": os.stat(os.path.join(self.root, "kept")).st_ino}
                ran = self.run_action(action, mode)
                self.assertEqual(ran.returncode, 128 + 9, ran.stderr)
                self.assertEqual(self.tree(), (files, sorted(folders)), name)
                moved = os.path.join(self.root, "into", "item")
                same = moved if os.path.isdir(moved) else item
                if mode == "cut" or "moved" not in action:
                    # (In "both", restore keeps the inode of an item still at its path; one the kill moved away
                    # comes back as the cut's copy.)
                    self.assertEqual(os.stat(same).st_ino, before["item"], name)
                self.assertEqual(os.getxattr(same, "user.quillet.test"), b"attribute", name)
                self.assertEqual(os.stat(os.path.join(self.root, "kept")).st_ino, before["kept"], name)

    def test_an_extended_attribute_lasts_only_when_its_item_was_fsynced_after_it(self):
        # The world's "kept" file holds user.quillet.old = "before" and "item" folder user.quillet.folder = "f" when
        # the action starts (as good as synced). (action, attributes of "kept" after the cut, of "item").
        cases = (
            ("a new attribute without a sync is lost",
             "os.setxattr(path('kept'), 'user.quillet.new', b'x'); cut()", {"user.quillet.old": b"before"},
             {"user.quillet.folder": b"f"}),
            ("a new attribute and the file's fsync are kept",
             "os.setxattr(path('kept'), 'user.quillet.new', b'x'); sync('kept'); cut()",
             {"user.quillet.old": b"before", "user.quillet.new": b"x"}, {"user.quillet.folder": b"f"}),
            ("fdatasync does not keep an attribute",
             "os.setxattr(path('kept'), 'user.quillet.new', b'x'); datasync('kept'); cut()",
             {"user.quillet.old": b"before"}, {"user.quillet.folder": b"f"}),
            ("a changed value without a sync is the old value again",
             "os.setxattr(path('kept'), 'user.quillet.old', b'after'); cut()", {"user.quillet.old": b"before"},
             {"user.quillet.folder": b"f"}),
            ("a removal without a sync is undone",
             "os.removexattr(path('kept'), 'user.quillet.old'); cut()", {"user.quillet.old": b"before"},
             {"user.quillet.folder": b"f"}),
            ("a removal and the file's fsync are kept",
             "os.removexattr(path('kept'), 'user.quillet.old'); sync('kept'); cut()", {},
             {"user.quillet.folder": b"f"}),
            ("the change after the last fsync is lost",
             "os.setxattr(path('kept'), 'user.quillet.old', b'synced'); sync('kept'); "
             "os.setxattr(path('kept'), 'user.quillet.old', b'lost'); cut()", {"user.quillet.old": b"synced"},
             {"user.quillet.folder": b"f"}),
            ("the folder's sync keeps its own attribute, not its file's",
             "os.setxattr(path('item'), 'user.quillet.folder', b'g'); "
             "os.setxattr(path('kept'), 'user.quillet.new', b'x'); sync_folder('item'); sync_folder(); cut()",
             {"user.quillet.old": b"before"}, {"user.quillet.folder": b"g"}),
            ("an attribute of the root folder needs the root's sync",
             "os.setxattr(root, 'user.quillet.root', b'r'); cut()", {"user.quillet.old": b"before"},
             {"user.quillet.folder": b"f"}),
            ("a file brought back by the cut has its synced attributes",
             "os.setxattr(path('kept'), 'user.quillet.old', b'lost'); os.unlink(path('kept')); cut()",
             {"user.quillet.old": b"before"}, {"user.quillet.folder": b"f"}),
        )
        for (name, action, kept, item), mode in [(case, mode) for case in cases for mode in ("cut", "both")]:
            with self.subTest(name, mode=mode):
                self.tearDown()
                self.setUp()
                os.mkdir(os.path.join(self.root, "item"))
                os.setxattr(os.path.join(self.root, "item"), "user.quillet.folder", b"f")
                os.setxattr(os.path.join(self.root, "kept"), "user.quillet.old", b"before")
                ran = self.run_action(action, mode)
                self.assertEqual(ran.returncode, 128 + 9, ran.stderr)
                self.assertEqual(self.attributes("kept"), kept, name)
                self.assertEqual(self.attributes("item"), item, name)
                self.assertEqual(self.attributes(""), {}, name)

    def test_an_owner_or_mode_change_lasts_only_when_its_item_was_fsynced_after_it(self):
        # The world's "kept" file has mode 0644 and owner 0:0, the "item" folder 0755 and 0:0 when the action starts
        # (as good as synced); the cut comes at the marker's ftruncate. (action, {name: (mode, owner, group)} after
        # the cut.)
        was = {"kept": (0o644, 0, 0), "item": (0o755, 0, 0)}
        cases = (
            ("a mode change without a sync is undone",
             "fd = descriptor('kept'); os.fchmod(fd, 0o600); cut_at_truncate()", was),
            ("a mode change and the file's fsync are kept",
             "fd = descriptor('kept'); os.fchmod(fd, 0o600); os.fsync(fd); cut_at_truncate()",
             dict(was, kept=(0o600, 0, 0))),
            ("fdatasync does not keep a mode change",
             "fd = descriptor('kept'); os.fchmod(fd, 0o600); os.fdatasync(fd); cut_at_truncate()", was),
            ("an owner change without a sync is undone",
             "fd = descriptor('kept'); os.fchown(fd, 1, 1); cut_at_truncate()", was),
            ("an owner change and the file's fsync are kept",
             "fd = descriptor('kept'); os.fchown(fd, 1, 1); os.fsync(fd); cut_at_truncate()",
             dict(was, kept=(0o644, 1, 1))),
            ("a change by path (chmod, chown) is undone",
             "os.chown(path('kept'), 1, 1); os.chmod(path('kept'), 0o600); cut_at_truncate()", was),
            ("a change by path (lchown) is undone",
             "os.lchown(path('kept'), 1, 1); cut_at_truncate()", was),
            ("a change by a folder's descriptor (fchmodat, fchownat) is undone",
             "at = descriptor(''); os.chown('kept', 1, 1, dir_fd=at, follow_symlinks=False); "
             "os.chmod('kept', 0o600, dir_fd=at); cut_at_truncate()", was),
            ("a change by path and the file's fsync are kept",
             "os.chmod(path('kept'), 0o600); os.chown(path('kept'), 1, 1); sync('kept'); cut_at_truncate()",
             dict(was, kept=(0o600, 1, 1))),
            ("the folder's sync does not keep its file's mode",
             "os.chmod(path('kept'), 0o600); sync_folder(); cut_at_truncate()", was),
            ("a folder's mode needs that folder's own sync, not its parent's",
             "os.chmod(path('item'), 0o700); os.chown(path('item'), 1, 1); sync_folder(); cut_at_truncate()", was),
            ("a folder's own sync keeps its mode and owner",
             "os.chmod(path('item'), 0o700); os.chown(path('item'), 1, 1); sync_folder('item'); cut_at_truncate()",
             dict(was, item=(0o700, 1, 1))),
            ("the change after the last fsync is lost",
             "os.chmod(path('kept'), 0o600); sync('kept'); os.chmod(path('kept'), 0o640); cut_at_truncate()",
             dict(was, kept=(0o600, 0, 0))),
            ("a sync of the whole system keeps a mode change",
             "os.chmod(path('kept'), 0o600); os.chmod(path('item'), 0o700); os.sync(); cut_at_truncate()",
             dict(was, kept=(0o600, 0, 0), item=(0o700, 0, 0))),
            ("a file brought back by the cut has its synced mode",
             "os.chmod(path('kept'), 0o600); os.chown(path('kept'), 1, 1); os.unlink(path('kept')); cut_at_truncate()",
             was),
            ("a new file goes back to the mode it was made with",
             "fd = os.open(path('new'), os.O_WRONLY | os.O_CREAT, 0o600); os.fsync(fd); sync_folder(); "
             "os.fchmod(fd, 0o644); os.fchown(fd, 1, 1); cut_at_truncate()", dict(was, new=(0o600, 0, 0))),
            ("a new file whose change was synced keeps it",
             "fd = os.open(path('new'), os.O_WRONLY | os.O_CREAT, 0o600); os.fchmod(fd, 0o640); os.fsync(fd); "
             "sync_folder(); cut_at_truncate()", dict(was, new=(0o640, 0, 0))),
        )
        for (name, action, expected), mode in [(case, mode) for case in cases for mode in ("cut", "both")]:
            with self.subTest(name, mode=mode):
                self.tearDown()
                self.setUp()
                os.mkdir(os.path.join(self.root, "item"))
                os.chmod(os.path.join(self.root, "item"), 0o755)
                ran = self.run_action(action, mode, call="ftruncate")
                self.assertEqual(ran.returncode, 128 + 9, ran.stderr)
                found = {}
                for item in sorted(os.listdir(self.root)):
                    if item == "marker":
                        continue
                    status = os.lstat(os.path.join(self.root, item))
                    found[item] = (status.st_mode & 0o7777, status.st_uid, status.st_gid)
                self.assertEqual(found, expected, name)

    def test_a_cut_when_the_action_ended_names_an_owner_or_mode_not_synced(self):
        for action, status, named in (
                ("fd = descriptor('kept'); os.fchmod(fd, 0o600); os.fsync(fd)", 0, None),
                ("fd = descriptor('kept'); os.fchmod(fd, 0o600)", 124,
                 "kept (file of 7 bytes; mode 0600, owner 0:0, after the cut file of 7 bytes; mode 0644, owner 0:0)"),
                ("fd = descriptor('kept'); os.fchown(fd, 1, 2); os.fdatasync(fd)", 124,
                 "kept (file of 7 bytes; mode 0644, owner 1:2, after the cut file of 7 bytes; mode 0644, owner 0:0)"),
                ("os.chmod(root, 0o700); sync_folder()", 0, None),
                ("os.chmod(root, 0o700)", 124, ". (folder; mode 0700, owner 0:0, after the cut folder; mode 0755,")):
            with self.subTest(action):
                self.tearDown()
                self.setUp()
                os.chmod(self.root, 0o755)
                with open(self.script, "w", encoding="utf-8") as out:
                    out.write(PRELUDE + action + "\n")
                ran = subprocess.run([CRASHPOINT, "cut", "fsync", "end", self.root, "--", "/usr/bin/python3",
                                      self.script, self.root], capture_output=True, text=True, timeout=120)
                self.assertEqual(ran.returncode, status, ran.stderr)
                if named:
                    self.assertIn("not durable when the command ended: " + named, ran.stderr)

    def test_a_cut_when_the_action_ended_names_an_attribute_not_synced(self):
        for action, status, named in (
                ("os.setxattr(path('kept'), 'user.quillet.flag', b'1234'); sync('kept')", 0, None),
                ("os.setxattr(path('kept'), 'user.quillet.flag', b'1234')", 124,
                 "kept (file of 7 bytes; attributes user.quillet.flag (4 bytes, "),
                ("os.setxattr(path('kept'), 'user.quillet.flag', b'1234'); datasync('kept')", 124,
                 "kept (file of 7 bytes; attributes user.quillet.flag (4 bytes, "),
                ("os.setxattr(root, 'user.quillet.flag', b'1'); sync_folder()", 0, None),
                ("os.setxattr(root, 'user.quillet.flag', b'1')", 124, ". (folder; attributes user.quillet.flag (1 bytes, ")):
            with self.subTest(action):
                self.tearDown()
                self.setUp()
                with open(self.script, "w", encoding="utf-8") as out:
                    out.write(PRELUDE + action + "\n")
                ran = subprocess.run([CRASHPOINT, "cut", "fsync", "end", self.root, "--", "/usr/bin/python3",
                                      self.script, self.root], capture_output=True, text=True, timeout=120)
                self.assertEqual(ran.returncode, status, ran.stderr)
                if named:
                    self.assertIn("not durable when the command ended: " + named, ran.stderr)

    def test_a_sweep_fails_a_writer_that_sets_an_attribute_without_its_fsync(self):
        # crashprobe.sh in its power-cut mode over a writer that flags a file by an attribute: without the file's
        # fsync after it the sweep fails and names the attribute; with it the sweep passes.
        probe = os.path.join(os.path.dirname(os.path.abspath(__file__)), "crashprobe.sh")
        world = os.path.join(self.scratch, "sweep")
        setup = f"rm -rf '{world}' && mkdir '{world}' && printf data > '{world}/item'"
        verify = (f"python3 -c \"import os, sys; v = os.getxattr('{world}/item', 'user.quillet.flag') "
                  f"if 'user.quillet.flag' in os.listxattr('{world}/item') else b'1'; sys.exit(v != b'1')\"")
        environment = dict(os.environ, CRASHPOINT=CRASHPOINT, CRASHPROBE_POWER_CUT=world)
        for synced, passes in ((False, False), (True, True)):
            with self.subTest(synced=synced):
                writer = (f"python3 -c \"import os; fd = os.open('{world}/item', os.O_RDONLY); "
                          f"os.setxattr(fd, 'user.quillet.flag', b'1'); {'os.fsync(fd); ' if synced else ''}"
                          f"os.close(fd)\"")
                ran = subprocess.run(["bash", probe, setup, writer, verify, "fsetxattr,fsync"], env=environment,
                                     capture_output=True, text=True, timeout=300)
                self.assertEqual(ran.returncode == 0, passes, ran.stdout + ran.stderr)
                if not passes:
                    self.assertIn("not durable when the action ended: item (file of 4 bytes; attributes "
                                  "user.quillet.flag (1 bytes, ", ran.stdout)

    def attributes(self, name):
        item = os.path.join(self.root, name) if name else self.root
        return {key: os.getxattr(item, key) for key in os.listxattr(item) if key.startswith("user.")}

    def test_a_kill_loses_nothing_the_kernel_holds(self):
        ran = self.run_action("write('kept', ' and more'); write('new', 'n', 'w'); "
                              "os.setxattr(path('kept'), 'user.quillet.new', b'x'); cut()", "kill")
        self.assertEqual(ran.returncode, 128 + 9, ran.stderr)
        self.assertEqual(self.tree(), ({"kept": "durable and more", "new": "n"}, []))
        self.assertEqual(self.attributes("kept"), {"user.quillet.new": b"x"})

    def test_every_process_of_the_run_stops_at_the_cut(self):
        # A child writes and syncs after the parent's cut point: none of it may land.
        ran = self.run_action("import subprocess, time\n"
                              "child = subprocess.Popen([sys.executable, '-c', 'import os, sys, time; "
                              "time.sleep(0.5); f = open(sys.argv[1], \"a\"); f.write(\" late\"); f.flush(); "
                              "os.fsync(f.fileno())', path('kept')])\n"
                              "cut()\nchild.wait()", "cut")
        self.assertEqual(ran.returncode, 128 + 9, ran.stderr)
        self.assertEqual(self.tree(), ({"kept": "durable"}, []))

    def test_in_both_the_other_processes_go_on_after_the_kill_and_not_in_the_cut(self):
        # A child writes and syncs after the parent's point: the kill's folder has it, the cut's copy does not.
        ran = self.run_action("import subprocess, time\n"
                              "child = subprocess.Popen([sys.executable, '-c', 'import os, sys, time; "
                              "time.sleep(0.5); f = open(sys.argv[1], \"a\"); f.write(\" late\"); f.flush(); "
                              "os.fsync(f.fileno())', path('kept')])\n"
                              "cut()\nchild.wait()", "both")
        self.assertEqual(ran.returncode, 128 + 9, ran.stderr)
        self.assertEqual(self.tree(), ({"kept": "durable"}, []))
        self.assertEqual(self.tree(self.root + ".killed"), ({"kept": "durable late"}, []))

    def test_both_at_a_point_never_reached_makes_no_copy(self):
        ran = subprocess.run([CRASHPOINT, "both", "fchmod", "2", self.root, self.root + ".cut", "--", "/bin/true"],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(ran.returncode, 125, ran.stderr)
        self.assertEqual(self.tree(), ({"kept": "durable"}, []))
        self.assertEqual(sorted(os.listdir(self.scratch)), ["world"])

    def test_a_sweep_from_one_run_fails_a_writer_that_renames_without_the_folders_sync(self):
        # crashprobe.sh with CRASHPROBE_CUT_FROM_KILL=1 over a writer that replaces a file by a synced temporary and
        # a rename, and then notes durably (in a folder of its own) that it did: without the replaced file's folder
        # sync a cut after the note finds the old contents beside it; with the sync the sweep passes.
        probe = os.path.join(os.path.dirname(os.path.abspath(__file__)), "crashprobe.sh")
        world = os.path.join(self.scratch, "sweep")
        setup = f"rm -rf '{world}' && mkdir -p '{world}/log' && printf old > '{world}/item'"
        verify = f"[ \"$(cat '{world}/item')\" = new ] || [ ! -e '{world}/log/said' ]"
        environment = dict(os.environ, CRASHPOINT=CRASHPOINT, CRASHPROBE_POWER_CUT=world, CRASHPROBE_CUT_FROM_KILL="1")
        for synced, passes in ((False, False), (True, True)):
            with self.subTest(synced=synced):
                writer = (f"python3 -c \"import os; d = '{world}'; fd = os.open(d + '/temp', os.O_WRONLY | os.O_CREAT, "
                          f"0o644); os.write(fd, b'new'); os.fsync(fd); os.close(fd); os.rename(d + '/temp', d + '/item'); "
                          f"{'dfd = os.open(d, os.O_RDONLY); os.fsync(dfd); os.close(dfd); ' if synced else ''}"
                          f"fd = os.open(d + '/log/said', os.O_WRONLY | os.O_CREAT, 0o644); os.fsync(fd); os.close(fd); "
                          f"dfd = os.open(d + '/log', os.O_RDONLY); os.fsync(dfd); os.close(dfd); "
                          f"fd = os.open(d + '/log/said', os.O_WRONLY); os.write(fd, b'.'); os.fsync(fd); os.close(fd)\"")
                ran = subprocess.run(["bash", probe, setup, writer, verify, "fsync,rename,write"], env=environment,
                                     capture_output=True, text=True, timeout=300)
                self.assertEqual(ran.returncode == 0, passes, ran.stdout + ran.stderr)
                self.assertIn("crash points: ", ran.stdout)
                if not passes:
                    self.assertIn("(power cut): ", ran.stdout)
                self.assertEqual(sorted(os.listdir(self.scratch)), ["sweep", "world"], "nothing left beside")

    def test_a_cut_point_never_reached_says_so_and_leaves_the_folder(self):
        ran = subprocess.run([CRASHPOINT, "cut", "fchmod", "2", self.root, "--", "/bin/true"], capture_output=True,
                             text=True, timeout=60)
        self.assertEqual(ran.returncode, 125, ran.stderr)
        self.assertEqual(self.tree(), ({"kept": "durable"}, []))
        self.assertEqual(sorted(os.listdir(self.scratch)), ["world"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
