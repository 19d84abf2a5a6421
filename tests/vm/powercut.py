#!/usr/bin/env python3
"""Host side of tests/powercut_test.sh: boots the guest with one disk image per file
system, cuts the power (SIGKILL of qemu) at a random moment of the flow, boots again on
the same images, judges what each case's daemon continued from and prints the table.

Each run is one cut that hits every case at once. The guest reports on its second serial
port (see powercut_init.sh); every judgement is made here, from those lines."""

import argparse
import concurrent.futures
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import threading
import time
import zlib

FILE_SYSTEMS = {  # name: (mkfs command, image size in MiB; xfs wants 300 at least)
    "ext4": (["mkfs.ext4", "-q", "-F", "-b", "4096"], 256),
    "ext4nda": (["mkfs.ext4", "-q", "-F", "-b", "4096"], 256),  # mounted noauto_da_alloc
    "f2fs": (["mkfs.f2fs", "-q", "-f"], 256),
    "xfs": (["mkfs.xfs", "-q", "-f"], 300),
    "btrfs": (["mkfs.btrfs", "-q", "-f"], 256),
}
LAYOUTS = ["service", "disk"]
CLASSES = [("early", 5, 15), ("near", 55, 65), ("past", 70, 100)]  # seconds into the flow
CHECKS = ["start", "exact", "below", "above", "loss", "stop", "hist"]
PULSES_PER_LITRE = 270  # calibrationFactor 4.5: 4.5 pulses a second per litre a minute
DURABLE_INTERVAL = 60
LOSS_LIMIT = DURABLE_INTERVAL + 5  # seconds of flow
SEEN_MARGIN = 2.0  # a slot seen this long before the cut had its fdatasync return
CUT_SLACK = 1.0  # the guest may run this long past its last heartbeat before the kill
NUMBER = re.compile(rb"-?[0-9]+(\.[0-9]+)?(e[-+][0-9]+)?")
METERS = 3
# The companion's history, written every second (history_interval 1): a cut costs the
# flow since its last commit, which is at most the interval, the daemon's second between
# updates, the reading and the commit itself (fsync of the WAL), on one emulated CPU
# shared by ten daemons and ten companions.
HISTORY_LOSS_LIMIT = 10  # seconds of flow, counted from the flow's start or, when later, the history's opening
HISTORY_OPEN_LIMIT = 30  # s into the flow by which the companion has opened its history
APPLICATION_ID = 0x466C4D78  # the store's PRAGMA application_id, "FlMx"
# The schema the companion writes, as src/export/store.h says (storeSchema).
STORE_SCHEMA = int(re.search(r"storeSchema = (\d+);", open(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                       "../../src/export/store.h")).read()).group(1))

print_lock = threading.Lock()


def say(text):
    with print_lock:
        print(text, flush=True)


def parse_slots(lines):
    """Slots from the lines of a totals file with its NUL padding removed: a list of
    dicts with sequence, saved, totals (meter -> litres) and whether the check holds."""
    slots = []
    current = None
    for line in lines:
        if line == "flowmeters totals":
            current = [line]
            slots.append(current)
        elif current is not None:
            current.append(line)
    parsed = []
    for slot in slots:
        text = ""
        valid = False
        for i, line in enumerate(slot):
            if line.startswith("check "):
                valid = i == 13 and f"{zlib.crc32(text.encode()):08x}" == line[6:]
                break
            text += line + "\n"
        fields = {"valid": valid, "sequence": None, "totals": {}, "text": slot}
        if valid:
            try:
                words = [line.split() for line in slot[1:13]]
                assert words[0][0] == "sequence" and words[1][0] == "saved"
                fields["sequence"] = int(words[0][1])
                fields["saved"] = float(words[1][1])
                for k, w in enumerate(words[2:]):
                    assert w[0] == "total" and int(w[1]) == k and len(w) == 3
                    fields["totals"][k] = float(w[2])
            except (AssertionError, IndexError, ValueError):
                fields["valid"] = False
        parsed.append(fields)
    return parsed


def newest(slots):
    valid = [s for s in slots if s["valid"]]
    return max(valid, key=lambda s: s["sequence"]) if valid else None


