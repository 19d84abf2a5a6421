/*
 * Follows the settings from a line of text to the program's state. entryValue cuts the value out
 * of one line, readSlots gathers the first sixteen values in file order, and applySlots converts
 * them by position into the global settings; readSettingsFromFile runs the whole path, echoes the
 * result and loads the stored totals. The position of a line decides its meaning and its key does
 * not, so an entry added or left out shifts the ones after it. Values that cannot be used end in a
 * StartupError.
 */
#include "config/settings.h"

#include "fixture.h"
#include "state/state.h"

#include <sstream>

namespace {

// A settings file in the usual form, with the given values in slot order.
std::string settingsText(const std::vector<std::string>& values)
{
    // The keys are made up on purpose: just the order of the lines counts.
    std::string text;
    for (std::size_t k = 0; k < values.size(); ++k)
        text += "key" + std::to_string(k) + " = '" + values[k] + "'\n";
    return text;
}

// Slot 0 is the meter count, 1 to 10 the GPIOs of meters 0 to 9, 11 the calibration factor, then
// measSystem, measType, viewFormat and debug. Tests change single slots of this list, so its two
// active meters and their GPIOs 17 and 27 matter to the cases below.
std::vector<std::string> validValues()
{
    return {"2", "17", "27", "0", "0", "0", "0", "0", "0", "0", "0", "7.5", "2", "4", "1", "1"};
}

// Gives the message of the refusal, or an empty string if the slots were applied. In that case the
// global settings have changed.
std::string startupError(const std::vector<std::string>& slots)
{
    try {
        applySlots(slots);
    } catch (const StartupError& error) {
        return error.what();
    }
    return "";
}

} // namespace

TEST(EntryValue, FollowsTheQuoteRules)
{
    // The cases agree on one rule. An entry needs blank, equals sign, blank and apostrophe in a
    // row; its value starts after the first apostrophe of the line and ends before the last blank,
    // equals sign or apostrophe. In "a = 'b=c" that last one is the second equals sign, which
    // leaves b. If none follows the start, as in '4.5 without a closing quote, the value runs to
    // the end of the line.
    const struct {
        const char* line;
        bool entry;
        const char* value;
    } cases[] = {
        {"totalFlowMeters = '2'", true, "2"},
        {"totalFlowMeters = '2' ", true, "2'"},         // trailing blank keeps the closing quote
        {"calibrationFactor = '4.5", true, "4.5"},      // no closing quote: the rest of the line
        {"name = '12 34", true, "12"},                  // up to the last blank
        {"a = 'b=c", true, "b"},                        // up to the last equals sign
        {"x = '2'\r", true, "2"},                       // a carriage return stays on the line
        {"it's = '5'", true, "s = '5"},                 // an apostrophe in the key moves the start
        {"gpio = ''", true, ""},
        {"notes: a = 'quoted' thing", true, "quoted'"},
        {"totalFlowMeters='2'", false, ""},
        {"totalFlowMeters = 2", false, ""},
        {"", false, ""},
        {"# comment", false, ""},
    };
    for (const auto& c : cases) {
        std::string value;
        EXPECT_EQ(entryValue(c.line, value), c.entry) << c.line;
        // What a line that is no entry leaves in value is not laid down, so it is not compared.
        if (c.entry) {
            EXPECT_EQ(value, c.value) << c.line;
        }
    }
}

TEST(ReadSlots, TakesTheFirstSixteenEntryLinesInOrder)
{
    std::string text = "# settings\n\nmeters = '3'\nnote without the sequence\nx='9'\n";
    // With the meters line and the last one this makes 21 entries. Slot 0 takes the 3, slots 1 to
    // 15 take 1 to 15, and the rest is dropped. The line x='9' takes no slot, as it has no blanks
    // around its equals sign.
    for (int k = 1; k < 20; ++k)
        text += "k = '" + std::to_string(k) + "'\n";
    text += "last = 'no newline'";
    std::istringstream in(text);
    const std::vector<std::string> slots = readSlots(in);
    ASSERT_EQ(slots.size(), 16u);
    EXPECT_EQ(slots[0], "3");
    EXPECT_EQ(slots[1], "1");
    EXPECT_EQ(slots[15], "15");
}

