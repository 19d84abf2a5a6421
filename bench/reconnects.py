"""/metrics under a flood that comes back: 1000 connections from 127.0.0.1 to 127.0.0.8, a
quarter each idle, slow (a byte of a request head every 5 s), /events streams read as
they come and /events streams never read (4096-byte receive buffers); each connection
the server closes is made again a second later, as a browser's EventSource or a
reconnecting client does. Meanwhile /metrics is fetched from 127.0.0.1 on a new
connection every SCRAPE_EVERY s (default 1), SCRAPES times (default 30), each given 5 s.

usage: python3 bench/reconnects.py BUILD_DIR   (BUILD_DIR holds flowmeters-export;
       FLOWMETERS_FIGURES=bench/figures.txt writes the figures, NAME_PREFIX their names'
       start, default reconnect_flood; VERBOSE=1 says each scrape slower than 100 ms)

Printed: the scrapes, their failures and the slowest, the reconnects a second, the
companion's peak RSS. The companion runs alone on a data directory of the script's
(one meter), updated once a second as by the daemon.
"""
import errno
import os
import resource
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from children import Child, wait_until  # noqa: E402
from probes import free_port, status_kib, write_config, write_reading, write_settings  # noqa: E402

EVENTS = b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n"
HEAD = b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
KINDS = ("idle", "slow", "read", "ignored")


class Client:
    """One of the flood's connections, remade a second after the server ends it."""

    def __init__(self, index):
        self.kind = KINDS[index % 4]
        self.source = f"127.0.0.{1 + index // 4 % 8}"
        self.sock = None
        self.due = 0.0      # when to connect again (sock None) or send the next byte (slow)
        self.sent = 0       # of the slow head
        self.connected = False

    def connect(self, port, now):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")  # reset: no TIME_WAIT
        if self.kind == "ignored":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.setblocking(False)
        try:
            s.bind((self.source, 0))
            code = s.connect_ex(("127.0.0.1", port))
        except OSError:
            s.close()
            self.due = now + 1
            return False
        if code not in (0, errno.EINPROGRESS):
            s.close()
            self.due = now + 1
            return False
        self.sock, self.connected, self.sent, self.due = s, False, 0, now + 5
        return True

    def events(self):
        return select.POLLOUT if not self.connected else select.POLLIN | select.POLLRDHUP

    def established(self, now):
        self.connected = True
        try:
            if self.kind in ("read", "ignored"):
                self.sock.send(EVENTS)
            elif self.kind == "slow":
                self.sock.send(HEAD[:1])
                self.sent = 1
        except OSError:
            pass
        self.due = now + 5

    def drop(self, now):
        self.sock.close()
        self.sock = None
        self.due = now + 1


def flood(port, seconds, stop, stats):
    clients = [Client(k) for k in range(1000)]
    poller, by_fd = select.poll(), {}
    start = time.monotonic()
    for c in clients:
        if c.connect(port, start):
            by_fd[c.sock.fileno()] = c
            poller.register(c.sock, c.events())
    while not stop and time.monotonic() - start < seconds:
        for fd, revents in poller.poll(100):
            c = by_fd.get(fd)
            if c is None or c.sock is None:
                continue
            now = time.monotonic()
            if not c.connected:
                if revents & (select.POLLERR | select.POLLHUP):
                    poller.unregister(fd)
                    del by_fd[fd]
                    c.drop(now)
                    continue
                c.established(now)
                poller.modify(fd, c.events())
                continue
            ended = bool(revents & (select.POLLERR | select.POLLHUP | select.POLLRDHUP))
            if c.kind != "ignored" and revents & select.POLLIN:
                try:
                    while True:
                        data = c.sock.recv(65536)
                        if not data:
                            ended = True
                            break
                except BlockingIOError:
                    pass
                except OSError:
                    ended = True
            if ended:
                poller.unregister(fd)
                del by_fd[fd]
                c.drop(now)
                stats["closed"] += 1
            elif c.kind == "ignored":
                poller.modify(fd, select.POLLRDHUP)  # its data stays unread
        now = time.monotonic()
        for c in clients:
            if now < c.due:
                continue
            if c.sock is None:
                if c.connect(port, now):
                    by_fd[c.sock.fileno()] = c
                    poller.register(c.sock, c.events())
                    stats["reconnects"] += 1
            elif c.kind == "slow" and c.connected and c.sent < len(HEAD):
                try:
                    c.sock.send(HEAD[c.sent:c.sent + 1])
                except OSError:
                    pass
                c.sent += 1
                c.due = now + 5
            else:
                c.due = now + 5
    for c in clients:
        if c.sock is not None:
            c.sock.close()


