#include "config/numbers.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

std::optional<std::int32_t> parseInt(const std::string& text)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < std::numeric_limits<std::int32_t>::min()
        || value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

namespace {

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

std::size_t formatNumber(NumberBuffer& buffer, double value, int digits)
{
    const int length = std::snprintf(buffer, sizeof buffer, "%.*g", digits, value);
    return length < 0 ? 0 : std::min(static_cast<std::size_t>(length), sizeof buffer - 1);
}

std::string numberText(double value, int digits)
{
    NumberBuffer buffer;
    return std::string(buffer, formatNumber(buffer, value, digits));
}