TEST(ReadSlots, CountsALastLineWithoutNewline)
{
    std::istringstream in("a = '1'\nb = '2'");
    EXPECT_EQ(readSlots(in), (std::vector<std::string>{"1", "2"}));
}

class Settings : public Fresh {};

TEST_F(Settings, ConvertsEverySlot)
{
    std::vector<std::string> values = validValues();
    values[13] = "65537"; // low 16 bits: 1
    values[14] = "65535"; // low 16 bits: -1
    values[15] = "12abc";
    applySlots(values);
    EXPECT_EQ(totalFlowMeters, 2.0f);
    EXPECT_EQ(flow_GPIO[0], 17);
    EXPECT_EQ(flow_GPIO[1], 27);
    EXPECT_EQ(calibrationFactor, 7.5f);
    EXPECT_EQ(measSystem, 2);
    // Values too large for these two settings wrap around instead of stopping the start, unlike
    // the meter count and the active GPIOs, which are checked against a range.
    EXPECT_EQ(measType, 1);
    EXPECT_EQ(viewFormat, -1);
    EXPECT_EQ(debug, 12);
}

TEST_F(Settings, DecimalCommaFactorConvertsToItsWholePart)
{
    std::vector<std::string> values = validValues();
    // Conversion stops at the comma, so the file is accepted with a factor of 4.
    values[11] = "4,5";
    applySlots(values);
    EXPECT_EQ(calibrationFactor, 4.0f);
}

TEST_F(Settings, NegativeMeterCountMeansNoMeters)
{
    std::vector<std::string> values = validValues();
    values[0] = "-3";
    values[1] = "1"; // an inactive meter's GPIO is not checked
    applySlots(values);
    EXPECT_EQ(totalFlowMeters, -3.0f);
    std::ostringstream echo;
    printSettings(echo);
    // The count stays negative in the state, so code that loops over the meters has to cope with a
    // value below 0.
    EXPECT_EQ(echo.str().find("flow_GPIO"), std::string::npos);
}

TEST_F(Settings, RefusesWhatDoesNotConvertOrCannotWork)
{
    // Two kinds of refusal are covered: text that does not convert, and numbers that convert but
    // cannot be used. Slot 3 belongs to an inactive meter, yet it must still hold a number; only
    // the range and duplicate checks are limited to active meters. The last case gives meter 1 the
    // GPIO of meter 0.
    const struct {
        int slot;
        const char* value;
        const char* error;
    } cases[] = {
        {0, "abc", "flowmeters: stoi of totalFlowMeters (slot 0): 'abc': not a number"},
        {3, "", "flowmeters: stoi of flow_GPIO[2] (slot 3): '': not a number"},
        {12, "99999999999", "flowmeters: stoi of measSystem (slot 12): '99999999999': outside -2147483648 to 2147483647"},
        {11, "abc", "flowmeters: stof of calibrationFactor (slot 11): 'abc': not a number"},
        {11, "1e39", "flowmeters: stof of calibrationFactor (slot 11): '1e39': not a number"},
        {0, "11", "flowmeters: totalFlowMeters: '11': allowed 0 to 10"},
        {11, "0", "flowmeters: calibrationFactor: '0': must be a finite number above 0"},
        {11, "-4.5", "flowmeters: calibrationFactor: '-4.5': must be a finite number above 0"},
        {11, "nan", "flowmeters: calibrationFactor: 'nan': must be a finite number above 0"},
        {11, "inf", "flowmeters: calibrationFactor: 'inf': must be a finite number above 0"},
        {1, "4", "flowmeters: flow_GPIO[0] (slot 1): '4': allowed 5 to 27"},
        {2, "28", "flowmeters: flow_GPIO[1] (slot 2): '28': allowed 5 to 27"},
        {2, "17", "flowmeters: flow_GPIO[1] (slot 2): '17': already used by meter 0"},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh valid list, so one slot alone can cause the error.
        std::vector<std::string> values = validValues();
        values[c.slot] = c.value;
        EXPECT_EQ(startupError(values), c.error) << "slot " << c.slot << " '" << c.value << "'";
    }
}

