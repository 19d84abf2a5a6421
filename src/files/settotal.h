// A total set while the daemon runs: a number written into totalFlowS_N.txt, by hand into
// the file the daemon last published (printf 12345.6 > totalFlowS_0.txt) or by a script
// as a file of its own renamed over it. The daemon keeps every stored-total file it
// published, and every one it found at the path, open, and at the start of each update
// compares what each holds with what it wrote there or last took from it; so neither its
// own rewrite (which can replace the file between a writer's open and its write) nor a
// rename just before it hides a write, and its own output is never taken for one.
// A changed file is taken when its text ends with a newline, or when it holds the same
// text with the same modification time at two updates in a row (printf writes no
// newline; a partly written file changes between them). An empty file is never taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <sys/stat.h>

// The longest text taken as a set, in bytes; a longer file is no number.
inline constexpr std::size_t setTextRoom = 64;

inline constexpr const char* setMarkStem = "totalSet";

// Replaces meter i's stored-total file at path by one holding exactly text, through
// path + ".new", swapped with what is at path in one step (renameat2 RENAME_EXCHANGE; a
// plain rename where the file system cannot swap), and keeps the file it replaced open
// to watch it. Returns 0, or the errno of the step that failed, after which path is
// untouched and the new file removed. Allocates nothing.
int publishStoredTotal(std::int16_t i, const char* path, std::string_view text);

// Start-up: meter i's stored-total file as loadStoredTotals read it (its status and
// text), which is therefore no set when the first publish replaces it.
void storedTotalRead(std::int16_t i, const struct stat& st, std::string_view text);

// A total set on meter i since its last update, in litres: a number in the published
// form (config/numbers.h: publishedNumberFault) from 0 to maxTotalLitres, with only
// blanks and newlines around it, written into a stored-total file the daemon watches.
// Says it on standard error in one line; refuses, also in one line, a complete text
// that is no such number ("not a number", "not a finite number", "out of range (0 to
// 1e+12 litres)"), after which the file counts as seen and the total stays. Of several
// sets the one with the newest modification time wins.
std::optional<double> takeSetTotal(std::int16_t i);

// Whether the last takeSetTotal(i) found, in the file at the path, a text not yet
// complete and not empty, at most the second update in a row: the update then publishes
// nothing for meter i, so that no reader sees the old total again over the set before
// it is taken.
bool setBeingWritten(std::int16_t i);

// Writes the set-total mark totalSet_N.txt in the data directory: total with
// storedTotalDigits and a newline, through replaceFile. Reports a failure on standard
// error; returns 0 or the errno.
int writeSetMark(std::int16_t i, double total);

// Tests: closes every watched file and forgets what start-up read.
void resetSetTotals();
