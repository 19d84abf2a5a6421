"""What every bench loop that waits on a child goes through: once the child has ended,
the wait fails at once with its exit status and its error output, instead of spinning on
end of file (bench/report.py once spun 9 minutes on a daemon that exited at start).

    daemon = Child(subprocess.Popen(..., stdout=PIPE, stderr=PIPE, text=True), "flowmeters-sim")
    line = daemon.read_line(daemon.proc.stdout, "the settings echo")
    wait_until(lambda: get(port), [daemon, companion], "the companion's first answer")

A child whose standard error goes to a file names it (stderr_path); one whose standard
error is a pipe has the rest of the pipe read once it has ended.
"""
import os
import subprocess
import time


class ChildEnded(SystemExit):
    """A child ended while the bench waited on it: the message names it, its status and
    its error output. A SystemExit, so that an uncaught one ends the bench with status 1
    and this message, without a traceback."""


class Child:
    def __init__(self, proc, name, stderr_path=None):
        self.proc = proc
        self.name = name
        self.stderr_path = stderr_path

    def error_output(self):
        if self.stderr_path:
            try:
                with open(self.stderr_path, errors="replace") as f:
                    return f.read()
            except OSError as e:
                return f"({self.stderr_path}: {e.strerror})"
        if self.proc.stderr:
            try:
                text = self.proc.stderr.read()
            except (OSError, ValueError):
                return ""
            return text.decode(errors="replace") if isinstance(text, bytes) else text
        return ""

    def fail(self, waiting_for, status=None):
        if status is None:
            try:
                status = self.proc.wait(5)
            except Exception:  # still running: its output ended all the same
                status = "still running"
        if isinstance(status, int) and status < 0:
            status = f"killed by signal {-status}"
        error = self.error_output().strip()
        raise ChildEnded(f"bench: {self.name} ended (status {status}) while waiting for {waiting_for}"
                         + (":\n" + error if error else ", with no error output"))

    def check(self, waiting_for):
        """Fails at once when the child has ended."""
        status = self.proc.poll()
        if status is not None:
            self.fail(waiting_for, status)

    def read_line(self, stream, waiting_for):
        """The next line of stream, one of the child's pipes; fails at its end."""
        line = stream.readline()
        if not line:
            self.fail(waiting_for)
        return line


def wait_until(condition, children, waiting_for, timeout=60, interval=0.05):
    """condition()'s first true value, asked every interval seconds; fails at once when
    one of children ends first, and after timeout seconds with the children still up."""
    deadline = time.monotonic() + timeout
    while True:
        for child in children:
            child.check(waiting_for)
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise SystemExit(f"bench: no {waiting_for} within {timeout} s")
        time.sleep(interval)


def sim_on_tmpfs(sim, root, seconds, procs):
    """flowmeters-sim with its data directory on a tmpfs, as the service has it, in a mount
    namespace of its own, in root, its error output in root/daemon.err; ten meters on GPIO
    5 to 14 flowing at 45 pulses a second for seconds s. Added to procs as soon as it
    runs; once it has made its first readings: (its Child, the nsenter command before one
    that joins its namespace, as the companion does)."""
    user = [] if os.geteuid() == 0 else ["--map-root-user"]
    script = ('mount -t tmpfs tmpfs /var/lib && mkdir -p /var/lib/morvane/flowmeters /var/lib/flowmeters && '
              'mount -t tmpfs tmpfs /var/lib/morvane/flowmeters && exec "$1"')
    daemon = subprocess.Popen(["unshare", *user, "--mount", "--propagation", "private", "sh", "-c", script,
                               "sh", sim], cwd=root, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                              stderr=open(os.path.join(root, "daemon.err"), "w"), text=True)
    procs.append(daemon)
    daemon.stdin.write("".join(f"{5 + k} {45 * seconds} {seconds * 1000}\n" for k in range(10)))
    daemon.stdin.flush()
    daemon_child = Child(daemon, "flowmeters-sim", os.path.join(root, "daemon.err"))
    # Whatever joins the namespace needs the daemon to have made it.
    wait_until(lambda: os.path.exists(f"/proc/{daemon.pid}/root/var/lib/morvane/flowmeters/flowRate_0.txt"),
               [daemon_child], "the daemon's first readings", timeout=30)
    return daemon_child, ["nsenter", *(["--preserve-credentials", "-U"] if user else []), "-t", str(daemon.pid),
                          "-m", "--"]
