// The durable part of the companion's history: one SQLite file (or, without one, an
// in-memory database with the same tables) holding per meter and local hour the litres
// used in it and the meter's total at its last reading. Days and months are sums of
// hours. One connection, in WAL mode with normal locking, so that sqlite3 and other
// readers read it while the companion runs (the WAL index is then a -shm file beside it),
// a flock on the file keeping out a second companion; synchronous=FULL so that a
// committed write survives a power cut. The schema (tables hours, facts, meters and the
// view history) is in store.cpp. Not thread-safe: the history module calls it under its
// own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct HourRecord {
    int meter = 0;
    std::int64_t start = 0; // the local hour's start, s since the epoch
    double litres = 0;      // used in that hour
    double total = 0;       // the meter's total at the last reading counted in it, litres
    double updated = 0;     // that reading's time (its files' modification time), s since the epoch
    bool gap = false;       // it also holds the volume of a time the companion was not running
};

// The schema this build writes (PRAGMA user_version); a file with a higher one is refused,
// one with a lower one brought up to it in place (1: without the table meters).
inline constexpr int storeSchema = 2;

// Opens path as the history, creating it, or an in-memory database when path is empty.
// A file that is not a regular file, cannot be read and written, or is held by another
// program (another flowmeters-export) gets one line on standard error and the history is kept in memory; one that
// is no database, fails its quick check, belongs to another program or has a newer
// schema is renamed beside itself (PATH.YYYYMMDDTHHMMSS.aside, with its -wal) and a new
// file is started, both said in one line. now: s since the epoch, the start of a new history.
void openStore(const std::string& path, double now);

// Commits what is open and closes the database.
void closeStore();

// True when the history is in a file (false: in memory).
bool storeIsFile();

// When the history began, s since the epoch.
double storeSince();

// The record of meter written last (whatever its hour: the clock may have been set back
// since); none when it has none.
std::optional<HourRecord> lastHourRecord(int meter);

// The record of meter's hour that starts at start; none when there is none.
std::optional<HourRecord> hourRecord(int meter, std::int64_t start);

// Writes (replaces) the records in one transaction, each meter's last one in the list
// taken as its latest (lastHourRecord). False when that failed: the
// reason is said on standard error once until a write succeeds again (a full disk among
// them), and nothing of them is written.
bool writeHourRecords(const std::vector<HourRecord>& records);

// Gives take the records whose start is in [from, to), ordered by start then meter, at
// most limit of them. False when the read failed part way (a damaged page) or found a
// record with a value out of range (a meter beyond 0-9, litres negative, a number not
// finite, a wrong type: skipped), or no history is open: said on standard error once until a
// read succeeds whole.
bool eachHourRecord(std::int64_t from, std::int64_t to, const std::function<void(const HourRecord&)>& take,
                    std::size_t limit = SIZE_MAX);

// Deletes each meter's records that start before before and are not among its keep
// newest (by start): what is kept does not hang on the clock alone, which may be years
// ahead at a start. Faults leave every record.
void pruneHourRecords(std::int64_t before, long long keep);

// Records the meters' names (meter i: names[i]) for the view history; writes only a
// name that changed.
void nameStoredMeters(const std::vector<std::string>& names);

// Why path could not be opened as a history by a start, or empty when it could (no
// path: the history in memory); it changes nothing. For --check.
std::string storeFileFault(const std::string& path);

// The litres of meter's records whose start is in [from, to).
double storedLitres(int meter, std::int64_t from, std::int64_t to);

// The leak rules' state, kept with the hours in table leak_state (one row per meter and
// rule that has seen anything: rule is "continuous_flow", "large_draw" or "night_use",
// flagged 0 or 1, since, began and last_use in s since the epoch, litres), written in the
// same transaction as the hours so that after a power cut the two agree.
struct LeakStateRecord {
    int meter = 0;
    int rule = 0;           // by LeakRule
    bool on = false;
    double since = 0;       // when the flag went on; 0 while off
    double from = 0;        // the start of the flow, the draw or the night measured; 0: none
    double litres = 0;      // litres of use in it so far
    double lastUse = 0;     // the meter's last use (its total rising), s since the epoch; 0: none
};

// Sets the state the next writeHourRecords writes (in its place: the table is replaced);
// true when it differs from what the store holds, false when it is the same (nothing to write).
bool stageLeakStates(const std::vector<LeakStateRecord>& states);

// Writes the staged state inside writeHourRecords' transaction, once; false when that failed.
bool writeStagedLeakStates();

// The state the store holds, ordered by meter then rule; rows out of range left out.
std::vector<LeakStateRecord> storedLeakStates();
