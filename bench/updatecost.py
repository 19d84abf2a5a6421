"""What one of the companion's updates costs, part by part (doc/performance.md), all side
by side on one daemon's ten flowing meters (flowmeters-sim, its data directory on a
tmpfs as the service has it), so that the machine's load falls on every part alike:

- flowmeters-export with HTTP alone (the history in memory);
- flowmeters-export with HTTP and MQTT (a mosquitto of the run's own), QoS 1 as built;
- with UPDATE_QOS0=1, the same from a copy of the source whose MQTT publishes at QoS 0
  (every publish: an upper bound of what QoS 0 for the values saves), built Release in
  BUILD_DIR/qos0 the first time (about a minute) and reused after;
- two readers in C of the daemon's files, woken once a second by a timer: one reads one
  file, the other the 20 files the companion reads (flowRate_N and totalFlowS_N), each
  as the companion does (openat from the directory kept open, fstat, read, close).

Each part's CPU (all threads, the scheduler's counters) over UPDATE_SECONDS (default 60)
after a 5 s warm-up; the daemon updates once a second, so CPU per second is CPU per
update. /metrics of each companion is fetched every 15 s, as by Prometheus. A subscriber
counts the values each MQTT companion publishes in the window (retained ones at the
start left out).

usage: python3 bench/updatecost.py BUILD_DIR   (BUILD_DIR: flowmeters-sim, flowmeters-export;
       root, or a user allowed user namespaces; needs mosquitto and a C compiler)
"""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from children import Child, sim_on_tmpfs, wait_until  # noqa: E402
from probes import cpu_seconds, free_port, get, write_config, write_settings  # noqa: E402

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.abspath(sys.argv[1])
sim = os.path.join(build, "flowmeters-sim")
companion = os.path.join(build, "flowmeters-export")
seconds = int(os.environ.get("UPDATE_SECONDS", "60"))

READER = r"""
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
int main(int argc, char** argv)
{
    int dir = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC), files = atoi(argv[2]);
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        for (int k = 0; k < files; ++k) {
            char name[32], text[64];
            snprintf(name, sizeof name, k % 2 ? "totalFlowS_%d.txt" : "flowRate_%d.txt", k / 2);
            int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
            struct stat st;
            if (fd < 0 || fstat(fd, &st) != 0 || read(fd, text, sizeof text) < 0)
                return 1;
            close(fd);
        }
        next.tv_sec += 1;
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
    }
}
"""


def qos0_build():
    """BUILD_DIR/qos0: flowmeters-export from a copy of the source publishing at QoS 0."""
    out = os.path.join(build, "qos0")
    binary = os.path.join(out, "tree", "flowmeters-export")
    if os.access(binary, os.X_OK):
        return binary
    source = os.path.join(out, "source")
    shutil.rmtree(source, ignore_errors=True)
    shutil.copytree(top, source, ignore=shutil.ignore_patterns(".git", "build*", "node_modules"))
    mqtt = os.path.join(source, "src", "export", "mqtt.cpp")
    text = open(mqtt).read()
    if "constexpr int qos = 1;" not in text:
        sys.exit("updatecost: src/export/mqtt.cpp has no 'constexpr int qos = 1;' to make 0")
    open(mqtt, "w").write(text.replace("constexpr int qos = 1;", "constexpr int qos = 0;"))
    tree = os.path.join(out, "tree")
    subprocess.run(["cmake", "-S", source, "-B", tree, "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", tree, "-j", str(os.cpu_count()), "--target", "flowmeters-export"],
                   check=True, stdout=subprocess.DEVNULL)
    return binary


def count_publishes(port, counts, stop, started):
    """An MQTT 3.1.1 subscriber to flowmeters/#, QoS 0: per device id, the publishes
    that are not retained, once started is set."""
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(1)

    def text(t):
        return struct.pack("!H", len(t)) + t.encode()

    def send(kind, body):
        size, head = len(body), bytes([kind])
        while True:
            byte, size = size % 128, size // 128
            head += bytes([byte | (128 if size else 0)])
            if not size:
                break
        s.sendall(head + body)

    send(0x10, text("MQTT") + bytes([4, 2]) + struct.pack("!H", 60) + text("updatecost"))
    send(0x82, struct.pack("!H", 1) + text("flowmeters/#") + bytes([0]))
    data = b""
    while not stop:
        try:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        except socket.timeout:
            continue
        while len(data) >= 2:
            size, shift, at = 0, 0, 1
            while at < len(data) and data[at] & 128:
                size += (data[at] & 127) << shift
                shift, at = shift + 7, at + 1
            if at >= len(data):
                break
            size += (data[at] & 127) << shift
            at += 1
            if len(data) < at + size:
                break
            kind, body, data = data[0], data[at:at + size], data[at + size:]
            if kind >> 4 == 3 and not kind & 1 and started:
                topic = body[2:2 + struct.unpack("!H", body[:2])[0]].decode()
                device, kind = topic.split("/")[1], topic.split("/")[-1]
                counts[device] = counts.get(device, 0) + 1
                counts[(device, kind)] = counts.get((device, kind), 0) + 1
    s.close()


