#include "export/history.h"

#include "export/leaks.h"
#include "export/localdays.h"
#include "export/output.h"
#include "export/store.h"
#include "state/state.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <mutex>
#include <sys/stat.h>

namespace {

// Hours are kept five years (leap days included); days and months are their sums.
constexpr std::int64_t historyKeptSeconds = 5 * 366 * 86400;
// ... by the clock, and by count: a right clock keeps at most five years of hours per
// meter, so a start with a clock years ahead, which finds every row older than five
// years, deletes only rows beyond these, which takes a month of hours written under a
// clock ahead before it reaches one that a right clock would keep.
constexpr long long historyKeptRows = historyKeptSeconds / 3600 + 31 * 24;

std::mutex lock;
std::atomic<bool> inMemory{true}; // the history is not in a file: read without the lock
float minutes[meterCapacity][historyMinutes]; // litres; NaN: no reading in that minute
std::int64_t newestMinute = 0;                // minutes since the epoch of the newest slot

// An hour's record as the history holds it: in the store (stored: its litres there), or
// not yet; the current hour's per meter, and ended ones whose write failed.
struct Row {
    HourRecord record;
    double stored = 0;
    bool written = false; // in the store, as it was then
    bool dirty = false;   // changed since it was written
    bool current = false; // the hour under way
    std::uint64_t touched = 0; // when a reading last went into it, in readings taken: the latest is written last
};
std::vector<Row> rows;
std::uint64_t readingsTaken = 0;

struct Meter {
    bool known = false;   // litres and updated hold the previous reading
    double litres = 0;    // its total
    double updated = 0;   // its files' time
    bool restored = false; // the previous reading is the store's, of hour restoredHour
    std::int64_t restoredHour = 0;
    double days[historyDays] = {};     // litres of each day, without the current row
    double months[historyMonths] = {}; // litres of each month, without the current row
};
Meter meter[meterCapacity];

// The local clock's spans that the readings fall into: the hour under way, and the
// starts of the last 30 days and 12 months (with the next one's start at the end).
std::int64_t hourStart = std::numeric_limits<std::int64_t>::max(), hourEnd = 0;
std::int64_t dayStarts[historyDays + 1], monthStarts[historyMonths + 1], weekStart = 0;
int currentDay = -1, currentMonth = -1; // the current hour's day and month; -1: none

double todaySince = 0;
double since = 0; // the history's start
std::int64_t interval = 900;      // s between writes, at multiples of it on the clock
std::int64_t lastWritePeriod = 0; // the interval (now / interval) of the last write

// A due write waits for the daemon's next save of its totals, when the daemon saves
// (once a minute while they change): the file system then journals both files' new
// times in one commit, where a write alone pays a commit of its own, about 12 KiB on
// ext4 (bench/wear).
std::string totalsFile;   // the daemon's saved totals; empty: no waiting
double writeDue = -1;     // when the write came due, s since the epoch; -1: none due
double totalsSaved = -1;  // the totals file's time then; -1: none
// A daemon saving its totals saves again within this of its last save: its interval, a
// pass and the time its save thread may take.
constexpr double saveGapSeconds = 63;
bool leaksRestored = false; // the leak rules' state is written once the last run's is taken back

// The slot of minute, minutes before 1970 (a clock set back) included: % keeps the
// sign of a negative minute.
std::size_t slotOf(std::int64_t minute)
{
    const std::int64_t r = minute % historyMinutes;
    return static_cast<std::size_t>(r < 0 ? r + historyMinutes : r);
}

float& slot(int m, std::int64_t minute)
{
    return minutes[m][slotOf(minute)];
}

// Moves the newest slot on to minute, clearing the slots passed over.
void advanceTo(std::int64_t minute)
{
    if (minute <= newestMinute)
        return;
    const std::int64_t from = std::max(newestMinute + 1, minute - historyMinutes + 1);
    for (std::int64_t m = from; m <= minute; ++m)
        for (int i = 0; i < meterCapacity; ++i)
            slot(i, m) = NAN;
    newestMinute = minute;
}

// The index of the span of starts (n spans, n + 1 starts) that t is in; -1: none.
int spanOf(const std::int64_t* starts, int n, std::int64_t t)
{
    const std::int64_t* after = std::upper_bound(starts, starts + n + 1, t);
    const int i = static_cast<int>(after - starts) - 1;
    return i >= 0 && i < n ? i : -1;
}

Row* currentRow(int m)
{
    for (Row& r : rows)
        if (r.current && r.record.meter == m)
            return &r;
    return nullptr;
}

// The current hour's row of meter m, with what the history holds of that hour already
// (an ended row not yet written, or the store's).
Row& makeCurrentRow(int m)
{
    for (Row& r : rows)
        if (r.record.meter == m && r.record.start == hourStart) {
            r.current = true;
            return r;
        }
    Row row;
    row.current = true;
    row.record.meter = m;
    row.record.start = hourStart;
    if (const auto stored = hourRecord(m, hourStart)) {
        row.record = *stored;
        row.stored = stored->litres;
        row.written = true;
    }
    rows.push_back(row);
    return rows.back();
}

// Writes every changed row in one transaction; the ended ones leave the memory once
// they are in the store.
void flush()
{
    writeDue = -1; // one that failed is tried again when the next comes due
    std::vector<const Row*> changed;
    for (const Row& r : rows)
        if (r.dirty)
            changed.push_back(&r);
    // Each meter's row with its latest reading last: the one a start continues from,
    // whatever hour the clock gave it.
    std::stable_sort(changed.begin(), changed.end(), [](const Row* a, const Row* b) { return a->touched < b->touched; });
    std::vector<HourRecord> records;
    for (const Row* r : changed)
        records.push_back(r->record);
    const bool leaks = leaksRestored && stageLeakStates(leakStates()); // in the same transaction
    if ((!records.empty() || leaks) && !writeHourRecords(records))
        return;
    for (Row& r : rows)
        if (r.dirty) {
            r.stored = r.record.litres;
            r.written = true;
            r.dirty = false;
        }
    std::erase_if(rows, [](const Row& r) { return !r.current; });
}

// The totals file's modification time, s since the epoch; -1 when there is none.
double totalsTime()
{
    struct stat st;
    if (totalsFile.empty() || ::stat(totalsFile.c_str(), &st) != 0)
        return -1;
    return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

// A write comes due at now: at once without a daemon saving its totals, else with its
// next save (writeIfJoined).
void dueWrite(double now)
{
    if (writeDue >= 0)
        return;
    writeDue = now;
    totalsSaved = totalsTime();
}

// The due write, if the daemon has saved since it came due, or is not saving (no save
// within a gap before), or is late; at once after a clock set back.
void writeIfJoined(double now)
{
    if (writeDue < 0)
        return;
    const bool saving = totalsSaved >= writeDue - saveGapSeconds && totalsSaved <= writeDue + 1;
    if (!saving || now < writeDue || now >= totalsSaved + saveGapSeconds || totalsTime() != totalsSaved)
        flush();
}

// The days' and months' sums of every meter from the store and the rows not written,
// the current rows left out (they are added as they grow).
void sumSpans()
{
    for (Meter& m : meter) {
        std::fill(std::begin(m.days), std::end(m.days), 0.0);
        std::fill(std::begin(m.months), std::end(m.months), 0.0);
    }
    const auto add = [](int m, std::int64_t start, double litres) {
        if (m < 0 || m >= meterCapacity)
            return;
        const int d = spanOf(dayStarts, historyDays, start), mo = spanOf(monthStarts, historyMonths, start);
        if (d >= 0)
            meter[m].days[d] += litres;
        if (mo >= 0)
            meter[m].months[mo] += litres;
    };
    eachHourRecord(monthStarts[0], monthStarts[historyMonths],
                   [&](const HourRecord& r) { add(r.meter, r.start, r.litres); });
    for (const Row& r : rows)
        add(r.record.meter, r.record.start, (r.current ? 0 : r.record.litres) - r.stored);
    currentDay = spanOf(dayStarts, historyDays, hourStart);
    currentMonth = spanOf(monthStarts, historyMonths, hourStart);
}

// Moves to the local hour that t is in: the rows under way end and are written (the
// hour boundary's write), and every meter with a previous reading gets its new row.
void changeHour(std::int64_t t)
{
    for (Row& r : rows)
        r.current = false;
    const std::tm local = localTime(t);
    hourStart = t - local.tm_min * 60 - local.tm_sec;
    hourEnd = hourStart + 3600;
    const std::int64_t today = midnight(t, 0);
    for (int d = 0; d <= historyDays; ++d)
        dayStarts[d] = midnight(today, d - historyDays + 1);
    for (int mo = 0; mo <= historyMonths; ++mo)
        monthStarts[mo] = monthStart(today, mo - historyMonths + 1);
    weekStart = midnight(today, -((local.tm_wday + 6) % 7));
    todaySince = std::max<double>(static_cast<double>(today), since);
    dueWrite(static_cast<double>(t));
    writeIfJoined(static_cast<double>(t));
    lastWritePeriod = t / interval;
    for (int m = 0; m < meterCapacity; ++m)
        if (meter[m].known)
            makeCurrentRow(m);
    sumSpans();
}

// The litres meter m used since its previous reading, r being its new one.
double usedSince(int m, const MeterReading& r)
{
    Meter& mt = meter[m];
    double used = 0;
    if (!mt.known)
        used = 0; // the first reading is the baseline
    else if (r.markTime >= 0 && r.markTime > mt.updated && r.updated >= r.markTime)
        used = std::max(0.0, r.litres - r.markLitres); // set by hand since: what came after the set value
    else if (r.litres > mt.litres)
        used = r.litres - mt.litres; // a total that went down is a reset: nothing
    mt.known = true;
    mt.litres = r.litres;
    mt.updated = r.updated;
    return used;
}

double live(int m, int day, int month, bool isDay, int index)
{
    const Meter& mt = meter[m];
    const Row* r = currentRow(m);
    const double current = r != nullptr ? r->record.litres : 0;
    if (isDay)
        return mt.days[index] + (index == day ? current : 0);
    return mt.months[index] + (index == month ? current : 0);
}

void resetMemory(double now)
{
    for (int i = 0; i < meterCapacity; ++i) {
        for (float& litres : minutes[i])
            litres = NAN;
        meter[i] = Meter();
    }
    rows.clear();
    writeDue = -1;
    newestMinute = static_cast<std::int64_t>(std::floor(now / 60));
    hourStart = std::numeric_limits<std::int64_t>::max();
    since = storeSince();
}

} // namespace

double wallClock()
{
    timespec t;
    ::clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

void startHistory(double now)
{
    std::lock_guard guard(lock);
    openStore("", now);
    inMemory = true;
    resetMemory(now);
    changeHour(static_cast<std::int64_t>(std::floor(now)));
}

void startHistoryStore(const ExportConfig& config, double now)
{
    std::lock_guard guard(lock);
    openStore(config.historyFile, now);
    inMemory = !storeIsFile();
    pruneHourRecords(static_cast<std::int64_t>(now) - historyKeptSeconds, historyKeptRows);
    resetMemory(now);
    interval = config.historyInterval;
    totalsFile = config.totalsFile;
    lastWritePeriod = static_cast<std::int64_t>(std::floor(now)) / interval;
    for (int m = 0; m < meterCapacity; ++m)
        if (const auto last = lastHourRecord(m)) {
            Meter& mt = meter[m];
            mt.known = mt.restored = true;
            mt.litres = last->total;
            mt.updated = last->updated;
            mt.restoredHour = last->start;
        }
    changeHour(static_cast<std::int64_t>(std::floor(now)));
}

void stopHistoryStore(double)
{
    std::lock_guard guard(lock);
    flush();
    closeStore();
    inMemory = true;
}

bool historyInMemory()
{
    return inMemory;
}

void nameHistoryMeters(const std::vector<std::string>& names)
{
    std::lock_guard guard(lock);
    nameStoredMeters(names);
}

void reopenHistoryStore(const ExportConfig& config, double now)
{
    std::lock_guard guard(lock);
    openStore(config.historyFile, now);
    inMemory = !storeIsFile();
    interval = config.historyInterval;
    totalsFile = config.totalsFile;
    lastWritePeriod = static_cast<std::int64_t>(std::floor(now)) / interval;
}

void recordReadings(std::vector<MeterReading>& readings, double now)
{
    std::lock_guard guard(lock);
    const std::int64_t minute = static_cast<std::int64_t>(std::floor(now / 60));
    advanceTo(minute);
    const std::int64_t t = static_cast<std::int64_t>(std::floor(now));
    if (t < hourStart || t >= hourEnd)
        changeHour(t);
    bool baseline = false; // a meter's first reading in the history: written at once
    for (std::size_t i = 0; i < readings.size() && i < meterCapacity; ++i) {
        MeterReading& r = readings[i];
        if (!r.present)
            continue;
        const int m = static_cast<int>(i);
        Meter& mt = meter[m];
        baseline = baseline || !mt.known;
        const double litres = usedSince(m, r);
        r.used = litres;
        Row* row = currentRow(m);
        if (row == nullptr) {
            row = &makeCurrentRow(m);
            if (row->record.litres != 0)
                sumSpans(); // the store's part of the hour leaves the closed sums
        }
        const bool gap = row->record.gap;
        if (mt.restored) {
            // The companion was not running: what the meter counted meanwhile lands here.
            row->record.gap = row->record.gap || row->record.start > mt.restoredHour;
            mt.restored = false;
        }
        // A row is written once, and again only when its volume, total or gap changed: a
        // reading's time alone is no news, so that a meter at rest writes nothing.
        if (litres != 0 || row->record.total != r.litres || row->record.gap != gap || !row->written)
            row->dirty = true;
        row->record.litres += litres;
        row->record.total = r.litres;
        row->record.updated = r.updated;
        row->touched = ++readingsTaken;
        float& current = slot(m, minute);
        current = (std::isnan(current) ? 0.0f : current) + static_cast<float>(litres);
    }
    // At :15, :30 and :45 with the default: the one at :00 is the hour boundary's. A
    // clock set back writes as soon as it is in another interval.
    if (t / interval != lastWritePeriod) {
        if (std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.dirty; }))
            dueWrite(now);
        lastWritePeriod = t / interval;
    }
    checkLeaks(readings, now); // before the write, which takes their state
    // Until a meter's first total is written a start would take a later one as its
    // baseline and lose what came between: it does not wait for a due write.
    if (baseline)
        flush();
    writeIfJoined(now);
}

