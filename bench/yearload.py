"""A year of hours for the companion's history, and the two loads timed on it, for
bench/companion.py and bench/arm1176.py: /api/history.csv?step=hour (the year: 87,600
lines) and the page's first load as a browser makes it with an empty cache.

The first load follows the page: GET / ; style.css and app.js at once, on two
connections (a browser fetches a page's resources in parallel); then the script opens
/events, and once its head is in (the EventSource's open) fetches /api/meters and, after
it, /api/history, on the kept-alive connections. Every request takes gzip as a browser
does. Its time runs from the first request to the last byte of /api/history.
"""
import http.client
import socket
import sqlite3
import threading
import time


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


HEADERS = {"Host": "127.0.0.1", "Accept-Encoding": "gzip, deflate"}


def fetch(connection, path):
    """The body of a 200 answer on a kept-alive connection; raises on any other."""
    connection.request("GET", path, headers=HEADERS)
    answer = connection.getresponse()
    body = answer.read()
    if answer.status != 200:
        raise OSError(f"{path}: HTTP {answer.status}")
    return body


def first_load(port, timeout=60):
    """(seconds, bytes of the bodies as sent) of one first load of the page."""
    a = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    b = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    events = None
    sizes = {}
    try:
        started = time.monotonic()
        sizes["/"] = len(fetch(a, "/"))
        style = threading.Thread(target=lambda: sizes.__setitem__("/style.css", len(fetch(b, "/style.css"))))
        style.start()
        sizes["/app.js"] = len(fetch(a, "/app.js"))
        style.join()
        if "/style.css" not in sizes:
            raise OSError("/style.css: no answer")
        events = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        events.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n")
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = events.recv(65536)
            if not chunk:
                raise OSError("/events: closed before its head")
            head += chunk
        if not head.startswith(b"HTTP/1.1 200"):
            raise OSError(f"/events: {head.splitlines()[0]!r}")
        sizes["/api/meters"] = len(fetch(a, "/api/meters"))
        sizes["/api/history"] = len(fetch(a, "/api/history"))
        return time.monotonic() - started, sum(sizes.values())
    finally:
        for c in (a, b, events):
            if c:
                c.close()


def csv_load(port, timeout=60):
    """(seconds, body) of /api/history.csv?step=hour, to its last byte."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        started = time.monotonic()
        c.request("GET", "/api/history.csv?step=hour", headers={"Host": "127.0.0.1"})
        answer = c.getresponse()
        body = answer.read()
        if answer.status != 200:
            raise OSError(f"/api/history.csv: HTTP {answer.status}")
        return time.monotonic() - started, body
    finally:
        c.close()


def best_of(load, port, times=5):
    """The fastest of `times` runs of load(port) and the last run's second value."""
    best, last = None, None
    for _ in range(times):
        took, last = load(port)
        best = took if best is None else min(best, took)
    return best, last
