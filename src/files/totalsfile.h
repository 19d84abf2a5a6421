// The saved totals: the litre totals of all ten meters, made durable on disk in the state
// directory, apart from the data directory, which may be RAM. One file, "totals", of two
// fixed slots of text written in turn in place, each with a sequence number and a
// CRC-32, so that a save torn by a power cut spoils only its own slot and the other
// still holds the previous save. `cat` shows both; the valid one with the higher
// sequence is the current one:
//   flowmeters totals
//   sequence 17
//   saved 1766390000.123456789      (wall clock, seconds, at the snapshot)
//   total 0 12.345678901234567     (litres, meters 0 to 9)
//   ...
//   check 89abcdef                  (CRC-32 of the slot's text up to this line)
// then NUL bytes to the slot's end.
#pragma once

#include "state/state.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

// Where the totals file lives, with a trailing slash. Tests point it elsewhere; the
// program never changes it.
extern std::string stateDirectory;

inline constexpr const char* totalsFileName = "totals";
// A slot a file system block of its own, so that writing one never rewrites the other.
inline constexpr std::size_t totalsSlotSize = 4096;
inline constexpr std::size_t totalsFileSize = 2 * totalsSlotSize;

struct SavedTotals {
    std::uint64_t sequence = 0;
    timespec saved{}; // CLOCK_REALTIME_COARSE at the snapshot, the clock of file times
    double totals[meterCapacity] = {};
};

// The full path of the totals file.
std::string totalsPath();

// CRC-32 as zlib computes it (reflected, polynomial 0xEDB88320).
std::uint32_t crc32(std::string_view bytes);

// One slot's bytes, exactly totalsSlotSize. Allocates nothing.
void encodeSlot(const SavedTotals& record, char (&slot)[totalsSlotSize]);

// The record in one slot; nothing when it is torn, blank or not ours.
std::optional<SavedTotals> decodeSlot(std::string_view slot);

// Outcome of reading the totals file at start-up.
struct LoadedTotals {
    std::optional<SavedTotals> record; // the valid slot with the higher sequence
    int error = 0;                      // errno of a failed read, ENOENT when there is no file
    bool blank = false;                 // empty or zeros only: created, never saved to
    mode_t mode = 0;                    // what the file is, with notRegularFile
};

// Reads both slots of the totals file, never blocking: anything but a regular file
// (a FIFO, a link) gives the error notRegularFile (files/fileio.h).
LoadedTotals readTotalsFile();

// Takes the exclusive lock of the state directory, an flock on the totals file (created,
// with the directory, when missing), and holds it for the life of the process, so that
// a second daemon cannot overwrite the first one's totals. Returns 0, EWOULDBLOCK when
// another process holds it, or the errno that kept the file from being opened.
int lockTotalsFile();

// Tests: lets the lock go.
void unlockTotalsFile();

// Makes record durable: creates the state directory and the preallocated file when
// missing, writes the slot of record.sequence % 2 in place and waits for it to reach the
// disk (syncFile). Returns 0 or the errno of the step that failed; the other slot is
// never touched. Slow on an SD card: keep it off the one-second pass.
int writeTotalsFile(const SavedTotals& record);

// Creates the state directory and the preallocated file when missing, writing nothing
// else: whether saves can work. Returns 0 or the errno.
int prepareTotalsFile();

// How a written slot is waited for; fdatasync, a slower stand-in in tests.
extern int (*syncFile)(int fd);
