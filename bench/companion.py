"""The companion's cost beside the daemon, for bench/run: flowmeters-export's CPU per hour
and RSS with ten meters flowing, with nobody looking and with five pages open, against
the node exporter's RSS, all measured in the same run.

usage: python3 bench/companion.py BUILD_DIR   (BUILD_DIR holds flowmeters-sim and flowmeters-export;
       COMPANION_SECONDS, default 60, is each window; root, or a user allowed user namespaces)

A page is what a browser opening / keeps: one /events stream read as it comes, and
/api/meters and /api/history fetched at the start and /api/history once a minute. The
node exporter (Debian's prometheus-node-exporter, default collectors) is scraped every
15 s, as by Prometheus, and so is the companion's /metrics. Then a storm of Home
Assistant's "online" (mosquitto, a companion on a data directory of its own): RSS before
and after, and MQTT's lag behind /api/meters (COMPANION_STORM_ONLY=1: that alone).
"""
import json
import os
import re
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
    with open(os.path.join(where, "settings.txt"), "w") as f:
        f.write("totalFlowMeters = '10'\n" + "".join(f"flow_GPIO = '{5 + k}'\n" for k in range(10))
                + "calibrationFactor = '4.5'\nmeasSystem = '1'\nmeasType = '3'\nviewFormat = '2'\ndebug = '0'\n")

    def reading(meter, total, rate):
        for name, text in ((f"totalFlowS_{meter}.txt", total), (f"flowRate_{meter}.txt", rate)):
            path = os.path.join(data, name)
            with open(path + ".new", "w") as f:
                f.write(text)
            os.rename(path + ".new", path)

    for k in range(10):
        reading(k, "100", "1")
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
                reading(0, last, "1")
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
        total = 2 * seconds + 30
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
        node_rss = status_kib(node.pid, "VmRSS") if node else None
        readings = json.loads(get(port, "/api/meters") or b"{}").get("meters", [])
        flowing = sum(1 for m in readings if m.get("rate", 0) > 0)
        print(f"companion, 10 meters flowing, {seconds} s windows, /metrics scraped every 15 s:")
        print("| figure | CPU s per hour (all threads, schedstat) | RSS KiB |")
        print("|---|---|---|")
        print(f"| flowmeters-export, no page open | {idle_cpu:.2f} | {idle_rss} |")
        print(f"| flowmeters-export, 5 pages open | {pages_cpu:.2f} | {pages_rss} |")
        print(f"| prometheus-node-exporter, default collectors, same run | - | {node_rss if node_rss else 'not found'} |")
        print(f"- {flowing} of {len(readings)} meters flowing at the end, as /api/meters says")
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
