#include "files/saver.h"

#include "config/message.h"
#include "files/fileio.h"
#include "state/state.h"
#include "wiring/wiring.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

std::mutex mutex;
std::condition_variable wake;    // the thread: a snapshot or the stop
std::condition_variable drained; // waiters: the thread is idle
std::thread writer;

// Under mutex.
SavedTotals pending;
bool hasPending = false;
bool busy = false;
bool stopping = false;
SavedTotals durable;          // the last record that reached the disk, or was loaded
bool haveDurable = false;
bool failing = false;         // reported, and not written since

// Loop thread only.
std::uint32_t lastHandOver = 0;
bool soon = false;

bool sameTotals(const double (&a)[meterCapacity], const double (&b)[meterCapacity])
{
    // Bitwise, so that a NaN total counts as unchanged.
    return std::memcmp(a, b, sizeof a) == 0;
}

void report(int error)
{
    const std::string text = message("save totals", totalsPath(), errorText(error))
        + "; the totals are kept in the data directory alone\n";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

// A failed save keeps the last good sequence, so that the next one goes to the same slot
// and never over the one that holds the last good record.
void noteResult(int error, const SavedTotals& record)
{
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (error == 0) {
            durable = record;
            haveDurable = true;
        }
        first = error != 0 && !failing;
        failing = error != 0;
    }
    // Outside the lock: a stalled standard error must not hold up the loop.
    if (first)
        report(error);
}

void run()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait(lock, [] { return hasPending || stopping; });
        if (!hasPending)
            break;
        SavedTotals record = pending;
        record.sequence = (haveDurable ? durable.sequence : 0) + 1;
        hasPending = false;
        busy = true;
        lock.unlock();
        noteResult(writeTotalsFile(record), record);
        lock.lock();
        busy = false;
        drained.notify_all();
    }
    drained.notify_all();
}

SavedTotals snapshot()
{
    SavedTotals record;
    // The clock the kernel stamps files with, so that a stored-total file written after
    // this moment never looks older than the record (files/readings.h).
    ::clock_gettime(CLOCK_REALTIME_COARSE, &record.saved);
    for (int i = 0; i < meterCapacity; ++i)
        record.totals[i] = totalFlowS[i];
    return record;
}

// Under mutex.
bool changed(const SavedTotals& record)
{
    return !haveDurable || !sameTotals(record.totals, durable.totals);
}

void handOver(const SavedTotals& record)
{
    pending = record;
    hasPending = true;
    wake.notify_one();
}

} // namespace

void savedTotalsLoaded(const SavedTotals& record)
{
    std::lock_guard<std::mutex> lock(mutex);
    durable = record;
    haveDurable = true;
}

void startSaving()
{
    lastHandOver = millis();
    const SavedTotals record = snapshot();
    std::unique_lock<std::mutex> lock(mutex);
    stopping = false;
    if (changed(record)) {
        handOver(record);
    } else {
        lock.unlock();
        if (const int error = prepareTotalsFile())
            noteResult(error, record);
        lock.lock();
    }
    writer = std::thread(run);
}

void saveTotalsIfDue()
{
    const std::uint32_t now = millis();
    if (now - lastHandOver < saveIntervalMs && !soon)
        return;
    soon = false;
    const SavedTotals record = snapshot();
    std::lock_guard<std::mutex> lock(mutex);
    if (!changed(record) && !failing)
        return;
    lastHandOver = now;
    handOver(record);
}

void saveTotalsSoon()
{
    soon = true;
}

void finishSaving()
{
    const SavedTotals record = snapshot();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (changed(record) || failing)
            handOver(record);
        stopping = true;
        wake.notify_one();
    }
    if (writer.joinable())
        writer.join();
}

void waitForSaves()
{
    std::unique_lock<std::mutex> lock(mutex);
    drained.wait(lock, [] { return !hasPending && !busy; });
}

void resetSaving()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        hasPending = false;
        stopping = true;
        wake.notify_one();
    }
    if (writer.joinable())
        writer.join();
    std::lock_guard<std::mutex> lock(mutex);
    stopping = busy = haveDurable = failing = false;
    durable = SavedTotals{};
    lastHandOver = 0;
    soon = false;
}