TEST_F(Settings, ShortFilesNameTheMissingSlot)
{
    std::vector<std::string> values = validValues();
    // Fifteen values fill slots 0 to 14, so debug is the first one missing. Cutting to eleven
    // leaves the count and the GPIOs, and the factor is then named although the later slots are
    // missing too.
    values.resize(15);
    EXPECT_EQ(startupError(values),
              "flowmeters: stoi of debug (slot 15): '': settings file has only 15 entry lines");
    values.resize(11);
    EXPECT_EQ(startupError(values),
              "flowmeters: stof of calibrationFactor (slot 11): '': settings file has only 11 entry lines");
    EXPECT_EQ(startupError({}),
              "flowmeters: stoi of totalFlowMeters (slot 0): '': settings file has only 0 entry lines");
}

TEST_F(Settings, EchoListsActiveMetersWithTwentyCharacterLabels)
{
    applySlots(validValues());
    std::ostringstream echo;
    printSettings(echo);
    // Labels are padded so that each value starts after twenty characters. The eight inactive
    // GPIOs are left out.
    EXPECT_EQ(echo.str(), "totalFlowMeters   = 2\n"
                          "flow_GPIO         = 17\n"
                          "flow_GPIO         = 27\n"
                          "calibrationFactor = 7.5\n"
                          "measSystem        = 2\n"
                          "measType          = 4\n"
                          "viewFormat        = 1\n"
                          "debug             = 1\n");
}

TEST_F(Settings, MissingFileKeepsTheDefaults)
{
    // A missing file is no error. The echo shows the defaults, and with no meters it has no
    // flow_GPIO line.
    testing::internal::CaptureStdout();
    readSettingsFromFile(data.path + "settings.txt");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "totalFlowMeters   = 0\n"
                                                      "calibrationFactor = 4.5\n"
                                                      "measSystem        = 1\n"
                                                      "measType          = 3\n"
                                                      "viewFormat        = 3\n"
                                                      "debug             = 0\n");
}

TEST_F(Settings, EmptyFileStopsStartUp)
{
    writeFile(data.path + "settings.txt", "");
    // Unlike a missing file, an empty one is read: it yields no slots, so the meter count in slot
    // 0 cannot be converted.
    EXPECT_THROW(readSettingsFromFile(data.path + "settings.txt"), StartupError);
}

// Inactive meters too, so that a meter switched off keeps its total in the saves.
TEST_F(Settings, FileLoadsStoredTotalsOfEveryMeter)
{
    writeFile(data.path + "settings.txt", settingsText(validValues()));
    writeFile(data.path + "totalFlowS_0.txt", "12.5");
    writeFile(data.path + "totalFlowS_1.txt", "3\n7\n");
    writeFile(data.path + "totalFlowS_2.txt", "99");
    // Reading the file prints the settings echo; capturing it keeps it out of the test output.
    testing::internal::CaptureStdout();
    readSettingsFromFile(data.path + "settings.txt");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(totalFlowS[0], 12.5);
    EXPECT_EQ(totalFlowS[1], 7.0);
    // The settings activate two meters, so meter 2 is switched off, and its stored 99 must be
    // loaded all the same.
    EXPECT_EQ(totalFlowS[2], 99.0);
    EXPECT_EQ(totalFlowS[3], 0.0);
}
