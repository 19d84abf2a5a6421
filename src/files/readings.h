// The reading files in the data directory: per meter N, totalFlow_N.txt (total in the
// published unit), totalFlowS_N.txt (stored total in litres, read back at start-up) and
// flowRate_N.txt (rate in the published unit and time base), each one number, no newline.
#pragma once

#include <climits>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

// Where the reading files live, with a trailing slash. Tests point it elsewhere; the
// program never changes it.
extern std::string dataDirectory;

// Rewrites meter i's three files from totalFlow, totalFlowS and flowRate, allocating
// nothing. Each file is replaced atomically by a new one renamed over it, so readers and
// a power cut see the old value or the new one. A file that cannot be written keeps its
// old content and is reported on standard error once, until it has been written again.
void writeReadingFiles(std::int16_t i);

// The path of one of meter i's files in the data directory, stem_i.txt, built in place
// with room for ".new" after it; false when it does not fit.
bool readingFilePath(char (&path)[PATH_MAX], const char* stem, int i);

// Replaces path by a file holding exactly text, through path + ".new" created
// exclusively (never through a link; one left by a kill is removed first). Returns 0, or
// the errno of the step that failed, after which path is untouched and the new file
// removed. Allocates nothing.
int replaceFile(const char* path, std::string_view text);

// Loads the stored totals of all ten meters at start-up, active or not. The newest
// valid record of the totals file, when there is one, gives each meter its saved total;
// a meter's stored-total file replaces it when it was modified at or after the record's
// time and holds another total (a hand edit, or a reading newer than the save); for an
// active meter the set-total mark is then written with it. Reports
// once each: a totals file that gives no record, a saved total that is not finite, and
// a stored-total file that is not a regular file (a link, a FIFO, a directory), cannot
// be read, is empty while a saved total exists, or is no finite number; the saved total
// then stands, or 0 without one. Without a saved total, a file with a line that does
// not convert (an empty line included) throws StartupError naming the file. Never
// blocks on a FIFO.
void loadStoredTotals();

// The last line of a stored-total file; 0 for an empty one. Throws as above, naming
// path.
double readStoredTotal(std::istream& in, const std::string& path);

// Forgets which files have been reported, so the next failure is reported again, and
// the stored-total files watched for a set total (files/settotal.h).
void resetReadingFileWarnings();
