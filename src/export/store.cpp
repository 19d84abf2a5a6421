#include "export/store.h"

#include "config/message.h"
#include "state/state.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// "FlMx" (PRAGMA application_id): a database of this program's among others.
constexpr int applicationId = 0x466c4d78;

sqlite3* db = nullptr;
int holdFd = -1; // the file, flock'ed while this companion has it: one writer, any number of readers
bool inFile = false;
std::string filePath;
double since = 0;
std::string lastWriteFault; // said once until a write succeeds
int openCode = SQLITE_OK;   // the last openFile's result
sqlite3_stmt* insertRow = nullptr;
sqlite3_stmt* selectLast = nullptr;
sqlite3_stmt* selectOne = nullptr;
sqlite3_stmt* selectRange = nullptr;
sqlite3_stmt* sumRange = nullptr;
sqlite3_stmt* markLast = nullptr;
sqlite3_stmt* nameMeter = nullptr;

// hours: per meter and local hour (its start, s since the epoch) the litres used, the
// total and time of the last reading counted, and whether it holds a time the companion
// was not running. meters: each meter's name, kept current by the companion, and the
// hour of its last written row (schema 2), the record a start continues from whatever
// the clock did. history: hours as people read them, in the reader's local time.
const char* const schema
    = "CREATE TABLE IF NOT EXISTS hours(start INTEGER NOT NULL, meter INTEGER NOT NULL,"
      " litres REAL NOT NULL, total REAL NOT NULL, updated REAL NOT NULL,"
      " gap INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(start, meter)) WITHOUT ROWID;"
      "CREATE TABLE IF NOT EXISTS facts(key TEXT PRIMARY KEY, value) WITHOUT ROWID;"
      "CREATE TABLE IF NOT EXISTS meters(meter INTEGER PRIMARY KEY, name TEXT, last_hour INTEGER);"
      "CREATE VIEW IF NOT EXISTS history AS SELECT"
      " strftime('%Y-%m-%dT%H:%M:%S', t, 'unixepoch', 'localtime')"
      " || CASE WHEN offset < 0 THEN '-' ELSE '+' END || printf('%02d:%02d', abs(offset) / 3600, abs(offset) / 60 % 60)"
      " AS start, meter, name, litres, total, gap FROM"
      " (SELECT h.start AS t, h.meter AS meter, coalesce(m.name, 'Meter ' || h.meter) AS name,"
      " round(h.litres, 3) AS litres, round(h.total, 3) AS total, h.gap AS gap,"
      " CAST(round((julianday(h.start, 'unixepoch', 'localtime') - julianday(h.start, 'unixepoch')) * 86400)"
      " AS INTEGER) AS offset FROM hours h LEFT JOIN meters m ON m.meter = h.meter)"
      " ORDER BY t, meter;";

void say(const std::string& what, const std::string& why)
{
    std::cerr << message(what, filePath, why) << std::endl;
}

bool exec(const char* sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The single integer a pragma or query answers; fallback when it answers none.
long long integer(const char* sql, long long fallback)
{
    sqlite3_stmt* s = nullptr;
    long long value = fallback;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
        value = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return value;
}

void finalizeAll()
{
    for (sqlite3_stmt** s : {&insertRow, &selectLast, &selectOne, &selectRange, &sumRange, &markLast, &nameMeter}) {
        sqlite3_finalize(*s);
        *s = nullptr;
    }
}

void closeDb()
{
    finalizeAll();
    if (db != nullptr)
        sqlite3_close(db);
    db = nullptr;
    // After the database: closing another descriptor of the file first would drop
    // SQLite's own locks on it.
    if (holdFd >= 0)
        ::close(holdFd);
    holdFd = -1;
}

// Takes the file for this companion alone (flock, which SQLite's fcntl locks do not
// touch, so readers such as sqlite3 still come in); false when another holds it.
bool hold()
{
    holdFd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (holdFd < 0)
        return false;
    return ::flock(holdFd, LOCK_EX | LOCK_NB) == 0;
}

// What is wrong with the open file as a history, or empty when it is one of ours (or
// empty, to be made one).
std::string fault()
{
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &s, nullptr);
    std::string answer;
    if (rc == SQLITE_OK) {
        // One row is enough: it is "ok" for a sound database and otherwise the first problem
        // found.
        rc = sqlite3_step(s);
        if (rc == SQLITE_ROW)
            answer = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_ROW)
        return sqlite3_errmsg(db);
    if (answer != "ok")
        return "damaged (" + answer + ")";
    const long long id = integer("PRAGMA application_id", 0);
    const long long tables = integer("SELECT count(*) FROM sqlite_schema", 0);
    // A newly created file has id 0 and no tables, so it passes here and is marked later by
    // initialise.
    if (id != applicationId && tables > 0)
        return "a database of another program";
    const long long version = integer("PRAGMA user_version", 0);
    if (version > storeSchema)
        return "written by a newer flowmeters-export (schema " + std::to_string(version) + ")";
    return "";
}

