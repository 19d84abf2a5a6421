// Rate and volume: the first stage of a meter update.
#pragma once

#include <cstdint>

// Takes meter i's pulse count (exchanging it with 0, so pulses that arrive during the
// update count in the next interval), sets flowRate[i] in litres per minute from it and
// the milliseconds since oldTime[i], and adds the interval's litres to totalFlowS[i]
// (a NaN total restarts from 0). Returns the count it used.
std::int32_t computeRateAndVolume(std::int16_t i);
