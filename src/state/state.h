// The settings record and the meter table: all state the program shares between its
// modules. Everything is program-wide, indexed by meter number 0 to 9, and lives as
// long as the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

inline constexpr int meterCapacity = 10;

// Settings record; the settings reader sets each value once at start-up.
extern float totalFlowMeters;   // meters in use, a whole number; meters 0 to n-1 are active
extern float calibrationFactor; // pulses per second for a flow of 1 litre per minute
extern std::int16_t measSystem; // 1 US customary, 2 imperial
extern std::int16_t measType;   // 1 pints, 2 quarts, 3 litres, 4 gallons
extern std::int16_t viewFormat; // rate per 1 second, 2 minute, 3 hour, 4 day
extern std::int16_t debug;      // 1 prints a trace per update

// Meter table.
extern std::int32_t flow_GPIO[meterCapacity];       // sensor input, Broadcom GPIO number
extern std::int32_t flowWiringPiPin[meterCapacity]; // the same input in the GPIO library's numbering
// Pulses since the meter's last update. The pulse handlers add to it from the GPIO
// library's threads while the loop takes it, so it is only touched atomically.
extern std::atomic<std::int32_t> pulseCount[meterCapacity];
extern std::uint32_t oldTime[meterCapacity]; // millis() at the end of the last update
extern float flowRate[meterCapacity];        // litres per minute, then the published unit and time base
extern float totalFlow[meterCapacity];       // total in the published unit
// Total in litres, persisted. Double, because a float total stops growing under small
// increments long before a meter's life is over.
extern double totalFlowS[meterCapacity];

// Per-meter options, from meters.conf when there is one; all off by default.
struct MeterOptions {
    std::string name;       // UTF-8, at most meterNameBytes; empty: none given ("Meter N")
    double calibration = 0; // pulses per second at 1 L/min for this meter; 0: calibrationFactor
    int debounceMs = 0;     // edges closer than this count once; 0: every edge counts
    int rateSeconds = 0;    // the published rate averaged over this many seconds; 0: over the last pass
};
inline constexpr std::size_t meterNameBytes = 64;
inline constexpr int rateSecondsMax = 3600; // the longest rate period meters.conf takes
extern MeterOptions meterOptions[meterCapacity];

// The updates within a meter's rate period (rateSeconds), in a fixed ring, so that the
// loop never allocates: a meter is updated at most once a second, so the period's
// updates, and the one that ends it, fit.
struct RatePass {
    std::int32_t pulses;
    std::uint32_t ms; // the update's interval
};
struct RateWindow {
    RatePass passes[rateSecondsMax + 2];
    int first = 0; // the oldest pass
    int count = 0;
    std::int64_t pulses = 0; // sums over the passes held
    std::uint64_t ms = 0;
};
extern RateWindow rateWindows[meterCapacity];

// Back to process start: defaults in the settings record, a meter table of zeros.
void resetState();