// Renames path (and its WAL) to a dated name beside it that nothing has; that name,
// or empty with errno set.
std::string moveAside(const std::string& path, double now)
{
    const std::time_t t = static_cast<std::time_t>(now);
    std::tm local;
    ::localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &local);
    // Tries the plain stamp, then -1 to -99. lstat also sees a dangling link, so rename does not
    // replace one.
    for (int n = 0; n < 100; ++n) {
        char name[64];
        if (n == 0)
            std::snprintf(name, sizeof name, ".%s.aside", stamp);
        else
            std::snprintf(name, sizeof name, ".%s-%d.aside", stamp, n);
        const std::string aside = path + name;
        struct stat st;
        if (::lstat(aside.c_str(), &st) == 0)
            continue;
        if (::rename(path.c_str(), aside.c_str()) != 0)
            return "";
        // The WAL can hold commits the main file lacks, and SQLite finds it by the database's
        // name, so it has to take the new name as well.
        for (const char* tail : {"-wal", "-journal"})
            if (::lstat((path + tail).c_str(), &st) == 0)
                ::rename((path + tail).c_str(), (aside + tail).c_str());
        return aside;
    }
    // The last lstat succeeded and left no useful errno, so the caller's message gets one here.
    errno = EEXIST;
    return "";
}

// Opens the database at name and sets it up; an error text, or empty.
std::string openAt(const char* name, int flags)
{
    if (sqlite3_open_v2(name, &db, flags, nullptr) != SQLITE_OK) {
        const std::string why = db ? sqlite3_errmsg(db) : "out of memory";
        closeDb();
        return why;
    }
    sqlite3_extended_result_codes(db, 1);
    // Normal locking, so that sqlite3 and other readers come in while the companion runs
    // (the WAL index is then a -shm file beside the database); a reader's brief lock is
    // waited for. One small page cache.
    sqlite3_busy_timeout(db, 200);
    if (!exec("PRAGMA temp_store=MEMORY; PRAGMA cache_size=-1024;")) {
        const std::string why = sqlite3_errmsg(db);
        openCode = sqlite3_extended_errcode(db);
        closeDb();
        return why;
    }
    return "";
}

