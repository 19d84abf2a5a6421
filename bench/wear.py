"""Measures what the reading and state files cost an ext4 block device per day: bench/wear.

usage: python3 bench/wear.py BUILD_DIR   (root; BUILD_DIR holds flowmeters-sim, and
flowmeters-export for designs 5 to 8, which are left out without it; WEAR_HISTORY_INTERVAL,
default 10, is design 8's history_interval)

Every case gets its own 1 GiB sparse image, formatted with plain mkfs.ext4 and mounted with
default options on its own loop device; all cases run side by side, so the run takes one
warm-up plus one measuring window. The block device's own counters (/sys/block/loopN/stat)
give the bytes and requests that reached it, journal and metadata included.

The window: the writers run from the start, the counters are read at t0 = start + warm-up and
at t0 + WEAR_SECONDS while every writer still runs, and only then are they stopped. No sync at
either end. In steady state the writeback still pending at t0 (counted) balances what is still
pending at the end (not counted); a sync at the ends would instead add writes that normal
running never makes (blocks the kernel would keep gathering, a journal commit out of turn),
which a short window would then multiply into a day. The warm-up lets the start-up writes
(file creation, the first save, the first journal commits) land before t0.

State saves come at most once a minute: a window holds about WEAR_SECONDS / 60 of them (the
notes count them from the totals file), so below about 65 s designs 3 and 4 may show none.
"""
import ctypes
import os
import platform
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from children import Child, wait_until  # noqa: E402
from probes import free_port  # noqa: E402
import figures  # noqa: E402

SECTOR = 512
PULSES_PER_SECOND = 45  # 10 L/min at a calibration factor of 4.5
METER_GPIO_BASE = 5
PACKAGED_INTERVAL = 900
SHORT_INTERVAL = int(os.environ.get("WEAR_HISTORY_INTERVAL", "10"))

DESIGNS = {
    1: "original in-place rewrite",
    2: "atomic replace, no durable state",
    3: "service layout (data tmpfs, state ext4)",
    4: "data on disk (data and state ext4)",
    5: "3 + companion: HTTP and MQTT, no textfile",
    6: "3 + companion: textfile every 15 s on ext4",
    7: "5 + the history in SQLite on ext4, every 900 s",
    8: f"5 + the history in SQLite on ext4, every {SHORT_INTERVAL} s",
}
# Designs 5 to 8 run flowmeters-export beside the daemon, in its mount namespace, with
# its config, the daemon's settings, (6) the textfile directory and (7, 8) the history file
# on the case's ext4, beside the daemon's saved totals: every output on (HTTP, MQTT on a
# broker of the run's own, the history). The history writes once every history_interval s,
# at multiples of it on the clock (the hour boundary's among them): 7 at the package's
# 900 s, whose window holds one write per 900 s or none, and 8 at a short interval
# (WEAR_HISTORY_INTERVAL, default 10: longer than ext4's 5 s commit, so that each write
# pays its own journal commit as at 900 s) from which the cost of one write, and so of
# the package's 96 writes a day, is derived.
COMPANION_DESIGNS = (5, 6, 7, 8)
HISTORY_INTERVALS = {7: PACKAGED_INTERVAL, 8: SHORT_INTERVAL}


def settings(meters):
    lines = [f"totalFlowMeters = '{meters}'"]
    lines += [f"flow_GPIO = '{METER_GPIO_BASE + k if k < meters else 0}'" for k in range(10)]
    lines += ["calibrationFactor = '4.5'", "measSystem = '1'", "measType = '3'", "viewFormat = '3'",
              "debug = '0'"]
    return "\n".join(lines) + "\n"


