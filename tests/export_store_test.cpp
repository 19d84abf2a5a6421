// The companion's durable history in-process, on real SQLite files: a restart keeps
// today and the hour, a gap lands in the hour of return, a total set by hand is not
// use, files it cannot take are left or moved aside, a clock moved by hours, DST days,
// and the CSV's sums and refusals.
#include "export/history.h"
#include "export/historycsv.h"
#include "export/store.h"
#include "binary.h"
#include "export_tools.h"
#include "fixture.h"
#include "config/numbers.h"
#include "state/state.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <sstream>
#include <thread>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {


// One present meter reading whose files were written at `at`.
MeterReading reading(double litres, double at, double rate = 1)
{
    MeterReading r;
    r.present = true;
    r.litres = litres;
    r.rate = rate;
    r.updated = at;
    return r;
}

// The CSV's lines past the header, as start, meter and litres.
struct CsvLine {
    std::string start;
    int meter;
    std::string name;
    double litres;
};

// RFC 4180 fields: quoted ones may hold commas and doubled quotes.
std::vector<std::string> csvFields(const std::string& line)
{
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            fields.back() += '"';
            ++i;
        } else if (c == '"')
            quoted = !quoted;
        else if (c == ',' && !quoted)
            fields.emplace_back();
        else
            fields.back() += c;
    }
    return fields;
}

std::vector<CsvLine> parseCsv(const std::string& text)
{
    std::vector<CsvLine> lines;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "start,meter,name,litres");
    while (std::getline(in, line)) {
        const auto f = csvFields(line);
        EXPECT_EQ(f.size(), 4u) << line;
        if (f.size() != 4)
            continue;
        lines.push_back({f[0], std::stoi(f[1]), f[2], std::stod(f[3])});
    }
    return lines;
}