bool prepare()
{
    return exec(schema)
        && sqlite3_prepare_v3(db, "INSERT OR REPLACE INTO hours VALUES(?,?,?,?,?,?)", -1, SQLITE_PREPARE_PERSISTENT,
                              &insertRow, nullptr) == SQLITE_OK
        && sqlite3_prepare_v3(db,
                              "SELECT h.start, h.litres, h.total, h.updated, h.gap FROM meters m JOIN hours h"
                              " ON h.start=m.last_hour AND h.meter=m.meter WHERE m.meter=?",
                              -1, SQLITE_PREPARE_PERSISTENT, &selectLast, nullptr) == SQLITE_OK
        && sqlite3_prepare_v3(db, "SELECT start, litres, total, updated, gap FROM hours WHERE start=? AND meter=?", -1,
                              SQLITE_PREPARE_PERSISTENT, &selectOne, nullptr) == SQLITE_OK
        && sqlite3_prepare_v3(db, "SELECT start, meter, litres, total, updated, gap FROM hours WHERE start>=? AND start<? ORDER BY start, meter",
                              -1, SQLITE_PREPARE_PERSISTENT, &selectRange, nullptr) == SQLITE_OK
        && sqlite3_prepare_v3(db, "SELECT total(litres) FROM hours WHERE start>=? AND start<? AND meter=?", -1,
                              SQLITE_PREPARE_PERSISTENT, &sumRange, nullptr) == SQLITE_OK
        // A row of meters changes only when the hour or name does: no page is written else.
        && sqlite3_prepare_v3(db,
                              "INSERT INTO meters(meter, last_hour) VALUES(?1, ?2) ON CONFLICT(meter) DO UPDATE"
                              " SET last_hour=excluded.last_hour WHERE last_hour IS NOT excluded.last_hour",
                              -1, SQLITE_PREPARE_PERSISTENT, &markLast, nullptr) == SQLITE_OK
        && sqlite3_prepare_v3(db,
                              "INSERT INTO meters(meter, name) VALUES(?1, ?2) ON CONFLICT(meter) DO UPDATE"
                              " SET name=excluded.name WHERE name IS NOT excluded.name",
                              -1, SQLITE_PREPARE_PERSISTENT, &nameMeter, nullptr) == SQLITE_OK;
}

// Makes the open database a history of this schema, its start now unless it has one.
bool initialise(double now)
{
    if (!exec("BEGIN IMMEDIATE"))
        return false;
    const long long version = integer("PRAGMA user_version", 0);
    if (!exec(schema)) {
        exec("ROLLBACK");
        return false;
    }
    // Schema 1 had no record of the last row written: its newest hour stands for it.
    if (version < 2
        && !exec("INSERT OR IGNORE INTO meters(meter, last_hour) SELECT meter, max(start) FROM hours GROUP BY meter")) {
        exec("ROLLBACK");
        return false;
    }
    char sql[160];
    std::snprintf(sql, sizeof sql, "PRAGMA application_id=%d; PRAGMA user_version=%d;", applicationId, storeSchema);
    std::snprintf(sql + std::strlen(sql), sizeof sql - std::strlen(sql),
                  "INSERT OR IGNORE INTO facts VALUES('since', %.3f);", now);
    if (!exec(sql) || !exec("COMMIT")) {
        exec("ROLLBACK");
        return false;
    }
    sqlite3_stmt* s = nullptr;
    since = now;
    if (sqlite3_prepare_v2(db, "SELECT value FROM facts WHERE key='since'", -1, &s, nullptr) == SQLITE_OK
        && sqlite3_step(s) == SQLITE_ROW)
        since = sqlite3_column_double(s, 0);
    sqlite3_finalize(s);
    return true;
}

void openMemory(double now)
{
    // Also drops a file connection whose setup failed halfway.
    closeDb();
    inFile = false;
    openAt(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (db == nullptr || !initialise(now) || !prepare()) {
        std::cerr << message("history in memory", ":memory:", db ? sqlite3_errmsg(db) : "out of memory") << std::endl;
        closeDb();
    }
}

// Opens and checks the file; an error text, or empty once it serves.
std::string openFile()
{
    // Stands when sqlite3_open_v2 itself fails. It is neither of the codes for which openStore
    // moves a file aside, so such a file stays in place.
    openCode = SQLITE_CANTOPEN;
    std::string why = openAt(filePath.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!why.empty())
        return why;
    // Opening does not yet read the file; this first query does, and so finds one that is no
    // database or is locked by another program. The fallback of -1 marks the failure.
    if (integer("PRAGMA user_version", -1) < 0) {
        why = sqlite3_errmsg(db);
        openCode = sqlite3_extended_errcode(db);
        closeDb();
        return why;
    }
    openCode = SQLITE_OK;
    return "";
}

} // namespace

