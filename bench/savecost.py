"""What one durable save of ten totals costs an ext4 block device, by method: bench/savecost.

usage: python3 bench/savecost.py   (root: loop devices and mounts; e2fsprogs, util-linux)

Each method gets its own 1 GiB sparse image, formatted with plain mkfs.ext4, mounted with
default options on its own loop device, all side by side. Each makes SAVES (default 30)
saves of ten totals, SPACING (default 6) seconds apart: longer than ext4's 5 s journal
commit interval, so that every save pays its own metadata commit as it does once a minute
in the daemon. The device's counters are read after a first save (the file's creation
is a one-off) and again 10 s after the last, when its commit has landed. Per day means one
save a minute.

Methods:
  slots   two 4 KiB slots in one preallocated file, pwrite of one + fdatasync (the daemon's)
  rename  a new file written, fsync, renamed over the old one, fsync of the directory
  sqlite-wal     SQLite, journal_mode=WAL, synchronous=FULL, one UPDATE transaction
  sqlite-delete  SQLite, rollback journal (journal_mode=DELETE), synchronous=FULL
"""
import os
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

SAVES = int(os.environ.get("SAVES", "30"))
SPACING = float(os.environ.get("SPACING", "6"))
SECTOR = 512
connections = []  # closed before the file systems are unmounted


def text(n):
    return "".join(f"total {i} {1000.0 + n * 0.1 + i:.17g}\n" for i in range(10)).encode()


def slots(d):
    path = os.path.join(d, "totals")
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
    os.pwrite(fd, b"\0" * 8192, 0)
    os.fsync(fd)
    os.close(fd)

    def save(n):
        fd = os.open(path, os.O_RDWR)
        os.pwrite(fd, text(n).ljust(4096, b"\0"), (n % 2) * 4096)
        os.fdatasync(fd)
        os.close(fd)
    return save


def rename(d):
    path = os.path.join(d, "totals")

    def save(n):
        fd = os.open(path + ".new", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.write(fd, text(n))
        os.fsync(fd)
        os.close(fd)
        os.rename(path + ".new", path)
        dfd = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
        os.fsync(dfd)
        os.close(dfd)
    return save


def sqlite(mode):
    def make(d):
        db = sqlite3.connect(os.path.join(d, "totals.db"), isolation_level=None, check_same_thread=False)
        connections.append(db)
        db.execute(f"pragma journal_mode={mode}")
        db.execute("pragma synchronous=FULL")
        db.execute("create table if not exists totals (meter integer primary key, litres real)")
        db.execute("begin")
        for i in range(10):
            db.execute("insert or replace into totals values (?, ?)", (i, 0.0))
        db.execute("commit")

        def save(n):
            db.execute("begin")
            for i in range(10):
                db.execute("update totals set litres = ? where meter = ?", (1000.0 + n * 0.1 + i, i))
            db.execute("commit")
        return save
    return make


METHODS = {"slots": slots, "rename": rename, "sqlite-wal": sqlite("wal"), "sqlite-delete": sqlite("delete")}


def counters(dev):
    f = open(f"/sys/block/{os.path.basename(dev)}/stat").read().split()
    return int(f[4]), int(f[6]) * SECTOR  # write requests, bytes


def main():
    if os.geteuid() != 0:
        sys.exit("savecost: needs root (loop devices and mounts)")
    if os.environ.get("SAVECOST_INSIDE") != "1":
        os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", "env", "SAVECOST_INSIDE=1",
                              sys.executable, *sys.argv])
    tmp = tempfile.mkdtemp(prefix="savecost-")
    results, loops = {}, []
    try:
        cases = []
        for name, make in METHODS.items():
            image = os.path.join(tmp, name + ".img")
            with open(image, "wb") as f:
                f.truncate(1 << 30)
            subprocess.run(["mkfs.ext4", "-q", image], check=True)
            dev = subprocess.run(["losetup", "-f", "--show", image], check=True, capture_output=True,
                                 text=True).stdout.strip()
            loops.append(dev)
            mnt = os.path.join(tmp, name)
            os.mkdir(mnt)
            subprocess.run(["mount", dev, mnt], check=True)
            cases.append((name, dev, make(mnt)))

        def run(name, dev, save):
            save(0)
            time.sleep(SPACING + 5)
            start = counters(dev)
            for n in range(1, SAVES + 1):
                began = time.monotonic()
                save(n)
                time.sleep(max(0.0, SPACING - (time.monotonic() - began)))
            time.sleep(10)
            end = counters(dev)
            results[name] = ((end[1] - start[1]) / SAVES, (end[0] - start[0]) / SAVES)

        threads = [threading.Thread(target=run, args=c) for c in cases]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        for db in connections:
            db.close()
        for name in METHODS:
            subprocess.run(["umount", os.path.join(tmp, name)], capture_output=True)
        for dev in loops:
            subprocess.run(["losetup", "-d", dev], capture_output=True)
        subprocess.run(["rm", "-rf", tmp])
    print(f"savecost: {SAVES} saves {SPACING:g} s apart per method, ext4 defaults, kernel {os.uname().release}")
    print("| method | KiB per save | write requests per save | MiB/day at one save a minute |")
    print("|---|---|---|---|")
    for name in METHODS:
        per_save, requests = results[name]
        print(f"| {name} | {per_save / 1024:.1f} | {requests:.1f} | {per_save * 1440 / 2**20:.1f} |")


main()
