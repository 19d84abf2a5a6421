/* /init of the ARM kernel test's guests (tests/arm_kernel_test.sh), built static for the
 * guest's architecture. For each flowmeters binary named by the kernel parameter
 * armtest.runs=ARCH,... (/bin/flowmeters-ARCH) it makes a gpio-sim device with a chip
 * labelled like a Pi header (armtest.header=LABEL, a Pi 4's by default) behind another
 * chip, runs the daemon on three meters, drives paced falling edges, then an overflow of
 * the kernel's event buffer while the daemon is stopped, stops it with SIGTERM and
 * reports what it saw. armtest.labels=1 also starts the first binary on chips labelled
 * like the other two Pi headers. Each binary then counts bouncing pulses, as a reed switch
 * gives them, on a line with the kernel's debounce and on one without. armtest.wait=1 waits for each falling edge's interrupt
 * before the next: on a uniprocessor kernel gpio-sim's interrupts wait for the next tick,
 * and two edges of one line within a tick would become one.
 *
 * Written in C rather than as a shell script: one write per edge with sub-millisecond
 * pacing, no fork per step, the line-info ioctl to see the daemon's requests, and no
 * busybox of the guest's architecture to fetch.
 * Reports go to the console as lines "arm-test: COMBINATION WHAT ..."; the host judges
 * them. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <math.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define DATA "/var/lib/morvane/flowmeters"
#define STATE "/var/lib/flowmeters"
#define SIM "/sys/kernel/config/gpio-sim"
#define LITRE_EDGES 270.0 /* calibrationFactor 4.5: 4.5 Hz is 1 L/min, so 270 edges a litre */

static const char *combo = "-";
static int edge_wait; /* armtest.wait=1 */