void openStore(const std::string& path, double now)
{
    closeStore();
    filePath = path;
    lastWriteFault.clear();
    if (path.empty()) {
        openMemory(now);
        return;
    }
    const std::string where = "history file";
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        say(where, "not a regular file; the history is kept in memory");
        openMemory(now);
        return;
    }
    if (::lstat(path.c_str(), &st) == 0) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            say(where, std::string(std::strerror(errno)) + "; the history is kept in memory");
            openMemory(now);
            return;
        }
        ::close(fd);
    }
    std::string why = openFile();
    int code = openCode;
    if (why.empty()) {
        why = fault();
        code = sqlite3_extended_errcode(db);
        if (why.empty())
            code = SQLITE_OK;
        else {
            if ((code & 0xff) == SQLITE_OK)
                code = SQLITE_NOTADB; // readable, but not a history of this program's
            closeDb();
        }
    }
    if ((code & 0xff) == SQLITE_NOTADB || (code & 0xff) == SQLITE_CORRUPT) {
        const std::string aside = moveAside(path, now);
        if (aside.empty()) {
            say(where, why + "; cannot move it aside (" + std::strerror(errno) + "); the history is kept in memory");
            openMemory(now);
            return;
        }
        say(where, why + "; moved aside to '" + aside + "', a new history begins");
        why = openFile();
    }
    if (why.empty() && !hold()) {
        const std::string held = errno == EWOULDBLOCK ? "held by another flowmeters-export" : std::strerror(errno);
        closeDb();
        say(where, held + "; the history is kept in memory");
        openMemory(now);
        return;
    }
    // WAL, each commit synced: a committed write is on the card before the call returns.
    // 1 KiB pages (taken by a new file only): a write of the hour's rows is one or two
    // frames, a single block of the card.
    if (why.empty()
        && exec("PRAGMA page_size=1024; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA wal_autocheckpoint=32;")
        && initialise(now) && prepare()) {
        inFile = true;
        return;
    }
    say(where, (why.empty() && db ? sqlite3_errmsg(db) : why) + "; the history is kept in memory");
    openMemory(now);
}

void closeStore()
{
    // Moves what it can from the WAL into the main file. The commits are already durable, so the
    // result is not needed.
    if (db != nullptr && inFile)
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    closeDb();
    inFile = false;
}

bool storeIsFile()
{
    return inFile;
}

double storeSince()
{
    return since;
}

namespace {

// Expects start, litres, total, updated and gap in five adjacent columns from first on.
HourRecord rowAt(sqlite3_stmt* s, int meter, int first)
{
    HourRecord r;
    r.meter = meter;
    r.start = sqlite3_column_int64(s, first);
    r.litres = sqlite3_column_double(s, first + 1);
    r.total = sqlite3_column_double(s, first + 2);
    r.updated = sqlite3_column_double(s, first + 3);
    r.gap = sqlite3_column_int(s, first + 4) != 0;
    return r;
}

} // namespace

std::optional<HourRecord> lastHourRecord(int meter)
{
    if (db == nullptr)
        return std::nullopt;
    std::optional<HourRecord> found;
    sqlite3_bind_int(selectLast, 1, meter);
    if (sqlite3_step(selectLast) == SQLITE_ROW)
        found = rowAt(selectLast, meter, 0);
    sqlite3_reset(selectLast);
    if (found)
        return found;
    // No mark, or its row gone: the newest hour is all there is to go on.
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT start, litres, total, updated, gap FROM hours WHERE meter=? ORDER BY start DESC LIMIT 1",
                           -1, &s, nullptr) == SQLITE_OK) {
        sqlite3_bind_int(s, 1, meter);
        if (sqlite3_step(s) == SQLITE_ROW)
            found = rowAt(s, meter, 0);
    }
    sqlite3_finalize(s);
    return found;
}

