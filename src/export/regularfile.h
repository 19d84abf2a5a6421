// The companion's text files (its config, the daemon's settings, the machine id): read
// only when they are regular files. A FIFO would hold the start-up in open or read, a
// directory reads as an empty file, a device as whatever it gives.
#pragma once

#include <optional>
#include <string>
#include <sys/stat.h>

// The longest file read whole, in bytes; none of them comes near it.
inline constexpr std::size_t longestTextFile = 1 << 20;

// Opens path for reading without blocking and refuses anything but a regular file.
// Links are followed: the paths are the administrator's, in /etc, where links are
// usual (/etc/machine-id is one on read-only systems). The descriptor, with st filled;
// -1 with why set: the errno text, or "a FIFO, not a regular file" and the like.
int openRegularFile(const std::string& path, struct stat& st, std::string& why);

// The whole text of fd, at most longestTextFile bytes; closes fd. Nothing, with why set
// (the errno text, or too long), when it cannot be read.
std::optional<std::string> readWholeFile(int fd, std::string& why);

// Both steps for path.
std::optional<std::string> readRegularFile(const std::string& path, std::string& why);
