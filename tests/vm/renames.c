/* renames DIR: prints "watching" once its inotify watch on DIR is set, then the name of
 * each file renamed into DIR, one a line, until killed. The power-cut test counts the
 * daemon's publications with it: every one is a rename, and timing cannot miss any. */
#include <stdio.h>
#include <sys/inotify.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: renames DIR\n");
        return 2;
    }
    int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0 || inotify_add_watch(fd, argv[1], IN_MOVED_TO) < 0) {
        perror(argv[1]);
        return 1;
    }
    printf("watching\n");
    fflush(stdout);
    static char buffer[65536] __attribute__((aligned(__alignof__(struct inotify_event))));
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return 1;
        for (char* p = buffer; p < buffer + n;) {
            const struct inotify_event* event = (const struct inotify_event*)p;
            if (event->mask & IN_Q_OVERFLOW)
                printf("overflow\n"); /* events were dropped: the count means nothing */
            else if (event->len > 0)
                printf("%s\n", event->name);
            p += sizeof *event + event->len;
        }
        fflush(stdout);
    }
}
