/*
 * Converts text to numbers with the C library and numbers to text with to_chars. The parsers
 * return an empty optional instead of throwing, which leaves the wording of the error to the
 * caller, and they ignore whatever follows the number.
 */
#include "config/numbers.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>

std::optional<std::int32_t> parseInt(const std::string& text)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoll sets errno on a range error but never clears it, so an old ERANGE would make a good
    // value look refused.
    errno = 0;
    long long value = std::strtoll(begin, &end, 10);
    // The 32-bit limits are compared in long long, before the cast: 2147483648 fits there and is
    // refused instead of wrapping.
    if (end == begin || errno == ERANGE || value < std::numeric_limits<std::int32_t>::min()
        || value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

namespace {

// The conversion function is a parameter so that the range check follows the type: "1e39"
// overflows a float but is a valid double.
template <typename T, T (*convert)(const char*, char**)>
std::optional<T> parseReal(const std::string& text)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    T value = convert(begin, &end);
    if (end == begin || errno == ERANGE)
        return std::nullopt;
    return value;
}

} // namespace

std::optional<float> parseFloat(const std::string& text)
{
    return parseReal<float, std::strtof>(text);
}

std::optional<double> parseDouble(const std::string& text)
{
    return parseReal<double, std::strtod>(text);
}

// One of the 32 bytes is kept for the closing null. With 15 digits the longest text, such as
// -1.23456789012345e-100, has 22 characters and fits.
std::size_t formatNumber(NumberBuffer& buffer, double value, int digits)
{
    // The same text as printf's %.*g, without its cost in the one-second loop.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer - 1, value, std::chars_format::general, digits);
    *result.ptr = '\0';
    return static_cast<std::size_t>(result.ptr - buffer);
}

std::string numberText(double value, int digits)
{
    NumberBuffer buffer;
    return std::string(buffer, formatNumber(buffer, value, digits));
}
