// Broadcom GPIO numbers of the header and their pins in the GPIO library's numbering.
// The one table for both directions: the program maps settings to library pins, the
// libraries map pins back to GPIO lines.
#pragma once

#include <array>

struct PinRow {
    int gpio;       // Broadcom (BCM) number
    int libraryPin; // the GPIO library's number
};

inline constexpr std::array<PinRow, 23> pinTable = {{
    {5, 21},  {6, 22},  {7, 11},  {8, 10},  {9, 13},  {10, 12}, {11, 14}, {12, 26},
    {13, 23}, {14, 15}, {15, 16}, {16, 27}, {17, 0},  {18, 1},  {19, 24}, {20, 28},
    {21, 29}, {22, 3},  {23, 4},  {24, 5},  {25, 6},  {26, 25}, {27, 2},
}};

// The library pin of a GPIO number; -1 where the table has no row.
constexpr int libraryPinOf(int gpio)
{
    for (const PinRow& row : pinTable)
        if (row.gpio == gpio)
            return row.libraryPin;
    return -1;
}

// The GPIO number of a library pin; -1 where the table has no row.
constexpr int gpioOf(int libraryPin)
{
    for (const PinRow& row : pinTable)
        if (row.libraryPin == libraryPin)
            return row.gpio;
    return -1;
}
