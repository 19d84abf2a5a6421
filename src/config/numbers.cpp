/*
 * Turns text into numbers and numbers into text, with two degrees of strictness. The setting
 * parsers rest on the strto functions, so they skip leading white space and ignore what follows
 * the number. The published form must match as a whole: its grammar is checked first, and only
 * then is the value converted. Failed parses give an empty optional, and number text comes from
 * one formatter.
 */
#include "config/numbers.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

std::optional<std::int32_t> parseInt(const std::string& text)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(begin, &end, 10);
    // The wider long long lets 2147483648 be seen and refused instead of wrapping; "12abc" gives
    // 12, while "abc" leaves end at begin.
    if (end == begin || errno == ERANGE || value < std::numeric_limits<std::int32_t>::min()
        || value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

namespace {

// The converter is a parameter so that each type meets its own range: "1e39" is a range error for
// strtof but fits a double.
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

// One byte is kept for the NUL, leaving 31 characters; at 15 digits the longest text, such as
// -1.23456789012345e-308, takes 22.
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

std::string totalRangeText()
{
    return "out of range (0 to " + numberText(maxTotalLitres) + " litres)";
}

const char* publishedNumberFault(std::string_view text)
{
    for (std::string_view odd : {"nan", "-nan", "inf", "-inf"})
        if (text == odd)
            return "not a finite number";
    std::size_t at = 0;
    const auto digits = [&] {
        const std::size_t from = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
        return at > from;
    };
    const auto next = [&](char c) {
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    };
    next('-');
    if (!digits())
        return "not a number";
    // A point needs digits after it, so "1." is refused; without a point the digit check is
    // skipped.
    if (next('.') && !digits())
        return "not a number";
    if (next('e')) {
        if (!next('-'))
            next('+');
        if (!digits())
            return "not a number";
    }
    return at == text.size() ? nullptr : "not a number";
}

std::optional<double> parsePublishedNumber(std::string_view text)
{
    if (publishedNumberFault(text) != nullptr)
        return std::nullopt;
    // from_chars reads this form exactly, in no locale; a '-' is its own.
    double value = 0;
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "1e999" passes the grammar but is out of range here, so it gives nothing.
    if (error != std::errc() || stop != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}
