// Whole-buffer writes and whole-file reads, shared by the reading files, the totals file
// and the settings file.
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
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

// The longest file read whole, in bytes; no settings, config or reading comes near it.
inline constexpr std::size_t longestTextFile = 1 << 20;

// The errno text; for notRegularFile what the file is instead, from its mode ("a FIFO,
// not a regular file"), or "not a regular file" without one.
std::string errorText(int error, mode_t mode = 0);

// Opens path without ever blocking, as a FIFO or a device would make open or read
// block, and keeps it only when it is a regular file; st receives its status. With
// followLinks false a symbolic link counts as not a regular file. flags and createMode
// as open takes them (O_RDWR, O_CREAT); the descriptor is non-blocking and
// close-on-exec. Returns the descriptor, or -1 with errno set, to notRegularFile (st
// then says what it is) for anything but a regular file.
int openRegularFile(const char* path, struct stat& st, bool followLinks = true, int flags = O_RDONLY,
                    mode_t createMode = 0);

// All of fd's bytes into text, then closes fd. Returns 0, or the errno of the failed
// read, EFBIG beyond longestTextFile.
int readWholeFile(int fd, std::string& text);

// Both steps for path. Returns 0, or the errno of the step that failed (ENOENT for a
// missing file, notRegularFile); st receives the file's status.
int readRegularFile(const std::string& path, std::string& text, struct stat& st, bool followLinks = true);
