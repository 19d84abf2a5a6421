// Units and rate views: the second stage of a meter update, turning litres per minute
// and litres into the published unit and time base.
#pragma once

#include <cstdint>

// Converts flowRate[i] (litres per minute) and sets totalFlow[i] from totalFlowS[i]
// (litres) in the unit chosen by measSystem and measType. A pair that names no unit
// leaves the rate in litres and totalFlow[i] as it was.
void convertUnits(std::int16_t i);

// Scales flowRate[i] from per minute to the time base chosen by viewFormat; any value
// but 1, 3 and 4 keeps per minute.
void applyRateView(std::int16_t i);