// Writes the daemon's set-total mark for meter m with its time set to at.
void setMark(const std::string& directory, int m, const std::string& litres, double at)
{
    const std::string path = directory + "/totalSet_" + std::to_string(m) + ".txt";
    writeFile(path, litres + "\n");
    const timespec times[2] = {{static_cast<time_t>(at), static_cast<long>((at - std::floor(at)) * 1e9)},
                               {static_cast<time_t>(at), static_cast<long>((at - std::floor(at)) * 1e9)}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class Store : public ::testing::Test {
protected:
    void SetUp() override
    {
        config.historyFile = dir.path + "history.sqlite";
        config.dataDirectory = dir.path + "data";
        config.historyInterval = 900;
        config.totalsFile = dir.path + "totals"; // the daemon's, made by the tests that need it
        std::filesystem::create_directory(config.dataDirectory);
        resetState();
    }
    void TearDown() override
    {
        stopHistoryStore(0);
    }
    // A start of the companion at now: memory first, then the store, as main does.
    void start(double now)
    {
        startHistory(now);
        startHistoryStore(config, now);
    }
    // The readings as the main loop hands them over: with each meter's set-total mark.
    void record(std::vector<MeterReading>& readings, double now)
    {
        for (std::size_t i = 0; i < readings.size(); ++i)
            readSetMark(config.dataDirectory, static_cast<int>(i), readings[i]);
        recordReadings(readings, now);
    }
    double csvSum(const std::string& step, int meter, const std::string& from = "", const std::string& to = "")
    {
        std::string error;
        double sum = 0;
        for (const CsvLine& l : parseCsv(historyCsv(2, step, from, to, wallClock(), error)))
            if (l.meter == meter)
                sum += l.litres;
        EXPECT_EQ(error, "");
        return sum;
    }
    TempDir dir;
    ExportConfig config;
    TimeZone zone{"Europe/Berlin"};
};

} // namespace

TEST_F(Store, RestartsKeepTodayAndTheHourAndAGapLandsWhereTheCompanionCameBack)
{
    const double t0 = localAt(2026, 6, 10, 9, 10, 0);
    start(t0);
    std::vector<MeterReading> r = {reading(1000, t0), reading(50, t0)};
    record(r, t0);
    r[0] = reading(1010, t0 + 60);
    r[1] = reading(52, t0 + 60);
    record(r, t0 + 60);
    stopHistoryStore(t0 + 61);

    // Back within the hour: today and the hour go on from the file; what the meter
    // counted while the companion was down is in this hour, not a gap.
    start(t0 + 120);
    auto s = historySnapshot(2, t0 + 120, false);
    EXPECT_DOUBLE_EQ(s.todayLitres[0], 10);
    EXPECT_DOUBLE_EQ(s.todayLitres[1], 2);
    EXPECT_FALSE(s.sinceMidnight); // the history began at t0, today
    EXPECT_EQ(s.todaySince, t0);
    r[0] = reading(1013, t0 + 180);
    record(r, t0 + 180);
    s = historySnapshot(2, t0 + 180, false);
    EXPECT_DOUBLE_EQ(s.todayLitres[0], 13);
    stopHistoryStore(t0 + 181);

    // Down for three hours: 7 L counted meanwhile land in 13:00, marked as a gap.
    const double t1 = localAt(2026, 6, 10, 13, 5, 0);
    start(t1);
    r[0] = reading(1020, t1);
    record(r, t1);
    s = historySnapshot(2, t1, false);
    EXPECT_DOUBLE_EQ(s.todayLitres[0], 20);
    stopHistoryStore(t1 + 1);
    startHistory(t1 + 2); // in memory: the file is closed
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(config.historyFile.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT start, litres, gap FROM hours WHERE meter=0 ORDER BY start", -1, &q, nullptr),
              SQLITE_OK);
    std::vector<std::tuple<std::int64_t, double, int>> hours;
    while (sqlite3_step(q) == SQLITE_ROW)
        hours.emplace_back(sqlite3_column_int64(q, 0), sqlite3_column_double(q, 1), sqlite3_column_int(q, 2));
    sqlite3_finalize(q);
    sqlite3_close(db);
    const std::vector<std::tuple<std::int64_t, double, int>> expected
        = {{static_cast<std::int64_t>(localAt(2026, 6, 10, 9, 0, 0)), 13, 0},
           {static_cast<std::int64_t>(localAt(2026, 6, 10, 13, 0, 0)), 7, 1}};
    EXPECT_EQ(hours, expected);
}

// The daemon saves its totals once a minute while they change; a history write due in
// between waits for that save, so that ext4 journals both in one commit, but never
// longer than the daemon's saves take, and not at all when the daemon does not save.
TEST_F(Store, AWriteWaitsForTheDaemonsNextSaveOfItsTotalsWhenItSaves)
{
    const double due = localAt(2026, 6, 10, 9, 15, 0); // history_interval 900: a write at :15
    const std::int64_t hour = static_cast<std::int64_t>(localAt(2026, 6, 10, 9, 0, 0));
    struct Case {
        const char* name;
        double lastSave;   // the totals file's time, s before due; < 0: no file
        double nextSave;   // when the daemon saves again, s after due; < 0: not before the end
        double writtenAt;  // s after due when the write goes to the store
    };
    const Case cases[] = {
        {"no totals file: at once", -1, -1, 0},
        {"the daemon at rest, its last save 5 min before: at once", 300, -1, 0},
        {"saved 20 s before, again 40 s after: with that save", 20, 40, 40},
        {"saved 20 s before and then no more (the daemon stopped): 63 s after its save", 20, -1, 43},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(config.historyFile);
        std::filesystem::remove(config.historyFile + "-wal");
        std::filesystem::remove(config.totalsFile);
        const auto saveAt = [&](double at) {
            writeFile(config.totalsFile, "slots");
            const timespec times[2] = {{static_cast<time_t>(at), 0}, {static_cast<time_t>(at), 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, config.totalsFile.c_str(), times, 0), 0);
        };
        if (c.lastSave >= 0)
            saveAt(due - c.lastSave);
        start(due - 300);
        std::vector<MeterReading> r = {reading(100, due - 300)};
        record(r, due - 300);
        r[0] = reading(103, due - 1);
        record(r, due - 1);
        for (double after = 0; after <= 60; after += 1) {
            if (c.nextSave >= 0 && after == c.nextSave)
                saveAt(due + after);
            r[0] = reading(103, due + after);
            record(r, due + after);
            // The first reading, the baseline, was written at once.
            const auto stored = hourRecord(0, hour);
            ASSERT_TRUE(stored) << after << " s after the write came due";
            if (after < c.writtenAt)
                ASSERT_EQ(stored->litres, 0) << after << " s after the write came due";
            else {
                EXPECT_DOUBLE_EQ(stored->litres, 3);
                break;
            }
        }
        stopHistoryStore(due + 61);
    }
}

// A meter at rest: its hour's row is written once, and its readings' times alone write
// nothing more, so that no water flowing means no writes to the card.
TEST_F(Store, AMeterAtRestWritesItsHourOnce)
{
    const double t0 = localAt(2026, 6, 10, 9, 10, 0);
    const std::int64_t hour = static_cast<std::int64_t>(localAt(2026, 6, 10, 9, 0, 0));
    start(t0);
    std::vector<MeterReading> r = {reading(100, t0)};
    for (double t = t0; t < t0 + 1800; t += 1) {
        r[0] = reading(t < t0 + 60 ? 100 + (t - t0) / 10 : 106, t);
        record(r, t);
    }
    // Written at :15, with that reading's time, and at :30 not again.
    const auto stored = hourRecord(0, hour);
    ASSERT_TRUE(stored);
    EXPECT_DOUBLE_EQ(stored->litres, 6);
    EXPECT_DOUBLE_EQ(stored->total, 106);
    EXPECT_DOUBLE_EQ(stored->updated, localAt(2026, 6, 10, 9, 15, 0));
    // The next hour's row is written once, at its :15, though nothing flowed.
    for (double t = t0 + 1800; t <= localAt(2026, 6, 10, 10, 31, 0); t += 1) {
        r[0] = reading(106, t);
        record(r, t);
    }
    const auto next = hourRecord(0, hour + 3600);
    ASSERT_TRUE(next);
    EXPECT_DOUBLE_EQ(next->litres, 0);
    EXPECT_DOUBLE_EQ(next->updated, localAt(2026, 6, 10, 10, 15, 0));
}

TEST_F(Store, ATotalSetByHandIsNotUse)
{
    const double t0 = localAt(2026, 6, 10, 9, 10, 0);
    start(t0);
    std::vector<MeterReading> r = {reading(100, t0)};
    record(r, t0);
    r[0] = reading(101, t0 + 1);
    record(r, t0 + 1);
    // The daemon takes a total of 5000 L: its mark first, then readings with it.
    const double markTime = t0 + 2.5;
    setMark(config.dataDirectory, 0, "5000", markTime);
    // A reading from before the mark (the previous pass's files): counted as usual.
    r[0] = reading(101.5, markTime - 0.5);
    record(r, t0 + 2);
    // The set total, and 0.25 L after it in the same pass.
    r[0] = reading(5000.25, markTime);
    record(r, t0 + 3);
    r[0] = reading(5001.25, markTime + 1);
    record(r, t0 + 4);
    auto s = historySnapshot(1, t0 + 4, false);
    EXPECT_DOUBLE_EQ(s.todayLitres[0], 1 + 0.5 + 0.25 + 1);
    EXPECT_DOUBLE_EQ(r[0].used, 1);
    // The mark stays; later readings are use as before, and a restart does not take it again.
    stopHistoryStore(t0 + 5);
    start(t0 + 6);
    r[0] = reading(5002.25, markTime + 5);
    record(r, t0 + 7);
    s = historySnapshot(1, t0 + 7, false);
    EXPECT_DOUBLE_EQ(s.todayLitres[0], 3.75);
    // Set back with a mark: what came after the set value.
    setMark(config.dataDirectory, 0, "10", markTime + 6);
    r[0] = reading(10.5, markTime + 6);
    record(r, t0 + 8);
    s = historySnapshot(1, t0 + 8, false);
    EXPECT_DOUBLE_EQ(s.todayLitres[0], 4.25);
    EXPECT_DOUBLE_EQ(csvSum("hour", 0), 4.25);
}

TEST_F(Store, FilesItCannotTakeAreLeftOrMovedAsideWithOneLine)
{
    const double t0 = localAt(2026, 6, 10, 9, 10, 0);
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        const char* said;
        bool movedAside, inFile;
    } cases[] = {
        {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); }, "not a regular file", false,
         false},
        {"not a database", [](const std::string& p) { writeFile(p, std::string(8192, 'x')); }, "moved aside", true, true},
        {"a newer schema",
         [](const std::string& p) {
             sqlite3* db = nullptr;
             sqlite3_open(p.c_str(), &db);
             sqlite3_exec(db, "PRAGMA application_id=1181502840; PRAGMA user_version=9; CREATE TABLE t(x);", nullptr,
                          nullptr, nullptr);
             sqlite3_close(db);
         },
         "newer flowmeters-export (schema 9)", true, true},
        {"another program's",
         [](const std::string& p) {
             sqlite3* db = nullptr;
             sqlite3_open(p.c_str(), &db);
             sqlite3_exec(db, "CREATE TABLE photos(x); INSERT INTO photos VALUES(1);", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         },
         "another program", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir here;
        config.historyFile = here.path + "history.sqlite";
        c.make(config.historyFile);
        const std::string before = c.movedAside ? readFile(config.historyFile) : "";
        testing::internal::CaptureStderr();
        start(t0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
        EXPECT_EQ(storeIsFile(), c.inFile);
        // Either way the history works.
        std::vector<MeterReading> r = {reading(1, t0)};
        record(r, t0);
        r[0] = reading(3, t0 + 1);
        record(r, t0 + 1);
        EXPECT_DOUBLE_EQ(historySnapshot(1, t0 + 1, false).todayLitres[0], 2);
        stopHistoryStore(t0 + 2);
        int aside = 0;
        for (const auto& entry : std::filesystem::directory_iterator(here.path))
            if (entry.path().string().ends_with(".aside")) {
                ++aside;
                EXPECT_TRUE(readFile(entry.path()) == before); // moved whole, not rewritten
            }
        EXPECT_EQ(aside, c.movedAside ? 1 : 0);
    }
}

TEST_F(Store, AFullDiskIsSaidOnceAndWritingResumes)
{
    // A file system of 1 MiB in RAM would need mount rights: /dev/full stands for a
    // full card only as a device, which is refused; so a history grows into a quota of
    // its own by the file size limit instead.
    const double t0 = localAt(2026, 6, 10, 9, 10, 0);
    config.historyInterval = 1;
    start(t0);
    std::vector<MeterReading> r = {reading(0, t0)};
    record(r, t0);
    struct rlimit old;
    ::getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit small = old;
    small.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size(config.historyFile)
                                         + std::filesystem::file_size(config.historyFile + "-wal"));
    ::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &small);
    testing::internal::CaptureStderr();
    // Ten hours of writes, none of which fits.
    for (int h = 0; h < 10; ++h) {
        r[0] = reading(h + 1.0, t0 + 3600 * h + 10);
        record(r, t0 + 3600 * h + 10);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // Room again: everything kept in memory is written, and the sums are whole.
    testing::internal::CaptureStderr();
    r[0] = reading(11, t0 + 3600 * 10 + 10);
    record(r, t0 + 3600 * 10 + 10);
    const std::string back = testing::internal::GetCapturedStderr();
    EXPECT_NE(back.find("written again"), std::string::npos) << back;
    stopHistoryStore(t0 + 3600 * 10 + 11);
    start(t0 + 3600 * 10 + 12);
    EXPECT_DOUBLE_EQ(csvSum("hour", 0), 11);
}

