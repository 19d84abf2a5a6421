// The simulated GPIO library: wiring.h for machines without a GPIO header. Pulses come
// from standard input, read on a thread of the library from wiringPiSetup() on, one
// command a line, GPIO in Broadcom numbering as in settings.txt:
//   GPIO COUNT      COUNT falling edges at once
//   GPIO COUNT MS   COUNT falling edges spread evenly over the next MS milliseconds
// Each edge has the time it is due; on a pin with a debounce (pinDebounce), edges closer
// than the period are one edge, taken once the period has passed after the last, as
// the kernel does. Blank lines are ignored; any other line is reported on standard error
// and skipped.
// End of input changes nothing. The rest of this header is for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Carries out one pulse-input line. Returns "" or the one-line message it reported.
std::string simPulseLine(const std::string& line);

// Forgets every call and handler, puts the clock under the test's control at 0, and
// keeps wiringPiSetup() from reading standard input.
void simReset();

// The clock under test control (after simReset).
void simSetClock(std::uint32_t ms);
void simAdvanceClock(std::uint32_t ms);
// Makes every later millis() reading move the clock on by ms afterwards, as a slow or
// preempted board would between two readings; 0 stops it.
void simClockStepPerReading(std::uint32_t ms);

// Delivers count edges on library pin from the calling thread, to its handler if one is
// registered for that kind of edge, without debounce.
void simEdges(int pin, int count, bool falling = true);

// The library calls made since simReset, in order: "wiringPiSetup", "pinMode 0 0",
// "wiringPiISR 0 1".
std::vector<std::string> simCalls();

// The handler registered on library pin, or nullptr.
void (*simHandler(int pin))();
