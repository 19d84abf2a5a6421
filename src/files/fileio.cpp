#include "files/fileio.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

std::string errorText(int error)
{
    return error == notRegularFile ? "not a regular file" : std::strerror(error);
}

int openRegularFile(const char* path, bool followLinks, int flags, mode_t mode)
{
    const int fd = ::open(path, flags | O_NONBLOCK | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW), mode);
    if (fd < 0) {
        if (errno == ELOOP && !followLinks)
            errno = notRegularFile;
        return -1;
    }
    struct stat st;
    const int error = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : notRegularFile;
    if (error != 0) {
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int readRegularFile(const std::string& path, bool followLinks, std::string& text, timespec* modified)
{
    const int fd = openRegularFile(path.c_str(), followLinks);
    if (fd < 0)
        return errno;
    struct stat st;
    if (modified && ::fstat(fd, &st) == 0)
        *modified = st.st_mtim;
    text.clear();
    char buffer[4096];
    int error = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return error;
}