TEST_F(Store, AClockSetByHoursGivesNoNegativeOrDoubledVolumes)
{
    const double t0 = localAt(2026, 6, 10, 12, 10, 0);
    start(t0);
    std::vector<MeterReading> r = {reading(0, t0)};
    record(r, t0);
    double total = 0;
    // Forward by five hours, back by seven, forward again: 1 L at each step.
    for (const double at : {t0 + 60, t0 + 5 * 3600, t0 - 2 * 3600, t0 - 2 * 3600 + 60, t0 + 120, t0 + 5 * 3600 + 60}) {
        total += 1;
        r[0] = reading(total, at);
        record(r, at);
    }
    std::string error;
    for (const CsvLine& l : parseCsv(historyCsv(1, "hour", "", "", wallClock(), error)))
        EXPECT_GE(l.litres, 0) << l.start;
    EXPECT_DOUBLE_EQ(csvSum("hour", 0), total);
    EXPECT_DOUBLE_EQ(historySnapshot(1, t0 + 5 * 3600 + 60, false).todayLitres[0], total);
}

TEST_F(Store, DaylightSavingDaysHaveTheirHours)
{
    // 29 March 2026 has 23 hours in Berlin, 25 October 2026 has 25: 1 L in each.
    const struct {
        int day, hours;
        const char *first, *last;
    } days[] = {{29, 23, "+01:00", "+02:00"}, {25, 25, "+02:00", "+01:00"}};
    for (const auto& [day, hours, first, last] : days) {
        const int month = day == 29 ? 3 : 10;
        const double midnight = localAt(2026, month, day, 0, 0, 0);
        start(midnight - 30);
        std::vector<MeterReading> r = {reading(0, midnight - 30)};
        record(r, midnight - 30);
        for (int h = 0; h < hours; ++h) {
            r[0] = reading(h + 1, midnight + 3600 * h + 1800);
            record(r, midnight + 3600 * h + 1800);
        }
        const std::string date = "2026-" + std::string(month == 3 ? "03" : "10") + "-" + std::to_string(day);
        std::string error;
        const auto lines = parseCsv(historyCsv(1, "hour", date, date, wallClock(), error));
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(hours)) << date;
        EXPECT_EQ(lines.front().start, date + "T00:00:00" + first);
        EXPECT_EQ(lines.back().start, date + "T23:00:00" + last);
        // The hour that repeats or goes missing, by its offset.
        EXPECT_EQ(lines[2].start, date + (hours == 23 ? "T03:00:00+02:00" : "T02:00:00+02:00"));
        if (hours == 25) {
            EXPECT_EQ(lines[3].start, date + "T02:00:00+01:00");
        }
        const auto sums = parseCsv(historyCsv(1, "day", date, date, wallClock(), error));
        ASSERT_EQ(sums.size(), 1u);
        EXPECT_EQ(sums[0].start, date + "T00:00:00" + first);
        EXPECT_DOUBLE_EQ(sums[0].litres, hours);
        EXPECT_DOUBLE_EQ(historySnapshot(1, midnight + 3600 * (hours - 1) + 1800, false).todayLitres[0], hours);
        stopHistoryStore(0);
        std::filesystem::remove(config.historyFile);
        std::filesystem::remove(config.historyFile + "-wal");
    }
}

