// The one loop that writes a whole buffer, for the reading files and the totals file.
#pragma once

#include <cerrno>
#include <string_view>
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
