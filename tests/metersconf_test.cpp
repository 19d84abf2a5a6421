/*
 * Checks meters.conf from raw lines up to the loaded table. readKeyValues splits text into keys,
 * values and places, parseMetersConf turns those into a table indexed by meter number, and
 * loadMetersConf adds the checks on what kind of file the path names. The parser tests feed string
 * streams, while the load test works on real files in two temporary directories, one for the
 * configuration and one as the data directory. Refusals arrive as StartupError, and its whole text
 * is compared, so a change of wording in a message breaks these tests.
 */
#include "config/keyvalue.h"
#include "config/metersconf.h"
#include "config/startuperror.h"

#include "fixture.h"

#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::string_literals;

namespace {

// Returns the text of the refusal, or an empty string when the parser accepts the input. The
// parsed table is dropped, and an exception of another type passes through and fails the test.
std::string parseError(const std::string& text)
{
    std::istringstream in(text);
    try {
        parseMetersConf(in, "meters.conf");
    } catch (const StartupError& error) {
        return error.what();
    }
    return "";
}

} // namespace

TEST(KeyValueLines, CommentsBlanksAndAByteOrderMarkAreSkippedAndEveryLineKnowsItsNumber)
{
    std::istringstream in("\xef\xbb\xbf# shipped\n\n  name = a # b \r\n\tother=\nlast = x = y\n");
    const auto lines = readKeyValues(in, "f.conf");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].key, "name");
    // A '#' starts a comment only at the head of a line; after the equals sign it belongs to the
    // value.
    EXPECT_EQ(lines[0].value, "a # b");
    EXPECT_EQ(lines[0].where, "f.conf line 3");
    EXPECT_EQ(lines[1].key, "other");
    // An empty value is still an entry at this level. Whether it is acceptable depends on the key,
    // and parseMetersConf decides that.
    EXPECT_EQ(lines[1].value, "");
    // The first equals sign splits the line, so a later one stays in the value.
    EXPECT_EQ(lines[2].value, "x = y");
    EXPECT_EQ(lines[2].where, "f.conf line 5");
}

TEST(MetersConf, OptionsOfEachMeterAreTakenAndTheRestStayOff)
{
    // Lines of one meter may come in any order, and meters may be left out. Meter 9 gets its name
    // after its rate period, and the name holds characters of two and three bytes.
    std::istringstream in("meter_0_name = Garden\nmeter_0_calibration = 7.5\nmeter_3_debounce_ms = 2\n"
                          "meter_9_rate_seconds = 60\nmeter_9_name = Küche \xe2\x82\xac\n");
    const MeterTable table = parseMetersConf(in, "meters.conf");
    EXPECT_EQ(table[0].name, "Garden");
    EXPECT_DOUBLE_EQ(table[0].calibration, 7.5);
    EXPECT_EQ(table[3].debounceMs, 2);
    EXPECT_EQ(table[9].rateSeconds, 60);
    EXPECT_EQ(table[9].name, "Küche \xe2\x82\xac");
    // Meter 1 has no line, so it shows the values that mean "not set". For the calibration, 0
    // cannot be mistaken for a configured factor, because the parser refuses 0 in the file.
    EXPECT_EQ(table[1].name, "");
    EXPECT_EQ(table[1].calibration, 0);
    EXPECT_EQ(table[1].debounceMs, 0);
    EXPECT_EQ(table[1].rateSeconds, 0);
}

