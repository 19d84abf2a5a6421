// Rate and volume: the first stage of a meter update.
#pragma once

#include <cstdint>

// Takes meter i's pulse count (exchanging it with 0, so pulses that arrive during the
// update count in the next interval), sets flowRate[i] in litres per minute from it and
// the milliseconds from oldTime[i] to now, and adds the interval's litres to
// totalFlowS[i] (a NaN total restarts from 0). The one clock reading now serves rate and
// volume alike, so 270 pulses at a factor of 4.5 are one litre however long the update
// takes. Returns the count it used.
std::int32_t computeRateAndVolume(std::int16_t i, std::uint32_t now);