TEST_F(Store, TheCsvSumsToTheTotalsAndRefusesWhatItCannotRead)
{
    // 40 days, a litre an hour on meter 0 and two on meter 1, across the end of October.
    const double t0 = localAt(2026, 10, 1, 0, 0, 30);
    start(t0);
    meterOptions[1].name = "Garden, \"east\"";
    std::vector<MeterReading> r = {reading(0, t0), reading(0, t0)};
    record(r, t0);
    const int hours = 40 * 24 + 1; // and the extra hour of 25 October: up to 10 November 00:00:29
    for (int h = 1; h <= hours; ++h) {
        const double at = t0 + 3600 * h - 1;
        r[0] = reading(h, at);
        r[1] = reading(2.0 * h, at);
        record(r, at);
    }
    for (const char* step : {"hour", "day", "month"}) {
        SCOPED_TRACE(step);
        EXPECT_DOUBLE_EQ(csvSum(step, 0), hours);
        EXPECT_DOUBLE_EQ(csvSum(step, 1), 2.0 * hours);
    }
    std::string error;
    const auto months = parseCsv(historyCsv(2, "month", "", "", t0 + 3600 * hours - 1, error));
    ASSERT_EQ(months.size(), 4u);
    EXPECT_EQ(months[0].start, "2026-10-01T00:00:00+02:00");
    EXPECT_DOUBLE_EQ(months[0].litres, 31 * 24); // 1 October's first hour is the baseline
    EXPECT_EQ(months[2].start, "2026-11-01T00:00:00+01:00");
    EXPECT_EQ(historyCsv(2, "day", "2026-10-25", "2026-10-25", wallClock(), error),
              "start,meter,name,litres\n2026-10-25T00:00:00+02:00,0,Meter 0,25\n"
              "2026-10-25T00:00:00+02:00,1,\"Garden, \"\"east\"\"\",50\n");
    // The week and month on the page, from the same hours.
    const auto s = historySnapshot(2, t0 + 3600 * hours - 1, true);
    EXPECT_DOUBLE_EQ(s.monthLitres[0], 9 * 24 + 1); // the last reading is past midnight
    EXPECT_EQ(s.days[0].size(), static_cast<std::size_t>(historyDays));
    EXPECT_DOUBLE_EQ(s.days[0][historyDays - 2], 24); // yesterday
    EXPECT_DOUBLE_EQ(s.months[1][historyMonths - 2], 2.0 * 31 * 24);

    for (const auto& [step, from, to] : std::initializer_list<std::tuple<const char*, const char*, const char*>>{
             {"week", "", ""},
             {"hour", "2026-1-01", ""},
             {"hour", "2026-02-30", ""},
             {"hour", "", "2026-10-01x"},
             {"hour", "20261001", ""},
             {"hour", "2026-11-02", "2026-11-01"},
             {"hour", "-026-11-02", ""}}) {
        std::string why;
        EXPECT_EQ(historyCsv(2, step, from, to, wallClock(), why), "") << step << ' ' << from << ' ' << to;
        EXPECT_NE(why, "") << step << ' ' << from << ' ' << to;
    }
}

// The newest hours a meter keeps whatever the clock: five years and 31 days of them.
constexpr long long keptRows = 5 * 366 * 24 + 31 * 24;

// Hours older than five years go by the clock, but never a meter's newest five years
// and a month of rows by count: a clock that is wrong at a start has no rows to tell it.
TEST_F(Store, HoursOlderThanFiveYearsGoButNotAMetersNewestFiveYearsByCount)
{
    const double now = localAt(2026, 6, 10, 9, 10, 0);
    const std::int64_t hour = static_cast<std::int64_t>(localAt(2026, 6, 10, 9, 0, 0));
    openStore(config.historyFile, now - 7 * 366 * 86400.0);
    // Meter 0: a full count of hours up to the last one, and one of six years ago;
    // meter 1: one six years ago and one four years ago, and nothing else.
    std::vector<HourRecord> rows;
    for (long long h = 1; h <= keptRows; ++h)
        rows.push_back({0, hour - 3600 * h, 1, static_cast<double>(keptRows - h), 0, false});
    const std::int64_t sixYears = hour - 6 * 366 * 86400LL, fourYears = hour - 4 * 366 * 86400LL;
    rows.push_back({0, sixYears, 5, 0, 0, false});
    rows.push_back({1, sixYears, 5, 100, 0, false});
    rows.push_back({1, fourYears, 7, 107, 0, false});
    ASSERT_TRUE(writeHourRecords(rows));
    closeStore();
    start(now);
    EXPECT_FALSE(hourRecord(0, sixYears)); // older than five years, beyond the count
    EXPECT_DOUBLE_EQ(csvSum("hour", 0), keptRows);
    EXPECT_TRUE(hourRecord(1, sixYears)); // older, but within the meter's count
    EXPECT_DOUBLE_EQ(csvSum("hour", 1), 12);
}