def in_place_writer(data, meters, flowing):
    """The original design: each file opened with truncation and rewritten once a second."""
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    litres_per_second = PULSES_PER_SECOND / 4.5 / 60 if flowing else 0.0
    rate = f"{litres_per_second * 3600:.6g}"  # litres per hour, viewFormat 3
    total = 0.0
    due = time.monotonic()
    while not stop:
        for m in range(meters):
            for name, text in ((f"totalFlow_{m}.txt", f"{total:.6g}"),
                               (f"totalFlowS_{m}.txt", f"{total:.15g}"),
                               (f"flowRate_{m}.txt", rate)):
                fd = os.open(os.path.join(data, name), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
                os.write(fd, text.encode())
                os.close(fd)
        total += litres_per_second
        due += 1
        time.sleep(max(0.0, due - time.monotonic()))
    return 0


libc = ctypes.CDLL(None, use_errno=True)


def die_with_parent():
    # A run that is killed must not leave writers behind, whose input would never end.
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


class Case:
    def __init__(self, root, design, meters, flowing, on_disk=True):
        self.design, self.meters, self.flowing = design, meters, flowing
        self.name = f"d{design}-{meters}m-{'flow' if flowing else 'idle'}" + ("" if on_disk else "-tmpfs")
        self.dir = os.path.join(root, self.name)
        self.work = os.path.join(self.dir, "work")
        os.makedirs(self.work)
        self.mnt = self.dev = None
        if on_disk:
            image = os.path.join(self.dir, "ext4.img")
            self.mnt = os.path.join(self.dir, "mnt")
            os.makedirs(self.mnt)
            with open(image, "wb") as f:
                f.truncate(1 << 30)
            run("mkfs.ext4", "-q", image)
            # mount -o loop sets autoclear: the device goes when the file system does.
            run("mount", "-o", "loop", image, self.mnt)
            self.dev = run("losetup", "-j", image).split(":")[0].strip()
            for sub in ("data", "state"):
                os.makedirs(os.path.join(self.mnt, sub))
        self.proc = None
        self.companion = None

    @property
    def loop(self):
        return os.path.basename(self.dev)

    def start(self, sim):
        out = open(os.path.join(self.dir, "stdout"), "w")
        self.errpath = os.path.join(self.dir, "stderr")
        err = open(self.errpath, "w")
        if self.design == 1:
            cmd = [sys.executable, os.path.abspath(__file__), "--in-place", os.path.join(self.mnt, "data"),
                   str(self.meters), "1" if self.flowing else "0"]
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                         preexec_fn=die_with_parent)
        else:
            self.start_daemon(sim, out, err)
        out.close()
        err.close()

    def start_companion(self, binary, http_port, mqtt_port):
        """flowmeters-export in the daemon's mount namespace, reading its readings there."""
        etc = os.path.join(self.mnt, "etc")
        os.makedirs(etc)
        with open(os.path.join(etc, "settings.txt"), "w") as f:
            f.write(settings(self.meters))
        lines = [f"settings_file = {etc}/settings.txt", "data_directory = /var/lib/morvane/flowmeters",
                 "http_address = 127.0.0.1", f"http_port = {http_port}"]
        if mqtt_port:
            lines += ["mqtt_host = 127.0.0.1", f"mqtt_port = {mqtt_port}", f"device_id = {self.name.replace('-', '_')}"]
        if self.design == 6:
            os.makedirs(os.path.join(self.mnt, "prom"))
            lines += [f"prometheus_directory = {self.mnt}/prom", "prometheus_interval = 15"]
        if self.design in HISTORY_INTERVALS:
            lines += [f"history_file = {self.mnt}/state/history.sqlite",
                      f"history_interval = {HISTORY_INTERVALS[self.design]}"]
        config = os.path.join(etc, "export.conf")
        with open(config, "w") as f:
            f.write("\n".join(lines) + "\n")
        os.chmod(config, 0o600)
        run("sync", "-f", self.mnt)
        self.http_port = http_port
        log = open(os.path.join(self.dir, "companion.err"), "w")
        self.companion = subprocess.Popen(["nsenter", "-t", str(self.proc.pid), "-m", "--", binary, config],
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log,
                                          preexec_fn=die_with_parent)
        log.close()

    def start_daemon(self, sim, out, err):
        with open(os.path.join(self.work, "settings.txt"), "w") as f:
            f.write(settings(self.meters))
        data = ("tmpfs" if self.design == 3 or self.design in COMPANION_DESIGNS or self.mnt is None
                else os.path.join(self.mnt, "data"))
        state = "ro" if self.design == 2 else os.path.join(self.mnt, "state")
        # As bench/report.py: a private mount namespace with a tmpfs over /var/lib, so the
        # machine's own /var/lib is never touched.
        place_data = ('mount -t tmpfs tmpfs /var/lib/morvane/flowmeters' if data == "tmpfs"
                      else 'mount --bind "$1" /var/lib/morvane/flowmeters')
        place_state = ('mount -t tmpfs -o ro tmpfs /var/lib/flowmeters' if state == "ro"
                       else 'mount --bind "$2" /var/lib/flowmeters')
        script = ('mount -t tmpfs tmpfs /var/lib && mkdir -p /var/lib/morvane/flowmeters /var/lib/flowmeters && '
                  + place_data + ' && ' + place_state + ' && exec "$3"')
        self.proc = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                                      "sh", data, state, sim], cwd=self.work, stdin=subprocess.PIPE,
                                     stdout=out, stderr=err, text=True, preexec_fn=die_with_parent)

    def children(self):
        """The case's running programs, for the waits: each fails at once when one ended."""
        kids = [Child(self.proc, f"{self.name}'s writer", self.errpath)]
        if self.companion:
            kids.append(Child(self.companion, f"{self.name}'s flowmeters-export", os.path.join(self.dir, "companion.err")))
        return kids

    def feed(self, seconds):
        """One steady flow per meter for the whole run; the input stays open until the stop."""
        if self.design == 1 or not self.flowing:
            return
        for m in range(self.meters):
            self.proc.stdin.write(f"{METER_GPIO_BASE + m} {PULSES_PER_SECOND * seconds} {seconds * 1000}\n")
        self.proc.stdin.flush()

    def disk(self):
        fields = [int(v) for v in open(f"/sys/block/{self.loop}/stat").read().split()]
        return {"writes": fields[4], "sectors": fields[6], "flushes": fields[15] if len(fields) > 15 else 0,
                "commits": self.commits()}

    def commits(self):
        try:
            info = open(f"/proc/fs/jbd2/{self.loop}-8/info").read()
        except OSError:
            return 0
        return int(info.split()[0])

    def cpu_ticks(self):
        fields = open(f"/proc/{self.proc.pid}/stat").read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime, stime

    def reading(self, name):
        base = (os.path.join(self.mnt, "data") if self.design == 1
                else f"/proc/{self.proc.pid}/root/var/lib/morvane/flowmeters")
        try:
            return open(os.path.join(base, name)).read()
        except OSError as e:
            return f"({e.strerror})"

    def state_file(self):
        """Size and newest sequence number of the totals file, None for no state on disk."""
        if self.design not in (3, 4) + COMPANION_DESIGNS:
            return None
        try:
            # O_NOATIME: a read must not dirty the inode inside the window.
            fd = os.open(os.path.join(self.mnt, "state", "totals"), os.O_RDONLY | os.O_NOATIME)
        except OSError:
            return (-1, 0)
        with os.fdopen(fd, "rb") as f:
            content = f.read()
        return (len(content), max((int(n) for n in re.findall(rb"sequence (\d+)", content)), default=0))

    def stop(self):
        if self.companion:
            self.companion.send_signal(signal.SIGTERM)
        self.proc.send_signal(signal.SIGTERM)

    @staticmethod
    def ended(proc, deadline):
        """The exit status of a process sent SIGTERM, killing it past the deadline."""
        try:
            return proc.wait(max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            return "still running after SIGTERM, killed"

    def reap(self, deadline):
        self.rc = self.ended(self.proc, deadline)
        if self.proc.stdin:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
        self.stderr = open(self.errpath).read()
        if self.companion:
            self.companion_rc = self.ended(self.companion, deadline)
            self.companion_stderr = open(os.path.join(self.dir, "companion.err")).read()


def parameters(cases, seconds, warmup):
    disk = next(c for c in cases if c.dev)
    mounted = next(l.split()[3] for l in open("/proc/mounts") if l.split()[1] == disk.mnt)
    try:
        effective = ",".join(open(f"/proc/fs/ext4/{disk.loop}/options").read().split())
    except OSError:
        effective = "?"
    header = run("dumpe2fs", "-h", disk.dev)
    # needs_recovery only says that it is mounted.
    features = " ".join(f for f in re.search(r"Filesystem features:\s+(.*)", header).group(1).split()
                        if f != "needs_recovery")
    journal = re.search(r"Total journal size:\s+(\S+)", header)
    scheduler = open(f"/sys/block/{disk.loop}/queue/scheduler").read().strip()
    sysctl = {k: open(f"/proc/sys/vm/{k}").read().strip()
              for k in ("dirty_expire_centisecs", "dirty_writeback_centisecs")}
    return [
        f"window: {seconds} s after a {warmup} s warm-up, no sync at either end; "
        f"per day = window x {86400 / seconds:.1f}",
        f"kernel: {platform.release()} ({platform.machine()}); loop devices, 1 GiB sparse image each, "
        f"scheduler {scheduler}",
        f"mkfs.ext4 -q: {features}; journal {journal.group(1) if journal else '?'}",
        f"ext4 as mounted: {mounted}; in effect: {effective}",
        "writeback: " + ", ".join(f"vm.{k} = {v}" for k, v in sysctl.items()),
        f"flow: {PULSES_PER_SECOND} pulses/s per meter (10 L/min at 4.5) or none; one writer process per case",
    ]


def table(header, rows):
    width = [max(len(str(r[k])) for r in rows + [header]) for k in range(len(header))]
    lines = ["| " + " | ".join(str(h).ljust(w) for h, w in zip(header, width)) + " |",
             "|" + "|".join("-" * (w + 2) for w in width) + "|"]
    lines += ["| " + " | ".join(str(c).ljust(w) for c, w in zip(r, width)) + " |" for r in rows]
    return "\n".join(lines)


def scrape(ports, stop):
    """As a Prometheus would: /metrics of every companion every 15 s, and /api/meters."""
    import urllib.request
    while not stop:
        for port in ports:
            for path in ("/metrics", "/api/meters"):
                try:
                    urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=2).read()
                except OSError:
                    pass
        time.sleep(15)


