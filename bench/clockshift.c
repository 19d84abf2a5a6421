/* The wall clock of one process moved, for bench/pageload.py: an LD_PRELOAD library
 * that adds the seconds written in the file $FLOWMETERS_CLOCK_SHIFT (a decimal number,
 * read again at every call) to CLOCK_REALTIME as clock_gettime, gettimeofday and time
 * give it. The monotonic clocks are left as they are. A missing or unreadable file: no
 * shift.
 * build: cc -shared -fPIC -O2 -o clockshift.so bench/clockshift.c -ldl */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static double shift(void)
{
    const char* path = getenv("FLOWMETERS_CLOCK_SHIFT");
    if (path == NULL)
        return 0;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[64];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return 0;
    text[n] = 0;
    return strtod(text, NULL);
}

typedef int (*ClockGettime)(clockid_t, struct timespec*);

int clock_gettime(clockid_t id, struct timespec* t)
{
    static ClockGettime real = NULL;
    if (real == NULL)
        real = (ClockGettime)dlsym(RTLD_NEXT, "clock_gettime");
    const int r = real(id, t);
    if (r != 0 || (id != CLOCK_REALTIME && id != CLOCK_REALTIME_COARSE))
        return r;
    const double s = shift();
    const long long whole = (long long)s;
    long long ns = t->tv_nsec + (long long)((s - (double)whole) * 1e9);
    t->tv_sec += whole + (ns >= 1000000000LL) - (ns < 0);
    t->tv_nsec = ns >= 1000000000LL ? ns - 1000000000LL : ns < 0 ? ns + 1000000000LL : ns;
    return 0;
}

int gettimeofday(struct timeval* restrict tv, void* restrict zone)
{
    (void)zone;
    struct timespec t;
    if (clock_gettime(CLOCK_REALTIME, &t) != 0)
        return -1;
    tv->tv_sec = t.tv_sec;
    tv->tv_usec = t.tv_nsec / 1000;
    return 0;
}

time_t time(time_t* out)
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    if (out != NULL)
        *out = t.tv_sec;
    return t.tv_sec;
}
