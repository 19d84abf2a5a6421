/*
 * Defines the settings and the meter table, and puts them back to their starting values in place,
 * without a lock.
 */
#include "state/state.h"

float totalFlowMeters = 0;
float calibrationFactor = 4.5f;
std::int16_t measSystem = 1;
std::int16_t measType = 3;
std::int16_t viewFormat = 3;
std::int16_t debug = 0;

std::int32_t flow_GPIO[meterCapacity];
std::int32_t flowWiringPiPin[meterCapacity];
std::atomic<std::int32_t> pulseCount[meterCapacity];
std::uint32_t oldTime[meterCapacity];
float flowRate[meterCapacity];
float totalFlow[meterCapacity];
double totalFlowS[meterCapacity];
MeterOptions meterOptions[meterCapacity];
RateWindow rateWindows[meterCapacity];

void resetState()
{
    // The same values as the initializers above; a default changed there must change here too.
    totalFlowMeters = 0;
    calibrationFactor = 4.5f;
    measSystem = 1;
    measType = 3;
    viewFormat = 3;
    debug = 0;
    for (int i = 0; i < meterCapacity; ++i) {
        flow_GPIO[i] = 0;
        flowWiringPiPin[i] = 0;
        // A handler still registered can add pulses right after this.
        pulseCount[i].store(0);
        oldTime[i] = 0;
        flowRate[i] = 0;
        totalFlow[i] = 0;
        totalFlowS[i] = 0;
        meterOptions[i] = MeterOptions();
        // The passes keep their old contents; with count 0 none of them is held.
        rateWindows[i].first = rateWindows[i].count = 0;
        rateWindows[i].pulses = 0;
        rateWindows[i].ms = 0;
    }
}
