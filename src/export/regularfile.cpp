/*
 * Opens a file first and then checks the descriptor rather than the path, so that the file checked
 * is the file read. Reading takes over the descriptor and closes it on success and failure alike,
 * and a failure leaves its reason in why.
 */
#include "export/regularfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::string kind(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    return "something";
}

} // namespace

int openRegularFile(const std::string& path, struct stat& st, std::string& why)
{
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        why = std::strerror(errno);
        return -1;
    }
    if (::fstat(fd, &st) != 0) {
        // Taken before close, which may change errno.
        why = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        why = kind(st.st_mode) + ", not a regular file";
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<std::string> readWholeFile(int fd, std::string& why)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before it delivered anything, so it is simply repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Checked after each block, so the text outgrows the limit by at most one buffer. A file
        // of exactly 1048576 bytes passes; one byte more is refused.
        if (text.size() > longestTextFile) {
            why = "longer than " + std::to_string(longestTextFile) + " bytes";
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}

std::optional<std::string> readRegularFile(const std::string& path, std::string& why)
{
    struct stat st;
    const int fd = openRegularFile(path, st, why);
    if (fd < 0)
        return std::nullopt;
    return readWholeFile(fd, why);
}