std::optional<HourRecord> hourRecord(int meter, std::int64_t start)
{
    if (db == nullptr)
        return std::nullopt;
    std::optional<HourRecord> found;
    sqlite3_bind_int64(selectOne, 1, start);
    sqlite3_bind_int(selectOne, 2, meter);
    if (sqlite3_step(selectOne) == SQLITE_ROW)
        found = rowAt(selectOne, meter, 0);
    sqlite3_reset(selectOne);
    return found;
}

bool writeHourRecords(const std::vector<HourRecord>& records)
{
    if (db == nullptr)
        return false;
    bool good = exec("BEGIN IMMEDIATE");
    for (std::size_t i = 0; good && i < records.size(); ++i) {
        const HourRecord& r = records[i];
        sqlite3_bind_int64(insertRow, 1, r.start);
        sqlite3_bind_int(insertRow, 2, r.meter);
        sqlite3_bind_double(insertRow, 3, r.litres);
        sqlite3_bind_double(insertRow, 4, r.total);
        sqlite3_bind_double(insertRow, 5, r.updated);
        sqlite3_bind_int(insertRow, 6, r.gap ? 1 : 0);
        good = sqlite3_step(insertRow) == SQLITE_DONE;
        sqlite3_reset(insertRow);
    }
    // Each meter's last record in the list is its latest: the one a start continues from.
    for (std::size_t i = 0; good && i < records.size(); ++i) {
        const HourRecord& r = records[i];
        bool later = false;
        for (std::size_t j = i + 1; j < records.size() && !later; ++j)
            later = records[j].meter == r.meter;
        if (later)
            continue;
        sqlite3_bind_int(markLast, 1, r.meter);
        sqlite3_bind_int64(markLast, 2, r.start);
        good = sqlite3_step(markLast) == SQLITE_DONE;
        sqlite3_reset(markLast);
    }
    good = good && writeStagedLeakStates() && exec("COMMIT");
    if (good) {
        if (!lastWriteFault.empty())
            say("history file", "written again");
        lastWriteFault.clear();
        return true;
    }
    const std::string why = sqlite3_errmsg(db);
    exec("ROLLBACK");
    if (why != lastWriteFault)
        say("write history file", why + "; kept in memory and written again at the next write");
    lastWriteFault = why;
    return false;
}

bool eachHourRecord(std::int64_t from, std::int64_t to, const std::function<void(const HourRecord&)>& take,
                    std::size_t limit)
{
    // What went wrong, said once until a read succeeds whole.
    static std::string lastReadFault;
    std::string why;
    std::size_t taken = 0;
    if (db == nullptr)
        why = "no history open";
    else {
        sqlite3_bind_int64(selectRange, 1, from);
        sqlite3_bind_int64(selectRange, 2, to);
        int rc;
        std::int64_t skipped = 0;
        std::string first;
        while (taken < limit && (rc = sqlite3_step(selectRange)) == SQLITE_ROW) {
            // Every value checked before use: a damaged page may read as any of them.
            const auto integer = [](int c) { return sqlite3_column_type(selectRange, c) == SQLITE_INTEGER; };
            const auto real = [](int c) {
                const int type = sqlite3_column_type(selectRange, c);
                return (type == SQLITE_FLOAT || type == SQLITE_INTEGER) && std::isfinite(sqlite3_column_double(selectRange, c));
            };
            const auto number = [&](int c) { return real(c) && sqlite3_column_double(selectRange, c) >= 0; };
            HourRecord r;
            r.start = sqlite3_column_int64(selectRange, 0);
            const std::int64_t meter = sqlite3_column_int64(selectRange, 1);
            r.litres = sqlite3_column_double(selectRange, 2);
            r.total = sqlite3_column_double(selectRange, 3);
            r.updated = sqlite3_column_double(selectRange, 4);
            r.gap = sqlite3_column_int(selectRange, 5) != 0;
            if (!integer(0) || !integer(1) || meter < 0 || meter >= meterCapacity || r.start < from || r.start >= to
                || !number(2) || !real(3) || !real(4) || !integer(5)) {
                if (skipped++ == 0)
                    first = "start " + std::to_string(r.start) + ", meter " + std::to_string(meter);
                continue;
            }
            r.meter = static_cast<int>(meter);
            take(r);
            ++taken;
        }
        if (taken < limit && rc != SQLITE_DONE)
            why = std::string(sqlite3_errmsg(db)) + "; the records past it are left out";
        else if (skipped > 0)
            why = std::to_string(skipped) + " record(s) out of range left out, the first at " + first;
        sqlite3_reset(selectRange);
    }
    if (why.empty()) {
        lastReadFault.clear();
        return true;
    }
    if (why != lastReadFault)
        say("read history file", why);
    lastReadFault = why;
    return false;
}