HistorySnapshot historySnapshot(int meters, double now, bool withMinutes)
{
    std::lock_guard guard(lock);
    advanceTo(static_cast<std::int64_t>(std::floor(now / 60)));
    // Past midnight with the daemon quiet: the page's days move on all the same.
    const std::int64_t t = static_cast<std::int64_t>(std::floor(now));
    if (t < hourStart || t >= hourEnd)
        changeHour(t);
    HistorySnapshot s;
    s.minute = newestMinute;
    s.todaySince = todaySince;
    s.sinceMidnight = todaySince <= static_cast<double>(dayStarts[historyDays - 1]);
    const int today = historyDays - 1, thisMonth = historyMonths - 1;
    int week = 0;
    while (week < today && dayStarts[week] < weekStart)
        ++week;
    for (int i = 0; i < meters && i < meterCapacity; ++i) {
        s.todayLitres.push_back(live(i, currentDay, currentMonth, true, today));
        s.yesterdayLitres.push_back(live(i, currentDay, currentMonth, true, today - 1));
        double w = 0;
        for (int d = week; d <= today; ++d)
            w += live(i, currentDay, currentMonth, true, d);
        s.weekLitres.push_back(w);
        s.monthLitres.push_back(live(i, currentDay, currentMonth, false, thisMonth));
        s.thisMinute.push_back(slot(i, newestMinute));
        if (!withMinutes)
            continue;
        std::vector<float> row;
        row.reserve(historyMinutes);
        for (std::int64_t m = newestMinute - historyMinutes + 1; m <= newestMinute; ++m)
            row.push_back(slot(i, m));
        s.minutes.push_back(std::move(row));
        std::vector<double> days, months;
        for (int d = 0; d < historyDays; ++d)
            days.push_back(live(i, currentDay, currentMonth, true, d));
        for (int mo = 0; mo < historyMonths; ++mo)
            months.push_back(live(i, currentDay, currentMonth, false, mo));
        s.days.push_back(std::move(days));
        s.months.push_back(std::move(months));
    }
    if (withMinutes) {
        s.dayStarts.assign(dayStarts, dayStarts + historyDays);
        s.monthStarts.assign(monthStarts, monthStarts + historyMonths);
    }
    return s;
}

