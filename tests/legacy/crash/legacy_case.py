#!/usr/bin/env python3
"""Setup and verification of the legacy item clean-up's kill-at-every-point sweep.

  legacy_case.py setup <scratch>    a home with a flagged file and a flagged folder with its Icon carriage file,
                                    an appearance store holding a legacy override for the file, and a record of
                                    everything as it was (original.json)
  legacy_case.py verify <scratch>   after a killed run: every item is as it was, or its original attributes and
                                    carrier are in the recovery transaction (sha256sum of each blob against the
                                    manifest and the original); everything is put back from the transaction, and
                                    the next run (with a time-out, so a left lock would show) cleans every item.
"""
import hashlib, json, os, shutil, subprocess, sys

DRIVER = os.environ["QUILLET_LEGACY_CLEANUP"]
CARRIER = "Icon\r"


def items(scratch):
    desktop = os.path.join(scratch, "home", "Desktop")
    return [os.path.join(desktop, "file.txt"), os.path.join(desktop, "Folder")]


def attributes(path):
    found = {}
    for name in os.listxattr(path, follow_symlinks=False):
        if name.startswith("user."):
            found[name[5:]] = os.getxattr(path, name, follow_symlinks=False).hex()
    return found


def state(path):
    record = {"xattrs": attributes(path), "carrier": None}
    carrier = os.path.join(path, CARRIER)
    if os.path.isdir(path) and os.path.lexists(carrier):
        with open(carrier, "rb") as f:
            record["carrier"] = {"data": f.read().hex(), "xattrs": attributes(carrier),
                                 "mode": os.lstat(carrier).st_mode & 0o7777}
    return record


def finder_info(byte8):
    info = bytearray(32)
    info[0] = ord("T")
    info[8] = byte8
    return bytes(info)


def store_files(scratch):
    out = {}
    for name in ("appearance-v1.json", "appearance-v1.backup.json"):
        path = os.path.join(scratch, "store", name)
        out[name] = open(path, "rb").read().hex() if os.path.exists(path) else None
    return out


def run_driver(scratch):
    env = dict(os.environ, QUILLET_USER_LIBRARY=os.path.join(scratch, "Library"))
    command = [DRIVER, "run", "--home", os.path.join(scratch, "home"), "--recovery", os.path.join(scratch, "recovery"),
               "--store", "orvex.Quillet", os.path.join(scratch, "store"), "--evidence", "modifiedFolders"]
    for item in items(scratch):
        command += ["--target", item]
    return subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)


def setup(scratch):
    shutil.rmtree(scratch, ignore_errors=True)
    for name in ("Desktop", "Documents", "Downloads", "Applications"):
        os.makedirs(os.path.join(scratch, "home", name))
    file, folder = items(scratch)
    with open(file, "w") as f:
        f.write("content")
    os.setxattr(file, "user.com.apple.FinderInfo", finder_info(0x04 | 0x01))
    os.setxattr(file, "user.com.apple.ResourceFork", b"\x89PNG-ish" * 8)
    os.setxattr(file, "user.own.note", b"kept")
    os.mkdir(folder)
    os.setxattr(folder, "user.com.apple.FinderInfo", finder_info(0x04))
    carrier = os.path.join(folder, CARRIER)
    open(carrier, "wb").close()
    os.setxattr(carrier, "user.com.apple.FinderInfo", finder_info(0x40))
    os.setxattr(carrier, "user.com.apple.ResourceFork", b"fork" * 30)
    subprocess.run([DRIVER, "seed-store", os.path.join(scratch, "store"), file], check=True, capture_output=True)
    with open(os.path.join(scratch, "original.json"), "w") as f:
        json.dump({"items": {item: state(item) for item in items(scratch)}, "store": store_files(scratch)}, f)


def sha256sum(path):
    out = subprocess.run(["sha256sum", path], capture_output=True, text=True, check=True).stdout
    return out.split()[0]


def blob(transaction, reference, original_hex):
    path = os.path.join(transaction, reference["filename"])
    digest = sha256sum(path)
    if digest != reference["sha256"]:
        raise SystemExit(f"{path}: sha256sum {digest} differs from the manifest's {reference['sha256']}")
    if digest != hashlib.sha256(bytes.fromhex(original_hex)).hexdigest():
        raise SystemExit(f"{path}: does not hold the original value")
    with open(path, "rb") as f:
        return f.read()


def put_attributes(path, archived, original, transaction):
    desired = {}
    for entry in archived:
        desired[entry["name"]] = blob(transaction, entry["blob"], original[entry["name"]])
    if sorted(desired) != sorted(original):
        raise SystemExit(f"{path}: the transaction names {sorted(desired)}, the original had {sorted(original)}")
    for name in os.listxattr(path, follow_symlinks=False):
        if name.startswith("user.") and name[5:] not in desired:
            os.removexattr(path, name, follow_symlinks=False)
    for name, value in desired.items():
        os.setxattr(path, "user." + name, value, follow_symlinks=False)


def verify(scratch):
    with open(os.path.join(scratch, "original.json")) as f:
        original = json.load(f)
    recovery = os.path.join(scratch, "recovery")
    transactions = [os.path.join(recovery, d) for d in (os.listdir(recovery) if os.path.isdir(recovery) else [])
                    if d.startswith("legacy-finder-items-") and os.path.exists(os.path.join(recovery, d, "manifest.json"))]
    changed = [item for item in items(scratch) if state(item) != original["items"][item]]
    store_changed = store_files(scratch)["appearance-v1.json"] != original["store"]["appearance-v1.json"]
    if changed or store_changed:
        if len(transactions) != 1:
            raise SystemExit(f"changed {changed} (store changed: {store_changed}) without one transaction: {transactions}")
        transaction = transactions[0]
        with open(os.path.join(transaction, "manifest.json")) as f:
            manifest = json.load(f)
        archived = {entry["path"]: entry for entry in manifest["items"]}
        for item in changed:
            if item not in archived:
                raise SystemExit(f"{item} changed but is not in the transaction")
            want = original["items"][item]
            put_attributes(item, archived[item]["xattrs"], want["xattrs"], transaction)
            if want["carrier"] is not None:
                icon = archived[item].get("iconFile")
                if icon is None:
                    raise SystemExit(f"{item}: its carrier is not in the transaction")
                carrier = os.path.join(item, CARRIER)
                data = blob(transaction, icon["data"], want["carrier"]["data"])
                with open(carrier, "wb") as f:
                    f.write(data)
                os.chmod(carrier, want["carrier"]["mode"])
                put_attributes(carrier, icon["xattrs"], want["carrier"]["xattrs"], transaction)
            if state(item) != want:
                raise SystemExit(f"{item}: not restored byte for byte")
        if store_changed:
            stores = manifest["appearanceStores"]
            for key, name in (("primaryData", "appearance-v1.json"), ("backupData", "appearance-v1.backup.json")):
                target = os.path.join(scratch, "store", name)
                if key in stores[0]:
                    data = blob(transaction, stores[0][key], original["store"][name])
                    with open(target, "wb") as f:
                        f.write(data)
                elif os.path.exists(target):
                    os.remove(target)
    result = run_driver(scratch)
    if result.returncode != 0:
        raise SystemExit(f"the next run failed ({result.returncode}): {result.stdout} {result.stderr}")
    statuses = [entry["status"] for entry in json.loads(result.stdout)["entries"]]
    if statuses != ["cleaned", "cleaned"]:
        raise SystemExit(f"the next run did not clean everything: {result.stdout}")


if __name__ == "__main__":
    {"setup": setup, "verify": verify}[sys.argv[1]](sys.argv[2])