// A history of five years for two meters; the companion started with the clock wrong,
// then started again with the clock right: every hour is there.
TEST_F(Store, AClockWrongAtAStartThenRightDeletesNoHour)
{
    const double now = localAt(2026, 6, 10, 9, 10, 0);
    const std::int64_t hour = static_cast<std::int64_t>(localAt(2026, 6, 10, 9, 0, 0));
    const long long fiveYears = 5 * 8760; // 43,800 hours a meter, as 438,000 rows are for ten
    const std::string pristine = dir.path + "five-years.sqlite";
    {
        config.historyFile = pristine;
        openStore(pristine, now - 6 * 366 * 86400.0);
        std::vector<HourRecord> rows;
        for (long long h = fiveYears; h >= 1; --h)
            for (int m = 0; m < 2; ++m)
                rows.push_back({m, hour - 3600 * h, 1, static_cast<double>(fiveYears - h + 1), hour - 3600.0 * h + 3599, false});
        ASSERT_TRUE(writeHourRecords(rows));
        closeStore();
    }
    const double year = 365 * 86400.0;
    struct Case {
        const char* name;
        std::vector<double> wrong; // the clock at each start before the right one, s from now
    } cases[] = {
        {"6 years ahead for a start", {6 * year}},
        {"6 years ahead for two starts, the second finding the first's rows", {6 * year, 6 * year + 7200}},
        {"2 hours ahead, then 6 years ahead", {7200, 6 * year}},
        {"20 years behind", {-20 * year}},
        {"right all along", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config.historyFile = dir.path + "history.sqlite";
        std::filesystem::copy_file(pristine, config.historyFile, std::filesystem::copy_options::overwrite_existing);
        for (const double wrong : c.wrong) {
            start(now + wrong);
            std::vector<MeterReading> r = {reading(fiveYears, now + wrong), reading(fiveYears, now + wrong)};
            record(r, now + wrong);
            stopHistoryStore(now + wrong + 3);
        }
        start(now);
        std::vector<MeterReading> r = {reading(fiveYears + 2, now), reading(fiveYears + 3, now)};
        record(r, now);
        long long kept[2] = {};
        eachHourRecord(hour - 3600 * fiveYears, hour, [&](const HourRecord& h) { ++kept[h.meter]; });
        EXPECT_EQ(kept[0], fiveYears);
        EXPECT_EQ(kept[1], fiveYears);
        const std::int64_t all = std::numeric_limits<std::int64_t>::max();
        stopHistoryStore(now + 1); // all written
        openStore(config.historyFile, now + 2);
        EXPECT_DOUBLE_EQ(storedLitres(0, -all, all), fiveYears + 2);
        EXPECT_DOUBLE_EQ(storedLitres(1, -all, all), fiveYears + 3);
        closeStore();
    }
}

// 10 L, the clock 2 h ahead, 10 L, the clock back, 10 L: a start after that continues
// from the row written last, not from the latest hour, after a clean stop or a kill.
TEST_F(Store, AStartContinuesFromTheRowWrittenLastWhateverItsHour)
{
    const double t0 = localAt(2026, 6, 10, 9, 10, 0);
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed after the last write" : "a clean stop");
        std::filesystem::remove(config.historyFile);
        start(t0);
        std::vector<MeterReading> r = {reading(100, t0)};
        record(r, t0);
        r[0] = reading(110, t0 + 60);
        record(r, t0 + 60);
        r[0] = reading(120, t0 + 7200);
        record(r, t0 + 7200); // 11:10: 9:00's row ends and is written
        r[0] = reading(130, t0 + 120);
        record(r, t0 + 120); // back at 9:12: 11:00's row ends and is written
        if (killed) {
            // 9:00's row written by the write at :15, then the companion is killed.
            r[0] = reading(130, t0 + 300);
            record(r, t0 + 300);
            startHistory(t0 + 301); // the store closed without a write, as a kill leaves it
        } else
            stopHistoryStore(t0 + 301);
        start(t0 + 360);
        r[0] = reading(130, t0 + 360);
        record(r, t0 + 360);
        auto s = historySnapshot(1, t0 + 360, false);
        EXPECT_DOUBLE_EQ(s.todayLitres[0], 30);
        EXPECT_DOUBLE_EQ(csvSum("hour", 0), 30);
        r[0] = reading(131, t0 + 420);
        record(r, t0 + 420);
        EXPECT_DOUBLE_EQ(historySnapshot(1, t0 + 420, false).todayLitres[0], 31);
        stopHistoryStore(t0 + 421);
    }
}