class WriteCounter:
    """The history's writes in the window, counted as they happen: a commit changes the
    write-ahead log's modification time. A write due while the daemon saves its totals
    waits for its next save (once a minute), so the clock's multiples of the interval
    no longer say when, or how often, it writes."""

    def __init__(self, path):
        self.path, self.count, self.last, self.stop = path, 0, None, False

    def mtime(self):
        try:
            return os.stat(self.path).st_mtime_ns
        except OSError:
            return None

    def run(self):
        self.last = self.mtime()
        while not self.stop:
            time.sleep(0.2)
            now = self.mtime()
            if now != self.last:
                self.count += 1
                self.last = now


def history_figures(per_day, cases, writes_in_window, elapsed, mqtt_port):
    """The whole system and the companion with every output on, per day: measured at the
    package's interval, and derived from the cost of one write at the short one."""
    daemon = per_day["d3-10m-flow"]
    outputs = f"HTTP, MQTT{'' if mqtt_port else ' (no broker found: off)'} and the history"
    derived = {}
    if 8 in cases and 5 in cases:
        share = per_day["d8-10m-flow"] - per_day["d5-10m-flow"]
        writes = writes_in_window[8]
        per_write = share * 2**20 * elapsed / 86400 / max(writes, 1)  # bytes, the window's over its writes
        history_day = per_write * (86400 / PACKAGED_INTERVAL) / 2**20
        # HTTP and MQTT write nothing (the suite's strace test): design 5 over the daemon
        # alone is the window's spread, at most one save's commit; never taken off.
        companion = max(0.0, per_day["d5-10m-flow"] - daemon) + history_day
        derived = {"wear_history_short_interval_s": str(SHORT_INTERVAL),
                   "wear_history_kib_per_write": f"{per_write / 1024:.1f}",
                   "wear_history_900_mib_per_day": f"{history_day:.2f}",
                   "wear_companion_derived_mib_per_day": f"{companion:.2f}",
                   "wear_system_derived_mib_per_day": f"{daemon + companion:.1f}"}
        print(f"- history_interval = {SHORT_INTERVAL} s ({writes} writes in the window): the history costs "
              f"{share:+.2f} MiB/day over design 5, {per_write / 1024:.1f} KiB per write; so at the package's "
              f"{PACKAGED_INTERVAL} s ({86400 // PACKAGED_INTERVAL} writes a day) {history_day:.2f} MiB/day, the "
              f"companion with {outputs} {companion:.2f} MiB/day, the whole system {daemon + companion:.1f} MiB/day")
    measured = {}
    if 7 in cases:
        whole = per_day["d7-10m-flow"]
        writes = writes_in_window[7]
        measured = {"wear_system_900_mib_per_day": f"{whole:.1f}",
                    "wear_companion_900_mib_per_day": f"{whole - daemon:.2f}",
                    "wear_history_900_writes": str(writes)}
        print(f"- history_interval = {PACKAGED_INTERVAL} s as packaged, measured ({writes} writes in the window; "
              f"a day has {86400 // PACKAGED_INTERVAL}, a window of {elapsed:.0f} s "
              f"{elapsed / PACKAGED_INTERVAL:.2f} on average): the whole system with {outputs} "
              f"{whole:.1f} MiB/day, the companion {whole - daemon:+.2f} MiB/day over the daemon alone")
    if measured and elapsed < PACKAGED_INTERVAL:
        print(f"- a window shorter than {PACKAGED_INTERVAL} s holds the package's writes at random, none or one "
              "(one then counted as a rate of one a window): judge the derived figure, or run WEAR_SECONDS=900")
        measured = {}
    for label, values, kind in (("measured at 900 s", measured, "900"), ("derived", derived, "derived")):
        if values:
            whole = float(values[f"wear_system_{kind}_mib_per_day"])
            companion = float(values[f"wear_companion_{kind}_mib_per_day"])
            print(f"- target the whole system with every output on <= 25 MiB/day ({label}): {whole:.1f}, "
                  f"{'met' if whole <= 25 else 'MISSED'}; the companion's share <= 1 MiB/day: {companion:.2f}, "
                  f"{'met' if companion <= 1 else 'MISSED'}")
    if os.environ.get("FLOWMETERS_FIGURES"):
        figures.update({**derived, **measured}, "WEAR_SECONDS=N python3 bench/wear.py BUILD (root)")