def read_lines(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return []
    return data.decode("utf-8", "replace").replace("\r", "").split("\n")


class Runner:
    def __init__(self, args):
        self.args = args
        self.fs = args.fs
        self.cases = [f"{fs}-{layout}" for fs in self.fs for layout in LAYOUTS]

    def qemu(self, run_dir, mode):
        cmd = [self.args.qemu, "-nodefaults", "-accel", "tcg", "-m", "512", "-smp", "1",
               "-net", "none", "-display", "none", "-no-reboot", "-monitor", "none",
               "-kernel", self.args.kernel, "-initrd", self.args.initrd,
               "-serial", f"file:{run_dir}/{mode}-console.log",
               "-serial", f"file:{run_dir}/{mode}-report.log",
               "-append", f"console=ttyS0 panic=-1 quiet pc.mode={mode} pc.fs={','.join(self.fs)}"]
        for fs in self.fs:
            # Writes reach the image file when the guest submits them and stay in the
            # host's page cache after a kill of qemu, so the guest's flushes need not
            # reach the host's disk: what a power cut takes is what the guest had not
            # submitted yet.
            cmd += ["-drive", f"file={run_dir}/{fs}.img,format=raw,if=virtio,cache=unsafe"]
        log = open(f"{run_dir}/{mode}-qemu.log", "wb")
        return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=log)

    def boot_and_cut(self, run_dir, cut):
        """Boots for the flow; kills qemu once the guest's uptime has passed the first
        flow's start plus cut. Returns what went wrong, or None."""
        qemu = self.qemu(run_dir, "run")
        report = f"{run_dir}/run-report.log"
        began = time.monotonic()
        deadline = began + cut + 180
        target = None
        offset = 0
        partial = b""
        try:
            while True:
                try:
                    with open(report, "rb") as f:
                        f.seek(offset)
                        data = f.read()
                except FileNotFoundError:
                    data = b""
                offset += len(data)
                partial += data
                *lines, partial = partial.split(b"\n")
                for raw in lines:
                    words = raw.decode("utf-8", "replace").strip().split()
                    if words[:1] == ["F"] and target is None:
                        target = float(words[2]) + cut
                    elif words[:1] == ["H"] and target is not None and float(words[1]) >= target:
                        qemu.kill()
                        qemu.wait()
                        return None
                if qemu.poll() is not None:
                    return f"the guest stopped before the cut (status {qemu.returncode})"
                if time.monotonic() > deadline:
                    return "no heartbeat reached the cut in time"
                time.sleep(0.05)
        finally:
            if qemu.poll() is None:
                qemu.kill()
                qemu.wait()

    def boot_and_check(self, run_dir):
        qemu = self.qemu(run_dir, "check")
        try:
            qemu.wait(timeout=300)
        except subprocess.TimeoutExpired:
            qemu.kill()
            qemu.wait()
            return "the check boot did not finish in 300 s"
        if "R done" not in read_lines(f"{run_dir}/check-report.log"):
            return "the check boot did not report"
        return None

    def run(self, job):
        cls, index, cut = job
        name = f"{cls}-{index:03d}"
        run_dir = os.path.join(self.args.out, name)
        shutil.rmtree(run_dir, ignore_errors=True)
        os.makedirs(run_dir)
        for fs in self.fs:
            subprocess.run(["cp", "--sparse=always", os.path.join(self.args.out, "templates", f"{fs}.img"),
                            os.path.join(run_dir, f"{fs}.img")], check=True)
        began = time.monotonic()
        problem = self.boot_and_cut(run_dir, cut) or self.boot_and_check(run_dir)
        result = judge(self.cases, cls, cut, run_dir, problem)
        result["name"] = name
        result["seconds"] = round(time.monotonic() - began, 1)
        with open(os.path.join(run_dir, "result.json"), "w") as f:
            json.dump(result, f, indent=1)
        bad = [c for c in result["cases"].values() if c["failed"]]
        for fs in self.fs:
            failed = any(result["cases"][f"{fs}-{layout}"]["failed"] for layout in LAYOUTS)
            if self.args.keep == "none" or (self.args.keep == "bad" and not failed):
                os.unlink(os.path.join(run_dir, f"{fs}.img"))
        actual = f"{result['cut']:.1f}" if result["cut"] is not None else "?"
        say(f"powercut: {name} cut {actual} s into the flow: {len(bad)} of {len(self.cases)} cases bad"
            f" ({result['seconds']} s){' ' + problem if problem else ''}")
        return result


