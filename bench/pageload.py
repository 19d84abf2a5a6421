"""The page's cold load as a real browser counts it, with a full day of minutes for ten
meters, every minute's volume different: for bench/figures.py page.

A day of minutes is kept in the companion's memory alone, so this one lives through it
fast: flowmeters-export runs with bench/clockshift.c preloaded, its wall clock a day
behind at the start; for each of the 1440 minutes the clock moves on a minute and the
ten meters' reading files get new totals (0 to 9.99 L more each, from a fixed seed;
no daemon), and the next step waits until /api/meters shows them. At the last minute
the clock is the machine's again, and bench/coldload.cjs loads the page in Debian's
chromium (puppeteer-core) with an empty cache and counts the bytes the browser
received, headers included, for every request and the event stream's first event.

usage: python3 bench/pageload.py BUILD_DIR   (prints one JSON line: the total and each request)
"""
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
from children import Child, wait_until  # noqa: E402
from probes import free_port, write_config, write_reading, write_settings  # noqa: E402

METERS = 10
PUPPETEER = os.environ.get("FLOWMETERS_PUPPETEER",
                           os.path.expanduser("~/.cache/flowmeters/node/node_modules/puppeteer-core"))


def meters_json(port):
    try:
        return json.loads(urllib.request.urlopen(f"http://127.0.0.1:{port}/api/meters", timeout=5).read())
    except (OSError, ValueError):
        return None


def cold_load(build):
    root = tempfile.mkdtemp(prefix="flowmeters-pageload-")
    companion = None
    try:
        shim = os.path.join(root, "clockshift.so")
        subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", shim, os.path.join(here, "clockshift.c"), "-ldl"],
                       check=True)
        data = os.path.join(root, "data")
        os.makedirs(data)
        write_settings(os.path.join(root, "settings.txt"), METERS, 3)
        totals = [100.0] * METERS

        def readings():
            for k in range(METERS):
                write_reading(data, k, f"{totals[k]:.3f}", "60")

        clock = os.path.join(root, "shift")

        def shift(seconds):
            with open(clock + ".new", "w") as f:
                f.write(f"{seconds}\n")
            os.rename(clock + ".new", clock)

        port = free_port()
        config = write_config(os.path.join(root, "export.conf"), f"{root}/settings.txt", data, port)
        # A day behind, at the start of a minute, so that each step lands in a minute of its own.
        now = time.time()
        start = -86400 - (now % 60) + 1
        shift(start)
        readings()
        err = os.path.join(root, "companion.err")
        companion = Child(subprocess.Popen([os.path.join(build, "flowmeters-export"), config],
                                           stdout=subprocess.DEVNULL, stderr=open(err, "w"),
                                           env={**os.environ, "LD_PRELOAD": shim, "FLOWMETERS_CLOCK_SHIFT": clock}),
                          "flowmeters-export", err)
        wait_until(lambda: meters_json(port), [companion], "the companion's first answer")
        seed = random.Random(1440)
        for minute in range(1, 1441):
            # The last step is the machine's own clock.
            shift(start + 60 * minute if minute < 1440 else 0)
            for k in range(METERS):
                totals[k] += seed.randrange(1000) / 100
            readings()

            def taken():
                m = meters_json(port)
                return m and all(abs(r.get("litres", -1) - totals[k]) < 1e-6 for k, r in enumerate(m["meters"]))
            wait_until(taken, [companion], f"minute {minute}'s readings", interval=0.005)
        env = {**os.environ, "FLOWMETERS_PUPPETEER": PUPPETEER}
        node = shutil.which("node") or "/usr/bin/node"
        load = subprocess.Popen([node, os.path.join(here, "coldload.cjs"), f"http://127.0.0.1:{port}/", str(METERS)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        said = load.stdout.readline()
        if said.strip() == "loaded":
            # The next update: the count of the stream's first event waits for it.
            for k in range(METERS):
                totals[k] += 1
            readings()
        out, err = load.communicate(timeout=120)
        if load.returncode != 0:
            sys.exit(f"pageload: coldload.cjs failed:\n{said}{out}{err[-2000:]}")
        return json.loads(out.strip().splitlines()[-1])
    finally:
        if companion is not None and companion.proc.poll() is None:
            companion.proc.terminate()
            companion.proc.wait(10)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    print(json.dumps(cold_load(os.path.abspath(sys.argv[1]))))
