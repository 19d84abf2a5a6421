"""The companion's two history loads with a year of hours for 10 meters, on this machine
and on an emulated ARM1176 (a Pi 1's and a Zero's CPU), and their ratio:
/api/history.csv?step=hour and the page's first load (bench/yearload.py says how it is
made), each best of 5, the two companions taking turns; and the start, from exec to the first answer of /api/meters (the
year's file read; one run, asked every 50 ms).

usage: python3 bench/arm1176.py X86_BUILD ARMHF_BUILD
  X86_BUILD holds this machine's flowmeters-export (bench/run's build-bench, Release);
  ARMHF_BUILD the armhf one (cmake/armhf.cmake, static, as .ci/run builds it), run under
  qemu-arm -cpu arm1176 (user-mode emulation, as tests/armv6_test.sh runs the programs).
  Without the armhf program or qemu-arm only this machine's column is printed.
  FLOWMETERS_FIGURES=bench/figures.txt writes the figures the docs quote.

No daemon: each companion reads a data directory of reading files for 10 meters, written
once as the daemon writes them, and a copy of the same seeded history file. The ratio is
of the emulation on this machine's CPU, not of a real board: qemu's user mode translates
each ARM instruction into several of this machine's, while a board's memory and SD card
are slower than this machine's; read it as the order of the cost, not as a Pi's time.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from children import Child, wait_until  # noqa: E402
from probes import free_port, write_config, write_reading, write_settings  # noqa: E402
import figures  # noqa: E402
import yearload  # noqa: E402

METERS = 10
HOURS = 365 * 24


def answers(port):
    try:
        return urllib.request.urlopen(f"http://127.0.0.1:{port}/api/meters", timeout=5).read()
    except OSError:
        return b""


def ms(seconds):
    """Milliseconds, a decimal below 10."""
    return f"{seconds * 1000:.1f}" if seconds < 0.01 else f"{seconds * 1000:.0f}"


def ratio(arm, x86):
    return f"{arm / x86:.1f}" if arm < 10 * x86 else f"{arm / x86:.0f}"


def write_data(root):
    """The settings and one reading of each meter, replaced atomically as the daemon does."""
    data = os.path.join(root, "data")
    os.makedirs(data)
    write_settings(os.path.join(root, "settings.txt"), METERS, 2)
    for meter in range(METERS):
        write_reading(data, meter, f"{100 + meter}", "10")
    return data


def start(name, command, root, seed, data):
    """(process, port, Child, start s) of a companion on its own copy of the seeded file;
    start is from its exec to its first answer, asked every 50 ms."""
    where = os.path.join(root, name)
    os.makedirs(where)
    history = os.path.join(where, "history.sqlite")
    shutil.copy(seed, history)
    port = free_port()
    config = write_config(os.path.join(where, "export.conf"), f"{root}/settings.txt", data, port,
                          f"history_file = {history}\n")
    errors = os.path.join(where, "companion.err")
    started = time.monotonic()
    proc = subprocess.Popen(command + [config], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=open(errors, "w"))
    child = Child(proc, f"flowmeters-export ({name})", errors)
    wait_until(lambda: answers(port), [child], f"the {name} companion's first answer", timeout=120)
    return proc, port, child, time.monotonic() - started


def measure(companions, rounds=5):
    """Per companion (CSV s, CSV lines, first load s, first load bytes): the best of
    `rounds`, the companions taking turns in each, so that a change in the machine's load
    reaches all of them alike."""
    best = {}
    for _ in range(rounds):
        for name, (_, port, child, _) in companions.items():
            csv_s, csv = yearload.csv_load(port)
            load_s, load_bytes = yearload.first_load(port)
            child.check("the end of a round of loads")
            old = best.get(name, (csv_s, 0, load_s, 0))
            best[name] = (min(old[0], csv_s), csv.count(b"\n") - 1, min(old[2], load_s), load_bytes)
    return best


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    x86 = os.path.join(os.path.abspath(sys.argv[1]), "flowmeters-export")
    arm = os.path.join(os.path.abspath(sys.argv[2]), "flowmeters-export")
    if not os.access(x86, os.X_OK):
        print(f"arm1176: no {x86}: its figures are left out")
        return 0
    qemu = shutil.which("qemu-arm")
    runs = [("x86", [x86])]
    if os.access(arm, os.X_OK) and qemu:
        runs.append(("ARM1176", [qemu, "-cpu", "arm1176", arm]))
    else:
        print(f"- no {arm if qemu else 'qemu-arm'}: the ARM1176 column is left out")
    root = tempfile.mkdtemp(prefix="flowmeters-arm1176-")
    try:
        data = write_data(root)
        seed = os.path.join(root, "seed.sqlite")
        yearload.seed_history(seed, HOURS)
        companions = {}
        try:
            for name, command in runs:
                companions[name] = start(name, command, root, seed, data)
            got = {name: best + (companions[name][3],) for name, best in measure(companions).items()}
        finally:
            for proc, _, _, _ in companions.values():
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    x_csv, lines, x_load, load_bytes, x_start = got["x86"]
    arm_run = got.get("ARM1176")
    print(f"a year of hours for {METERS} meters ({lines} CSV lines), best of 5, time to the last byte:")
    print("| figure | this machine (x86-64) | ARM1176 under qemu-arm | ratio |")
    print("|---|---|---|---|")
    for label, x, a in (("/api/history.csv?step=hour", x_csv, arm_run and arm_run[0]),
                        (f"first load of the page ({load_bytes} bytes as sent)", x_load, arm_run and arm_run[2]),
                        ("start, exec to the first answer (the year's file read)", x_start, arm_run and arm_run[4])):
        print(f"| {label} | {ms(x)} ms | " + (f"{ms(a)} ms | {ratio(a, x)}x |" if a else "- | - |"))
    for label, value in (("a year of hours as CSV", x_csv), ("the first load with a year of history", x_load)):
        print(f"- target {label} <= 200 ms on this machine: {ms(value)} ms, "
              f"{'met' if value <= 0.2 else 'MISSED'}")
    if os.environ.get("FLOWMETERS_FIGURES"):
        values = {"year_csv_ms": ms(x_csv), "year_first_load_ms": ms(x_load),
                  "year_start_ms": ms(x_start)}
        if arm_run:
            values.update({"year_csv_arm1176_ms": ms(arm_run[0]),
                           "year_first_load_arm1176_ms": ms(arm_run[2]),
                           "year_csv_arm1176_ratio": ratio(arm_run[0], x_csv),
                           "year_first_load_arm1176_ratio": ratio(arm_run[2], x_load),
                           "year_start_arm1176_ms": ms(arm_run[4]),
                           "year_start_arm1176_ratio": ratio(arm_run[4], x_start)})
        figures.update(values, "python3 bench/arm1176.py build-bench build-armhf")
    return 0


if __name__ == "__main__":
    sys.exit(main())
