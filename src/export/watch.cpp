/*
 * Uses inotify to report which files in a directory were written or renamed into place. The
 * directory is added to an opened descriptor, and readEvents then drains that without blocking,
 * passing names to a callback and returning false once the watch itself has ended.
 */
#include "export/watch.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>

int openWatch()
{
    return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

int watchDirectory(int fd, const std::string& directory)
{
    return ::inotify_add_watch(fd, directory.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
}

bool readEvents(int fd, int wd, const std::function<void(std::string_view)>& onFile)
{
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    bool watching = true;
    for (;;) {
        const ssize_t length = ::read(fd, buffer, sizeof buffer);
        if (length <= 0) // EAGAIN: all read
            return watching;
        for (ssize_t at = 0; at < length;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            // The name is padded with nulls that event.len counts, so strlen gives its length
            // while len leads to the next event.
            const char* name = buffer + at + sizeof event;
            // A queue overflow belongs to no watch, so it is tested without this; its empty name
            // tells the callback that events were lost.
            const bool ours = event.wd == wd; // not a watch given up for a newer one
            if (event.mask & IN_Q_OVERFLOW)
                onFile({});
            else if (ours && (event.mask & (IN_IGNORED | IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF)))
                watching = false;
            else if (ours && event.len > 0)
                onFile(std::string_view(name, std::strlen(name)));
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
    }
}
