// Saving the totals durably, on a thread of its own: a save waits for the disk, which on
// an SD card can take seconds, and must delay no update and no edge. The loop hands
// over a snapshot and goes on; the thread writes the newest snapshot it was given.
#pragma once

#include "files/totalsfile.h"

#include <cstdint>

// ms between saves while the totals change. A save costs the card a slot, a flush and a
// journal commit; once a minute keeps ten flowing meters under 50 MiB a day.
inline constexpr std::uint32_t saveIntervalMs = 60000;

// Start-up: the record the totals were restored from, so that saving continues its
// sequence and an unchanged total is not saved again.
void savedTotalsLoaded(const SavedTotals& record);

// Starts the thread. Saves the restored totals at once when they differ from the record
// (a total set by hand, a first start), else only checks that the state directory can be
// written. A state directory that cannot be written is reported once on standard error;
// the daemon goes on with the data directory alone and tries again at each due save.
void startSaving();

// After each pass: hands the totals of all ten meters over when saveIntervalMs have gone
// by on millis() since the last hand-over and they differ from the last saved ones.
// Never waits for the disk.
void saveTotalsIfDue();

// After a total was set while running: the next saveTotalsIfDue hands the totals over
// whatever the interval, so that the set is durable at the end of its pass.
void saveTotalsSoon();

// At a stop: hands over the totals when they differ from the last saved ones and waits
// until the thread has written them and ended.
void finishSaving();

// Tests: waits until the thread has nothing left to write.
void waitForSaves();

// Tests: ends the thread, if any, and forgets the record and the reported failure.
void resetSaving();