def judge(cases, cls, cut, run_dir, problem):
    run_lines = read_lines(f"{run_dir}/run-report.log")
    check_lines = read_lines(f"{run_dir}/check-report.log")
    flows = {}      # case -> (start uptime, pulses per second, pulses counted before)
    first_stop = {}  # case -> exit status of the daemon that counted the history
    heartbeats = []
    seen = {}       # case -> {uptime: [lines]}
    flow_stderr = {}  # case -> its daemon's messages during the flow
    export_stderr = {}  # case -> its companion's messages during the flow
    history_open = {}  # case -> uptime by which its companion's history was seen open
    for line in run_lines:
        w = line.split(" ")
        try:
            if w[0] == "F":
                flows[w[1]] = (float(w[2]), [int(r) for r in w[3:3 + METERS]],
                               [int(b) for b in w[3 + METERS:3 + 2 * METERS]])
            elif w[0] == "Y":
                first_stop[w[1]] = w[2]
            elif w[0] == "H":
                heartbeats.append(float(w[1]))
            elif w[0] == "S":
                seen.setdefault(w[1], {}).setdefault(float(w[2]), []).append(" ".join(w[3:]))
            elif w[0] == "E":
                flow_stderr.setdefault(w[1], {})[" ".join(w[3:])] = None
            elif w[0] == "V":
                history_open.setdefault(w[1], float(w[2]))
            elif w[0] == "P":
                export_stderr.setdefault(w[1], {})[" ".join(w[3:])] = None
        except (IndexError, ValueError):
            pass  # a line cut short by the kill
    last = max(heartbeats) if heartbeats else None

    after = {c: {"W": {}, "B": [], "T": {}, "U": {}, "Z": [], "E": [], "O": [], "A": None, "X": None,
                 "G": [0] * METERS, "N": None, "Q": []}
             for c in cases}
    mounts = {}
    kernel = []
    for line in check_lines:
        w = line.split(" ")
        if len(w) < 2:
            continue
        tag, c, rest = w[0], w[1], w[2:]
        if tag == "M":
            mounts[c] = " ".join(rest)
            continue
        if tag == "K":
            kernel.append(" ".join(w[1:]))
            continue
        if c not in after:
            continue
        a = after[c]
        if tag == "W" and rest:
            a["W"][rest[0]] = rest[1] if len(rest) > 1 else ""
        elif tag in ("B", "Z", "E", "O", "Q"):
            a[tag].append(" ".join(rest))
        elif tag == "N" and len(rest) == 3:
            a["N"] = [int(n) for n in rest]
        elif tag in ("T", "U") and rest:
            a[tag][int(rest[0])] = rest[1] if len(rest) > 1 else ""
        elif tag == "A":
            a["A"] = " ".join(rest)
        elif tag == "X" and rest:
            a["X"] = rest[0]
        elif tag == "G":
            a["G"] = [int(n) for n in rest]

    first = min(f[0] for f in flows.values()) if flows else None
    actual = round(last - first, 2) if last is not None and first is not None else None
    out = {"class": cls, "target": round(cut, 2), "cut": actual, "problem": problem, "last_heartbeat": last,
           "mounts": mounts, "kernel": kernel, "cases": {}}
    for c in cases:
        fs = c.rsplit("-", 1)[0]
        a = after[c]
        fails = {}

        def fail(check, why):
            fails.setdefault(check, []).append(why)

        r = {"losses": [], "stderr": a["E"], "flow_stderr": list(flow_stderr.get(c, {})),
             "export_stderr": list(export_stderr.get(c, {}))}
        if problem:
            fail("start", problem)
        if not mounts.get(fs, "").startswith("ok"):
            fail("start", f"mount: {mounts.get(fs, 'no report')}")
        if a["A"] != "running":
            fail("start", f"daemon: {a['A'] or 'no report'}")
        elif not any(line.startswith("totalFlowMeters") for line in a["O"]):
            fail("start", "no settings echo")

        # Published files as the cut left them on a disk: the daemon never syncs them (that
        # would cost the card its life), so a file system may leave them empty or zeroed.
        # A figure, not a failure: the daemon must start on them (start) and publish whole
        # files again before its first update (exact).
        r["torn"] = 0
        r["torn_files"] = []
        for fname, hexed in sorted(a["W"].items()):
            content = bytes.fromhex(hexed)
            if fname.endswith(".txt") and not NUMBER.fullmatch(content):
                r["torn"] += 1
                r["torn_files"].append(f"{fname}={content!r}")

        # The newest valid slot seen early enough to be on the disk for certain.
        durable = None
        if last is not None:
            for up, lines in sorted(seen.get(c, {}).items()):
                if up + SEEN_MARGIN <= last:
                    s = newest(parse_slots(lines))
                    if s and (durable is None or s["sequence"] > durable["sequence"]):
                        durable = s
        r["durable_sequence"] = durable["sequence"] if durable else None
        start, rates, history = flows.get(c, (None, None, None))
        stopped = newest(parse_slots(a["Z"]))
        if first_stop.get(c) != "0":
            fail("stop", f"SIGTERM before the flow: exit status {first_stop.get(c)}")
        if a["A"] == "running" and a["X"] != "0":
            fail("stop", f"SIGTERM: exit status {a['X']}")
        if a["A"] == "running" and stopped is None:
            fail("stop", "no valid slot in the totals file after the stop")
        # One publication of each meter's total at start, beside one per traced update.
        if a["X"] == "0":
            if a["N"] is None:
                fail("exact", "no count of publications")
            else:
                renamed, updates, overflow = a["N"]
                if overflow or renamed != updates + METERS:
                    fail("exact", f"{renamed} totalFlowS files published for {updates} updates: "
                         f"{renamed - updates} at start, not {METERS}")
        restored = {}
        for m in range(METERS):
            text = a["T"].get(m)
            try:
                restored[m] = float(text)
            except (TypeError, ValueError):
                if a["A"] == "running":
                    fail("exact", f"meter {m}: totalFlowS {text!r}")
                continue
            pulses = restored[m] * PULSES_PER_LITRE
            if abs(pulses - round(pulses)) > 0.01 or pulses < 0:
                fail("exact", f"meter {m}: {text} L is {pulses} pulses")
            # After the stop: the restored total and the pulses fed just before it, both
            # published and durable.
            final = pulses + a["G"][m]
            try:
                kept = float(a["U"].get(m))
            except (TypeError, ValueError):
                kept = None
            if a["X"] == "0" and (kept is None or abs(kept * PULSES_PER_LITRE - final) > 0.01):
                fail("stop", f"meter {m}: totalFlowS {a['U'].get(m)!r} after the stop, {final / PULSES_PER_LITRE:.15g} due")
            if stopped is not None and abs(stopped["totals"][m] * PULSES_PER_LITRE - final) > 0.01:
                fail("stop", f"meter {m}: {stopped['totals'][m]} durable after the stop, {final / PULSES_PER_LITRE:.15g} due")
            if durable is not None and pulses < durable["totals"][m] * PULSES_PER_LITRE - 0.01:
                fail("below", f"meter {m}: {text} L below the durable {durable['totals'][m]} (sequence {durable['sequence']})")
            if start is None or last is None:
                fail("above", "no flow or heartbeat seen")
                continue
            rate = rates[m]
            fed = history[m] + rate * (last - start)
            most = history[m] + rate * (last + CUT_SLACK - start) + 1
            if pulses > most:
                fail("above", f"meter {m}: {pulses:.0f} pulses restored, at most {most:.0f} fed")
            loss = (fed - pulses) / rate
            r["losses"].append(round(loss, 2))
            if loss > LOSS_LIMIT:
                fail("loss", f"meter {m}: {loss:.1f} s of flow lost ({pulses:.0f} of about {fed:.0f} pulses)")
        r["restored"] = restored
        r["history"] = judge_history(a["Q"], flows.get(c), last, history_open.get(c), lambda why: fail("hist", why))
        r["files"] = {k: bytes.fromhex(v).decode("latin-1") for k, v in a["W"].items()}
        r["failed"] = fails
        out["cases"][c] = r
    return out