def main():
    mosquitto = shutil.which("mosquitto", path="/usr/sbin:/usr/bin")
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not mosquitto or not compiler:
        print("updatecost: needs mosquitto and a C compiler")
        return 1
    qos0 = qos0_build() if os.environ.get("UPDATE_QOS0") else None
    root = tempfile.mkdtemp(prefix="flowmeters-updatecost-")
    procs, stop = [], []
    try:
        with open(os.path.join(root, "reader.c"), "w") as f:
            f.write(READER)
        reader = os.path.join(root, "reader")
        subprocess.run([compiler, "-O2", "-o", reader, os.path.join(root, "reader.c")], check=True)
        write_settings(os.path.join(root, "settings.txt"), 10, 3)
        daemon_child, nsenter = sim_on_tmpfs(sim, root, seconds + 120, procs)
        mqtt_port = free_port()
        with open(os.path.join(root, "mosquitto.conf"), "w") as f:
            f.write(f"listener {mqtt_port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
        procs.append(subprocess.Popen([mosquitto, "-c", os.path.join(root, "mosquitto.conf")],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(0.3)
        parts, ports = [], []
        for name, binary, device in [("HTTP alone", companion, None), ("HTTP and MQTT, QoS 1", companion, "q1"),
                                     ("HTTP and MQTT, QoS 0", qos0, "q0")]:
            if not binary:
                continue
            port = free_port()
            config = write_config(os.path.join(root, f"{len(parts)}.conf"), f"{root}/settings.txt",
                                  "/var/lib/morvane/flowmeters", port,
                                  (f"mqtt_host = 127.0.0.1\nmqtt_port = {mqtt_port}\ndevice_id = {device}\n"
                                   if device else ""))
            err = os.path.join(root, f"{len(parts)}.err")
            p = subprocess.Popen(nsenter + [binary, config], stdout=subprocess.DEVNULL, stderr=open(err, "w"))
            procs.append(p)
            wait_until(lambda: get(port, "/api/meters"), [daemon_child, Child(p, "flowmeters-export", err)],
                       f"the first answer of the companion with {name}", timeout=30)
            parts.append((name, p.pid, device))
            ports.append(port)
        for files in (1, 20):
            p = subprocess.Popen(nsenter + [reader, "/var/lib/morvane/flowmeters", str(files)])
            procs.append(p)
            parts.append((f"a reader of {files} file{'s' if files > 1 else ''} a second", p.pid, None))
        counts, started = {}, []
        subscriber = threading.Thread(target=count_publishes, args=(mqtt_port, counts, stop, started))
        subscriber.start()

        def scrape():
            while not stop:
                for port in ports:
                    get(port, "/metrics")
                for _ in range(150):
                    if stop:
                        return
                    time.sleep(0.1)

        scraper = threading.Thread(target=scrape)
        scraper.start()
        time.sleep(5)
        before = [cpu_seconds(pid) for _, pid, _ in parts]
        started.append(1)
        t0 = time.monotonic()
        time.sleep(seconds)
        after = [cpu_seconds(pid) for _, pid, _ in parts]
        spent = time.monotonic() - t0
        published = dict(counts)
        daemon_child.check("the end of the window")
        print(f"one update's parts, side by side, 10 meters flowing, a {seconds} s window "
              f"(on {len(os.sched_getaffinity(0))} of the machine's {os.cpu_count()} CPUs, "
              f"load average {os.getloadavg()[0]:.1f} at the end):")
        print("| part | CPU per update, us | CPU s per hour | values published per update |")
        print("|---|---|---|---|")
        cost = {}
        for (name, _, device), a, b in zip(parts, before, after):
            cost[name] = (b - a) / spent
            shown = f"{published.get(device, 0) / spent:.1f}" if device else "-"
            print(f"| {name} | {cost[name] * 1e6:.0f} | {cost[name] * 3600:.2f} | {shown} |")
        for device in ("q1", "q0"):
            kinds = sorted((k[1], n) for k, n in published.items() if isinstance(k, tuple) and k[0] == device)
            if kinds:
                print(f"- {device}'s values per update, by topic's last level: "
                      + ", ".join(f"{kind} {n / spent:.1f}" for kind, n in kinds))
        print(f"- MQTT's part of an update: {(cost['HTTP and MQTT, QoS 1'] - cost['HTTP alone']) * 1e6:.0f} us")
        if "HTTP and MQTT, QoS 0" in cost:
            print(f"- what QoS 0 saves: {(cost['HTTP and MQTT, QoS 1'] - cost['HTTP and MQTT, QoS 0']) * 1e6:.0f} us")
        return 0
    finally:
        stop.append(1)
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(root, ignore_errors=True)


sys.exit(main())