def measure(sim, seconds, warmup, companion):
    root = tempfile.mkdtemp(prefix="flowmeters-wear-")
    cases, everyone = [], []
    broker = None
    scraping = []
    try:
        for design in DESIGNS:
            if design in COMPANION_DESIGNS and not companion:
                continue
            for meters in (1, 10):
                for flowing in (True, False):
                    if design in COMPANION_DESIGNS and (meters, flowing) != (10, True):
                        continue
                    cases.append(Case(root, design, meters, flowing))
        cpu_only = Case(root, 2, 10, False, on_disk=False)
        everyone = cases + [cpu_only]
        # The mkfs and mkdir writes land now, before any writer starts.
        for c in cases:
            run("sync", "-f", c.mnt)
        tail = 30  # the writers outlive the window: the feed must not end inside it
        started = time.monotonic()
        for c in everyone:
            c.start(sim)
        mqtt_port = 0
        if any(c.design in COMPANION_DESIGNS for c in cases) and shutil.which("mosquitto", path="/usr/sbin:/usr/bin"):
            # A broker of the run's own, no persistence, on the loopback.
            mqtt_port = free_port()
            conf = os.path.join(root, "mosquitto.conf")
            with open(conf, "w") as f:
                f.write(f"listener {mqtt_port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
            broker_err = os.path.join(root, "mosquitto.err")
            with open(broker_err, "w") as err:
                broker = subprocess.Popen([shutil.which("mosquitto", path="/usr/sbin:/usr/bin"), "-c", conf],
                                          stdout=subprocess.DEVNULL, stderr=err, preexec_fn=die_with_parent)

            def listening():
                import socket
                try:
                    socket.create_connection(("127.0.0.1", mqtt_port), timeout=1).close()
                    return True
                except OSError:
                    return False
            wait_until(listening, [Child(broker, "mosquitto", broker_err)], "the broker to listen", timeout=30)
        # The companions join their daemons' namespaces: those must have been made.
        for c in cases:
            if c.design in COMPANION_DESIGNS:
                wait_until(lambda: os.path.exists(f"/proc/{c.proc.pid}/root/var/lib/morvane/flowmeters/flowRate_0.txt"),
                           c.children(), f"{c.name}'s first readings", timeout=30)
        for c in cases:
            if c.design in COMPANION_DESIGNS:
                c.start_companion(companion, free_port(), mqtt_port)
        # Every case's start-up writes (the state file made, a companion's config) to the
        # device now, alike: left to writeback, ext4 writes the metadata back in place
        # after vm.dirty_expire_centisecs, inside a long window for some cases only.
        for c in cases:
            run("sync", "-f", c.mnt)
        import threading
        threading.Thread(target=scrape, args=([c.http_port for c in cases if c.companion], scraping),
                         daemon=True).start()
        for c in everyone:
            c.feed(warmup + seconds + tail)
        print(f"wear: {len(everyone)} writers started; measuring {seconds} s after {warmup} s",
              file=sys.stderr, flush=True)
        time.sleep(max(0.0, started + warmup - time.monotonic()))
        for c in everyone:
            for child in c.children():
                child.check("the measuring window")
        counters = {c.design: WriteCounter(f"{c.mnt}/state/history.sqlite-wal") for c in cases
                    if c.design in HISTORY_INTERVALS}
        for counter in counters.values():
            threading.Thread(target=counter.run, daemon=True).start()
        t0 = time.monotonic()
        before = {c.name: c.disk() for c in cases}
        cpu0 = {c.name: c.cpu_ticks() for c in everyone}
        states0 = {c.name: c.state_file() for c in cases}
        time.sleep(max(0.0, t0 + seconds - time.monotonic()))
        for c in everyone:
            for child in c.children():
                child.check("the end of the measuring window")
        t1 = time.monotonic()
        after = {c.name: c.disk() for c in cases}
        for counter in counters.values():
            counter.stop = True
        writes_in_window = {design: counter.count for design, counter in counters.items()}
        cpu1 = {c.name: c.cpu_ticks() for c in everyone}
        readings = {c.name: c.reading("totalFlowS_0.txt") for c in everyone}
        states = {c.name: c.state_file() for c in cases}
        scraping.append(1)
        for c in everyone:
            c.stop()
        deadline = time.monotonic() + 10
        for c in everyone:
            c.reap(deadline)
        elapsed = t1 - t0
        tick = os.sysconf("SC_CLK_TCK")

        rows = []
        per_day = {}
        for c in cases:
            d = {k: after[c.name][k] - before[c.name][k] for k in after[c.name]}
            mib_day = d["sectors"] * SECTOR / elapsed * 86400 / 2**20
            per_day[c.name] = mib_day
            size = f"{mib_day:.2f}" if mib_day >= 1 else f"{mib_day:.3f}"
            rows.append((f"{c.design} {DESIGNS[c.design]}", c.meters, "10 L/min" if c.flowing else "idle", size,
                         f"{d['writes'] / elapsed:.3f}", f"{d['flushes'] / elapsed:.3f}",
                         f"{d['commits'] / elapsed:.3f}",
                         f"{d['sectors'] * SECTOR / d['writes'] / 1024:.1f}" if d["writes"] else "-"))
        print(table(("design", "meters", "flow", "MiB/day", "write requests/s", "flushes/s",
                     "journal commits/s", "KiB per write"), rows))
        print()
        for p in parameters(cases, round(elapsed), warmup):
            print("- " + p)
        print()

        def cpu(c):
            return (cpu1[c.name] - cpu0[c.name]) / tick * 3600 / elapsed
        idle10 = {c.design: c for c in cases if c.meters == 10 and not c.flowing}
        print(table(("idle, 10 meters, no flow", "CPU s per hour (utime+stime)"), [
            ("3 service layout: data tmpfs, state ext4", f"{cpu(idle10[3]):.2f}"),
            ("2 atomic replace, data on ext4", f"{cpu(idle10[2]):.2f}"),
            ("2 atomic replace, data on tmpfs", f"{cpu(cpu_only):.2f}"),
        ]))
        with_companion = {c.design: c for c in cases if c.design in COMPANION_DESIGNS}
        print(f"- resolution: 1/{tick} s of CPU over {elapsed:.0f} s, so +-{3600 / tick / elapsed:.2f} s per hour")
        if os.environ.get("FLOWMETERS_FIGURES"):  # the figures the docs quote (bench/figures.py)
            figures.update({"wear_idle_service_cpu_s_per_hour": f"{cpu(idle10[3]):.2f}",
                            "wear_idle_release_ext4_cpu_s_per_hour": f"{cpu(idle10[2]):.2f}",
                            "wear_idle_release_tmpfs_cpu_s_per_hour": f"{cpu(cpu_only):.2f}",
                            "wear_cpu_resolution_s_per_hour": f"{3600 / tick / elapsed:.2f}"},
                           f"WEAR_SECONDS={seconds} python3 bench/wear.py BUILD")
        print()

        flowing, idle = per_day["d3-10m-flow"], max(per_day["d3-10m-idle"], per_day["d3-1m-idle"])
        for label, value, limit in (("service layout, 10 meters flowing", flowing, 50),
                                    ("service layout, idle (worse of 1 and 10 meters)", idle, 1)):
            verdict = "met" if value <= limit else f"MISSED by {value - limit:.2f} MiB/day ({value / limit:.1f}x)"
            print(f"- target {label} <= {limit} MiB/day: {value:.2f}, {verdict}")
        if 5 in with_companion:
            more = per_day["d5-10m-flow"] - flowing
            verdict = "met" if more <= 1 else f"MISSED by {more - 1:.2f} MiB/day"
            print(f"- target the companion (HTTP and MQTT{'' if mqtt_port else ', no broker found: MQTT off'}, "
                  f"10 meters flowing) adds <= 1 MiB/day to the service layout: {more:+.3f}, {verdict}")
        if 7 in with_companion or 8 in with_companion:
            history_figures(per_day, with_companion, writes_in_window, elapsed, mqtt_port)
        if 6 in with_companion:
            print(f"- the textfile every 15 s costs {per_day['d6-10m-flow'] - flowing:.2f} MiB/day more than the "
                  "service layout alone")
            if os.environ.get("FLOWMETERS_FIGURES"):  # doc/integrations.md's textfile
                figures.update({"wear_textfile_15s_system_mib_per_day": f"{per_day['d6-10m-flow']:.0f}",
                                "wear_textfile_15s_added_mib_per_day": f"{per_day['d6-10m-flow'] - flowing:.0f}"},
                               f"WEAR_SECONDS={seconds} python3 bench/wear.py BUILD (root)")
        if seconds < 65:
            print(f"- note: a {seconds} s window may hold no state save (at most one every 60 s): "
                  "figures for designs 3 and 4 are then too low")

        notes = []
        for c in everyone:
            if c.rc != 0:
                notes.append(f"{c.name}: exit status {c.rc} on SIGTERM, not 0")
            expected_flow = c.design != 1 and c.flowing
            value = readings[c.name]
            try:
                ok = (float(value) > 0) == c.flowing
            except ValueError:
                ok = False
            if not ok:
                notes.append(f"{c.name}: totalFlowS_0.txt read {value!r} at the end"
                             + (" (flow expected)" if expected_flow else ""))
            if c.design == 2:
                said = [l for l in c.stderr.splitlines() if "/var/lib/flowmeters" in l]
                notes.append(f"{c.name}: state directory read-only; stderr: "
                             + (repr(said[0]) if said else "nothing about /var/lib/flowmeters"))
            elif c.stderr.strip():
                notes.append(f"{c.name}: stderr: {c.stderr.strip()!r}")
            if c.companion:
                if c.companion_rc != 0:
                    notes.append(f"{c.name}: companion exit status {c.companion_rc} on SIGTERM, not 0")
                if c.companion_stderr.strip():
                    notes.append(f"{c.name}: companion stderr: {c.companion_stderr.strip()!r}")
            if c.name in states and states[c.name] is not None:
                (size, newest), (_, oldest) = states[c.name], states0[c.name]
                notes.append(f"{c.name}: state file totals " + (f"{size} bytes, {newest - oldest} saves in the window"
                                                                 if size >= 0 else "missing"))
        stopped = [c for c in everyone if c.design != 1 and c.rc == 0]
        notes.insert(0, f"{len(stopped)} of {sum(c.design != 1 for c in everyone)} daemons exited 0 on SIGTERM")
        print("notes:")
        for n in notes:
            print("- " + n)
    finally:
        scraping.append(1)
        for c in everyone:
            for p in (c.companion, c.proc):
                if p and p.poll() is None:
                    p.kill()
                    p.wait()
        if broker:
            broker.kill()
            broker.wait()
        for c in cases:
            if c.mnt:
                subprocess.run(["umount", c.mnt], capture_output=True)
        shutil.rmtree(root, ignore_errors=True)


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--in-place":
        return in_place_writer(sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1")
    if len(sys.argv) != 2:
        sys.exit("usage: wear.py BUILD_DIR")
    companion = os.path.abspath(os.path.join(sys.argv[1], "flowmeters-export"))
    if os.geteuid() != 0:
        sys.exit("bench/wear: needs root (loop devices, mounts)")
    if not os.environ.get("WEAR_PRIVATE_MOUNTS"):
        # Every mount of the run lives in a private namespace and goes with it.
        os.environ["WEAR_PRIVATE_MOUNTS"] = "1"
        os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable,
                              os.path.abspath(__file__), *sys.argv[1:]])
    sim = os.path.abspath(os.path.join(sys.argv[1], "flowmeters-sim"))
    if not os.access(sim, os.X_OK):
        sys.exit(f"bench/wear: no {sim}")
    # A stopped run still unmounts and removes its images.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    seconds = int(os.environ.get("WEAR_SECONDS", "300"))
    warmup = int(os.environ.get("WEAR_WARMUP", "10"))
    measure(sim, seconds, warmup, companion if os.access(companion, os.X_OK) else None)
    return 0


if __name__ == "__main__":
    sys.exit(main())