TEST(MetersConf, BadLinesRefuseTheStartNamingTheFileLineAndValue)
{
    // An empty error marks input that must be accepted, as in the last case, which includes the
    // top rate period of 3600. Limits are tried one step outside: 65 bytes of name against 64,
    // 1001 ms against 1000. In the UTF-8 case 0xc3 announces a second byte, but 0x28 is no
    // continuation byte. Such bytes and control characters are expected as \x escapes in the
    // message. The NUL case needs the s suffix, since a plain literal would end at the NUL.
    const struct {
        std::string text;
        std::string error; // without the program's name
    } cases[] = {
        {"meter_0_colour = red\n", "meters.conf line 1: 'meter_0_colour': unknown key"},
        {"metre_0_name = a\n", "meters.conf line 1: 'metre_0_name': unknown key"},
        {"meter__name = a\n", "meters.conf line 1: 'meter__name': unknown key"},
        {"meter_10_name = a\n", "meters.conf line 1: 'meter_10_name': no meter 10: meters are 0 to 9"},
        {"meter_01_name = a\n", "meters.conf line 1: 'meter_01_name': no meter 01: meters are 0 to 9"},
        {"meter_0_name\n", "meters.conf line 1: 'meter_0_name': not a key = value line"},
        {"meter_0_name = a\n# a comment\nmeter_0_name = b\n",
         "meters.conf line 3: 'meter_0_name': given again; first given on line 1"},
        {"meter_0_name = h\xc3\x28\n", "meters.conf line 1: meter_0_name: 'h\\xc3(': not valid UTF-8"},
        {"meter_0_name = a\x1b[2J\n", "meters.conf line 1: meter_0_name: 'a\\x1b[2J': holds a control character"},
        {"meter_0_name = a\0b\n"s, "meters.conf line 1: meter_0_name: 'a\\x00b': holds a control character"},
        {"meter_0_name = " + std::string(65, 'x') + "\n",
         "meters.conf line 1: meter_0_name: '" + std::string(65, 'x') + "': longer than 64 bytes"},
        {"meter_0_calibration = 0\n",
         "meters.conf line 1: meter_0_calibration: '0': allowed a decimal number above 0 (pulses per second at 1 L/min)"},
        {"meter_0_calibration = -7.5\n",
         "meters.conf line 1: meter_0_calibration: '-7.5': allowed a decimal number above 0 (pulses per second at 1 L/min)"},
        {"meter_0_calibration = nan\n",
         "meters.conf line 1: meter_0_calibration: 'nan': allowed a decimal number above 0 (pulses per second at 1 L/min)"},
        {"meter_0_calibration = inf\n",
         "meters.conf line 1: meter_0_calibration: 'inf': allowed a decimal number above 0 (pulses per second at 1 L/min)"},
        {"meter_0_calibration = 0x1p4\n",
         "meters.conf line 1: meter_0_calibration: '0x1p4': allowed a decimal number above 0 (pulses per second at 1 L/min)"},
        {"meter_0_calibration = 7.5 L\n",
         "meters.conf line 1: meter_0_calibration: '7.5 L': allowed a decimal number above 0 (pulses per second at 1 L/min)"},
        {"meter_0_calibration =\n",
         "meters.conf line 1: meter_0_calibration: '': allowed a decimal number above 0 (pulses per second at 1 L/min)"},
        {"meter_0_debounce_ms = 1001\n",
         "meters.conf line 1: meter_0_debounce_ms: '1001': allowed a whole number of ms from 0 to 1000"},
        {"meter_0_debounce_ms = 2.5\n",
         "meters.conf line 1: meter_0_debounce_ms: '2.5': allowed a whole number of ms from 0 to 1000"},
        {"meter_0_rate_seconds = -1\n",
         "meters.conf line 1: meter_0_rate_seconds: '-1': allowed a whole number of seconds from 0 to 3600"},
        {"meter_0_calibration = 7.5\nmeter_0_debounce_ms = 5\nmeter_0_rate_seconds = 3600\n", ""},
    };
    // The program's name is put in front here, once for the whole table, and the input is printed
    // when a case fails.
    for (const auto& c : cases)
        EXPECT_EQ(parseError(c.text), c.error.empty() ? "" : "flowmeters: " + c.error) << c.text;
}

TEST_F(Fresh, MetersConfThatIsNoPlainFileOrLinksIntoTheDataDirectoryIsRefused)
{
    // The configuration gets a directory of its own, apart from data.path, so that a link can lead
    // from one into the other.
    TempDir conf;
    const std::string dir = conf.path;
    EXPECT_EQ(loadMetersConf(dir + "meters.conf", data.path)[0].name, ""); // missing: the defaults
    writeFile(dir + "meters.conf", "meter_0_name = Garden\n");
    EXPECT_EQ(loadMetersConf(dir + "meters.conf", data.path)[0].name, "Garden");

    // An accepted file gives an empty string, which then fails the comparison with the expected
    // message.
    const auto error = [&](const std::string& path) {
        try {
            loadMetersConf(path, data.path);
        } catch (const StartupError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here. A
    // loader that opened it without looking at its type first would hang the test.
    ASSERT_EQ(::mkfifo((dir + "fifo").c_str(), 0600), 0);
    EXPECT_EQ(error(dir + "fifo"), "flowmeters: read per-meter settings: '" + dir + "fifo': a FIFO, not a regular file");
    ASSERT_EQ(::mkdir((dir + "sub").c_str(), 0755), 0);
    EXPECT_EQ(error(dir + "sub"), "flowmeters: read per-meter settings: '" + dir + "sub': a directory, not a regular file");
    // The target is a regular file with a valid line in it, so the refusal below can only come
    // from where the link leads.
    writeFile(data.path + "totalFlowS_0.txt", "meter_0_name = x\n");
    ASSERT_EQ(::symlink((data.path + "totalFlowS_0.txt").c_str(), (dir + "linked.conf").c_str()), 0);
    EXPECT_EQ(error(dir + "linked.conf"), "flowmeters: read per-meter settings: '" + dir
                                              + "linked.conf': a link into the data directory " + data.path
                                              + ", whose files others write");
}

TEST(MetersConf, FileSitsBesideTheSettings)
{
    // Only the last part of the path is exchanged. Without a slash the result stays relative and
    // must not turn into /meters.conf.
    EXPECT_EQ(metersConfBeside("settings.txt"), "meters.conf");
    EXPECT_EQ(metersConfBeside("/etc/flowmeters/settings.txt"), "/etc/flowmeters/meters.conf");
    EXPECT_EQ(metersConfBeside("conf/s.txt"), "conf/meters.conf");
}