void readHistory(const std::function<void(const std::vector<HourRecord>&)>& read)
{
    std::lock_guard guard(lock);
    std::vector<HourRecord> unwritten;
    unwritten.reserve(rows.size());
    for (const Row& r : rows)
        unwritten.push_back(r.record);
    read(unwritten);
}

namespace {

bool historyStarted = false;    // the record outlives a reload
std::string historyStoreFile;   // the history_file the store was opened with

// The leak rules ride on the history, which sets the litres of use they follow; a
// reload applies new rules to the flows under way, and keeps the record unless it names
// another file.
bool startHistoryOutput(const OutputSetup& setup)
{
    const double now = wallClock();
    if (!historyStarted || setup.config.historyFile != historyStoreFile) {
        startHistory(now);
        startHistoryStore(setup.config, now);
    } else
        reopenHistoryStore(setup.config, now);
    historyStoreFile = setup.config.historyFile;
    nameHistoryMeters(setup.names);
    startLeaks(setup.config, historyStarted);
    if (!historyStarted) {
        restoreLeaks(storedLeakStates(), now);
        leaksRestored = true;
    }
    historyStarted = true;
    return true;
}

void offerHistory(std::vector<MeterReading>& readings, double now)
{
    recordReadings(readings, now);
}

// A write waiting for the daemon's save: each update looks for the save (recordReadings);
// the tick only writes it once the save is late, as when the daemon has stopped.
OutputClock::time_point tickHistory(OutputClock::time_point now)
{
    std::lock_guard guard(lock);
    const double clock = wallClock();
    if (writeDue >= 0 && (clock >= totalsSaved + saveGapSeconds || clock < writeDue))
        flush();
    if (writeDue < 0)
        return OutputClock::time_point::max();
    const double left = std::clamp(totalsSaved + saveGapSeconds - clock, 0.05, saveGapSeconds);
    return now + std::chrono::milliseconds(static_cast<long long>(left * 1000));
}

bool stopHistoryOutput()
{
    stopHistoryStore(wallClock());
    return true;
}

bool historyDiffers(const OutputSetup& before, const OutputSetup& after)
{
    const ExportConfig &b = before.config, &a = after.config;
    return leakSettingsDiffer(b, a) || b.historyFile != a.historyFile || b.historyInterval != a.historyInterval
        || b.dataDirectory != a.dataDirectory || before.names != after.names;
}

} // namespace

const Output historyOutput = {"history", startHistoryOutput, offerHistory, tickHistory, stopHistoryOutput,
                              historyDiffers};
