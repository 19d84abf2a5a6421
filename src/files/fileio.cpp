/*
 * Opens a path, checks through the descriptor that it is a regular file, and reads it to its end
 * or a size limit. Because the descriptor is checked, not the path, a rename in between cannot
 * swap the file. Errors travel as numbers; the mode left in st lets errorText name what was found.
 */
#include "files/fileio.h"

#include <cstring>

namespace {

std::string kind(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    // A regular file or mode 0 ends here, giving errorText its general wording.
    return "";
}

} // namespace

std::string errorText(int error, mode_t mode)
{
    if (error != notRegularFile)
        return std::strerror(error);
    const std::string what = kind(mode);
    return what.empty() ? "not a regular file" : what + ", not a regular file";
}

int openRegularFile(const char* path, struct stat& st, bool followLinks, int flags, mode_t createMode)
{
    st = {};
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer.
    const int fd = ::open(path, flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW), createMode);
    if (fd < 0) {
        if (errno == ELOOP && !followLinks) {
            // The open failed, so fstat never runs; the mode is filled in by hand for errorText.
            st.st_mode = S_IFLNK;
            errno = notRegularFile;
        }
        return -1;
    }
    const int error = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : notRegularFile;
    if (error != 0) {
        ::close(fd);
        // Set after close, which may change errno.
        errno = error;
        return -1;
    }
    return fd;
}

int readWholeFile(int fd, std::string& text)
{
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
        // Checked after appending: exactly 1048576 bytes pass, and a refused text may exceed that
        // by up to 4096.
        if (text.size() > longestTextFile) {
            error = EFBIG;
            break;
        }
    }
    ::close(fd);
    return error;
}

int readRegularFile(const std::string& path, std::string& text, struct stat& st, bool followLinks)
{
    const int fd = openRegularFile(path.c_str(), st, followLinks);
    return fd < 0 ? errno : readWholeFile(fd, text);
}