// A history file of the first schema (no meters table) is brought up to date where it
// is, its hours kept, and a start continues from its newest hour.
TEST_F(Store, AFileOfTheFirstSchemaIsUpgradedInPlace)
{
    const double t0 = localAt(2026, 6, 10, 9, 10, 0);
    const std::int64_t hour = static_cast<std::int64_t>(localAt(2026, 6, 10, 9, 0, 0));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(config.historyFile.c_str(), &db), SQLITE_OK);
    const std::string old
        = "PRAGMA application_id=1181502840; PRAGMA user_version=1;"
          "CREATE TABLE hours(start INTEGER NOT NULL, meter INTEGER NOT NULL, litres REAL NOT NULL, total REAL NOT NULL,"
          " updated REAL NOT NULL, gap INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(start, meter)) WITHOUT ROWID;"
          "CREATE TABLE facts(key TEXT PRIMARY KEY, value) WITHOUT ROWID; INSERT INTO facts VALUES('since', 1);"
          "INSERT INTO hours VALUES(" + std::to_string(hour - 7200) + ", 0, 4, 104, 0, 0);"
          "INSERT INTO hours VALUES(" + std::to_string(hour - 3600) + ", 0, 6, 110, 0, 0);";
    ASSERT_EQ(sqlite3_exec(db, old.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    testing::internal::CaptureStderr();
    start(t0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(storeIsFile());
    std::vector<MeterReading> r = {reading(112, t0)};
    record(r, t0);
    EXPECT_DOUBLE_EQ(csvSum("hour", 0), 12);
    stopHistoryStore(t0 + 1);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path))
        EXPECT_FALSE(entry.path().string().ends_with(".aside")) << entry.path();
    std::string out;
    NEED(FLOWMETERS_SQLITE3);
    ASSERT_EQ(shell(std::string(FLOWMETERS_SQLITE3) + " " + config.historyFile
                        + " 'PRAGMA user_version; SELECT meter, last_hour FROM meters'",
                    &out),
              0);
    EXPECT_EQ(out, "2\n0|" + std::to_string(hour) + "\n");
}

// The built companion on a real history file, with the readings as the daemon writes them.
namespace {

nlohmann::json metersNow(int port)
{
    const std::string body = httpGet(port, "/api/meters");
    return body.empty() ? nlohmann::json() : nlohmann::json::parse(body, nullptr, false);
}

// Waits until the page's API shows meter m with that total and today's litres.
bool shows(int port, int m, double litres, double today)
{
    return eventually(
        [&] {
            const auto j = metersNow(port);
            if (!j.is_object() || j["meters"].size() <= static_cast<std::size_t>(m))
                return false;
            const auto& meter = j["meters"][static_cast<std::size_t>(m)];
            return meter["present"] == true && std::abs(meter["litres"].get<double>() - litres) < 1e-9
                && std::abs(meter["today_litres"].get<double>() - today) < 1e-9;
        },
        10s);
}

std::string statusLine(int port, const std::string& target)
{
    const std::string answer = httpExchange(port, "GET " + target + " HTTP/1.0\r\n\r\n");
    return answer.substr(0, answer.find('\r'));
}

} // namespace

TEST(ExportHistory, RestartsKillsAndASetTotalKeepEveryLitreAndNothingMore)
{
    Sandbox box(daemonSettings(2, 1, 3, 3), "");
    const int port = freePort();
    const std::string file = box.dir.path + "history.sqlite";
    box.writeConfig("http_address = 127.0.0.1\nhttp_port = " + std::to_string(port) + "\nhistory_file = " + file
                    + "\nhistory_interval = 1\n");
    publishReading(box.data, 0, "100", "1");
    publishReading(box.data, 1, "50", "0");
    auto exporter = startExport(box.config, box.dir.path + "export");
    ASSERT_TRUE(shows(port, 0, 100, 0)) << exporter->err();
    publishReading(box.data, 0, "101.5", "1");
    ASSERT_TRUE(shows(port, 0, 101.5, 1.5));

    // A clean stop, 1.5 L while it is down, a start: today goes on from the file.
    exporter->signal(SIGTERM);
    ASSERT_EQ(exporter->wait(10s), 0);
    publishReading(box.data, 0, "103", "1");
    exporter = startExport(box.config, box.dir.path + "export2");
    ASSERT_TRUE(shows(port, 0, 103, 3)) << exporter->err();

    // Killed while it writes every second: each start takes the last written total.
    double total = 103;
    for (int kill = 0; kill < 4; ++kill) {
        for (int step = 0; step < 3; ++step) {
            total += 0.25;
            publishReading(box.data, 0, numberText(total, 15), "1");
            ASSERT_TRUE(shows(port, 0, total, total - 100));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300 * kill));
        exporter->signal(SIGKILL);
        exporter->wait(10s);
        total += 1;
        publishReading(box.data, 0, numberText(total, 15), "1");
        exporter = startExport(box.config, box.dir.path + "export-k" + std::to_string(kill));
        ASSERT_TRUE(shows(port, 0, total, total - 100)) << exporter->err();
    }

    // Set by hand to 5000 L (the daemon's mark, then its readings): 0.5 L of use, not 4900.
    writeFile(box.data + "totalSet_0.txt", "5000\n");
    publishReading(box.data, 0, "5000.5", "1");
    ASSERT_TRUE(shows(port, 0, 5000.5, total - 100 + 0.5));
    const double used = total - 100 + 0.5;

    // The CSV: each step sums to the use; dates it cannot read are refused.
    for (const char* step : {"hour", "day", "month"}) {
        std::string error;
        double sum = 0;
        for (const CsvLine& l : parseCsv(httpGet(port, std::string("/api/history.csv?step=") + step)))
            sum += l.meter == 0 ? l.litres : 0;
        EXPECT_NEAR(sum, used, 1e-9) << step;
    }
    EXPECT_EQ(statusLine(port, "/api/history.csv?step=day&from=2026-01-01"), "HTTP/1.1 200 OK");
    for (const char* bad : {"/api/history.csv?step=week", "/api/history.csv?from=2026-13-01",
                            "/api/history.csv?to=yesterday", "/api/history.csv?from=2026-01-01T00:00"})
        EXPECT_EQ(statusLine(port, bad), "HTTP/1.1 400 Bad Request") << bad;

    exporter->signal(SIGTERM);
    ASSERT_EQ(exporter->wait(10s), 0);
    EXPECT_EQ(exporter->err(), "");
    // The file opens, passes its integrity check and sums to the totals.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &q, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)), "ok");
    sqlite3_finalize(q);
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT total(litres), max(total) FROM hours WHERE meter=0", -1, &q, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    EXPECT_NEAR(sqlite3_column_double(q, 0), used, 1e-9);
    EXPECT_EQ(sqlite3_column_double(q, 1), 5000.5);
    sqlite3_finalize(q);
    sqlite3_close(db);
}

