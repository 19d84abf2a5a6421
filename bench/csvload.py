"""/api/history.csv of a whole history beside /metrics, for doc/performance.md: five years
of hours for 10 meters (438,000 records, bench/yearload.py's seed), the companion alone
on it (no daemon). Prints the CSV's size plain and gzipped, the companion's RSS before
and its peak during the downloads, and the time /metrics takes, scraped every 20 ms on a
new connection, while 8 downloads of the whole CSV run at once.

usage: python3 bench/csvload.py BUILD_DIR [NAME]   (BUILD_DIR holds flowmeters-export)
With FLOWMETERS_FIGURES=bench/figures.txt it writes its figures there (bench/figures.py),
named NAME_... (csv_ by default; csv_before for a build from before the CSV was
streamed, which fails the run's closing check but gives its figures).
"""
import gzip
import http.client
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from yearload import seed_history  # noqa: E402
import figures  # noqa: E402
from probes import free_port, status_kib, write_config, write_settings  # noqa: E402

DOWNLOADS = 8


def get(port, path, headers=None, timeout=60):
    """(status, headers, body, seconds to the last byte)."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        started = time.monotonic()
        c.request("GET", path, headers={"Host": "127.0.0.1", **(headers or {})})
        answer = c.getresponse()
        body = answer.read()
        return answer.status, dict(answer.getheaders()), body, time.monotonic() - started
    finally:
        c.close()


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    prefix = sys.argv[2] if len(sys.argv) == 3 else "csv"
    companion = os.path.join(sys.argv[1], "flowmeters-export")
    if not os.path.exists(companion):
        print("csvload: no flowmeters-export in the build: its figures are left out")
        return
    with tempfile.TemporaryDirectory() as root:
        data = os.path.join(root, "data")
        os.mkdir(data)
        write_settings(os.path.join(root, "settings.txt"), 10, 2)
        history = os.path.join(root, "history.sqlite")
        seed_history(history, 5 * 365 * 24)
        port = free_port()
        config = write_config(os.path.join(root, "export.conf"), f"{root}/settings.txt", data, port,
                              f"history_file = {history}\n")
        err = open(os.path.join(root, "companion.err"), "w")
        export = subprocess.Popen([companion, config], stdout=subprocess.DEVNULL, stderr=err)
        try:
            for _ in range(100):
                try:
                    if get(port, "/api/meters", timeout=5)[0] == 200:
                        break
                except OSError:
                    time.sleep(0.1)
            rss_before = status_kib(export.pid, "VmRSS")
            status, headers, plain, took = get(port, "/api/history.csv?step=hour")
            assert status == 200, (status, headers)
            streamed = headers.get("Transfer-Encoding") == "chunked"
            status, headers, packed, _ = get(port, "/api/history.csv?step=hour", {"Accept-Encoding": "gzip"})
            packs = headers.get("Content-Encoding") == "gzip"
            same = packs and gzip.decompress(packed).splitlines()[:-20] == plain.splitlines()[:-20]

            stop = threading.Event()
            scrapes = []

            def scrape():
                while not stop.is_set():
                    status, _, body, seconds = get(port, "/metrics", timeout=10)
                    assert status == 200 and body
                    scrapes.append(seconds)
                    time.sleep(0.02)

            loads = [threading.Thread(target=get, args=(port, "/api/history.csv?step=hour")) for _ in range(DOWNLOADS)]
            scraper = threading.Thread(target=scrape)
            started = time.monotonic()
            for t in loads:
                t.start()
            scraper.start()
            for t in loads:
                t.join()
            all_took = time.monotonic() - started
            stop.set()
            scraper.join()
            rss_peak = status_kib(export.pid, "VmHWM")
        finally:
            export.terminate()
            export.wait(10)
        lines = plain.count(b"\n") - 1
        values = {
            "whole_lines": f"{lines}",
            "whole_mib": f"{len(plain) / (1 << 20):.1f}",
            "whole_s": f"{took:.2f}",
            "8_whole_s": f"{all_took:.2f}",
            "rss_before_mib": f"{rss_before / 1024:.1f}",
            "rss_peak_mib": f"{rss_peak / 1024:.1f}",
            "metrics_scrapes": f"{len(scrapes)}",
            "metrics_median_ms": f"{statistics.median(scrapes) * 1000:.1f}",
            "metrics_max_ms": f"{max(scrapes) * 1000:.1f}",
        }
        if packs:
            values["whole_gzip_mib"] = f"{len(packed) / (1 << 20):.1f}"
        values = {f"{prefix}_{name}": value for name, value in values.items()}
        print(f"- the whole CSV: {lines} lines, {len(plain) / (1 << 20):.1f} MiB plain in {took:.2f} s "
              f"({'streamed' if streamed else 'not streamed'}), "
              + (f"{len(packed) / (1 << 20):.1f} MiB gzipped (decodes to the same: {same})" if packs else "no gzip"))
        print(f"- {DOWNLOADS} at once: {all_took:.2f} s; /metrics {len(scrapes)} times meanwhile, median "
              f"{statistics.median(scrapes) * 1000:.1f} ms, slowest {max(scrapes) * 1000:.1f} ms")
        print(f"- RSS {rss_before / 1024:.1f} MiB before, peak {rss_peak / 1024:.1f} MiB")
        for name, value in values.items():
            print(f"{name} = {value}")
        if os.environ.get("FLOWMETERS_FIGURES"):
            figures.update(values, f"python3 bench/csvload.py BUILD_DIR {prefix} (the development machine, under "
                           "taskset on 2 of its cores): the whole history's CSV beside /metrics")
        if not (streamed and same):
            sys.exit("the CSV was not streamed, or its gzip is missing or differs from the plain one")


if __name__ == "__main__":
    main()
