/*
 * Fixes how numbers turn into text and back. numberText writes a value with a given count of
 * significant digits, and the three parsers read a number from the front of a text, ignoring what
 * follows it. They answer nullopt both when no number starts the text and when the number does not
 * fit the type.
 */
#include "config/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(NumberText, FormatsLikeADefaultStream)
{
    const float inf = std::numeric_limits<float>::infinity();
    // The digits count significant places, not decimals, and trailing zeros are dropped:
    // 158.520477 at 6 gives 158.52. Scientific form starts when the exponent reaches the digit
    // count or falls below -4, so 1234567 needs it at 6 digits but not at 15, and 0.00001 needs it
    // while 0.0001 does not.
    const struct {
        double value;
        int digits;
        const char* text;
    } cases[] = {
        {4.5, 6, "4.5"},
        {2.0, 6, "2"},
        {158.520477f, 6, "158.52"},
        {1234567, 6, "1.23457e+06"},
        {999999.5, 6, "1e+06"}, // the exponent is taken after rounding
        {0.0001, 6, "0.0001"},
        {0.00001, 6, "1e-05"},
        {0, 6, "0"},
        {-3, 6, "-3"},
        {inf, 6, "inf"},
        {-inf, 6, "-inf"},
        {std::nan(""), 6, "nan"},
        {-std::nan(""), 6, "-nan"},
        {1234567, 15, "1234567"},
        {12.5, 15, "12.5"},
        {16777216.25, 15, "16777216.25"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(numberText(c.value, c.digits), c.text) << c.value;
}

TEST(ParseInt, TakesLeadingDigitsAndRefusesTheRest)
{
    // Both ends of the 32-bit range convert and one step beyond either is refused, not clamped.
    // "4,5" and "2.9" stop at the first character that is no digit, whereas "'3'" already starts
    // with one and gives nothing.
    const struct {
        const char* text;
        std::optional<std::int32_t> value;
    } cases[] = {
        {"12", 12},
        {" \t+7", 7},
        {"-3", -3},
        {"12abc", 12},
        {"4,5", 4},
        {"2.9", 2},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"'3'", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseInt(c.text), c.value) << "'" << c.text << "'";
}

TEST(ParseFloat, TakesStrtofFormsAndRefusesRangeErrors)
{
    const float inf = std::numeric_limits<float>::infinity();
    // 1e39 is above the largest float and 1e-50 below the smallest, and neither may quietly become
    // infinity or 0. A written infinity does pass, so a caller that needs a finite number has to
    // check for it.
    const struct {
        const char* text;
        std::optional<float> value;
    } cases[] = {
        {"4.5", 4.5f},
        {" 2.5x", 2.5f},
        {"4,5", 4.0f},
        {"0x10", 16.0f},
        {"1e3", 1000.0f},
        {"INF", inf},
        {"-Infinity", -inf},
        {"0", 0.0f},
        {"1e39", std::nullopt},
        {"1e-50", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseFloat(c.text), c.value) << "'" << c.text << "'";
    // NaN is unequal to itself, so these two cannot go through the table's EXPECT_EQ.
    EXPECT_TRUE(std::isnan(*parseFloat("nan")));
    EXPECT_TRUE(std::isnan(*parseFloat("NaN")));
}

TEST(ParseDouble, HasDoubleRange)
{
    EXPECT_EQ(parseDouble("1e39"), 1e39);
    EXPECT_EQ(parseDouble("1234567.125"), 1234567.125);
    EXPECT_EQ(parseDouble("1e309"), std::nullopt);
    EXPECT_EQ(parseDouble("1e-400"), std::nullopt);
    EXPECT_EQ(parseDouble("x"), std::nullopt);
}