def judge_history(lines, flow, last, opened_at, fail):
    """The companion's history after the cut, from the check boot's Q lines. Each write is
    one transaction of every changed hour row, and a row holds the hour's litres with the
    total of the last reading counted in it: so whatever commit a cut leaves, for each
    meter the first row's total less its litres is the total the companion first read
    (the daemon's, at least the history's and a number of whole pulses), each later
    row's total less its litres is the row before's total, and the last total is one the
    daemon published, at most what was fed and, the writes coming every second, at most
    HISTORY_LOSS_LIMIT s of flow short of it, counted from the flow's start or from
    opened_at (the uptime by which the run boot saw the history's WAL) when that is later:
    a companion slow to start under load loses nothing. The history's own start must not
    have moved the file aside or fallen back to memory. Returns the seconds of flow
    lost per meter, from the flow's start."""
    said = [line[5:] for line in lines if line.startswith("said ")]
    stop = next((line[5:] for line in lines if line.startswith("stop ")), None)
    opened = next((line[5:] for line in lines if line.startswith("open ")), None)
    integrity = next((line[10:] for line in lines if line.startswith("integrity ")), None)
    ids = next((line[4:] for line in lines if line.startswith("ids ")), None)
    rows = {}
    for line in lines:
        w = line.split()
        if w[:1] == ["row"] and len(w) == 6:
            rows.setdefault(int(w[1]), []).append((int(w[2]), float(w[3]), float(w[4]), w[5]))
    out = {"exists": "exists" in lines, "rows": sum(len(v) for v in rows.values()), "losses": [], "said": said}
    if stop != "0":
        fail(f"the companion's start and stop on the history: status {stop}")
    for line in said:
        if "history" in line:
            fail(f"the companion said: {line}")
    if opened != "ok":
        fail(f"open: {opened}")
        return out
    if integrity != "ok":
        fail(f"integrity_check: {integrity}")
    if ids != f"{APPLICATION_ID} {STORE_SCHEMA}":
        fail(f"application_id and user_version {ids}, not {APPLICATION_ID} {STORE_SCHEMA}")
    for m in sorted(set(rows) - set(range(METERS))):
        fail(f"rows of meter {m}, which is not on")
    if flow is None or last is None:
        fail("no flow or heartbeat seen")
        return out
    start, rates, history = flow
    late = max(0.0, (opened_at if opened_at is not None else last) - start)
    if opened_at is None and last - start > HISTORY_OPEN_LIMIT:
        fail(f"the companion had not opened its history {last - start:.0f} s into the flow")
    for m in range(METERS):
        fed = history[m] + rates[m] * (last - start)
        most = history[m] + rates[m] * (last + CUT_SLACK - start) + 1
        recorded = history[m]  # pulses the history holds up to: without rows, none of the flow
        previous = None
        for hour, litres, total, gap in rows.get(m, []):
            base = (total - litres) * PULSES_PER_LITRE
            if previous is None:
                if base < history[m] - 0.01 or abs(base - round(base)) > 0.01:
                    fail(f"meter {m}: the hour {hour} counts {litres} L up to {total}: from {base / PULSES_PER_LITRE:.15g} L,"
                         f" not a total the daemon published from {history[m] / PULSES_PER_LITRE:.15g} L on")
            elif abs(base - previous * PULSES_PER_LITRE) > 0.01:
                fail(f"meter {m}: the hour {hour} counts {litres} L up to {total}, not from the hour before's {previous}")
            if gap != "0":
                fail(f"meter {m}: the hour {hour} marked as holding a gap")
            previous = total
        if previous is not None:
            recorded = previous * PULSES_PER_LITRE
            if abs(recorded - round(recorded)) > 0.01:
                fail(f"meter {m}: last total {previous} L is {recorded} pulses")
            if recorded > most:
                fail(f"meter {m}: the history's total {previous} L is above the {most / PULSES_PER_LITRE:.15g} L fed")
        loss = (fed - recorded) / rates[m]
        out["losses"].append(round(loss, 2))
        if loss - late > HISTORY_LOSS_LIMIT:
            fail(f"meter {m}: the history lost {loss:.1f} s of flow, {loss - late:.1f} s since it was open (up to {recorded / PULSES_PER_LITRE:.15g} L"
                 f" of about {fed / PULSES_PER_LITRE:.15g} L fed)")
    return out


