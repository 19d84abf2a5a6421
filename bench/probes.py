"""What the bench scripts ask of the machine alike: a free port on 127.0.0.1, a GET there,
a process's memory and CPU from /proc, the daemon's settings file as most runs give it,
its reading files, and a companion's config file."""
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
                + "calibrationFactor = '4.5'\nmeasSystem = '1'\nmeasType = '3'\n"
                + f"viewFormat = '{view_format}'\ndebug = '0'\n")


def write_reading(data, meter, total, rate):
    """A meter's reading files in data (total and rate as text), each replaced at once, as
    the daemon does."""
    for name, text in ((f"totalFlowS_{meter}.txt", total), (f"flowRate_{meter}.txt", rate)):
        path = os.path.join(data, name)
        with open(path + ".new", "w") as f:
            f.write(text)
        os.rename(path + ".new", path)


def write_config(path, settings, data, port, more=""):
    """A companion's config file at path, mode 0600: the daemon's settings file and data
    directory, HTTP on 127.0.0.1:port, then more lines. Its path."""
    with open(path, "w") as f:
        f.write(f"settings_file = {settings}\ndata_directory = {data}\nhttp_address = 127.0.0.1\n"
                f"http_port = {port}\n" + more)
    os.chmod(path, 0o600)
    return path