static void say(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    printf("arm-test: %s ", combo);
    vprintf(fmt, ap);
    printf("\n");
    fflush(stdout);
    va_end(ap);
}

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void pause_us(long us)
{
    struct timespec t = {us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

static int put(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        say("error open %s: %s", path, strerror(errno));
        return -1;
    }
    ssize_t n = write(fd, text, strlen(text));
    int saved = errno;
    close(fd);
    if (n != (ssize_t)strlen(text)) {
        say("error write %s: %s", path, n < 0 ? strerror(saved) : "short write");
        return -1;
    }
    return 0;
}

/* The file's text, without a trailing newline; "" when it cannot be read. */
static char *get(const char *path, char *buf, size_t size)
{
    buf[0] = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return buf;
    ssize_t n = read(fd, buf, size - 1);
    close(fd);
    buf[n > 0 ? n : 0] = 0;
    buf[strcspn(buf, "\n")] = 0;
    return buf;
}

/* --- gpio-sim --------------------------------------------------------------------- */

struct sim {
    char name[32];
    char other[32];  /* the chip before the header's */
    char header[32]; /* gpiochipN of the header chip */
    char lines[160]; /* its sysfs directory with sim_gpioN/pull */
};

/* A device with two chips: 8 lines "gpio-other", then 58 lines labelled label. */
static int sim_make(struct sim *s, const char *name, const char *label)
{
    char path[200], buf[64];
    snprintf(s->name, sizeof s->name, "%s", name);
    const char *dirs[] = {"", "/bank0", "/bank1"};
    for (int k = 0; k < 3; ++k) {
        snprintf(path, sizeof path, SIM "/%s%s", name, dirs[k]);
        if (mkdir(path, 0755) != 0) {
            say("error mkdir %s: %s", path, strerror(errno));
            return -1;
        }
    }
    snprintf(path, sizeof path, SIM "/%s/bank0/num_lines", name);
    if (put(path, "8"))
        return -1;
    snprintf(path, sizeof path, SIM "/%s/bank0/label", name);
    if (put(path, "gpio-other"))
        return -1;
    snprintf(path, sizeof path, SIM "/%s/bank1/num_lines", name);
    if (put(path, "58"))
        return -1;
    snprintf(path, sizeof path, SIM "/%s/bank1/label", name);
    if (put(path, label))
        return -1;
    snprintf(path, sizeof path, SIM "/%s/live", name);
    if (put(path, "1"))
        return -1;
    snprintf(path, sizeof path, SIM "/%s/bank0/chip_name", name);
    get(path, s->other, sizeof s->other);
    snprintf(path, sizeof path, SIM "/%s/bank1/chip_name", name);
    get(path, s->header, sizeof s->header);
    snprintf(path, sizeof path, SIM "/%s/dev_name", name);
    get(path, buf, sizeof buf);
    snprintf(s->lines, sizeof s->lines, "/sys/devices/platform/%s/%s", buf, s->header);
    say("chips %s (gpio-other) then %s (%s)", s->other, s->header, label);
    return s->header[0] && s->other[0] ? 0 : -1;
}

static void sim_remove(const struct sim *s)
{
    char path[200];
    snprintf(path, sizeof path, SIM "/%s/live", s->name);
    put(path, "0");
    snprintf(path, sizeof path, SIM "/%s/bank1", s->name);
    rmdir(path);
    snprintf(path, sizeof path, SIM "/%s/bank0", s->name);
    rmdir(path);
    snprintf(path, sizeof path, SIM "/%s", s->name);
    rmdir(path);
}

/* The pull attribute of a line, opened once: one write per level change. */
static int pull_open(const struct sim *s, int gpio)
{
    char path[220];
    snprintf(path, sizeof path, "%s/sim_gpio%d/pull", s->lines, gpio);
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        say("error open %s: %s", path, strerror(errno));
    return fd;
}

static int level(int fd, int high)
{
    const char *text = high ? "pull-up" : "pull-down";
    if (pwrite(fd, text, strlen(text), 0) != (ssize_t)strlen(text)) {
        say("error set pull: %s", strerror(errno));
        return -1;
    }
    return 0;
}

/* How many interrupts each of the n lines has had, into counts[]: /proc/interrupts lines
 * like " 29:  12  irq_sim  17 Edge  flowmeters" (only the header chip's lines are
 * requested, by the daemon). Returns how many of the lines were found. */
static int interrupt_counts(int n, const int *gpios, unsigned long *counts)
{
    FILE *f = fopen("/proc/interrupts", "r");
    char line[256];
    int found = 0;
    while (f && fgets(line, sizeof line, f)) {
        char chip[32], trigger[32], name[64];
        unsigned long count;
        unsigned hwirq;
        if (sscanf(line, "%*[^:]: %lu %31s %u %31s %63s", &count, chip, &hwirq, trigger, name) != 5
            || strcmp(chip, "irq_sim") != 0 || strcmp(name, "flowmeters") != 0)
            continue;
        for (int k = 0; k < n; ++k)
            if ((unsigned)gpios[k] == hwirq) {
                counts[k] = count;
                ++found;
            }
    }
    if (f)
        fclose(f);
    return found;
}

/* Waits until each line k has had want[k] interrupts; 0, or -1 after 2 s. */
static int wait_interrupts(int n, const int *gpios, const unsigned long *want)
{
    unsigned long got[16];
    const double until = now() + 2;
    for (;;) {
        int k = 0;
        if (interrupt_counts(n, gpios, got) == n)
            while (k < n && got[k] >= want[k])
                ++k;
        if (k == n)
            return 0;
        if (now() > until) {
            say("error a falling edge's interrupt did not come within 2 s");
            return -1;
        }
        pause_us(100);
    }
}

/* Falling edges, count[k] on line fds[k] (GPIO gpios[k]): each round takes every line that
 * still has edges low, then high again, with a pause after each half so that the daemon's
 * reader runs between them; with edge_wait, the low half also waits for each edge's
 * interrupt. Returns the edges driven per line in driven[]. */
static void drive(int n, const int *fds, const int *gpios, const long *count, long *driven, long pause)
{
    long most = 0;
    unsigned long want[16];
    int waiting = edge_wait && interrupt_counts(n, gpios, want) == n;
    if (edge_wait && !waiting)
        say("error the lines' interrupts are not in /proc/interrupts");
    for (int k = 0; k < n; ++k) {
        driven[k] = 0;
        if (count[k] > most)
            most = count[k];
    }
    for (long r = 0; r < most; ++r) {
        for (int k = 0; k < n; ++k)
            if (r < count[k] && level(fds[k], 0) == 0) {
                ++driven[k];
                ++want[k];
            }
        if (waiting && wait_interrupts(n, gpios, want) != 0)
            waiting = 0;
        if (pause)
            pause_us(pause);
        for (int k = 0; k < n; ++k)
            if (r < count[k])
                level(fds[k], 1);
        if (pause)
            pause_us(pause);
    }
}

/* Whether each line's interrupt has the daemon's handler. The line info says "used"
 * before the request has set up its interrupt, and an edge driven in between is never
 * seen. */
static int interrupts_ready(int n, const int *gpios)
{
    unsigned long counts[16];
    return interrupt_counts(n, gpios, counts) == n;
}

/* Waits until the daemon holds every line as an input with falling-edge detection only,
 * no bias, under its consumer name, and each line's interrupt is set up. */
static int wait_requested(pid_t pid, const struct sim *s, int n, const int *gpios, double timeout)
{
    char path[64];
    snprintf(path, sizeof path, "/dev/%s", s->header);
    int chip = open(path, O_RDONLY | O_CLOEXEC);
    if (chip < 0) {
        say("error open %s: %s", path, strerror(errno));
        return -1;
    }
    const double until = now() + timeout;
    int k = 0;
    struct gpio_v2_line_info info;
    while (k < n) {
        memset(&info, 0, sizeof info);
        info.offset = (unsigned)gpios[k];
        if (ioctl(chip, GPIO_V2_GET_LINEINFO_IOCTL, &info) != 0) {
            say("error line info %d: %s", gpios[k], strerror(errno));
            break;
        }
        if (!(info.flags & GPIO_V2_LINE_FLAG_USED)) {
            siginfo_t child = {0};
            /* A daemon that ended at start-up need not be waited for; left unreaped. */
            if (waitid(P_PID, (id_t)pid, &child, WEXITED | WNOHANG | WNOWAIT) == 0 && child.si_pid == pid) {
                say("error the daemon ended before it requested line %d", gpios[k]);
                break;
            }
            if (now() > until)
                break;
            pause_us(20000);
            continue;
        }
        const unsigned long long unwanted = GPIO_V2_LINE_FLAG_OUTPUT | GPIO_V2_LINE_FLAG_EDGE_RISING
                                            | GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN;
        if (strcmp(info.consumer, "flowmeters") != 0 || !(info.flags & GPIO_V2_LINE_FLAG_INPUT)
            || !(info.flags & GPIO_V2_LINE_FLAG_EDGE_FALLING) || (info.flags & unwanted)) {
            say("error line %d: consumer '%s' flags 0x%llx", gpios[k], info.consumer,
                (unsigned long long)info.flags);
            break;
        }
        ++k;
    }
    close(chip);
    if (k < n && now() > until)
        say("error line %d not requested as a falling-edge input by flowmeters within %.0f s", gpios[k], timeout);
    if (k < n)
        return -1;
    while (!interrupts_ready(n, gpios)) {
        if (now() > until) {
            say("error the lines' interrupts have no flowmeters handler within %.0f s", timeout);
            return -1;
        }
        pause_us(20000);
    }
    say("lines requested: input, falling edge, consumer flowmeters");
    return 0;
}

/* --- the daemon ------------------------------------------------------------------- */

/* Removes the files in dir (the daemon's directories hold no subdirectories). */
static void empty_dir(const char *dir)
{
    DIR *d = opendir(dir);
    if (!d)
        return;
    char path[320];
    for (struct dirent *e; (e = readdir(d));)
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
            unlink(path);
        }
    closedir(d);
}