def make_templates(out, fslist):
    tdir = os.path.join(out, "templates")
    os.makedirs(tdir, exist_ok=True)
    for fs in fslist:
        cmd, mib = FILE_SYSTEMS[fs]
        path = os.path.join(tdir, f"{fs}.img")
        if os.path.exists(path):
            os.unlink(path)
        with open(path, "wb") as f:
            f.truncate(mib << 20)
        subprocess.run(cmd + [path], check=True, stdout=subprocess.DEVNULL)


def table(cases, results):
    head = f"{'case':<26} {'cuts':>4} {'bad':>4}" + "".join(f" {c:>5}" for c in CHECKS) + \
        f" {'loss med':>8} {'loss max':>8} {'torn':>5} {'hist med':>8} {'hist max':>8}"
    rows = [head, "-" * len(head)]
    for cls, _, _ in CLASSES:
        for c in cases:
            rs = [r for r in results if r["class"] == cls]
            if not rs:
                continue
            cs = [r["cases"][c] for r in rs]
            counts = {k: sum(1 for x in cs if k in x["failed"]) for k in CHECKS}
            losses = [l for x in cs for l in x["losses"]]
            med = f"{statistics.median(losses):8.1f}" if losses else f"{'-':>8}"
            mx = f"{max(losses):8.1f}" if losses else f"{'-':>8}"
            torn = sum(1 for x in cs if x.get("torn"))
            hist = [l for x in cs for l in x["history"]["losses"]]
            hmed = f"{statistics.median(hist):8.1f}" if hist else f"{'-':>8}"
            hmx = f"{max(hist):8.1f}" if hist else f"{'-':>8}"
            rows.append(f"{c + ' ' + cls:<26} {len(cs):>4} {sum(1 for x in cs if x['failed']):>4}" +
                        "".join(f" {counts[k]:>5}" for k in CHECKS) + f" {med} {mx} {torn:>5} {hmed} {hmx}")
    return "\n".join(rows)


