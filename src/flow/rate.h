// Rate and volume: the first stage of a meter update.
#pragma once

#include <cstdint>

// Meter i's pulses per second at 1 L/min: its calibration in meters.conf, or else the
// settings' calibrationFactor.
double meterFactor(std::int16_t i);

// Takes meter i's pulse count (exchanging it with 0, so pulses that arrive during the
// update count in the next interval), sets flowRate[i] in litres per minute from it and
// the milliseconds from oldTime[i] to now, at meterFactor(i), and adds the interval's
// litres to totalFlowS[i] (a NaN total restarts from 0). The one clock reading now serves
// rate and volume alike, so 270 pulses at a factor of 4.5 are one litre however long the
// update takes. A meter with a rate period (rateSeconds) gets the rate of the pulses of
// its updates within the last rateSeconds, over that period, instead (since start-up,
// the pulses so far over the whole period); its volume stays the interval's. Returns the
// count it used.
std::int32_t computeRateAndVolume(std::int16_t i, std::uint32_t now);
