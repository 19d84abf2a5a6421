// Start-up, the polling loop and the clean stop of the daemon.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>

// Between passes. One millisecond over a second, so that a meter updated in one pass
// finds more than 1000 ms on the clock at the next and is updated in every pass.
inline constexpr std::chrono::milliseconds passInterval{1001};

// Takes the state directory's lock, reads the settings, loads the stored totals, prints
// the settings echo, sets up the pins, publishes the restored totals and starts saving
// them. Throws StartupError (config/startuperror.h) before any GPIO set-up, also when
// another daemon holds the lock.
void startUp();

// Writes every active meter's reading files from its restored total, with a rate of 0,
// so that readers find them before the first update.
void publishRestoredTotals();

// One sweep over the active meters: each whose last update lies more than 1000 ms back
// on millis() is updated. The update trace goes to trace.
void pollPass(std::ostream& trace);

// A total set in its stored-total file since the last update (files/settotal.h: the
// mark written, the total replaced, a save asked for), then rate and volume, units, rate
// view, reading files, the trace when debug is 1, and the new timestamp, for meter i, on
// one reading of the clock.
void meterUpdate(std::int16_t i, std::ostream& trace);

// SIGHUP: reads meters.conf beside settings.txt again. A file that cannot be used is said
// in one line on err and the running options stay. Otherwise every active meter whose
// calibration or rate period changes is first updated (the pulses counted so far at the
// factor they were counted at), then the options are taken: a new factor counts the
// pulses from then on, a new rate period starts its window afresh, a new debounce goes
// to the pin; the meter options' echo and the inactive meters' notes follow, as at
// start-up.
void reloadMeterOptions(std::ostream& out, std::ostream& err);

// The clean stop: updates every active meter, due or not, so that every pulse counted
// so far is in its total and its files, then saves the totals and waits until they are
// on the disk.
void stopCleanly(std::ostream& trace);