/* Each run starts as after a first boot: no readings, no state directory, which the
 * daemon must create. */
static int fresh_state(void)
{
    empty_dir(DATA);
    empty_dir(STATE);
    if (rmdir(STATE) != 0 && errno != ENOENT) {
        say("error remove %s: %s", STATE, strerror(errno));
        return -1;
    }
    return 0;
}

static int settings(int n, const int *gpios)
{
    char text[1024];
    int len = snprintf(text, sizeof text, "totalFlowMeters = '%d'\n", n);
    for (int k = 0; k < 10; ++k)
        len += snprintf(text + len, sizeof text - len, "flow_GPIO = '%d'\n", k < n ? gpios[k] : 0);
    snprintf(text + len, sizeof text - len,
             "calibrationFactor = '4.5'\nmeasSystem = '1'\nmeasType = '3'\nviewFormat = '2'\ndebug = '0'\n");
    mkdir("/etc/flowmeters", 0755);
    return put("/etc/flowmeters/settings.txt", text);
}

static pid_t start(const char *binary)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir("/etc/flowmeters") != 0)
            _exit(126);
        int out = open("/tmp/out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open("/tmp/err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0)
            _exit(126);
        dup2(out, 1);
        dup2(err, 2);
        char *const argv[] = {(char *)binary, NULL};
        char *const envp[] = {"PATH=/bin", NULL};
        execve(binary, argv, envp);
        _exit(127);
    }
    return pid;
}

