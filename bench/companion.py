"""The companion's cost beside the daemon, for bench/run: flowmeters-export's CPU per hour
and RSS with ten meters flowing, with nobody looking and with five pages open, against
the node exporter's RSS, all measured in the same run.

usage: python3 bench/companion.py BUILD_DIR   (BUILD_DIR holds flowmeters-sim and flowmeters-export;
       COMPANION_SECONDS, default 60, is each window; root, or a user allowed user namespaces)

A page is what a browser opening / keeps: one /events stream read as it comes, and
/api/meters and /api/history fetched at the start and /api/history once a minute. The
node exporter (Debian's prometheus-node-exporter, default collectors) is scraped every
15 s, as by Prometheus, and so is the companion's /metrics.

Then the floods, FLOOD_SECONDS (default 15) each: 1000 connections opened at once, idle,
slow (a byte of a request every 5 s), /events streams read as they come and streams
never read (2 KiB receive buffers), from one loopback address or from four, while
/metrics is fetched every 100 ms from 127.0.0.1 on a new connection. Printed: the
connections still open at the end (the server closes the rest), /metrics' slowest
answer and failures, and the companion's RSS, its peak during the flood from VmRSS
every 100 ms.

Then a storm of Home Assistant's "online" (mosquitto, a companion on a data directory of
its own): RSS before and after, and MQTT's lag behind /api/meters
(COMPANION_STORM_ONLY=1: that alone).

Then a second companion with HTTP, MQTT (a mosquitto of the run's own, when there is
one) and the history on a SQLite file seeded with a year of hours for the ten meters:
its CPU per update (the daemon updates once a second) with nobody looking, the time of
/api/history.csv?step=hour (the year: 87,600 lines) and of the page's first load as a
browser makes it (bench/yearload.py), each best of five. The same two on an emulated
ARM1176: bench/arm1176.py.
"""
import json
import os
import resource
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from children import Child, sim_on_tmpfs, wait_until  # noqa: E402
from probes import cpu_seconds, free_port, get, status_kib, write_config, write_reading, write_settings  # noqa: E402
from yearload import best_of, first_load, seed_history  # noqa: E402

build = os.path.abspath(sys.argv[1])
sim = os.path.join(build, "flowmeters-sim")
companion = os.path.join(build, "flowmeters-export")
seconds = int(os.environ.get("COMPANION_SECONDS", "60"))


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


flood_seconds = int(os.environ.get("FLOOD_SECONDS", "15"))
EVENTS = b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n"


def connect(port, source, receive_buffer=0):
    s = socket.socket()
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.bind((source, 0))
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    s.setblocking(False)
    return s


def still_open(s):
    """Not ended by the server: no reset, no end of its data (what it sent may be unread)."""
    p = select.poll()
    p.register(s, select.POLLRDHUP)
    if any(e & (select.POLLRDHUP | select.POLLHUP | select.POLLERR) for _, e in p.poll(0)):
        return False
    return s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0


def flood(pid, port, kind, sources):
    """One flood: its connections, then /metrics fetched all along; the figures."""
    sockets, opened = [], 0
    for k in range(1000):
        try:
            s = connect(port, sources[k % len(sources)], 2048 if kind == "ignored" else 0)
        except OSError:
            continue
        opened += 1
        if kind in ("read", "ignored"):
            s.send(EVENTS)
        elif kind == "slow":
            s.send(b"G")
        sockets.append(s)
    stop, worst, failed, scrapes, peak = [], [0.0], [0], [0], [0]

    def scrape():
        while not stop:
            t = time.monotonic()
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5, source_address=("127.0.0.1", 0)) as c:
                    c.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                    answer = b""
                    while chunk := c.recv(65536):
                        answer += chunk
                ok = answer.startswith(b"HTTP/1.1 200")
            except OSError:
                ok = False
            worst[0] = max(worst[0], time.monotonic() - t)
            scrapes[0] += 1
            failed[0] += not ok
            time.sleep(0.1)

    scraper = threading.Thread(target=scrape)
    scraper.start()
    head = b"ET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    start, sent = time.monotonic(), 0
    while time.monotonic() - start < flood_seconds:
        peak[0] = max(peak[0], status_kib(pid, "VmRSS"))
        if kind == "read":
            for s in sockets:
                try:
                    while s.recv(65536):
                        pass
                except OSError:
                    pass
        elif kind == "slow" and time.monotonic() - start >= 5 * (sent + 1) and sent < len(head):
            for s in sockets:
                try:
                    s.send(head[sent:sent + 1])
                except OSError:
                    pass
            sent += 1
        time.sleep(0.1)
    held = sum(1 for s in sockets if still_open(s))
    stop.append(1)
    scraper.join()
    for s in sockets:
        s.close()
    time.sleep(1)  # the server reaps them
    return opened, held, worst[0], failed[0], scrapes[0], peak[0]


