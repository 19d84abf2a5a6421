"""Runs the measurements behind bench/run and prints its table."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from children import Child  # noqa: E402
import figures  # noqa: E402

build = sys.argv[1]
bench = os.path.join(build, "flowmeters-bench")
sim = os.path.join(build, "flowmeters-sim")
idle_seconds = int(os.environ.get("IDLE_SECONDS", "60"))
rows = []


def row(figure, ours, simple="", ratio=""):
    rows.append((figure, ours, simple, ratio))


def benchmarks():
    out = subprocess.run([bench, "--benchmark_filter=^(capture|update|pass)/", "--benchmark_format=json",
                          "--benchmark_min_time=0.5"], check=True, capture_output=True, text=True).stdout
    return {b["name"].split("/manual_time")[0]: b for b in json.loads(out)["benchmarks"]}


def syscalls(name):
    """System calls of one iteration: the difference of runs of 2000 and 1000 iterations."""
    if not shutil.which("strace"):
        return None
    counts = []
    for suffix in ("", "2"):
        with tempfile.NamedTemporaryFile() as log:
            subprocess.run(["strace", "-f", "-c", "-o", log.name, bench,
                            f"--benchmark_filter=^syscalls/update/{name}{suffix}/"],
                           check=True, capture_output=True)
            total = [l for l in open(log.name) if l.split()[-1:] == ["total"]][0].split()
            counts.append(int(total[3]))
    return (counts[1] - counts[0]) / 1000


def settings(meters, debug):
    lines = [f"totalFlowMeters = '{meters}'"]
    lines += [f"flow_GPIO = '{5 + k if k < meters else 0}'" for k in range(10)]
    lines += ["calibrationFactor = '4.5'", "measSystem = '1'", "measType = '3'", "viewFormat = '3'",
              f"debug = '{debug}'"]
    return "\n".join(lines) + "\n"


def start_daemon(work, data, debug):
    """flowmeters-sim with ten meters in a mount namespace, its data directory on data."""
    with open(os.path.join(work, "settings.txt"), "w") as f:
        f.write(settings(10, debug))
    place = ('mount -t tmpfs tmpfs /var/lib/morvane/flowmeters' if data == "tmpfs"
             else 'mount --bind "$1" /var/lib/morvane/flowmeters')
    script = ('mount -t tmpfs tmpfs /var/lib && mkdir -p /var/lib/morvane/flowmeters && '
              + place + ' && date +%s.%N >&2 && exec "$2"')
    user = [] if os.geteuid() == 0 else ["--map-root-user"]
    return Child(subprocess.Popen(["unshare", *user, "--mount", "--propagation", "private", "sh", "-c", script,
                                   "sh", data, sim], cwd=work, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True), "flowmeters-sim")


def exec_time(daemon):
    """The time the script printed just before it started the daemon."""
    line = daemon.read_line(daemon.proc.stderr, "its start time")
    try:
        return float(line)
    except ValueError:  # the mounts failed: the shell ends with its error
        daemon.fail("its start time, after: " + line.strip())


def startup(work, data):
    """Exec to the first pass: the first update comes one pass interval after it."""
    daemon = start_daemon(work, data, 1)
    started = exec_time(daemon)
    while daemon.read_line(daemon.proc.stdout, "the settings echo").strip() != "debug             = 1":
        pass
    daemon.read_line(daemon.proc.stdout, "the first update")
    first_update = time.time()
    daemon.proc.kill()
    daemon.proc.wait()
    return (first_update - started) * 1000 - 1001


def tasks(pid):
    return [os.path.join(f"/proc/{pid}/task", t) for t in os.listdir(f"/proc/{pid}/task")]


def idle(work, data):
    daemon = start_daemon(work, data, 0)
    exec_time(daemon)
    time.sleep(1.5)
    daemon.check("the idle run")
    pid = daemon.proc.pid
    def sample():
        ns = 0
        switches = 0
        for t in tasks(pid):
            ns += int(open(t + "/schedstat").read().split()[0])
            status = open(t + "/status").read()
            switches += sum(int(v) for v in re.findall(r"ctxt_switches:\s+(\d+)", status))
        return ns, switches
    t0, (ns0, sw0) = time.time(), sample()
    time.sleep(idle_seconds)
    daemon.check("the end of the idle run")
    t1, (ns1, sw1) = time.time(), sample()
    hwm = int(re.search(r"VmHWM:\s+(\d+) kB", open(f"/proc/{pid}/status").read()).group(1))
    daemon.proc.kill()
    daemon.proc.wait()
    seconds = t1 - t0
    return {"cpu_s_per_hour": (ns1 - ns0) / 1e9 * 3600 / seconds,
            "wakeups": (sw1 - sw0) / seconds,
            "hwm_kib": hwm}


b = benchmarks()
ours, simple = b["capture/ours"], b["capture/one_event_per_read"]
row("capture: edges per second, one core", f"{ours['items_per_second'] / 1e6:.1f} M",
    f"{simple['items_per_second'] / 1e6:.1f} M", f"{ours['items_per_second'] / simple['items_per_second']:.0f}x")
row("capture: ns per edge", f"{1e9 / ours['items_per_second']:.1f}", f"{1e9 / simple['items_per_second']:.1f}",
    f"{simple['items_per_second'] / ours['items_per_second']:.3f}")
row("capture: system calls per edge", f"{ours['syscalls_per_edge']:.4f}", f"{simple['syscalls_per_edge']:.0f}",
    f"{ours['syscalls_per_edge'] / simple['syscalls_per_edge']:.4f}")
for name, label in (("update", "one meter update, tmpfs"), ("pass", "pass of ten meters, tmpfs")):
    o, s = b[f"{name}/ours"], b[f"{name}/in_place"]
    row(f"{label}: µs (atomic replace vs in place)", f"{o['real_time'] / 1000:.1f}", f"{s['real_time'] / 1000:.1f}",
        f"{o['real_time'] / s['real_time']:.2f}")
calls_ours, calls_simple = syscalls("ours"), syscalls("in_place")
if calls_ours is not None:
    row("one meter update: system calls", f"{calls_ours:.0f}", f"{calls_simple:.0f}",
        f"{calls_ours / calls_simple:.2f}")
row("heap allocations per pass, steady state", f"{b['pass/ours']['allocations_per_pass']:.0f}",
    f"{b['pass/in_place']['allocations_per_pass']:.0f}", "")
row("heap allocations per pass, 60 s rate period on every meter",
    f"{b['pass/rate_period']['allocations_per_pass']:.0f}", "", "")
row("user-space share of a pass's CPU, tmpfs", f"{b['pass/ours']['user_share'] * 100:.1f} %",
    f"{b['pass/in_place']['user_share'] * 100:.1f} %", "")

root = tempfile.mkdtemp(prefix="flowmeters-bench-")
try:
    work, data = os.path.join(root, "work"), os.path.join(root, "data")
    os.makedirs(work)
    os.makedirs(data)
    starts = sorted(startup(work, data) for _ in range(5))
    row("start-up, exec to first pass, ten meters (median of 5), ms", f"{starts[2]:.1f}",
        "10000 (the replaced library sleeps 1 s a handler; not run)", f"{starts[2] / 10000:.4f}")
    idles = {}
    for place, where in (("tmpfs", "tmpfs"), (data, "disk")):
        i = idles[where] = idle(work, place)
        row(f"idle, ten meters, no flow, data on {where} ({idle_seconds} s): CPU s per hour",
            f"{i['cpu_s_per_hour']:.2f}", "", "")
        row(f"idle, data on {where}: wake-ups per second, all threads", f"{i['wakeups']:.2f}", "", "")
        row(f"idle, data on {where}: peak resident memory", f"{i['hwm_kib'] / 1024:.2f} MiB", "", "")
finally:
    shutil.rmtree(root, ignore_errors=True)
# The figures the docs quote, into bench/figures.txt when asked (bench/figures.py).
if os.environ.get("FLOWMETERS_FIGURES"):
    figures.update({"idle_tmpfs_cpu_s_per_hour": f"{idles['tmpfs']['cpu_s_per_hour']:.2f}",
                    "idle_tmpfs_wakeups_per_s": f"{idles['tmpfs']['wakeups']:.2f}",
                    "idle_disk_cpu_s_per_hour": f"{idles['disk']['cpu_s_per_hour']:.2f}",
                    "idle_disk_wakeups_per_s": f"{idles['disk']['wakeups']:.1f}",
                    "idle_tmpfs_peak_rss_mib": f"{idles['tmpfs']['hwm_kib'] / 1024:.2f}"},
                   f"IDLE_SECONDS={idle_seconds} python3 bench/report.py BUILD")

width = [max(len(r[k]) for r in rows + [("figure", "ours", "simple design", "ratio")]) for k in range(4)]
print("| " + " | ".join(h.ljust(w) for h, w in zip(("figure", "ours", "simple design", "ratio"), width)) + " |")
print("|" + "|".join("-" * (w + 2) for w in width) + "|")
for r in rows:
    print("| " + " | ".join(c.ljust(w) for c, w in zip(r, width)) + " |")