double storedLitres(int meter, std::int64_t from, std::int64_t to)
{
    if (db == nullptr)
        return 0;
    double sum = 0;
    sqlite3_bind_int64(sumRange, 1, from);
    sqlite3_bind_int64(sumRange, 2, to);
    sqlite3_bind_int(sumRange, 3, meter);
    // SQL's total() answers 0.0 for an empty range, where sum() would answer null.
    if (sqlite3_step(sumRange) == SQLITE_ROW)
        sum = sqlite3_column_double(sumRange, 0);
    sqlite3_reset(sumRange);
    return sum;
}

void pruneHourRecords(std::int64_t before, long long keep)
{
    if (db == nullptr)
        return;
    // Nothing before the clock's bound (the common case, a seek): done.
    if (integer(("SELECT count(*) FROM (SELECT 1 FROM hours WHERE start<" + std::to_string(before) + " LIMIT 1)").c_str(), 0)
        == 0)
        return;
    // Per meter the start of its keep-th newest row, in one pass down the key, newest first.
    std::map<long long, std::pair<long long, std::int64_t>> seen; // meter: rows seen, the keep-th's start
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT start, meter FROM hours ORDER BY start DESC", -1, &s, nullptr) != SQLITE_OK)
        return;
    while (sqlite3_step(s) == SQLITE_ROW) {
        auto& [count, start] = seen[sqlite3_column_int64(s, 1)];
        if (++count == keep)
            start = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
    if (!exec("BEGIN IMMEDIATE"))
        return;
    bool good = sqlite3_prepare_v2(db, "DELETE FROM hours WHERE start<? AND meter=?", -1, &s, nullptr) == SQLITE_OK;
    for (const auto& [m, found] : seen)
        if (good && found.first >= keep) {
            sqlite3_bind_int64(s, 1, std::min(before, found.second));
            sqlite3_bind_int64(s, 2, m);
            good = sqlite3_step(s) == SQLITE_DONE;
            sqlite3_reset(s);
        }
    sqlite3_finalize(s);
    exec(good ? "COMMIT" : "ROLLBACK");
}

void nameStoredMeters(const std::vector<std::string>& names)
{
    if (db == nullptr)
        return;
    bool good = exec("BEGIN IMMEDIATE");
    for (std::size_t m = 0; good && m < names.size(); ++m) {
        sqlite3_bind_int(nameMeter, 1, static_cast<int>(m));
        sqlite3_bind_text(nameMeter, 2, names[m].c_str(), -1, SQLITE_TRANSIENT);
        good = sqlite3_step(nameMeter) == SQLITE_DONE;
        sqlite3_reset(nameMeter);
    }
    exec(good ? "COMMIT" : "ROLLBACK");
}

std::string storeFileFault(const std::string& path)
{
    if (path.empty())
        return "";
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            return "not a regular file";
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return std::strerror(errno);
        ::close(fd);
        return "";
    }
    if (errno != ENOENT)
        return std::strerror(errno);
    // To be made: its directory must take a new file (and the -wal and -shm beside it).
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (::stat(directory.c_str(), &st) != 0)
        return "its directory '" + directory + "': " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return "its directory '" + directory + "': not a directory";
    if (::access(directory.c_str(), W_OK | X_OK) != 0)
        return "its directory '" + directory + "': " + std::strerror(errno);
    return "";
}

// The leak rules' state, with its own table in the same file.
#include "state/state.h"

#include <algorithm>