def floods(pid, port):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4096:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
    one, four = ["127.0.0.2"], ["127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"]
    print(f"floods of 1000 connections, {flood_seconds} s each, /metrics fetched every 100 ms from 127.0.0.1:")
    print("| flood | connections opened | held at the end | /metrics slowest, ms | /metrics failed | peak RSS KiB |")
    print("|---|---|---|---|---|---|")
    for name, kind, sources in [("idle, one address", "idle", one), ("idle, four addresses", "idle", four),
                                ("idle, the scraper's own address", "idle", ["127.0.0.1"]),
                                ("slow heads (a byte per 5 s), one address", "slow", one),
                                ("/events read, the scraper's own address", "read", ["127.0.0.1"]),
                                ("/events read, four addresses", "read", four),
                                ("/events never read, four addresses", "ignored", four)]:
        opened, held, worst, failed, scrapes, peak = flood(pid, port, kind, sources)
        print(f"| {name} | {opened} | {held} | {worst * 1000:.0f} | {failed} of {scrapes} | {peak} |")
    print(f"- peak RSS of the whole run (VmHWM): {status_kib(pid, 'VmHWM')} KiB")


class Mqtt:
    """A bare MQTT 3.1.1 client over a socket: QoS 0 publishes and subscriptions."""

    def __init__(self, port, client):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.buffer = b""
        self.send(0x10, self.text("MQTT") + bytes([4, 2, 0, 60]) + self.text(client))
        kind, _ = self.packet()
        assert kind >> 4 == 2, "no CONNACK"

    @staticmethod
    def text(t):
        b = t.encode()
        return len(b).to_bytes(2, "big") + b

    @staticmethod
    def packed(kind, body):
        n, length = len(body), b""
        while True:
            n, digit = n >> 7, n & 0x7F
            length += bytes([digit | (0x80 if n else 0)])
            if not n:
                return bytes([kind]) + length + body

    def send(self, kind, body):
        self.s.sendall(self.packed(kind, body))

    def publish(self, topic, payload, times=1):
        self.s.sendall(self.packed(0x30, self.text(topic) + payload.encode()) * times)

    def subscribe(self, topic):
        self.send(0x82, (1).to_bytes(2, "big") + self.text(topic) + b"\0")

    def packet(self, timeout=None):
        """(first byte, body) of the next packet, or (None, None) after timeout s."""
        self.s.settimeout(timeout)
        while True:
            if len(self.buffer) >= 2:
                n, shift, at = 0, 0, 1
                while at < len(self.buffer):
                    n |= (self.buffer[at] & 0x7F) << shift
                    shift += 7
                    at += 1
                    if not self.buffer[at - 1] & 0x80:
                        if len(self.buffer) >= at + n:
                            kind, body = self.buffer[0], self.buffer[at:at + n]
                            self.buffer = self.buffer[at + n:]
                            return kind, body
                        break
            try:
                data = self.s.recv(65536)
            except socket.timeout:
                return None, None
            if not data:
                return None, None
            self.buffer += data

    def message(self, timeout):
        """(topic, payload) of the next PUBLISH, or (None, None)."""
        end = time.monotonic() + timeout
        while True:
            kind, body = self.packet(max(0.001, end - time.monotonic()))
            if kind is None:
                return None, None
            if kind >> 4 == 3:
                n = int.from_bytes(body[:2], "big")
                skip = 2 if kind & 0x06 else 0
                return body[2:2 + n].decode(), body[2 + n + skip:].decode()