TEST_F(Binary, ExportHistoryKeepsTodayExactlyThroughADaemonRestart)
{
    // One meter in litres; the daemon's totals saved in a state directory of the test's.
    writeSettings(settings(1, "17", "4.5,1,3,2,0"));
    const std::string state = root.path + "state/";
    std::filesystem::create_directory(state);
    auto daemon = std::make_unique<Daemon>(work, data, DataDir::present, state, StateDir::present);
    ASSERT_TRUE(eventually([&] { return !std::isnan(reading("totalFlowS", 0)); }, 5s)) << daemon->err();
    const int port = freePort();
    const std::string config = writeExportConfig(root.path + "export.conf", work, data, port, 0,
                                                 "history_file = " + root.path + "history.sqlite\n");
    const auto exporter = startExport(config, root.path + "export");
    const double first = reading("totalFlowS", 0);
    ASSERT_TRUE(shows(port, 0, first, 0)) << exporter->err();
    // While it counts: whenever the page shows the daemon's total, today is that total
    // less the first one, exactly.
    const auto settled = [&](double& total) {
        double before = -1;
        return eventually(
            [&] {
                total = reading("totalFlowS", 0);
                const bool same = total == before;
                before = total;
                return same && total > first && shows(port, 0, total, total - first);
            },
            15s);
    };
    daemon->send("17 45 1500");
    double total = 0;
    ASSERT_TRUE(settled(total)) << daemon->err() << exporter->err();
    // The daemon stops and starts again; the companion runs on.
    daemon->signal(SIGTERM);
    ASSERT_EQ(daemon->exitStatus(10s), 0);
    daemon = std::make_unique<Daemon>(work, data, DataDir::present, state, StateDir::present);
    daemon->send("17 45 1500");
    double after = 0;
    ASSERT_TRUE(eventually([&] { return settled(after) && after > total; }, 20s)) << daemon->err();
    EXPECT_EQ(exporter->err(), "");
}

// Started and killed again and again, 0.3 to 1.5 s after it serves, while the daemon's
// totals file says it saves (so a due write waits up to 63 s for its next save): each
// meter's first total was written at once, so no run's use is lost.
TEST(ExportHistory, KillsBeforeTheFirstDueWriteLoseNoUse)
{
    Sandbox box(daemonSettings(1, 1, 3, 3), "");
    const int port = freePort();
    const std::string file = box.dir.path + "history.sqlite", totals = box.dir.path + "totals";
    box.writeConfig("http_address = 127.0.0.1\nhttp_port = " + std::to_string(port) + "\nhistory_file = " + file
                    + "\nhistory_interval = 1\ntotals_file = " + totals + "\n");
    double total = 100;
    publishReading(box.data, 0, "100", "2");
    for (int run = 0; run < 5; ++run) {
        writeFile(totals, "saved"); // a save just now: the next comes within a minute
        auto exporter = startExport(box.config, box.dir.path + "export" + std::to_string(run));
        ASSERT_TRUE(eventually(
            [&] {
                const auto j = metersNow(port);
                return j.is_object() && j["meters"].size() == 1 && j["meters"][0]["litres"] == total;
            },
            10s))
            << exporter->err();
        total += 0.5;
        publishReading(box.data, 0, numberText(total, 15), "2");
        ASSERT_TRUE(shows(port, 0, total, total - 100)) << run << ' ' << exporter->err();
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + 300 * run));
        exporter->signal(SIGKILL);
        exporter->wait(10s);
        total += 0.25; // while it is down
        publishReading(box.data, 0, numberText(total, 15), "2");
    }
    auto exporter = startExport(box.config, box.dir.path + "export-last");
    EXPECT_TRUE(shows(port, 0, total, total - 100)) << exporter->err();
    exporter->signal(SIGTERM);
    ASSERT_EQ(exporter->wait(10s), 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT total(litres) FROM hours WHERE meter=0", -1, &q, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    EXPECT_NEAR(sqlite3_column_double(q, 0), total - 100, 1e-9);
    sqlite3_finalize(q);
    sqlite3_close(db);
}

// --check fails on a history_file that a start could not open (it would keep the
// history in memory, lost at every restart), naming it; a start with one says so on the
// page's API and in /metrics for as long as the history is in memory.
TEST(ExportHistory, CheckRefusesAHistoryFileAStartCannotOpenAndTheApiAndMetricsSayWhenItIsInMemory)
{
    Sandbox box(daemonSettings(1, 1, 3, 3), "");
    std::filesystem::create_directory(box.dir.path + "a-directory");
    struct Case {
        const char* name;
        std::string file;
        const char* said; // by --check; empty: it passes
        bool inMemory;
    } cases[] = {
        {"a missing directory", box.dir.path + "missing/history.sqlite", "history file: '" , true},
        {"a directory", box.dir.path + "a-directory", "not a regular file", true},
        {"a new file", box.dir.path + "history.sqlite", "", false},
        {"none", "", "", true},
    };
    publishReading(box.data, 0, "7", "0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int port = freePort();
        box.writeConfig("http_address = 127.0.0.1\nhttp_port = " + std::to_string(port)
                        + (c.file.empty() ? "" : "\nhistory_file = " + c.file) + "\n");
        Process check({FLOWMETERS_EXPORT_BINARY, "--check", box.config}, box.dir.path + "check-" + std::to_string(&c - cases));
        const auto status = check.wait(10s);
        if (std::string(c.said).empty()) {
            EXPECT_EQ(status, 0) << check.err();
            EXPECT_EQ(check.err(), "");
        } else {
            EXPECT_EQ(status, 1);
            EXPECT_EQ(check.err(), "flowmeters-export: history file: '" + c.file + "': "
                                       + (c.file.ends_with("a-directory")
                                              ? std::string("not a regular file")
                                              : "its directory '" + box.dir.path + "missing': No such file or directory")
                                       + "; a start would keep the history in memory\n");
        }
        auto exporter = startExport(box.config, box.dir.path + "export-" + std::to_string(&c - cases));
        nlohmann::json meters;
        ASSERT_TRUE(eventually([&] { return (meters = metersNow(port)).is_object() && meters["meters"][0]["present"] == true; }, 10s))
            << exporter->err();
        EXPECT_EQ(meters["history_in_memory"], c.inMemory);
        const auto samples = samplesOf(httpGet(port, "/metrics"));
        ASSERT_TRUE(samples.count("flowmeters_history_in_memory"));
        EXPECT_EQ(samples.at("flowmeters_history_in_memory"), c.inMemory ? "1" : "0");
        exporter->signal(SIGTERM);
        EXPECT_EQ(exporter->wait(10s), 0);
    }
}

