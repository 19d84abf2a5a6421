"""What the bench scripts ask of the machine alike: a free port on 127.0.0.1, a GET there,
a process's memory and CPU from /proc, and the daemon's settings file as most runs give
it."""
import os
import re
import socket
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(port, path):
    """The body of http://127.0.0.1:port/path; b"" when it fails."""
    try:
        return urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5).read()
    except OSError:
        return b""


def status_kib(pid, field):
    """A field of /proc/PID/status in KiB (VmRSS, VmHWM)."""
    return int(re.search(field + r":\s+(\d+) kB", open(f"/proc/{pid}/status").read()).group(1))


def cpu_seconds(pid):
    """Time on a CPU of all the process's threads, from the scheduler's ns counters."""
    ns = 0
    for t in os.listdir(f"/proc/{pid}/task"):
        ns += int(open(f"/proc/{pid}/task/{t}/schedstat").read().split()[0])
    return ns / 1e9


def write_settings(path, meters, view_format, gpios=range(5, 15)):
    """The daemon's settings file at path: meters meters counted of the ten GPIO slots
    (5 to 14 by default), 4.5 pulses a second per L/min, litres, viewFormat view_format."""
    with open(path, "w") as f:
        f.write(f"totalFlowMeters = '{meters}'\n" + "".join(f"flow_GPIO = '{g}'\n" for g in gpios)
                + f"calibrationFactor = '4.5'\nmeasSystem = '1'\nmeasType = '3'\nviewFormat = '{view_format}'\ndebug = '0'\n")
