// Whole-buffer writes and whole-file reads, shared by the reading files, the totals file
// and the settings file.
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <ctime>
#include <sys/types.h>
#include <unistd.h>

// Writes all of bytes at offset, through interruptions and short writes; false with
// errno set when a write fails.
inline bool writeAllAt(int fd, std::string_view bytes, off_t offset)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Stands for "not a regular file" where an errno is expected; beyond every errno.
inline constexpr int notRegularFile = 0x10000;

// The errno text, or "not a regular file" for notRegularFile.
std::string errorText(int error);

// Opens path for reading without ever blocking, as a FIFO or a device would make open or
// read block, and keeps it only when it is a regular file. With followLinks false a
// symbolic link counts as not a regular file. Returns the descriptor, or -1 with errno
// set, to notRegularFile for anything but a regular file. flags and mode as open takes
// them (O_RDWR, O_CREAT); the descriptor is non-blocking and close-on-exec.
int openRegularFile(const char* path, bool followLinks, int flags = O_RDONLY, mode_t mode = 0);

// All of a regular file's bytes into text, opened as openRegularFile does. Returns 0,
// or the errno of the step that failed (ENOENT for a missing file, notRegularFile).
// modified, when given, receives the file's modification time.
int readRegularFile(const std::string& path, bool followLinks, std::string& text, timespec* modified = nullptr);
