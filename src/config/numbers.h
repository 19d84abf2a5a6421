// Number conversions of setting and file text, and the number text in which the
// program writes values to the console and to the reading files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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