/* Waits for the child to end, SIGKILL after timeout; the wait status, or -1. */
static int finish(pid_t pid, double timeout)
{
    const double until = now() + timeout;
    int status;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0 || now() > until)
            break;
        pause_us(20000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

static double total(int meter, char *text, size_t size)
{
    char path[96];
    snprintf(path, sizeof path, DATA "/totalFlowS_%d.txt", meter);
    get(path, text, size);
    return text[0] ? strtod(text, NULL) : NAN;
}

/* Polls the published totals until each meter's is its expected edge count, or timeout. */
static void wait_totals(int n, const long *expected, double timeout)
{
    char text[64];
    const double until = now() + timeout;
    for (;;) {
        int k = 0;
        while (k < n) {
            double t = total(k, text, sizeof text);
            if (!isfinite(t) || llround(t * LITRE_EDGES) != expected[k])
                break;
            ++k;
        }
        if (k == n || now() > until)
            return;
        pause_us(100000);
    }
}

static void report_totals(const char *phase, int n, const int *gpios, const long *driven)
{
    char text[64];
    for (int k = 0; k < n; ++k) {
        total(k, text, sizeof text);
        say("%s meter %d gpio %d driven %ld totalFlowS %s", phase, k, gpios[k], driven[k], text[0] ? text : "missing");
    }
}

/* CPU time a process has used, in ms (utime + stime of /proc/PID/stat). */
static long cpu_ms(pid_t pid)
{
    char path[64], text[1024];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    get(path, text, sizeof text);
    const char *after = strrchr(text, ')'); /* the name may hold spaces */
    unsigned long utime = 0, stime = 0;
    if (!after || sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    return (long)((utime + stime) * 1000 / (unsigned long)sysconf(_SC_CLK_TCK));
}

/* The daemon's standard error, line by line, and how many lines. */
static void report_stderr(void)
{
    FILE *f = fopen("/tmp/err", "r");
    char line[512];
    int lines = 0;
    while (f && fgets(line, sizeof line, f)) {
        line[strcspn(line, "\n")] = 0;
        say("stderr: %s", line);
        ++lines;
    }
    if (f)
        fclose(f);
    say("stderr lines %d", lines);
}

/* The saved totals of the slot with the higher sequence number. */
static void report_saved(int n)
{
    static char file[16384];
    int fd = open(STATE "/totals", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        say("saved none: %s", strerror(errno));
        return;
    }
    ssize_t size = read(fd, file, sizeof file - 1);
    close(fd);
    if (size < 0)
        size = 0;
    file[size] = 0;
    long best = -1;
    const char *slot = NULL;
    for (ssize_t at = 0; at < size; at += 4096) {
        const char *s = strstr(file + at, "\nsequence ");
        if (s && s < file + at + 4096 && atol(s + 10) > best) {
            best = atol(s + 10);
            slot = file + at;
        }
    }
    if (!slot) {
        say("saved none: no slot with a sequence");
        return;
    }
    for (int m = 0; m < n; ++m) {
        char key[16];
        snprintf(key, sizeof key, "\ntotal %d ", m);
        const char *t = strstr(slot, key);
        char value[64] = "missing";
        if (t)
            sscanf(t + strlen(key), "%63s", value);
        say("saved sequence %ld meter %d total %s", best, m, value);
    }
}

static void report_exit(int status)
{
    if (status == -1)
        say("exit none: still running after SIGTERM, killed");
    else if (WIFEXITED(status))
        say("exit status %d", WEXITSTATUS(status));
    else
        say("exit signal %d", WIFSIGNALED(status) ? WTERMSIG(status) : -1);
}

/* --- the combinations ------------------------------------------------------------- */

#define METERS 3
static const int gpios[METERS] = {17, 22, 27};
static const long paced[METERS] = {1350, 810, 540};
#define OVERFLOW_EDGES 3000 /* on meter 0, while the daemon is stopped */

static void counting(const char *binary, const char *header)
{
    struct sim s;
    int fds[METERS];
    long driven[METERS], expected[METERS];
    if (sim_make(&s, "header", header) != 0)
        return;
    for (int k = 0; k < METERS; ++k)
        if ((fds[k] = pull_open(&s, gpios[k])) < 0 || level(fds[k], 1) != 0)
            return; /* idle high, as the pull-up resistor holds it */
    if (fresh_state() != 0 || settings(METERS, gpios) != 0)
        return;
    pid_t pid = start(binary);
    if (wait_requested(pid, &s, METERS, gpios, 60) != 0) {
        report_exit(finish(pid, 0));
        report_stderr();
        return;
    }
    const double paced_began = now();
    drive(METERS, fds, gpios, paced, driven, 250);
    say("paced edges in %.1f s", now() - paced_began);
    wait_totals(METERS, driven, 20);
    report_totals("paced", METERS, gpios, driven);
    for (int k = 0; k < METERS; ++k)
        expected[k] = driven[k];

    /* Every paced edge is read (the totals above say so); now the kernel must keep the
     * newest 1024 of these and the daemon count the rest from the sequence numbers. */
    int status;
    kill(pid, SIGSTOP);
    if (waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) {
        say("error the daemon did not stop on SIGSTOP");
        return;
    }
    long more[METERS] = {OVERFLOW_EDGES, 0, 0}, more_driven[METERS];
    drive(METERS, fds, gpios, more, more_driven, 0);
    kill(pid, SIGCONT);
    for (int k = 0; k < METERS; ++k)
        expected[k] += more_driven[k];
    say("overflow driven %ld on gpio %d while stopped", more_driven[0], gpios[0]);
    wait_totals(METERS, expected, 20);
    report_totals("overflow", METERS, gpios, expected);

    /* The chip goes away under the running daemon, as when its driver is unbound: the
     * daemon must say so, neither die nor spin, and keep its totals published. */
    for (int k = 0; k < METERS; ++k)
        close(fds[k]);
    sim_remove(&s);
    pause_us(1000000);
    const long cpu_before = cpu_ms(pid);
    pause_us(5000000);
    const long cpu_after = cpu_ms(pid);
    say("removed chip: daemon %s, cpu %ld ms in 5 s", waitpid(pid, &status, WNOHANG) == 0 ? "running" : "gone",
        cpu_after - cpu_before);
    report_totals("removed", METERS, gpios, expected);

    kill(pid, SIGTERM);
    report_exit(finish(pid, 20));
    report_totals("final", METERS, gpios, expected);
    report_saved(METERS);
    report_stderr();
}

/* The debounce the daemon asked the kernel for on a line (line info), in µs; -1 when it
 * cannot be read. */
static long line_debounce_us(const struct sim *s, int gpio)
{
    char path[64];
    snprintf(path, sizeof path, "/dev/%s", s->header);
    int chip = open(path, O_RDONLY | O_CLOEXEC);
    struct gpio_v2_line_info info;
    memset(&info, 0, sizeof info);
    info.offset = (unsigned)gpio;
    long us = -1;
    if (chip >= 0 && ioctl(chip, GPIO_V2_GET_LINEINFO_IOCTL, &info) == 0) {
        us = 0;
        for (unsigned k = 0; k < info.num_attrs; ++k)
            if (info.attrs[k].id == GPIO_V2_LINE_ATTR_ID_DEBOUNCE)
                us = (long)info.attrs[k].debounce_period_us;
    }
    if (chip >= 0)
        close(chip);
    return us;
}

#define BOUNCE_PULSES 50
#define BOUNCE_EDGES 5    /* per pulse: low, high, low, high, low */
#define BOUNCE_GAP_US 150 /* between them: the five within 1 ms */

/* Bouncing pulses on GPIO 17 (meter 0, meter_0_debounce_ms = 2 in meters.conf) and GPIO 22
 * (meter 1, no debounce), one after the other: each pulse is a burst of five edges within
 * 1 ms, then 20 ms low and 20 ms high. The debounced meter must count every pulse once, the
 * other more. The guest does not wait for each edge's interrupt here: a real bounce does
 * not either. */
static void bounce(const char *binary, const char *header)
{
    struct sim s;
    const int gpio[2] = {17, 22};
    int fds[2];
    if (sim_make(&s, "bounce", header) != 0)
        return;
    for (int k = 0; k < 2; ++k)
        if ((fds[k] = pull_open(&s, gpio[k])) < 0 || level(fds[k], 1) != 0)
            return;
    if (fresh_state() != 0 || settings(2, gpio) != 0 || put("/etc/flowmeters/meters.conf", "meter_0_debounce_ms = 2\n") != 0)
        return;
    pid_t pid = start(binary);
    if (wait_requested(pid, &s, 2, gpio, 60) == 0) {
        say("bounce debounce_us gpio 17 %ld gpio 22 %ld", line_debounce_us(&s, 17), line_debounce_us(&s, 22));
        double longest = 0;
        int slow = 0; /* bursts on GPIO 17 over 1 ms, when the host held the guest up */
        for (int p = 0; p < BOUNCE_PULSES; ++p) {
            /* The debounced line first, timed, then the other: each edge of the other
             * wakes the daemon, which on an emulated CPU takes about a millisecond. */
            for (int k = 0; k < 2; ++k) {
                const double began = now();
                for (int e = 0; e < BOUNCE_EDGES; ++e) {
                    /* Spun, not slept: a sleep of 150 µs took several ms on qemu's
                     * virt machines. */
                    for (const double until = now() + BOUNCE_GAP_US / 1e6; e > 0 && now() < until;) {
                    }
                    level(fds[k], e % 2);
                }
                if (k == 0 && now() - began > longest)
                    longest = now() - began;
                if (k == 0)
                    slow += now() - began > 0.001;
            }
            pause_us(20000);
            for (int k = 0; k < 2; ++k)
                level(fds[k], 1);
            pause_us(20000);
        }
        say("bounce pulses %d of %d edges, longest burst %.2f ms, %d over 1 ms", BOUNCE_PULSES, BOUNCE_EDGES,
            longest * 1000, slow);
        pause_us(2000000);
        kill(pid, SIGTERM);
    }
    const int status = finish(pid, 20);
    char text[64];
    for (int k = 0; k < 2; ++k) {
        total(k, text, sizeof text);
        say("bounce meter %d gpio %d pulses %d totalFlowS %s", k, gpio[k], BOUNCE_PULSES, text[0] ? text : "missing");
    }
    say("bounce exit %d", status == -1 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    FILE *f = fopen("/tmp/err", "r");
    char line[512];
    int lines = 0;
    while (f && fgets(line, sizeof line, f)) {
        line[strcspn(line, "\n")] = 0;
        say("bounce stderr: %s", line);
        ++lines;
    }
    if (f)
        fclose(f);
    say("bounce stderr lines %d", lines);
    unlink("/etc/flowmeters/meters.conf");
    for (int k = 0; k < 2; ++k)
        close(fds[k]);
    sim_remove(&s);
}

/* The daemon finds a header chip by its other labels too: one meter, a few edges. */
static void label(const char *binary, const char *name)
{
    struct sim s;
    const int gpio[1] = {17};
    const long count[1] = {27};
    long driven[1];
    if (sim_make(&s, "other", name) != 0)
        return;
    int fd = pull_open(&s, gpio[0]);
    if (fd < 0 || level(fd, 1) != 0)
        return;
    if (fresh_state() != 0 || settings(1, gpio) != 0)
        return;
    pid_t pid = start(binary);
    if (wait_requested(pid, &s, 1, gpio, 60) == 0) {
        drive(1, &fd, gpio, count, driven, 250);
        wait_totals(1, driven, 20);
        char text[64];
        total(0, text, sizeof text);
        say("label %s meter 0 gpio %d driven %ld totalFlowS %s", name, gpio[0], driven[0], text[0] ? text : "missing");
        kill(pid, SIGTERM);
    }
    report_exit(finish(pid, 20));
    report_stderr();
    close(fd);
    sim_remove(&s);
}

int main(void)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    mount("proc", "/proc", "proc", 0, NULL);
    mount("sysfs", "/sys", "sysfs", 0, NULL);
    mount("dev", "/dev", "devtmpfs", 0, NULL);
    mount("configfs", "/sys/kernel/config", "configfs", 0, NULL);
    mkdir("/tmp", 01777);
    mkdir("/var", 0755);
    mkdir("/var/lib", 0755);
    mkdir("/var/lib/morvane", 0755);
    mkdir(DATA, 0755);

    struct utsname u;
    uname(&u);
    const char *kernel = strcmp(u.machine, "aarch64") == 0 ? "arm64"
                         : strncmp(u.machine, "armv6", 5) == 0 ? "armv6"
                                                                 : "armv7";
    say("kernel %s %s %s", u.release, u.machine, kernel);

    char cmdline[1024], runs[128] = "", header[64] = "pinctrl-bcm2711";
    int labels = 0;
    get("/proc/cmdline", cmdline, sizeof cmdline);
    for (char *word = strtok(cmdline, " "); word; word = strtok(NULL, " ")) {
        if (strncmp(word, "armtest.runs=", 13) == 0)
            snprintf(runs, sizeof runs, "%s", word + 13);
        else if (strncmp(word, "armtest.header=", 15) == 0)
            snprintf(header, sizeof header, "%s", word + 15);
        else if (strcmp(word, "armtest.labels=1") == 0)
            labels = 1;
        else if (strcmp(word, "armtest.wait=1") == 0)
            edge_wait = 1;
    }
    static const char *const headers[] = {"pinctrl-bcm2835", "pinctrl-bcm2711", "pinctrl-rp1"};
    char first[64] = "";
    for (char *arch = strtok(runs, ","); arch; arch = strtok(NULL, ",")) {
        static char name[64], binary[64];
        snprintf(name, sizeof name, "%s-on-%s", arch, kernel);
        snprintf(binary, sizeof binary, "/bin/flowmeters-%s", arch);
        if (!first[0])
            snprintf(first, sizeof first, "%s", binary);
        combo = name;
        const double began = now();
        say("begin");
        counting(binary, header);
        if (labels && strcmp(binary, first) == 0)
            for (int h = 0; h < 3; ++h)
                if (strcmp(headers[h], header) != 0)
                    label(binary, headers[h]);
        bounce(binary, header);
        say("end after %.1f s", now() - began);
    }
    combo = "-";
    say("done");
    sync();
    /* A reset, not a power-off: a Pi has no way to power itself off, and qemu, started
     * with -no-reboot, ends on either. */
    reboot(RB_AUTOBOOT);
    return 0;
}
