// The data directory under inotify. The daemon replaces each reading file by renaming a
// new one over it, so the directory is watched, not the files: a file's watch would
// follow the first inode and end with the first replacement.
#pragma once

#include <functional>
#include <string>
#include <string_view>

// A non-blocking inotify instance; -1 with errno set.
int openWatch();

// Watches directory for files renamed into it (IN_MOVED_TO), files closed after
// writing (IN_CLOSE_WRITE, a hand edit) and its own removal or move. Returns the watch
// descriptor, or -1 with errno set (ENOENT, ENOTDIR, EACCES). Watching the same
// directory again returns the same descriptor; a different one means the path now
// names another directory (a file system mounted over it).
int watchDirectory(int fd, const std::string& directory);

// Reads the pending events and calls onFile with each file's name, or with an empty
// name when the kernel's queue overflowed and events were lost. False when an event said
// that watch wd has ended: its directory was removed or moved, or its file system
// unmounted. Events of other (removed) watches are passed over.
bool readEvents(int fd, int wd, const std::function<void(std::string_view)>& onFile);
