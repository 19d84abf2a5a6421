"""The one place of the figures the docs quote: bench/figures.txt, "name = value" lines.
A doc marks each figure it quotes as VALUE<!--figure name--> (the number right before the
marker; the unit is in the name and in the text), and the suite's doc-figures test fails
when a marked figure differs from the file. After a measurement has rewritten figures,
    python3 tests/doc_figures.py --update bench/figures.txt README.md doc/*.md
rewrites the marked figures in the docs.

Who writes what: bench/report.py and bench/wear.py write their figures when
FLOWMETERS_FIGURES names this file; this script measures the rest:

usage: python3 bench/figures.py sizes DEB...          the packages' sizes (dpkg-deb), per architecture
       python3 bench/figures.py page BUILD_DIR        the page test's timings, and the page's cold load with a
                                                      day of minutes (bench/pageload.py) (Debian's chromium, puppeteer-core)
       python3 bench/figures.py quickstart BUILD_DIR  the README's quick-start readings, from their test

The figures of the long runs (power cuts, the VM tests, fuzzing) are copied into the file
by hand from what their scripts print; the file names the command of each block.
"""
import os
import re
import subprocess
import sys

FIGURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "figures.txt")
LINE = re.compile(r"^([A-Za-z0-9_.-]+) = (\S+(?: \d{3})*)$")  # "16 000": digit groups after blanks


def read(path=FIGURES):
    """The figures of the file, name: value."""
    values = {}
    with open(path) as f:
        for line in f:
            match = LINE.match(line.strip())
            if match:
                values[match.group(1)] = match.group(2)
    return values


def update(values, source, path=None):
    """Sets each name to its value: in place where the file has it, else at the end under
    a comment naming the source. A name that ends in a unit (_kib, _mib) replaces the
    same figure in the other unit."""
    path = path or os.environ.get("FLOWMETERS_FIGURES") or FIGURES
    with open(path) as f:
        lines = f.read().splitlines()
    stems = {re.sub(r"_(kib|mib)$", "", name): name for name in values}
    kept, done = [], set()
    for line in lines:
        match = LINE.match(line.strip())
        if match:
            name = match.group(1)
            if name in values:
                line = f"{name} = {values[name]}"
                done.add(name)
            elif stems.get(re.sub(r"_(kib|mib)$", "", name)) not in (None, name):
                continue  # the figure now in the other unit
        kept.append(line)
    new = [name for name in values if name not in done]
    if new:
        kept += ["", f"# {source}"] + [f"{name} = {values[name]}" for name in new]
    with open(path, "w") as f:
        f.write("\n".join(kept) + "\n")
    print(f"figures: {len(values)} written to {path} ({source})")


def size(bytes_, name):
    """name_kib under a MiB, else name_mib with one decimal."""
    if bytes_ < 1 << 20:
        return {f"{name}_kib": f"{bytes_ / 1024:.0f}"}
    return {f"{name}_mib": f"{bytes_ / (1 << 20):.1f}"}


def sizes(debs):
    values = {}
    for deb in debs:
        arch = subprocess.run(["dpkg-deb", "--field", deb, "Architecture"], check=True, capture_output=True,
                              text=True).stdout.strip()
        installed = int(subprocess.run(["dpkg-deb", "--field", deb, "Installed-Size"], check=True,
                                       capture_output=True, text=True).stdout)
        values.update(size(os.path.getsize(deb), f"size_{arch}_deb"))
        values.update(size(installed * 1024, f"size_{arch}_installed"))
        contents = subprocess.run(["dpkg-deb", "--contents", deb], check=True, capture_output=True,
                                  text=True).stdout
        for line in contents.splitlines():
            fields = line.split()
            for program, key in (("./usr/bin/flowmeters", "flowmeters"), ("./usr/bin/flowmeters-export", "export")):
                if fields[-1] == program:
                    values.update(size(int(fields[2]), f"size_{arch}_{key}"))
    update(values, "python3 bench/figures.py sizes DEB...")


def page(build):
    test = "Binary.ExportPageInChromiumShowsTheDaemonsReadingsLive"
    run = subprocess.run([os.path.join(build, "flowmeters-tests"), f"--gtest_filter={test}"], capture_output=True,
                         text=True)
    out = run.stdout
    readings = re.search(r"figure: page followed \d+ new readings in ([\d, ]+) ms", out)
    again = re.search(r"figure: page live again (\d+) ms after the companion restarted; next reading shown in (\d+) ms",
                      out)
    if run.returncode != 0 or not readings or not again:
        sys.exit(f"figures: {test} gave no figures (status {run.returncode}; skipped without chromium or "
                 f"puppeteer-core):\n{out[-2000:]}")
    drip = re.search(r"figure: a drip of ([\d.]+) L/h .*on average ([\d.]+) L/h", out)
    cold = re.search(r"figure: cold load (\d+) bytes received", out)
    if not drip or not cold:
        sys.exit(f"figures: {test} gave no drip or cold load figures:\n{out[-2000:]}")
    update({"page_reading_ms": str(max(int(v) for v in readings.group(1).split(","))),
            "page_next_reading_ms": again.group(2), "page_drip_l_per_h": f"{float(drip.group(1)):.1f}",
            "page_drip_average_l_per_h": f"{float(drip.group(2)):.1f}",
            "page_test_cold_load_kb": f"{int(cold.group(1)) / 1000:.1f}"},
           f"python3 bench/figures.py page BUILD_DIR ({test})")
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from pageload import cold_load
    load = cold_load(os.path.abspath(build))
    print("figures: the page's cold load: " + ", ".join(f"{r['url']} {r['bytes']}" for r in load["requests"])
          + f"; {load['total']} bytes")
    sizes = {r["url"].split("?")[0]: r["bytes"] for r in load["requests"]}
    files = sum(sizes.get(p, 0) for p in ("/", "/app.js", "/style.css"))
    update({"page_cold_load_bytes": str(load["total"]), "page_cold_load_history_bytes": str(sizes["/api/history"]),
            "page_cold_load_event_bytes": str(sizes["/events"]), "page_cold_load_files_bytes": str(files)},
           "python3 bench/figures.py page BUILD_DIR (bench/pageload.py)")


def quickstart(build):
    test = "Binary.QuickStartReadingsOnTheShippedSettings"
    run = subprocess.run([os.path.join(build, "flowmeters-tests"), f"--gtest_filter={test}"], capture_output=True,
                         text=True)
    said = re.search(r"figure: flowRate_0.txt (\S+) while flowing; totalFlow_0.txt (\S+); totalFlowS_0.txt (\S+)",
                     run.stdout)
    if run.returncode != 0 or not said:
        sys.exit(f"figures: {test} gave no figures (status {run.returncode}):\n{run.stdout[-2000:]}")
    update({"quickstart_flowrate_l_per_h": said.group(1), "quickstart_totalflow_l": said.group(2),
            "quickstart_totalflows_l": said.group(3)}, f"python3 bench/figures.py quickstart BUILD_DIR ({test})")


if __name__ == "__main__":
    commands = {"sizes": lambda args: sizes(args), "page": lambda args: page(args[0]),
                "quickstart": lambda args: quickstart(args[0])}
    if len(sys.argv) < 3 or sys.argv[1] not in commands:
        sys.exit("usage: python3 bench/figures.py sizes DEB... | page BUILD_DIR | quickstart BUILD_DIR")
    commands[sys.argv[1]](sys.argv[2:])