def storm(root):
    """Home Assistant's "online" 40000 times in a second: the companion's RSS before and
    after, and how far MQTT lags behind /api/meters while the meters change."""
    broker_exe = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
    if not os.access(broker_exe, os.X_OK):
        print("storm: no mosquitto: its figures are left out")
        return
    where = os.path.join(root, "storm")
    data = os.path.join(where, "data")
    os.makedirs(data)
    broker_port, http_port = free_port(), free_port()
    with open(os.path.join(where, "mosquitto.conf"), "w") as f:
        f.write(f"listener {broker_port} 127.0.0.1\npersistence false\nallow_anonymous true\nlog_dest none\n"
                + ("user root\n" if os.geteuid() == 0 else ""))
    write_settings(os.path.join(where, "settings.txt"), 10, 2)

    for k in range(10):
        write_reading(data, k, "100", "1")
    config = os.path.join(where, "export.conf")
    with open(config, "w") as f:
        f.write(f"settings_file = {where}/settings.txt\ndata_directory = {data}\nhttp_port = {http_port}\n"
                f"mqtt_host = 127.0.0.1\nmqtt_port = {broker_port}\ndevice_id = storm\n")
    os.chmod(config, 0o600)
    procs = []
    try:
        broker = subprocess.Popen([broker_exe, "-c", os.path.join(where, "mosquitto.conf")],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(broker)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", broker_port)).close()
                break
            except OSError:
                time.sleep(0.05)
        watcher = Mqtt(broker_port, "storm-watcher")
        watcher.subscribe("flowmeters/storm/meter/0/total")
        watcher.subscribe("flowmeters/storm/availability")
        export = subprocess.Popen([companion, config], stdout=subprocess.DEVNULL,
                                  stderr=open(os.path.join(where, "companion.err"), "w"))
        procs.append(export)
        while watcher.message(10) != ("flowmeters/storm/meter/0/total", "100"):
            pass
        time.sleep(1)
        before = status_kib(export.pid, "VmRSS")
        ha = Mqtt(broker_port, "storm-home-assistant")
        sent = time.monotonic()
        for _ in range(40):
            ha.publish("homeassistant/status", "online", 1000)
        spent = time.monotonic() - sent
        # Meter 0 changes every 0.2 s for 10 s: each value's arrival on /api/meters and on MQTT.
        worst, last = 0.0, None
        seen_http, seen_mqtt, republished = {}, {}, 0
        start = time.monotonic()
        end, change = start + 10, start
        value = 1000
        while time.monotonic() < end or (last not in seen_mqtt and time.monotonic() < end + 60):
            if time.monotonic() >= change and time.monotonic() < end:
                change += 0.2
                value += 1
                last = str(value)
                write_reading(data, 0, last, "1")
                for _ in range(50):
                    meters = json.loads(get(http_port, "/api/meters") or b"{}").get("meters", [])
                    if meters and meters[0].get("litres") == value:
                        seen_http[last] = time.monotonic()
                        break
                    time.sleep(0.004)
            topic, payload = watcher.message(max(0.001, min(0.2, change - time.monotonic())))
            while payload is not None:
                if topic.endswith("/availability"):
                    republished += 1
                else:
                    seen_mqtt.setdefault(payload, time.monotonic())
                topic, payload = watcher.message(0.001)
        if last in seen_mqtt and last in seen_http:
            worst = seen_mqtt[last] - seen_http[last]
        after = status_kib(export.pid, "VmRSS")
        lags = [seen_mqtt[v] - seen_http[v] for v in seen_http if v in seen_mqtt]
        print(f"storm: 40000 \"online\" on homeassistant/status (QoS 0, written in {spent:.2f} s), then meter 0"
              " changed every 0.2 s for 10 s:")
        print(f"- flowmeters-export RSS {before} KiB before, {after} KiB after ({(after - before) / 1024:+.2f} MiB)")
        print(f"- the last value on MQTT {worst:.3f} s after /api/meters"
              + (f"; worst of {len(lags)} values {max(lags):.3f} s" if lags else "; no value arrived")
              + (f"; {len(seen_http) - len(lags)} superseded before they went out" if len(lags) < len(seen_http) else ""))
        print(f"- {republished} full republishes went out for the storm")
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def main():
    if not os.access(companion, os.X_OK):
        print("companion: no flowmeters-export in the build: its figures are left out")
        return 0
    root = tempfile.mkdtemp(prefix="flowmeters-companion-")
    if os.environ.get("COMPANION_STORM_ONLY"):
        try:
            storm(root)
        finally:
            shutil.rmtree(root, ignore_errors=True)
        return 0
    procs = []
    try:
        write_settings(os.path.join(root, "settings.txt"), 10, 3)
        port = free_port()
        config = write_config(os.path.join(root, "export.conf"), f"{root}/settings.txt", "/var/lib/morvane/flowmeters",
                              port)
        # The daemon with its data directory on a tmpfs, as the service has it, in a
        # mount namespace of its own; the companion joins that namespace.
        daemon_child, nsenter = sim_on_tmpfs(sim, root, 3 * seconds + 60 + 9 * max(flood_seconds, 0), procs)
        export = subprocess.Popen(nsenter + [companion, config], stdout=subprocess.DEVNULL,
                                  stderr=open(os.path.join(root, "companion.err"), "w"))
        procs.append(export)
        node_port, node = free_port(), None
        exporter = shutil.which("prometheus-node-exporter")
        if exporter:
            node = subprocess.Popen([exporter, f"--web.listen-address=127.0.0.1:{node_port}"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(node)
        export_child = Child(export, "flowmeters-export", os.path.join(root, "companion.err"))
        wait_until(lambda: get(port, "/api/meters"), [daemon_child, export_child], "the companion's first answer",
                   timeout=30)
        others = [node_port] if node else []
        idle_cpu, idle_rss = window(export.pid, 0, port, others)
        export_child.check("the end of the first window")
        pages_cpu, pages_rss = window(export.pid, 5, port, others)
        export_child.check("the end of the second window")
        if flood_seconds > 0:
            floods(export.pid, port)
            print()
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
        config2 = write_config(os.path.join(root, "export2.conf"), f"{root}/settings.txt", "/var/lib/morvane/flowmeters",
                               port2, f"history_file = {history}\n" + mqtt_lines)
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
        load_s, load_bytes = best_of(first_load, port2)
        node_rss = status_kib(node.pid, "VmRSS") if node else None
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
        print(f"| first load of the page with the year (its files, /events' head, /api/meters, /api/history; "
              f"{load_bytes} bytes as sent), best of 5 | {load_s * 1000:.1f} ms |")
        print(f"- target CPU per update <= 150 us: {history_cpu / 3600 * 1e6:.0f} us, "
              f"{'met' if history_cpu / 3600 * 1e6 <= 150 else 'MISSED'}")
        print(f"- target a year of hours as CSV <= 200 ms: {min(csv_times) * 1000:.0f} ms, "
              f"{'met' if min(csv_times) <= 0.2 else 'MISSED'}")
        print(f"- target the first load with a year of history <= 200 ms: {load_s * 1000:.1f} ms, "
              f"{'met' if load_s <= 0.2 else 'MISSED'}")
        bench = os.path.join(build, "flowmeters-bench")
        if os.access(bench, os.X_OK):
            out = subprocess.run([bench, "--benchmark_filter=^(history|export)/", "--benchmark_format=json",
                                  "--benchmark_min_time=1"], capture_output=True, text=True).stdout
            found = {b["name"]: b for b in json.loads(out or '{"benchmarks": []}')["benchmarks"]}
            if "history/update_10_meters" in found:
                print("- history/update_10_meters (flowmeters-bench, in-process: readings into the minutes, hours and "
                      "days, the snapshot and the event's JSON; an hour's write every 3600): "
                      f"{found['history/update_10_meters']['cpu_time'] / 1000:.1f} us")
            if "export/read_10_meters" in found:
                print("- export/read_10_meters (flowmeters-bench, in-process: the 20 reading files of one update read "
                      f"from tmpfs): {found['export/read_10_meters']['cpu_time'] / 1000:.1f} us")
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
        print()
        storm(root)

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
