"""The companion's cost beside the daemon, for bench/run: flowmeters-export's CPU per hour
and RSS with ten meters flowing, with nobody looking and with five pages open, against
the node exporter's RSS, all measured in the same run.

usage: python3 bench/companion.py BUILD_DIR   (BUILD_DIR holds flowmeters-sim and flowmeters-export;
       COMPANION_SECONDS, default 60, is each window; root, or a user allowed user namespaces)

A page is what a browser opening / keeps: one /events stream read as it comes, and
/api/meters and /api/history fetched at the start and /api/history once a minute. The
node exporter (Debian's prometheus-node-exporter, default collectors) is scraped every
15 s, as by Prometheus, and so is the companion's /metrics.

Then a second companion with HTTP, MQTT (a mosquitto of the run's own, when there is
one) and the history on a SQLite file seeded with a year of hours for the ten meters:
its CPU per update (the daemon updates once a second) with nobody looking, and the time
of /api/history.csv?step=hour (the year: 87,600 lines), best of five.
"""
import os
import re
import sqlite3
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

build = os.path.abspath(sys.argv[1])
sim = os.path.join(build, "flowmeters-sim")
companion = os.path.join(build, "flowmeters-export")
seconds = int(os.environ.get("COMPANION_SECONDS", "60"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kib(pid, field):
    return int(re.search(field + r":\s+(\d+) kB", open(f"/proc/{pid}/status").read()).group(1))


def cpu_seconds(pid):
    """Time on a CPU of all the process's threads, from the scheduler's ns counters."""
    ns = 0
    for t in os.listdir(f"/proc/{pid}/task"):
        ns += int(open(f"/proc/{pid}/task/{t}/schedstat").read().split()[0])
    return ns / 1e9


def get(port, path):
    try:
        return urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5).read()
    except OSError:
        return b""


def page(port, stop):
    """One open page: its event stream, and the history once a minute."""
    get(port, "/")
    get(port, "/app.js")
    get(port, "/api/meters")
    get(port, "/api/history")
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n")
    s.settimeout(1)
    last = time.monotonic()
    while not stop:
        try:
            if not s.recv(65536):
                break
        except socket.timeout:
            pass
        if time.monotonic() - last >= 60:
            get(port, "/api/history")
            last = time.monotonic()
    s.close()


def scraper(ports, stop):
    while not stop:
        for port in ports:
            get(port, "/metrics")
        time.sleep(15)


def seed_history(path, hours):
    """A history file as flowmeters-export writes it, with `hours` hours before this one
    for 10 meters; the totals above any the daemon reaches, so its first reading is a reset."""
    now = int(time.time())
    this_hour = now - now % 3600  # the local hour in zones a whole number of hours off UTC
    db = sqlite3.connect(path)
    db.executescript("PRAGMA application_id=1181502840; PRAGMA user_version=1;"
                     "CREATE TABLE hours(start INTEGER NOT NULL, meter INTEGER NOT NULL, litres REAL NOT NULL,"
                     " total REAL NOT NULL, updated REAL NOT NULL, gap INTEGER NOT NULL DEFAULT 0,"
                     " PRIMARY KEY(start, meter)) WITHOUT ROWID;"
                     "CREATE TABLE facts(key TEXT PRIMARY KEY, value) WITHOUT ROWID;")
    db.execute("INSERT INTO facts VALUES('since', ?)", (this_hour - hours * 3600,))
    db.executemany("INSERT INTO hours VALUES(?,?,?,?,?,0)",
                   ((this_hour - h * 3600, m, 0.5 + (h * 7 + m) % 13, 1e12, this_hour - h * 3600)
                    for h in range(hours, 0, -1) for m in range(10)))
    db.commit()
    db.close()


def gzip_get(port, path):
    """The body as sent to a browser that takes gzip."""
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", headers={"Accept-Encoding": "gzip"})
    try:
        return urllib.request.urlopen(request, timeout=5).read()
    except OSError:
        return b""


def timed_get(port, path):
    started = time.monotonic()
    body = get(port, path)
    return time.monotonic() - started, body


def window(pid, pages, port, others):
    stop = []
    threads = [threading.Thread(target=page, args=(port, stop)) for _ in range(pages)]
    threads.append(threading.Thread(target=scraper, args=([port] + others, stop)))
    for t in threads:
        t.start()
    time.sleep(2)  # the pages have loaded
    cpu0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    cpu1, t1 = cpu_seconds(pid), time.monotonic()
    rss = status_kib(pid, "VmRSS")
    stop.append(1)
    for t in threads:
        t.join()
    return (cpu1 - cpu0) * 3600 / (t1 - t0), rss


def main():
    if not os.access(companion, os.X_OK):
        print("companion: no flowmeters-export in the build: its figures are left out")
        return 0
    root = tempfile.mkdtemp(prefix="flowmeters-companion-")
    procs = []
    try:
        with open(os.path.join(root, "settings.txt"), "w") as f:
            f.write("totalFlowMeters = '10'\n" + "".join(f"flow_GPIO = '{5 + k}'\n" for k in range(10))
                    + "calibrationFactor = '4.5'\nmeasSystem = '1'\nmeasType = '3'\nviewFormat = '3'\ndebug = '0'\n")
        port = free_port()
        config = os.path.join(root, "export.conf")
        with open(config, "w") as f:
            f.write(f"settings_file = {root}/settings.txt\ndata_directory = /var/lib/morvane/flowmeters\n"
                    f"http_address = 127.0.0.1\nhttp_port = {port}\n")
        os.chmod(config, 0o600)
        # The daemon with its data directory on a tmpfs, as the service has it, in a
        # mount namespace of its own; the companion joins that namespace.
        user = [] if os.geteuid() == 0 else ["--map-root-user"]
        script = ('mount -t tmpfs tmpfs /var/lib && mkdir -p /var/lib/morvane/flowmeters /var/lib/flowmeters && '
                  'mount -t tmpfs tmpfs /var/lib/morvane/flowmeters && exec "$1"')
        daemon = subprocess.Popen(["unshare", *user, "--mount", "--propagation", "private", "sh", "-c", script,
                                   "sh", sim], cwd=root, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=open(os.path.join(root, "daemon.err"), "w"), text=True)
        procs.append(daemon)
        total = 3 * seconds + 60
        daemon.stdin.write("".join(f"{5 + k} {45 * total} {total * 1000}\n" for k in range(10)))
        daemon.stdin.flush()
        time.sleep(0.5)
        nsenter = ["nsenter", *(["--preserve-credentials", "-U"] if user else []), "-t", str(daemon.pid), "-m", "--"]
        export = subprocess.Popen(nsenter + [companion, config], stdout=subprocess.DEVNULL,
                                  stderr=open(os.path.join(root, "companion.err"), "w"))
        procs.append(export)
        node_port, node = free_port(), None
        exporter = shutil.which("prometheus-node-exporter")
        if exporter:
            node = subprocess.Popen([exporter, f"--web.listen-address=127.0.0.1:{node_port}"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(node)
        for _ in range(50):
            if get(port, "/api/meters"):
                break
            time.sleep(0.1)
        if export.poll() is not None:
            sys.exit("companion: flowmeters-export ended: " + open(os.path.join(root, "companion.err")).read()
                     + open(os.path.join(root, "daemon.err")).read())
        others = [node_port] if node else []
        idle_cpu, idle_rss = window(export.pid, 0, port, others)
        pages_cpu, pages_rss = window(export.pid, 5, port, others)
        export.terminate()
        export.wait(10)

        # The second companion: HTTP, MQTT and the history on a file of a year of hours.
        mosquitto = shutil.which("mosquitto", path="/usr/sbin:/usr/bin")
        mqtt_lines = ""
        if mosquitto:
            mqtt_port = free_port()
            with open(os.path.join(root, "mosquitto.conf"), "w") as f:
                f.write(f"listener {mqtt_port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
            procs.append(subprocess.Popen([mosquitto, "-c", os.path.join(root, "mosquitto.conf")],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            mqtt_lines = f"mqtt_host = 127.0.0.1\nmqtt_port = {mqtt_port}\ndevice_id = bench\n"
            time.sleep(0.3)
        history = os.path.join(root, "history.sqlite")
        seed_history(history, 365 * 24)
        port2 = free_port()
        config2 = os.path.join(root, "export2.conf")
        with open(config2, "w") as f:
            f.write(f"settings_file = {root}/settings.txt\ndata_directory = /var/lib/morvane/flowmeters\n"
                    f"http_address = 127.0.0.1\nhttp_port = {port2}\nhistory_file = {history}\n" + mqtt_lines)
        os.chmod(config2, 0o600)
        export2 = subprocess.Popen(nsenter + [companion, config2], stdout=subprocess.DEVNULL,
                                   stderr=open(os.path.join(root, "companion2.err"), "w"))
        procs.append(export2)
        for _ in range(50):
            if get(port2, "/api/meters"):
                break
            time.sleep(0.1)
        history_cpu, history_rss = window(export2.pid, 0, port2, [])
        csv_times, csv = [], b""
        for _ in range(5):
            took, csv = timed_get(port2, "/api/history.csv?step=hour")
            csv_times.append(took)
        csv_lines = csv.count(b"\n") - 1
        node_rss = status_kib(node.pid, "VmRSS") if node else None
        import json
        readings = json.loads(get(port2, "/api/meters") or b"{}").get("meters", [])
        flowing = sum(1 for m in readings if m.get("rate", 0) > 0)
        print(f"companion, 10 meters flowing, {seconds} s windows, /metrics scraped every 15 s:")
        print("| figure | CPU s per hour (all threads, schedstat) | RSS KiB |")
        print("|---|---|---|")
        print(f"| flowmeters-export, no page open | {idle_cpu:.2f} | {idle_rss} |")
        print(f"| flowmeters-export, 5 pages open | {pages_cpu:.2f} | {pages_rss} |")
        print(f"| prometheus-node-exporter, default collectors, same run | - | {node_rss if node_rss else 'not found'} |")
        print(f"- {flowing} of {len(readings)} meters flowing at the end, as /api/meters says")
        print()
        print(f"companion with HTTP, {'MQTT' if mqtt_lines else 'no MQTT (no mosquitto found)'} and the history "
              f"(a SQLite file of a year of hours for 10 meters), no page open, {seconds} s window:")
        print("| figure | value |")
        print("|---|---|")
        print(f"| CPU per update (one a second), all threads | {history_cpu / 3600 * 1e6:.0f} us |")
        print(f"| CPU s per hour | {history_cpu:.2f} |")
        print(f"| RSS | {history_rss} KiB |")
        print(f"| /api/history.csv?step=hour, {csv_lines} lines, {len(csv) / 1024:.0f} KiB, best of 5 | "
              f"{min(csv_times) * 1000:.0f} ms |")
        print(f"- target CPU per update <= 150 us: {history_cpu / 3600 * 1e6:.0f} us, "
              f"{'met' if history_cpu / 3600 * 1e6 <= 150 else 'MISSED'}")
        print(f"- target a year of hours as CSV <= 200 ms: {min(csv_times) * 1000:.0f} ms, "
              f"{'met' if min(csv_times) <= 0.2 else 'MISSED'}")
        bench = os.path.join(build, "flowmeters-bench")
        if os.access(bench, os.X_OK):
            import json as j
            out = subprocess.run([bench, "--benchmark_filter=^history/", "--benchmark_format=json",
                                  "--benchmark_min_time=1"], capture_output=True, text=True).stdout
            found = {b["name"]: b for b in j.loads(out or '{"benchmarks": []}')["benchmarks"]}
            if "history/update_10_meters" in found:
                print("- history/update_10_meters (flowmeters-bench, in-process: readings into the minutes, hours and "
                      "days, the snapshot and the event's JSON; an hour's write every 3600): "
                      f"{found['history/update_10_meters']['cpu_time'] / 1000:.1f} us")
            day = found.get("history/day_of_minutes_json")
            if day:
                files = sum(len(gzip_get(port2, p)) for p in ("/", "/app.js", "/style.css"))
                print(f"- a full day of minutes for 10 meters, every minute different (flowmeters-bench, "
                      f"history/day_of_minutes_json): /api/history {day['json_bytes']:.0f} bytes, gzipped "
                      f"{day['gzip_bytes']:.0f}; the page's three files gzipped {files}; cold load without headers "
                      f"{files + day['gzip_bytes']:.0f} bytes (target 20 KB)")
        err2 = open(os.path.join(root, "companion2.err")).read().strip()
        if err2:
            print(f"- the second companion said: {err2!r}")

    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