// The history as people open it: sqlite3 reads it while the companion writes every
// second, plainly through the view history (names, local times), with -readonly too, and
// a reader holding a read transaction open does not stop the companion's writes. A
// second companion on the same file keeps its history in memory and says why.
TEST(ExportHistory, Sqlite3ReadsTheHistoryWhileTheCompanionWritesIt)
{
    NEED(FLOWMETERS_SQLITE3);
    Sandbox box(daemonSettings(2, 1, 3, 3), "");
    writeFile(box.dir.path + "meters.conf", "meter_0_name = Garden, east\n");
    const int port = freePort();
    const std::string file = box.dir.path + "history.sqlite";
    box.writeConfig("http_address = 127.0.0.1\nhttp_port = " + std::to_string(port) + "\nhistory_file = " + file
                    + "\nhistory_interval = 1\n");
    publishReading(box.data, 0, "100", "1");
    publishReading(box.data, 1, "50", "0");
    auto exporter = startExport(box.config, box.dir.path + "export", {"TZ=Europe/Berlin"});
    ASSERT_TRUE(shows(port, 0, 100, 0)) << exporter->err();
    publishReading(box.data, 0, "101.25", "1");
    ASSERT_TRUE(shows(port, 0, 101.25, 1.25));
    const std::string sqlite = std::string("TZ=Europe/Berlin ") + FLOWMETERS_SQLITE3 + " ";
    // A reader holds a read transaction for 3 s while the companion writes on.
    Process holder({"/bin/sh", "-c",
                    "{ echo 'BEGIN; SELECT count(*) FROM hours;'; sleep 3; echo 'COMMIT;'; } | " + sqlite + file},
                   box.dir.path + "holder");
    for (const char* litres : {"102", "103.5"}) {
        publishReading(box.data, 0, litres, "1");
        ASSERT_TRUE(shows(port, 0, std::stod(litres), std::stod(litres) - 100));
    }
    // Written with a reading in the next second; each reader sees the rows the companion's CSV
    // has, with the same local times.
    for (const char* flags : {"", "-readonly "}) {
        std::string out, csv;
        EXPECT_TRUE(eventually(
            [&] {
                publishReading(box.data, 0, "103.5", "1"); // as the daemon does every second
                if (shell(sqlite + flags + file + " 'SELECT start, meter, name, litres FROM history'", &out) != 0)
                    return false;
                csv = httpGet(port, "/api/history.csv");
                const auto lines = parseCsv(csv);
                std::istringstream in(out);
                std::string line;
                std::size_t n = 0;
                for (; std::getline(in, line); ++n) {
                    std::vector<std::string> fields;
                    std::istringstream split(replaceAll(line, "|", "\n"));
                    for (std::string field; std::getline(split, field);)
                        fields.push_back(field);
                    if (n >= lines.size() || fields.size() != 4 || fields[0] != lines[n].start
                        || fields[1] != std::to_string(lines[n].meter) || fields[2] != lines[n].name
                        || std::stod(fields[3]) != lines[n].litres)
                        return false;
                }
                return n == lines.size() && n >= 2 && out.find("|0|Garden, east|3.5\n") != std::string::npos
                    && out.find("|1|Meter 1|0.0\n") != std::string::npos;
            },
            10s))
            << flags << out << csv << exporter->err();
    }
    EXPECT_EQ(holder.wait(10s), 0) << holder.err();
    std::string mode;
    EXPECT_EQ(shell(sqlite + file + " 'PRAGMA journal_mode'", &mode), 0);
    EXPECT_EQ(mode, "wal\n");

    // A second companion on the same file.
    const int port2 = freePort();
    const std::string config2 = box.dir.path + "second.conf";
    writeFile(config2, replaceAll(readFile(box.config), std::to_string(port), std::to_string(port2)));
    ::chmod(config2.c_str(), 0600);
    auto second = startExport(config2, box.dir.path + "second");
    ASSERT_TRUE(eventually([&] { return metersNow(port2).is_object(); }, 10s)) << second->err();
    EXPECT_EQ(metersNow(port2)["history_in_memory"], true);
    EXPECT_EQ(second->err(), "flowmeters-export: history file: '" + file
                                 + "': held by another flowmeters-export; the history is kept in memory\n");
    second->signal(SIGTERM);
    EXPECT_EQ(second->wait(10s), 0);

    exporter->signal(SIGTERM);
    ASSERT_EQ(exporter->wait(10s), 0);
    EXPECT_EQ(exporter->err(), "");
    std::string check;
    EXPECT_EQ(shell(sqlite + file + " 'PRAGMA integrity_check; SELECT total(litres) FROM hours WHERE meter=0'", &check), 0);
    EXPECT_EQ(check, "ok\n3.5\n");
}
