// Our GPIO library: the four operations the program uses, with the meaning of the board
// library they stand in for, and a debounce of our own. Pins are in the library's own numbering (see
// gpio/pintable.h). Each build links exactly one implementation.
#pragma once

#include <cstdint>

inline constexpr int INPUT = 0;            // pinMode: input
inline constexpr int INT_EDGE_FALLING = 1; // wiringPiISR: call on each falling edge
inline constexpr int INT_EDGE_RISING = 2;
inline constexpr int INT_EDGE_BOTH = 3;

// Sets the library up and starts the clock. Returns 0; a library that cannot set up
// ends the program with a message.
int wiringPiSetup();

// Makes pin an input (mode INPUT).
void pinMode(int pin, int mode);

// Calls handler once for every edge of the given kind on pin, from a thread of the
// library, for the rest of the process's life. Returns 0.
int wiringPiISR(int pin, int edgeType, void (*handler)());

// Debounce for the edges of pin, before its wiringPiISR or after it (a reload; the line
// then takes it at once): an edge counts only once the line has been stable for ms
// milliseconds after it, so a bounce (edges closer than ms) counts once. 0, the
// default, takes every edge.
void pinDebounce(int pin, int ms);

// Milliseconds since wiringPiSetup(), wrapping at 2^32.
std::uint32_t millis();