def scrape(port):
    """Seconds for one /metrics on a new connection from 127.0.0.1, or None: failed."""
    t = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5, source_address=("127.0.0.1", 0)) as c:
            c.settimeout(max(0.01, 5 - (time.monotonic() - t)))
            c.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            answer = b""
            while chunk := c.recv(65536):
                answer += chunk
                c.settimeout(max(0.01, 5 - (time.monotonic() - t)))
    except OSError as e:
        if os.environ.get("VERBOSE"):
            print(time.strftime("%T"), "scrape failed after", time.monotonic() - t, e, flush=True)
        return None
    took = time.monotonic() - t
    return took if answer.startswith(b"HTTP/1.1 200") and took <= 5 else None


def main():
    build = os.path.abspath(sys.argv[1])
    scrapes = int(os.environ.get("SCRAPES", "30"))
    every = float(os.environ.get("SCRAPE_EVERY", "1"))
    prefix = os.environ.get("NAME_PREFIX", "reconnect_flood")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4096:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
    with tempfile.TemporaryDirectory() as root:
        data = os.path.join(root, "data")
        os.makedirs(data)
        write_settings(os.path.join(root, "settings.txt"), 1, 2)

        def reading(total):
            write_reading(data, 0, f"{total}", "1")

        reading(100)
        port = free_port()
        config = write_config(os.path.join(root, "export.conf"), f"{root}/settings.txt", data, port)
        err = os.path.join(root, "export.err")
        with open(err, "w") as e:
            proc = subprocess.Popen([os.path.join(build, "flowmeters-export"), config],
                                    stdout=subprocess.DEVNULL, stderr=e)
        child = Child(proc, "flowmeters-export", err)
        try:
            wait_until(lambda: scrape(port) is not None, [child], "the companion's first answer")
            stop, stats = [], {"closed": 0, "reconnects": 0}
            seconds = 8 + scrapes * every + 10
            flooder = threading.Thread(target=flood, args=(port, seconds, stop, stats))
            flooder.start()
            time.sleep(8)  # past the first streams' churn, into the steady flood
            took, failed, peak, total = [], 0, 0, 100
            counted = time.monotonic(), stats["reconnects"]
            for _ in range(scrapes):
                t = time.monotonic()
                total += 1
                reading(total)
                answer = scrape(port)
                if answer is None:
                    failed += 1
                    took.append(5.0)
                else:
                    took.append(answer)
                    if answer > 0.1 and os.environ.get("VERBOSE"):
                        print(time.strftime("%T"), f"scrape took {answer:.3f} s", flush=True)
                peak = max(peak, status_kib(proc.pid, "VmRSS"))
                time.sleep(max(0.0, every - (time.monotonic() - t)))
            rate = (stats["reconnects"] - counted[1]) / (time.monotonic() - counted[0])
            stop.append(1)
            flooder.join()
            child.check("the end of the flood")
        finally:
            proc.terminate()
            proc.wait(10)
    took.sort()
    worst = took[-1]
    median = took[len(took) // 2]
    print(f"reconnect flood: {scrapes} scrapes of /metrics from 127.0.0.1, {failed} failed or unanswered "
          f"within 5 s, slowest {worst * 1000:.0f} ms, median {median * 1000:.1f} ms; "
          f"{rate:.0f} reconnects a second; peak RSS {peak} KiB")
    if os.environ.get("FLOWMETERS_FIGURES"):
        from figures import update
        update({f"{prefix}_scrapes_failed": f"{failed}", f"{prefix}_slowest_ms": f"{worst * 1000:.0f}",
                f"{prefix}_reconnects_per_s": f"{rate:.0f}"},
               "/metrics under a flood that reconnects (doc/integrations.md): FLOWMETERS_FIGURES=bench/figures.txt "
               "python3 bench/reconnects.py BUILD")


if __name__ == "__main__":
    main()