def history_summary(results):
    """One line on the companion's histories of all cases: how many passed, and the flow
    they lost per class of cut, median and most."""
    runs = [x for r in results for x in r["cases"].values()]
    whole = sum(1 for x in runs if "hist" not in x["failed"])
    parts = []
    for cls, _, _ in CLASSES:
        losses = [l for r in results if r["class"] == cls for x in r["cases"].values() for l in x["history"]["losses"]]
        if losses:
            parts.append(f"{cls} {statistics.median(losses):.1f}, {max(losses):.1f}")
    return (f"history: {whole} of {len(runs)} case runs whole; flow lost in s, median and most: "
            + "; ".join(parts))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--kernel", required=True)
    p.add_argument("--initrd", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--qemu", default="qemu-system-x86_64")
    p.add_argument("--cuts", type=int, default=1, help="cuts per timing class")
    p.add_argument("--jobs", type=int, default=2, help="VMs at a time")
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--fs", default=",".join(FILE_SYSTEMS))
    p.add_argument("--classes", default=",".join(c for c, _, _ in CLASSES))
    p.add_argument("--keep", choices=["bad", "all", "none"], default="bad",
                   help="which disk images to keep after a run: of file systems with a failed case, all, none")
    args = p.parse_args()
    args.fs = args.fs.split(",")
    for fs in args.fs:
        if fs not in FILE_SYSTEMS:
            sys.exit(f"powercut: unknown file system {fs}")
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 31)
    say(f"powercut: seed {seed} (SEED={seed} repeats these cut moments), {args.cuts} cut(s) per class, "
        f"{args.jobs} VM(s) at a time, file systems {' '.join(args.fs)}")
    rng = random.Random(seed)
    wanted = args.classes.split(",")
    jobs = [(cls, k, rng.uniform(lo, hi)) for cls, lo, hi in CLASSES for k in range(args.cuts)]
    jobs = [j for j in jobs if j[0] in wanted]
    # The longest first, so that the short ones fill in beside them.
    jobs.sort(key=lambda j: -j[2])
    make_templates(args.out, args.fs)
    runner = Runner(args)
    began = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        results = list(pool.map(runner.run, jobs))
    results.sort(key=lambda r: r["name"])

    text = table(runner.cases, results)
    lines = [text, ""]
    failures = [(r, c, k, why) for r in results for c, x in r["cases"].items()
                for k, whys in x["failed"].items() for why in whys]
    for r, c, k, why in failures[:60]:
        lines.append(f"  {r['name']} {c}: {k}: {why}")
    if len(failures) > 60:
        lines.append(f"  ... {len(failures) - 60} more in {args.out}/*/result.json")
    for who, when, field in (("daemon", "during the flow", "flow_stderr"), ("daemon", "at restart", "stderr"),
                             ("companion", "during the flow", "export_stderr")):
        messages = {}
        for r in results:
            for c, x in r["cases"].items():
                for m in x[field]:
                    key = (c.split("-")[1], re.sub(r"(?<![\w.])[0-9]+(\.[0-9]+)?(e[-+]?[0-9]+)?(?![\w.])", "N", m))
                    messages[key] = messages.get(key, 0) + 1
        if messages:
            lines.append(f"{who} messages {when} (numbers shown as N), by layout:")
            for (layout, m), n in sorted(messages.items(), key=lambda kv: -kv[1]):
                lines.append(f"  {n:4} x {layout}: {m}")
    lines.append(history_summary(results))
    bad = sum(1 for r in results for x in r["cases"].values() if x["failed"])
    lines.append(f"powercut: {len(results)} cut(s), {len(results) * len(runner.cases)} case runs, {bad} bad, "
                 f"seed {seed}, {time.monotonic() - began:.0f} s; logs in {args.out}")
    report = "\n".join(lines)
    say(report)
    with open(os.path.join(args.out, "table.txt"), "w") as f:
        f.write(report + "\n")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