namespace {

const char* const leakRuleNames[] = {"continuous_flow", "large_draw", "night_use"}; // by LeakRule
constexpr int leakRuleNameCount = 3;

std::vector<LeakStateRecord> staged;
bool hasStaged = false;

bool makeLeakTable()
{
    return exec("CREATE TABLE IF NOT EXISTS leak_state(meter INTEGER NOT NULL, rule TEXT NOT NULL,"
                " flagged INTEGER NOT NULL, since REAL NOT NULL, began REAL NOT NULL, litres REAL NOT NULL,"
                " last_use REAL NOT NULL, PRIMARY KEY(meter, rule)) WITHOUT ROWID");
}

bool sameLeakStates(const std::vector<LeakStateRecord>& a, const std::vector<LeakStateRecord>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].meter != b[i].meter || a[i].rule != b[i].rule || a[i].on != b[i].on || a[i].since != b[i].since
            || a[i].from != b[i].from || a[i].litres != b[i].litres || a[i].lastUse != b[i].lastUse)
            return false;
    return true;
}

} // namespace

bool stageLeakStates(const std::vector<LeakStateRecord>& states)
{
    staged = states;
    hasStaged = !sameLeakStates(states, storedLeakStates());
    return hasStaged;
}

bool writeStagedLeakStates()
{
    if (!hasStaged)
        return true;
    hasStaged = false;
    if (!makeLeakTable() || !exec("DELETE FROM leak_state"))
        return false;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO leak_state VALUES(?,?,?,?,?,?,?)", -1, &s, nullptr) != SQLITE_OK)
        return false;
    bool good = true;
    for (std::size_t i = 0; good && i < staged.size(); ++i) {
        const LeakStateRecord& r = staged[i];
        if (r.rule < 0 || r.rule >= leakRuleNameCount)
            continue;
        sqlite3_bind_int(s, 1, r.meter);
        sqlite3_bind_text(s, 2, leakRuleNames[r.rule], -1, SQLITE_STATIC);
        sqlite3_bind_int(s, 3, r.on ? 1 : 0);
        sqlite3_bind_double(s, 4, r.since);
        sqlite3_bind_double(s, 5, r.from);
        sqlite3_bind_double(s, 6, r.litres);
        sqlite3_bind_double(s, 7, r.lastUse);
        good = sqlite3_step(s) == SQLITE_DONE;
        sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    return good;
}

std::vector<LeakStateRecord> storedLeakStates()
{
    std::vector<LeakStateRecord> states;
    if (db == nullptr || !makeLeakTable())
        return states;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT meter, rule, flagged, since, began, litres, last_use FROM leak_state", -1, &s,
                           nullptr)
        != SQLITE_OK)
        return states;
    while (sqlite3_step(s) == SQLITE_ROW) {
        LeakStateRecord r;
        r.meter = sqlite3_column_int(s, 0);
        const unsigned char* rule = sqlite3_column_text(s, 1);
        r.rule = -1;
        for (int k = 0; k < leakRuleNameCount && rule != nullptr; ++k)
            if (std::strcmp(reinterpret_cast<const char*>(rule), leakRuleNames[k]) == 0)
                r.rule = k;
        r.on = sqlite3_column_int(s, 2) != 0;
        r.since = sqlite3_column_double(s, 3);
        r.from = sqlite3_column_double(s, 4);
        r.litres = sqlite3_column_double(s, 5);
        r.lastUse = sqlite3_column_double(s, 6);
        const bool finite = std::isfinite(r.since) && std::isfinite(r.from) && std::isfinite(r.litres)
            && std::isfinite(r.lastUse) && r.litres >= 0;
        if (r.meter >= 0 && r.meter < meterCapacity && r.rule >= 0 && finite)
            states.push_back(r);
    }
    sqlite3_finalize(s);
    std::sort(states.begin(), states.end(), [](const LeakStateRecord& a, const LeakStateRecord& b) {
        return a.meter != b.meter ? a.meter < b.meter : a.rule < b.rule;
    });
    return states;
}
