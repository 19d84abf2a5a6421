"""bench/children.py, the one wait of the benches on their children: against children
that end at once, each wait fails within seconds, naming the child, its exit status and
its error output; against a child that answers, it returns what the child said.

usage: python3 tests/bench_children_test.py BENCH_DIR
"""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, sys.argv[1])
from children import Child, ChildEnded, wait_until  # noqa: E402

FAST = 20  # s; the waits below would otherwise go on for 600 s, or for ever
failures = []


def expect_failure(name, wait, *said):
    began = time.monotonic()
    try:
        wait()
    except ChildEnded as e:
        took = time.monotonic() - began
        text = str(e)
        missing = [s for s in said if s not in text]
        if missing or took > FAST:
            failures.append(f"{name}: took {took:.1f} s, missing {missing} in: {text}")
        else:
            print(f"{name}: {took:.2f} s: {text}")
        return
    failures.append(f"{name}: no failure")


def ending(stderr=subprocess.PIPE):
    """A daemon that stops at start-up, as one whose settings file is unreadable."""
    return subprocess.Popen(["sh", "-c", "echo 'flowmeters: settings file: unreadable' >&2; exit 3"],
                            stdout=subprocess.PIPE, stderr=stderr, text=True)


# Reading its output line by line, as bench/report.py waits for the settings echo.
daemon = Child(ending(), "flowmeters-sim")
expect_failure("read_line on an ended child", lambda: daemon.read_line(daemon.proc.stdout, "the settings echo"),
               "flowmeters-sim ended (status 3) while waiting for the settings echo",
               "flowmeters: settings file: unreadable")

# Polling a condition that never comes true, error output in a file, as bench/companion.py.
with tempfile.NamedTemporaryFile("w+") as err:
    daemon = Child(ending(err), "flowmeters-export", err.name)
    expect_failure("wait_until on an ended child",
                   lambda: wait_until(lambda: False, [daemon], "the first answer", timeout=600),
                   "flowmeters-export ended (status 3) while waiting for the first answer",
                   "flowmeters: settings file: unreadable")

# Killed, with nothing on standard error.
killed = subprocess.Popen(["sh", "-c", "kill -9 $$"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
expect_failure("a child killed by a signal", lambda: Child(killed, "sh").read_line(killed.stdout, "a line"),
               "sh ended (status killed by signal 9)", "with no error output")

# One that answers: its lines come back, and the condition's value.
talking = subprocess.Popen(["sh", "-c", "echo one; echo two; sleep 30"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
child = Child(talking, "sh")
lines = [child.read_line(talking.stdout, "a line") for _ in range(2)]
if lines != ["one\n", "two\n"]:
    failures.append(f"lines of a live child: {lines}")
if wait_until(lambda: "ready", [child], "nothing", timeout=5) != "ready":
    failures.append("wait_until did not return the condition's value")
talking.kill()
talking.wait()

if failures:
    print("\n".join(failures), file=sys.stderr)
    sys.exit(1)
print("bench-children: ok")
