"""What the history's -shm file costs the card: the pages one write dirties, which the
kernel writes back (once per vm.dirty_expire_centisecs at most: 30 s by default, so at
the package's 900 s every write pays it).

usage: python3 bench/historyshm.py BUILD_DIR   (BUILD_DIR holds flowmeters-export)

The page cache is written back (sync) before each write, as it is by the time the next
one comes at the package's interval; what a write then dirties is the writer's
write_bytes in /proc/PID/io (buffered writes and mmap'd pages alike, 4 KiB each, counted
when a clean page is first dirtied). Measured twice, ten writes each after two to settle:
  - the built companion (WAL, normal locking: the WAL's frames and the -shm's pages),
    10 meters, history_interval = 1, on the working directory's file system;
  - the same ten rows a commit through Python's sqlite3 with the companion's pragmas,
    once with the exclusive lock (the WAL index in the heap, no -shm) and once with
    normal locking, for the -shm's share alone.
The -shm's inode time, changed with its first dirtied page after a write-back, costs a
journal commit besides (about 12 KiB on ext4: performance.md, wear); not counted here.
With FLOWMETERS_FIGURES naming bench/figures.txt it writes its figures there.
"""
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from probes import write_settings  # noqa: E402
import figures  # noqa: E402

WRITES, SETTLE = 10, 2
GPIO = [17, 27, 22, 5, 6, 13, 19, 26, 23, 24]


def write_bytes(pid):
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("write_bytes:"):
                return int(line.split()[1])
    raise RuntimeError("no write_bytes")


def companion(exe, d):
    os.makedirs(d + "/data")
    write_settings(d + "/settings.txt", 10, 3, GPIO)

    def publish(value):
        for m in range(10):
            for stem, text in (("totalFlow_", value), ("totalFlowS_", value), ("flowRate_", "1")):
                path = f"{d}/data/{stem}{m}.txt"
                with open(path + ".new", "w") as f:
                    f.write(text)
                os.rename(path + ".new", path)

    conf = d + "/export.conf"
    with open(conf, "w") as f:
        f.write(f"settings_file = {d}/settings.txt\ndata_directory = {d}/data/\nhistory_file = {d}/h.sqlite\n"
                "history_interval = 1\ntotals_file =\n")
    os.chmod(conf, 0o600)
    publish("100")
    p = subprocess.Popen([exe, conf], stdout=subprocess.DEVNULL)
    try:
        time.sleep(1.5)
        deltas = []
        for i in range(SETTLE + WRITES):
            os.sync()
            time.sleep(0.3)
            before = write_bytes(p.pid)
            publish(str(101 + i))
            time.sleep(1.5)  # the update, and the write in the next second
            deltas.append(write_bytes(p.pid) - before)
    finally:
        p.terminate()
        p.wait()
    return deltas[SETTLE:]


def emulated(d, exclusive):
    db = sqlite3.connect(d + ("/excl.sqlite" if exclusive else "/normal.sqlite"), isolation_level=None)
    if exclusive:
        db.execute("PRAGMA locking_mode=EXCLUSIVE")
    for pragma in ("temp_store=MEMORY", "cache_size=-1024", "page_size=1024", "journal_mode=WAL",
                   "synchronous=FULL", "wal_autocheckpoint=32"):
        db.execute("PRAGMA " + pragma)
    db.execute("CREATE TABLE hours(start INTEGER NOT NULL, meter INTEGER NOT NULL, litres REAL NOT NULL,"
               " total REAL NOT NULL, updated REAL NOT NULL, gap INTEGER NOT NULL DEFAULT 0,"
               " PRIMARY KEY(start, meter)) WITHOUT ROWID")
    deltas = []
    for i in range(SETTLE + WRITES):
        os.sync()
        before = write_bytes(os.getpid())
        db.execute("BEGIN IMMEDIATE")
        for m in range(10):
            db.execute("INSERT OR REPLACE INTO hours VALUES(?,?,?,?,?,0)", (1767222000, m, i, 100.0 + i, time.time()))
        db.execute("COMMIT")
        deltas.append(write_bytes(os.getpid()) - before)
    db.close()
    return deltas[SETTLE:]


def kib(deltas):
    return sum(deltas) / len(deltas) / 1024


def main():
    build = sys.argv[1]
    d = tempfile.mkdtemp(prefix="historyshm-", dir=os.getcwd())
    try:
        real = companion(os.path.join(build, "flowmeters-export"), d + "/companion")
        excl = emulated(d, True)
        normal = emulated(d, False)
    finally:
        shutil.rmtree(d, ignore_errors=True)
    values = {"history_shm_companion_kib_per_write": f"{kib(real):.1f}",
              "history_shm_exclusive_kib_per_write": f"{kib(excl):.1f}",
              "history_shm_normal_kib_per_write": f"{kib(normal):.1f}",
              "history_shm_share_kib_per_write": f"{kib(normal) - kib(excl):.1f}"}
    print(f"the companion, normal locking: {values['history_shm_companion_kib_per_write']} KiB dirtied per write"
          f" ({[x // 1024 for x in real]})")
    print(f"its writes through sqlite3, exclusive lock (no -shm): {values['history_shm_exclusive_kib_per_write']} KiB"
          f" ({[x // 1024 for x in excl]})")
    print(f"the same, normal locking (-shm): {values['history_shm_normal_kib_per_write']} KiB"
          f" ({[x // 1024 for x in normal]}); the -shm's share {values['history_shm_share_kib_per_write']} KiB a write,"
          f" {float(values['history_shm_share_kib_per_write']) * 96 / 1024:.2f} MiB a day at 96 writes")
    if os.environ.get("FLOWMETERS_FIGURES"):
        figures.update(values, "python3 bench/historyshm.py BUILD (in a directory on the card's file system)")


if __name__ == "__main__":
    main()
