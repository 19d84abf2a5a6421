// Number conversions of setting and file text, and the number text in which the
// program writes values to the console and to the reading files.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Decimal integer: leading white space, optional sign, digits; stops at the first other
// character. Empty when no digit is found or the value lies outside 32-bit signed range.
std::optional<std::int32_t> parseInt(const std::string& text);

// Decimal floating point in every form strtof takes (hex, inf, nan, any case), stopping
// at the first character that cannot continue the number. The program never sets a
// locale, so the decimal point is a full stop. Empty when nothing converts or on a range
// error (overflow, or a nonzero value too small for the type).
std::optional<float> parseFloat(const std::string& text);
std::optional<double> parseDouble(const std::string& text);

// A value as a default-formatted output stream shows it with the given precision:
// at most `digits` significant digits, no trailing zeros, exponent form for very large
// or small values, inf, -inf, nan and -nan. numberText(2.0) is "2".
std::string numberText(double value, int digits = 6);

// The same into a buffer of the caller's, for the update path, which must not allocate.
// Returns the length.
using NumberBuffer = char[32];
std::size_t formatNumber(NumberBuffer& buffer, double value, int digits = 6);

// The digits the stored totals are written with: enough that a restart loses nothing
// a meter could measure.
inline constexpr int storedTotalDigits = 15;

// The largest total taken as a set, in litres: a cubic kilometre, which no meter counts,
// and the largest at which storedTotalDigits still keep the millilitre.
inline constexpr double maxTotalLitres = 1e12;

// True for a total no meter has: below 0 (-0 too) or above maxTotalLitres.
inline bool totalOutOfRange(double litres)
{
    return std::signbit(litres) || litres > maxTotalLitres;
}

// The why of a total out of range: "out of range (0 to 1e+12 litres)".
std::string totalRangeText();

// Why text is not a number in the form the programs publish (formatNumber's: an
// optional '-', digits, an optional '.' and digits, an optional 'e', sign and digits),
// or nullptr when it is one: "not a finite number" for nan, -nan, inf and -inf, "not a
// number" for everything else (hex, a '+' before it, blanks, a suffix, a NUL, nothing).
const char* publishedNumberFault(std::string_view text);

// The value of a number in the published form, the nearest double; empty for any other
// text (publishedNumberFault) and for one beyond a double's range.
std::optional<double> parsePublishedNumber(std::string_view text);
