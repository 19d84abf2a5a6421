// Start-up and the polling loop of the daemon.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>

// Between passes. One millisecond over a second, so that a meter updated in one pass
// finds more than 1000 ms on the clock at the next and is updated in every pass.
inline constexpr std::chrono::milliseconds passInterval{1001};

// Reads the settings, loads the stored totals, prints the settings echo and sets up the
// pins. Throws StartupError (config/settings.h) before any GPIO set-up.
void startUp();

// One sweep over the active meters: each whose last update lies more than 1000 ms back
// on millis() is updated. The update trace goes to trace.
void pollPass(std::ostream& trace);

// Rate and volume, units, rate view, reading files, the trace when debug is 1, and the
// new timestamp, for meter i.
void meterUpdate(std::int16_t i, std::ostream& trace);
