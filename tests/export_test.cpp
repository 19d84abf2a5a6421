// flowmeters-export: units and discovery texts in-process, then the built binary: its
// config checks, the Prometheus file through promtool and a real node exporter, the
// readings of the running daemon, and the installed tree.
#include "export_tools.h"

#include "binary.h"
#include "config/startuperror.h"
#include "export/discovery.h"
#include "export/exportconfig.h"
#include "export/meters.h"
#include "state/state.h"

#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The sample lines of an exposition text: name{labels} -> value (six per meter, and the
// one of flowmeters_history_in_memory: the counts' + 1).
std::map<std::string, std::string> samples(const std::string& text)
{
    // A sample named twice in the text keeps its last value, and values stay strings, so the
    // callers can compare the printed digits exactly. A file that does not exist yet gives an
    // empty map as long as readFile hands back no sample lines.
    std::map<std::string, std::string> found;
    std::istringstream lines(text);
    // The split is at the last space because label values hold spaces themselves:
    // flowmeters_volume_litres_total{meter="0",name="Meter 0"} 12.5 must give the key up to the
    // brace and the value 12.5. The prefix test also drops whatever else a scraped page carries,
    // so an exporter's own file and a node exporter's answer can be compared sample by sample.
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#' && line.rfind("flowmeters_", 0) == 0)
            found[line.substr(0, line.rfind(' '))] = line.substr(line.rfind(' ') + 1);
    return found;
}

// The example's "#key = value" lines without their '#'.
std::string uncommented(const std::string& text)
{
    // Prose in the example survives only because it does not look like a key line. In "#http_port
    // = 7851" the search from index 1 stops at index 10, the space after the key, and " =" stands
    // there, so the '#' goes. In "# some words" it stops at index 1, which means an empty key, and
    // the line stays as it is.
    std::istringstream lines(text);
    std::string result;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t key = line.find_first_not_of("abcdefghijklmnopqrstuvwxyz_", 1);
        if (line.size() > 1 && line[0] == '#' && key > 1 && key != std::string::npos && line.compare(key, 2, " =") == 0)
            line.erase(0, 1);
        // Each line gets a newline back, the last one too, even where the text ended without one.
        result += line + "\n";
    }
    return result;
}

// Modification time in seconds with its fraction, or 0 when the file cannot be examined. A caller
// that waits for a value other than an earlier one therefore also stops waiting if the file
// vanishes. A double holds present-day times to well under a microsecond, so comparisons between
// files need only a small tolerance.
double modified(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9 : 0;
}

} // namespace

// Runs through the 32 combinations of 2 systems, 4 volume units and 4 time bases, then 4 settings
// outside the ranges, and checks the unit's name and its factor together. The daemon's settings
// are globals here, so each round sets them afresh and calls the two functions without arguments.
TEST(ExportUnits, PublishedRateConvertsToLitresPerSecondWithTheDaemonsFactors)
{
    // Litres in one published volume unit, by the daemon's table, and the time bases.
    const double litres[2][4] = {{1 / 2.113, 1 / 1.05669, 1, 3.785}, {1 / 1.76, 1.137, 1, 4.546}};
    // The rows and columns must stay in the order of the litres table above, since both are
    // indexed by system - 1 and type - 1. System 1, type 4 and view 2, for example, give "gal/min"
    // and 3.785 / 60, about 0.0631 litres per second.
    const char* const names[2][4] = {{"pt", "qt", "L", "gal"}, {"imp pt", "imp qt", "L", "imp gal"}};
    const double seconds[] = {1, 60, 3600, 86400};
    const char* const bases[] = {"/s", "/min", "/h", "/d"};
    struct Case {
        int system, type, view;
        std::string unit;
        double litresPerSecond;
    };
    std::vector<Case> cases;
    for (int s = 1; s <= 2; ++s)
        for (int t = 1; t <= 4; ++t)
            for (int v = 1; v <= 4; ++v)
                cases.push_back({s, t, v, std::string(names[s - 1][t - 1]) + bases[v - 1],
                                 litres[s - 1][t - 1] / seconds[v - 1]});
    // Outside the ranges the daemon keeps litres, and per minute.
    cases.push_back({0, 3, 2, "L/min", 1 / 60.0});
    // Volume and time fall back separately: type 5 turns the volume into litres but view 3 still
    // means per hour, while view 7 becomes per minute and the gallons stay. A system outside its
    // range makes litres of a type that would be valid by itself, as the next case shows.
    cases.push_back({1, 5, 3, "L/h", 1 / 3600.0});
    cases.push_back({3, 1, 0, "L/min", 1 / 60.0});
    cases.push_back({1, 4, 7, "gal/min", 3.785 / 60});
    for (const Case& c : cases) {
        // Starting from the reset state keeps a case from passing on what the one before it left
        // in the globals.
        resetState();
        measSystem = static_cast<std::int16_t>(c.system);
        measType = static_cast<std::int16_t>(c.type);
        viewFormat = static_cast<std::int16_t>(c.view);
        EXPECT_EQ(rateUnit(), c.unit) << c.system << c.type << c.view;
        // The quotient is compared with 1, which makes the tolerance relative. The factors reach
        // down to about 5.5e-6 for pints per day, where an absolute tolerance of 1e-6 would let an
        // error of some 18 percent through.
        EXPECT_NEAR(litresPerSecondPerRateUnit() / c.litresPerSecond, 1, 1e-6) << c.unit;
    }
    // The tests of this program share the globals, so they are put back for whatever runs next in
    // the process.
    resetState();
}

// Builds the discovery texts for meter 3 under several settings and parses them back, so that a
// text which is not valid JSON fails the test by the parser's exception. The rate follows the
// published unit, while the total's fields must come out the same in every round.
TEST(ExportUnits, DiscoveryConfigsCarryTheUnitsHomeAssistantKnows)
{
    ExportConfig config;
    config.deviceId = "pumphouse";
    // A quote, a backslash, a two-byte character and a newline would each show a different
    // escaping fault. The name has to come back from the parsed text unchanged, which is checked
    // on the device name further down.
    config.deviceName = "Pump \"house\" \\ \xce\xa9\n";
    // An empty deviceClass means that the key must be absent from the JSON, not that it is there
    // with an empty value. The last case has all three settings out of range and expects the
    // fallback to L/min, which does carry a class.
    const struct {
        int system, type, view;
        std::string unit, deviceClass;
    } cases[] = {
        {1, 3, 2, "L/min", "volume_flow_rate"}, {1, 4, 2, "gal/min", "volume_flow_rate"},
        {2, 4, 2, "imp gal/min", ""},           {1, 3, 3, "L/h", ""},
        {1, 1, 1, "pt/s", ""},                  {2, 2, 4, "imp qt/d", ""},
        {9, 9, 9, "L/min", "volume_flow_rate"},
    };
    for (const auto& c : cases) {
        resetState();
        measSystem = static_cast<std::int16_t>(c.system);
        measType = static_cast<std::int16_t>(c.type);
        viewFormat = static_cast<std::int16_t>(c.view);
        // The unit is passed in from rateUnit() after the globals are set, so this covers the way
        // from the settings to the text and not just the formatting.
        const auto rate = nlohmann::json::parse(discoveryPayload(config, 3, Quantity::rate, rateUnit()));
        EXPECT_EQ(rate["unit_of_measurement"], c.unit);
        if (c.deviceClass.empty())
            EXPECT_FALSE(rate.contains("device_class")) << c.unit;
        else
            EXPECT_EQ(rate["device_class"], c.deviceClass);
        EXPECT_EQ(rate["state_class"], "measurement");
        EXPECT_EQ(rate["state_topic"], "flowmeters/pumphouse/meter/3/rate");
        // The total goes out in litres whatever the published unit.
        const auto total = nlohmann::json::parse(discoveryPayload(config, 3, Quantity::total, rateUnit()));
        EXPECT_EQ(total["unit_of_measurement"], "L");
        EXPECT_EQ(total["device_class"], "water");
        EXPECT_EQ(total["state_class"], "total_increasing");
        EXPECT_EQ(total["device"]["name"], config.deviceName); // quotes, backslash, UTF-8, control
    }
    resetState();
}

// The unit is recognised by dividing the published total by the stored litres. First come single
// pairs, each with a fresh exporter, then one exporter through a sequence of updates and directory
// changes, where the count of messages matters as much as their wording.
TEST(ExportUnits, ReadingsInAnotherUnitThanTheSettingsSayAreSaidOnce)
{
    // The daemon's gal/min read as L/h would give rates 227 times off, silently.
    const std::string advice = ": the daemon runs with other settings, and values go out in the wrong unit;"
                               " set settings_file to the daemon's settings\n";
    // The figures in the messages are total / litres: 3.30251 / 12.5 = 0.264201 is the US gallon,
    // 10.9938 / 12.5 = 0.879504 the imperial quart, and 5 / 12.5 = 0.4 fits no unit. The same pair
    // can be right or wrong depending on the settings beside it, as the gallon rows show for type
    // 4 and type 3.
    const struct {
        int system, type;
        std::string total, litres; // totalFlow_0.txt and totalFlowS_0.txt as the daemon wrote them
        std::string said;          // after "<totalFlow_0.txt>': "; empty: they agree
        bool totalNewer = false;   // totalFlow_0.txt newer: read between the daemon's two replaces
    } cases[] = {
        {1, 4, "3.30251", "12.5", ""},
        {1, 3, "12.5", "12.5", ""},
        {2, 2, "10.9938", "12.5", ""},  // imperial quarts, a divisor in the daemon's table
        {1, 1, "2.64125e+07", "1.25e7", ""},
        {0, 3, "0", "12.5", ""},        // no unit: the daemon leaves totalFlow at 0
        {1, 3, "3.30251", "12.5", "gal (0.264201 per litre), where <settings> says L"},
        {1, 4, "12.5", "12.5", "L (1 per litre), where <settings> says gal"},
        {2, 4, "3.30251", "12.5", "gal (0.264201 per litre), where <settings> says imp gal"},
        {1, 2, "10.9938", "12.5", "imp qt (0.879504 per litre), where <settings> says qt"},
        {1, 3, "0", "12.5", "no unit (0 per litre), where <settings> says L"},
        {0, 3, "12.5", "12.5", "L (1 per litre), where <settings> says no unit"},
        {1, 3, "5", "12.5", "an unknown unit (0.4 per litre), where <settings> says L"},
        {1, 3, "5", "12.5", "", true}, // the next update's total with this one's litres: not a unit
    };
    for (const auto& c : cases) {
        // A sandbox and an exporter for each case, because a disagreement is said once per run and
        // directory; a shared process would keep quiet after its first message.
        Sandbox box(daemonSettings(1, c.system, c.type, 2), "");
        box.writeConfig("prometheus_directory = " + box.prom + "\nprometheus_interval = 0\n");
        // The three files are written by hand because the total and the litres have to disagree in
        // chosen ways. They are in place before the exporter starts, so its first reading already
        // sees the complete pair.
        writeFile(box.data + "totalFlow_0.txt", c.total);
        writeFile(box.data + "totalFlowS_0.txt", c.litres);
        writeFile(box.data + "flowRate_0.txt", "0");
        // The total is written before the litres above and would not be newer by itself. Setting
        // its time one second past that of the litres makes the order certain, whatever the
        // resolution of the file system's times.
        if (c.totalNewer)
            std::filesystem::last_write_time(box.data + "totalFlow_0.txt",
                                             std::filesystem::last_write_time(box.data + "totalFlowS_0.txt") + 1s);
        const auto exporter = startExport(box.config, box.dir.path + "export");
        // The metrics file is the sign that the readings have been taken in. The comparison of the
        // error output follows at once, so it relies on the exporter writing its message no later
        // than this file.
        ASSERT_TRUE(eventually([&] { return exists(box.prom + "flowmeters.prom"); }, 5s)) << exporter->err();
        const std::string expected = c.said.empty() ? ""
            : "flowmeters-export: unit of the readings: '" + box.data + "totalFlow_0.txt': "
                + replaceAll(c.said, "<settings>", box.dir.path + "settings.txt") + advice;
        EXPECT_EQ(exporter->err(), expected) << c.total << " " << c.system << c.type;
    }

    // Nothing counted yet tells nothing; the first total does, and is said once. When
    // the directory comes back, its files are checked again.
    Sandbox box(daemonSettings(1, 1, 3, 2), "");
    box.writeConfig("prometheus_directory = " + box.prom + "\nprometheus_interval = 0\n");
    const std::string file = box.prom + "flowmeters.prom";
    // Makes a condition for eventually(). The inner lambda copies value, since the string passed
    // in is gone by the time the condition is polled, and refers to file, which outlives it. While
    // the sample is missing, the map's [] gives an empty string and the condition is simply false.
    const auto litres = [&](const std::string& value) {
        return [&, value] { return samples(readFile(file))["flowmeters_volume_litres_total{meter=\"0\",name=\"Meter 0\"}"] == value; };
    };
    // With 0 litres there is no quotient to judge a unit by, so the exporter must publish the 0
    // and say nothing.
    publishReading(box.data, 0, "0", "0");
    const auto exporter = startExport(box.config, box.dir.path + "export");
    ASSERT_TRUE(eventually(litres("0"), 5s)) << exporter->err();
    EXPECT_EQ(exporter->err(), "");
    // The daemon writes totalFlow before totalFlowS: a gallon figure, then the litres.
    const auto daemonInGallons = [&](const std::string& stored, const std::string& gallons) {
        // Each text is written aside and renamed over the old file, so no half-written number can
        // be read. Between the first two renames the new gallons stand beside the old litres: in
        // the second call 6.60502 / 12.5 = 0.53, which would pass for an unknown unit if the
        // exporter judged the pair at that moment.
        writeFile(box.data + "next", gallons);
        std::filesystem::rename(box.data + "next", box.data + "totalFlow_0.txt");
        writeFile(box.data + "next", stored);
        std::filesystem::rename(box.data + "next", box.data + "totalFlowS_0.txt");
        writeFile(box.data + "next", "0");
        std::filesystem::rename(box.data + "next", box.data + "flowRate_0.txt");
    };
    const std::string disagreement = "flowmeters-export: unit of the readings: '" + box.data
        + "totalFlow_0.txt': gal (0.264201 per litre), where " + box.dir.path + "settings.txt says L" + advice;
    daemonInGallons("12.5", "3.30251");
    ASSERT_TRUE(eventually(litres("12.5"), 2s));
    EXPECT_EQ(exporter->err(), disagreement);
    // The quotient is again 0.2642 and the disagreement the same, so the error output has to stay
    // exactly as it was.
    daemonInGallons("25", "6.60502");
    ASSERT_TRUE(eventually(litres("25"), 2s));
    EXPECT_EQ(exporter->err(), disagreement);

    // Another directory, whose files agree: nothing more.
    std::filesystem::rename(box.data, box.dir.path + "old");
    // The new directory is filled under another name and moved into place whole, so the exporter
    // never finds data present but empty. Here 30 litres agree with a unit of litres, and the only
    // new line is the one about the directory.
    std::filesystem::create_directory(box.dir.path + "next");
    publishReading(box.dir.path + "next/", 0, "30", "0");
    std::filesystem::rename(box.dir.path + "next", box.data);
    ASSERT_TRUE(eventually(litres("30"), 4s)) << exporter->err();
    // box.data ends in a slash and the message names the directory without it, hence the shortened
    // path.
    const std::string gone = "flowmeters-export: watch data directory: '" + box.data.substr(0, box.data.size() - 1)
        + "': the directory went away; watching for it\n";
    EXPECT_EQ(exporter->err(), disagreement + gone);
    // And one that disagrees again: checked, and said.
    std::filesystem::rename(box.data, box.dir.path + "older");
    std::filesystem::create_directory(box.dir.path + "next");
    // The last argument is the published total per litre: 0 makes totalFlow_0.txt read 0 beside 40
    // litres, which is the "no unit" case of the table.
    publishReading(box.dir.path + "next/", 0, "40", "0", 0); // a published total of 0
    std::filesystem::rename(box.dir.path + "next", box.data);
    ASSERT_TRUE(eventually(litres("40"), 4s)) << exporter->err();
    // Waits for the text to grow beyond the two directory messages before the exact comparison.
    // Without the wait the test would depend on the order in which the last message and the
    // metrics file come out.
    EXPECT_TRUE(eventually([&] { return exporter->err() != disagreement + gone + gone; }, 1s));
    EXPECT_EQ(exporter->err(), disagreement + gone + gone + "flowmeters-export: unit of the readings: '" + box.data
                                   + "totalFlow_0.txt': no unit (0 per litre), where " + box.dir.path
                                   + "settings.txt says L" + advice);
}

// Runs the built program with --check once per row and compares its exit status and complete
// output. A refusal is status 1, exactly one line on stderr and nothing on stdout; a pass is
// status 0, an empty stderr and a summary on stdout.
TEST(ExportConfigFile, WhatCannotWorkStopsTheStartWithOneLine)
{
    // An empty value is accepted for this key, so these rows carry no fault in the config text and
    // isolate what the mode, the settings or the arguments do.
    const std::string good = "prometheus_directory =\n";
    const struct {
        std::string lines;
        // The mode goes on the config file itself. 0640 passes only because the file's group is
        // the group the program runs with; the same mode under another group is refused in the
        // test of the group rules.
        mode_t mode;
        std::string settings; // empty: two meters
        std::string error;    // with <conf>, <dir> and <cwd> for the paths; empty: --check passes
        // What follows --check on the command line, with the same placeholders as error. Empty
        // stands for the config path alone, so only the rows about arguments need to fill it in.
        std::vector<std::string> arguments = {};
        std::string fifo = {}; // made before the run, under <dir>
    } cases[] = {
        {good, 0600, "", ""},
        {good, 0640, "", ""}, // its group is the program's own
        {good, 0644, "", "config file: '<conf>': readable by every user (mode 0644); it may hold the MQTT password: chmod 600 it"},
        {good, 0602, "", "config file: '<conf>': writable by every user (mode 0602); it may hold the MQTT password: chmod 600 it"},
        {"mqtt_pasword = s3cret\n", 0600, "", "<conf> line 5: 'mqtt_pasword': unknown key"},
        {"mqtt_host\n", 0600, "", "<conf> line 5: 'mqtt_host': not a key = value line"},
        {"mqtt_port = 70000\n", 0600, "", "<conf> line 5: mqtt_port: '70000': allowed 1 to 65535"},
        {"mqtt_port = 18x\n", 0600, "", "<conf> line 5: mqtt_port: '18x': allowed 1 to 65535"},
        {"prometheus_interval = -1\n", 0600, "", "<conf> line 5: prometheus_interval: '-1': allowed 0 to 3600"},
        {"mqtt_topic_prefix = home/#\n", 0600, "", "<conf> line 5: mqtt_topic_prefix: 'home/#': an MQTT topic cannot hold '+' or '#'"},
        {"device_id = my pi\n", 0600, "", "<conf> line 5: device_id: 'my pi': allowed letters, digits, '_' and '-'"},
        {"http_address = localhost\n", 0600, "",
         "<conf> line 5: http_address: 'localhost': allowed a numeric IPv4 or IPv6 address, or empty for no HTTP"},
        {"http_port = 0\n", 0600, "", "<conf> line 5: http_port: '0': allowed 1 to 65535"},
        {"http_user = a:b\nhttp_password = s3cret\n", 0600, "", "<conf> line 5: http_user: 'a:b': a user name cannot hold ':'"},
        {"http_password = s3cret\n", 0600, "", "<conf>: 'http_password': http_user and http_password go together"},
        {"http_user = me\n", 0600, "", "<conf>: 'http_user': http_user and http_password go together"},
        {"continuous_flow_seconds = 604801\n", 0600, "", "<conf> line 5: continuous_flow_seconds: '604801': allowed 0 to 604800"},
        {"continuous_flow_pause_seconds = 0\n", 0600, "", "<conf> line 5: continuous_flow_pause_seconds: '0': allowed 1 to 86400"},
        {"large_draw_litres = -1\n", 0600, "", "<conf> line 5: large_draw_litres: '-1': allowed a number of litres, 0 or more"},
        {"night_litres = 1e3\n", 0600, "", "<conf> line 5: night_litres: '1e3': allowed a number of litres, 0 or more"},
        {"night_hours = 5-5\n", 0600, "",
         "<conf> line 5: night_hours: '5-5': allowed local hours A-B, A 0 to 23 and B 1 to 24 (1-5: 01:00 to 05:00), or empty for off"},
        {"night_hours = 1:00-5:00\n", 0600, "",
         "<conf> line 5: night_hours: '1:00-5:00': allowed local hours A-B, A 0 to 23 and B 1 to 24 (1-5: 01:00 to 05:00), or empty for off"},
        {"night_hours = 22-24\nnight_litres = 2.5\nlarge_draw_litres = 150\n", 0600, "", ""},
        {"mqtt_host = 127.0.0.1\nmqtt_tls_ca_file = /nonexistent/ca.pem\n", 0600, "",
         "mqtt_tls_ca_file: '/nonexistent/ca.pem': No such file or directory"},
        // The daemon's own reader and messages, under the companion's name.
        {good, 0600, daemonSettings(11, 1, 3, 3), "totalFlowMeters: '11': allowed 0 to 10"},
        {"data_directory = <dir>missing\n", 0600, "", "watch data directory: '<dir>missing': No such file or directory"},
        {good, 0600, "", "config file: '<dir>absent.conf': No such file or directory", {"<dir>absent.conf"}},
        {good, 0600, "", "argument: 'more': usage: flowmeters-export [--check] [CONFIG]", {"<conf>", "more"}},
        // Only regular files are read, and a FIFO cannot hold the check.
        {good, 0600, "", "config file: '<dir>': a directory, not a regular file", {"<dir>"}},
        {good, 0600, "", "config file: '<dir>fifo': a FIFO, not a regular file", {"<dir>fifo"}, "fifo"},
        {good, 0600, "", "config file: '/dev/null': a character device, not a regular file", {"/dev/null"}},
        // Settings that cannot be read would leave the daemon's defaults: 0 meters.
        {"settings_file = <dir>none.txt\n", 0600, "", "settings file: '<dir>none.txt': No such file or directory"},
        {"settings_file = none.txt\n", 0600, "", "settings file: '<dir>none.txt': No such file or directory"},
        {"settings_file = <dir>\n", 0600, "", "settings file: '<dir>': a directory, not a regular file"},
        {"settings_file = <dir>fifo\n", 0600, "", "settings file: '<dir>fifo': a FIFO, not a regular file", {}, "fifo"},
        // The topic prefix's rules hold for the discovery prefix; what goes into JSON is UTF-8.
        {"mqtt_discovery_prefix = home\x01\n", 0600, "",
         "<conf> line 5: mqtt_discovery_prefix: 'home\\x01': holds a control character"},
        {"mqtt_discovery_prefix = home\x7f\n", 0600, "",
         "<conf> line 5: mqtt_discovery_prefix: 'home\\x7f': holds a control character"},
        {"mqtt_discovery_prefix = h\xc3\x28\n", 0600, "",
         "<conf> line 5: mqtt_discovery_prefix: 'h\\xc3(': not valid UTF-8"},
        {"mqtt_discovery_prefix = home/+\n", 0600, "",
         "<conf> line 5: mqtt_discovery_prefix: 'home/+': an MQTT topic cannot hold '+' or '#'"},
        {"mqtt_discovery_prefix = $share/g\n", 0600, "",
         "<conf> line 5: mqtt_discovery_prefix: '$share/g': topics that begin with '$' are the broker's"},
        {"mqtt_topic_prefix = \xed\xa0\x80\n", 0600, "",
         "<conf> line 5: mqtt_topic_prefix: '\\xed\\xa0\\x80': not valid UTF-8"},
        {"device_name = Pump \xff\n", 0600, "", "<conf> line 5: device_name: 'Pump \\xff': not valid UTF-8"},
        {"mqtt_client_id = pi\x1b[2J\n", 0600, "", "<conf> line 5: mqtt_client_id: 'pi\\x1b[2J': holds a control character"},
        {"device_name = Pump \xce\xa9\nmqtt_discovery_prefix = ha/\xe2\x82\xac\n", 0600, "", ""},
        // A key given twice would leave unsaid which one holds; a NUL is quoted, not cut at.
        {"http_port = 7851\nhttp_port = 7852\n", 0600, "", "<conf> line 6: 'http_port': given again; first given on line 5"},
        {std::string("device_name = a\0b\n", 18), 0600, "", "<conf> line 5: device_name: 'a\\x00b': holds a control character"},
        // MQTT sends no password without a user: libmosquitto dropped it silently.
        {"mqtt_password = s3cret\n", 0600, "",
         "<conf> line 5: 'mqtt_password': set without mqtt_user; MQTT sends a password only with a user name"},
        {"mqtt_user =\nmqtt_password = s3cret\n", 0600, "",
         "<conf> line 6: 'mqtt_password': set without mqtt_user; MQTT sends a password only with a user name"},
    };
    const std::string cwd = std::filesystem::current_path().string();
    for (const auto& c : cases) {
        Sandbox box(c.settings.empty() ? daemonSettings(2, 1, 3, 3) : c.settings, "", c.mode);
        // One substitution for the config text, the arguments and the expected message, so that
        // all three name the same sandbox. The directory's path ends in a slash, which is why the
        // rows write <dir>missing with nothing in between.
        const auto paths = [&](const std::string& text) {
            return replaceAll(replaceAll(replaceAll(text, "<conf>", box.config), "<dir>", box.dir.path), "<cwd>", cwd);
        };
        box.writeConfig(paths(c.lines), c.mode);
        // Opening a FIFO for reading blocks until somebody writes to it, and nobody does here. A
        // program that opened it without looking first would still hang when the wait below runs
        // out.
        if (!c.fifo.empty()) {
            ASSERT_EQ(::mkfifo((box.dir.path + c.fifo).c_str(), 0600), 0);
        }
        std::vector<std::string> argv = {FLOWMETERS_EXPORT_BINARY, "--check"};
        // The conditional yields a vector of its own, which the loop keeps alive to its end, so
        // the default list needs no name.
        for (const std::string& a : c.arguments.empty() ? std::vector<std::string>{"<conf>"} : c.arguments)
            argv.push_back(paths(a));
        Process run(argv, box.dir.path + "run");
        // The status is an optional: a process that has not ended within the 5 seconds gives none,
        // which equals neither 0 nor 1 and so fails both branches.
        const auto status = run.wait(5s);
        if (c.error.empty()) {
            EXPECT_EQ(status, 0) << c.lines << run.err();
            EXPECT_EQ(run.err(), "");
            // The summary shows that the settings file was really read, not only found: 2 meters
            // and litres per hour come from daemonSettings(2, 1, 3, 3). A row with an empty error
            // must therefore keep the default settings.
            EXPECT_NE(run.out().find("2 meters from " + box.dir.path + "settings.txt, rate in L/h"), std::string::npos)
                << run.out();
        } else {
            EXPECT_EQ(status, 1) << c.error;
            EXPECT_EQ(run.err(), "flowmeters-export: " + paths(c.error) + "\n");
            EXPECT_EQ(run.out(), "");
        }
        // The rows that hold a password all use this word, so one search covers them. Even a
        // misspelt password key is reported by its name only, without the value that stood after
        // it.
        EXPECT_EQ(run.err().find("s3cret"), std::string::npos);
    }
}

// Each text goes to the program's own check and to libmosquitto's, and the two must agree on
// whether it is acceptable. The library only answers yes or no, so the wording of the fault is
// held to the table alone.
TEST(ExportConfigFile, TextRefusedAtStartIsWhatLibmosquittoWouldRefuseLater)
{
    // A prefix libmosquitto refuses makes every publish under it fail: refused at start
    // instead, by the same rules.
    const struct {
        // An empty fault means accepted. The noncharacters are U+FFFE, U+FDD0 and U+1FFFF, which
        // are well-formed UTF-8 and refused for what they stand for; the surrogate decodes to
        // U+D800 and the last four-byte one to U+110000, one past the end of Unicode. The text
        // with a NUL is built with its length, as the literal would otherwise end there.
        std::string text, fault;
    } cases[] = {
        {"homeassistant", ""},
        {"ha/\xc3\xa9t\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x92\xa7", ""}, // 2, 3 and 4 bytes
        {"\xc2\xa0\xef\xbf\xbd\xf4\x8f\xbf\xbd", ""},                  // U+00A0, U+FFFD, U+10FFFD
        {"a\x01", "holds a control character"},
        {"a\tb", "holds a control character"},
        {"a\x7f", "holds a control character"},
        {"\xc2\x80", "holds a control character"}, // C1
        {"\xc2\x9f", "holds a control character"},
        {std::string("a\0b", 3), "holds a control character"},
        {"\xef\xbf\xbe", "holds a Unicode noncharacter"},
        {"\xef\xb7\x90", "holds a Unicode noncharacter"},
        {"\xf0\x9f\xbf\xbf", "holds a Unicode noncharacter"},
        {"\xff", "not valid UTF-8"},
        {"\xc0\xaf", "not valid UTF-8"},         // overlong
        {"\xe0\x80\xaf", "not valid UTF-8"},    // overlong
        {"\xed\xa0\x80", "not valid UTF-8"},    // surrogate
        {"\xf4\x90\x80\x80", "not valid UTF-8"}, // beyond U+10FFFF
        {"\xe2\x82", "not valid UTF-8"},         // cut short
        {"\xc3(", "not valid UTF-8"},
        {"\x80", "not valid UTF-8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(textFault(c.text), c.fault) << c.text;
        // The length is passed along with the bytes, so the NUL inside one of the texts reaches
        // the library instead of ending the string early.
        EXPECT_EQ(mosquitto_validate_utf8(c.text.data(), static_cast<int>(c.text.size())) == MOSQ_ERR_SUCCESS,
                  c.fault.empty())
            << c.text;
    }
}

// Checks which of two files supplies the text, the config or the credential copy, and which owners
// and modes are accepted. The steps build on one another, since they change the mode, the group
// and the copy of the same two files; a step moved or removed changes what the later ones start
// from.
TEST(ExportConfigFile, GroupAndCredentialCopyRules)
{
    Sandbox box(daemonSettings(1, 1, 3, 3), "prometheus_directory =\n");
    // Numbers the runs, so that each process has output files of its own and none reads what an
    // earlier one said.
    int runs = 0;
    // Returns the exit status with the error output, so that one comparison covers both. The
    // strings in environment are NAME=value settings for the child only.
    const auto check = [&](const std::vector<std::string>& environment) {
        Process run({FLOWMETERS_EXPORT_BINARY, "--check", box.config}, box.dir.path + "run" + std::to_string(++runs),
                    environment);
        const auto status = run.wait(5s);
        return std::pair(status, run.err());
    };
    // Under systemd, where the original can be read it wins over the credential copy, which
    // systemd makes at the start only: a reload takes an edit.
    TempDir credentials;
    // The copy holds a key the program does not know. Had it been read, the check would fail, so
    // status 0 with an empty stderr proves that the text came from the original.
    writeFile(credentials.path + "export.conf", "bogus = 1\n");
    const std::string copy = "CREDENTIALS_DIRECTORY=" + credentials.path;
    EXPECT_EQ(check({copy}), std::pair(std::optional(0), std::string()));
    ::chmod(box.config.c_str(), 0604);
    // The original can be read but its mode is refused, and that ends the check: the presence of a
    // copy does not lead around the rule about modes.
    EXPECT_EQ(check({copy}).first, 1);
    EXPECT_NE(check({copy}).second.find("readable by every user (mode 0604)"), std::string::npos);
    ::chmod(box.config.c_str(), 0600);
    EXPECT_EQ(check({}).first, 0);
    // As the service runs, as a user of its own.
    const std::string asNobody = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups ";
    // Only where that user can reach the program: a build under a private home cannot.
    if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0
        && shell(asNobody + "test -x '" + FLOWMETERS_EXPORT_BINARY + "'") == 0) {
        ::chmod(credentials.path.c_str(), 0755);
        ::chmod(box.dir.path.c_str(), 0755);
        int unprivileged = 0;
        // Both temporary directories were opened to 0755 just before, since user 65534 has to pass
        // through them to reach the files. setpriv replaces itself with the program, so the status
        // is that of the check itself.
        const auto checkAsNobody = [&] {
            Process run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                         FLOWMETERS_EXPORT_BINARY, "--check", box.config},
                        box.dir.path + "unprivileged" + std::to_string(++unprivileged), {copy});
            const auto status = run.wait(5s);
            return std::pair(status, run.err());
        };
        // As the package has it, root:<the service's group> 0640: the original is read.
        ASSERT_EQ(::chown(box.config.c_str(), 0, 65534), 0);
        ::chmod(box.config.c_str(), 0640);
        // Group 65534 is both the file's group and the program's, so 0640 is accepted. The copy
        // still holds the unknown key, which again shows that the original was read.
        EXPECT_EQ(checkAsNobody(), std::pair(std::optional(0), std::string()));
        // Root's alone (0600): the text comes from the copy, silently while the copy is
        // newer than the original, as systemd makes it at the start.
        ASSERT_EQ(::chown(box.config.c_str(), 0, 0), 0);
        ::chmod(box.config.c_str(), 0600);
        const std::string copied = credentials.path + "export.conf";
        // From here the copy has to be a config that works, because its text is the one used. It
        // is given mode 0644, which would be refused on the original, and the check still passes:
        // the rule about modes is not applied to the copy.
        writeFile(copied, "settings_file = " + box.dir.path + "settings.txt\ndata_directory = " + box.data
                              + "\nhttp_address =\n");
        ::chmod(copied.c_str(), 0644);
        EXPECT_EQ(checkAsNobody(), std::pair(std::optional(0), std::string()));
        // The original edited after the copy was made (a reload): one line that the copy
        // is stale, and the copy's text still used.
        const struct timespec hourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, copied.c_str(), hourAgo, 0), 0);
        EXPECT_EQ(checkAsNobody(),
                  std::pair(std::optional(0),
                            "flowmeters-export: config file: '" + box.config
                                + "': changed after the service started, and the service may read only the copy "
                                  "systemd made then: restart it, or give the file to the service's group (chgrp "
                                  "flowmeters, chmod 640) so that a reload reads it\n"));
    }
    // A group that is not the program's, which only root can give a file here.
    if (::geteuid() != 0)
        GTEST_SKIP() << "chgrp to a foreign group needs root";
    // Any group other than the program's own will do, and it need not exist by name, since root
    // may set an arbitrary number. The -1 in the call below leaves the owner unchanged.
    const gid_t other = ::getegid() + 4242;
    ASSERT_EQ(::chown(box.config.c_str(), static_cast<uid_t>(-1), other), 0);
    ::chmod(box.config.c_str(), 0640);
    // The mode is one that passed earlier in this test with a matching group, so the group alone
    // makes the difference. The message gives both numbers, the file's group and the program's.
    EXPECT_EQ(check({}), std::pair(std::optional(1), "flowmeters-export: config file: '" + box.config + "': open to group "
                                                        + std::to_string(other) + ", not the program's own ("
                                                        + std::to_string(::getegid())
                                                        + ") (mode 0640); it may hold the MQTT password: chmod 600 it\n"));
    ::chmod(box.config.c_str(), 0600);
    // The foreign group is still set and no longer matters, because mode 0600 gives the group
    // nothing.
    EXPECT_EQ(check({}).first, 0);
}

// Follows one reading from the daemon's files to the metrics text, through promtool's check and
// out of a node exporter's HTTP answer. Then an update and a second meter have to take the same
// way without either process being restarted.
TEST(ExportPrometheus, MetricsFilePassesPromtoolAndReachesAScrape)
{
    NEED(FLOWMETERS_PROMTOOL);
    NEED(FLOWMETERS_NODE_EXPORTER);
    // US gallons per minute.
    Sandbox box(daemonSettings(2, 1, 4, 2), "prometheus_interval = 0\n");
    box.writeConfig("prometheus_directory = " + box.prom + "\nprometheus_interval = 0\n");
    // The litres are stored as they are, while the rate of 0.5 is in the published unit, gallons
    // per minute here. The factor makes the published total match the settings, so no message
    // about units may appear.
    publishReading(box.data, 0, "12.5", "0.5", gallonsPerLitre);
    const auto exporter = startExport(box.config, box.dir.path + "export");
    const std::string file = box.prom + "flowmeters.prom";
    // The settings have two meters but only meter 0 has files. 6 + 1 samples therefore also show
    // that a meter without readings is left out instead of being written as zero.
    ASSERT_TRUE(eventually([&] { return samples(readFile(file)).size() == 6 + 1; }, 5s)) << exporter->err();
    auto found = samples(readFile(file));
    EXPECT_EQ(found["flowmeters_volume_litres_total{meter=\"0\",name=\"Meter 0\"}"], "12.5");
    EXPECT_EQ(found["flowmeters_flow_litres_per_second{meter=\"0\",name=\"Meter 0\"}"], "0.0315417"); // 0.5 × 3.785 / 60
    // The timestamp is the time of the daemon's file and not that of the export, so a daemon that
    // has stopped shows as an old reading. The tolerance allows for the digits lost in printing.
    EXPECT_NEAR(std::stod(found["flowmeters_last_update_timestamp_seconds{meter=\"0\",name=\"Meter 0\"}"]),
                modified(box.data + "flowRate_0.txt"), 1e-4);

    std::string said;
    // promtool reads the text from its standard input. Its output has to be empty besides the
    // status 0, so a mere remark on a name or a help text fails the test too.
    EXPECT_EQ(shell(std::string(FLOWMETERS_PROMTOOL) + " check metrics < " + file, &said), 0) << said;
    EXPECT_EQ(said, "");

    const int port = freePort();
    // Only the textfile collector is switched on, pointed at the directory the exporter writes to.
    // What the node exporter reports about itself is dropped by samples().
    Process node({FLOWMETERS_NODE_EXPORTER, "--web.listen-address=127.0.0.1:" + std::to_string(port),
                  "--collector.disable-defaults", "--collector.textfile",
                  "--collector.textfile.directory=" + box.prom},
                 box.dir.path + "node");
    std::string scraped;
    // The server needs a moment before it answers, so the request is repeated until there is a
    // body. The assignment inside the condition keeps the answer for the checks below.
    ASSERT_TRUE(eventually([&] { return !(scraped = httpGet(port, "/metrics")).empty(); }, 5s)) << node.err();
    EXPECT_NE(scraped.find("node_textfile_scrape_error 0"), std::string::npos) << scraped;
    // The node exporter writes numbers its own way: compared as numbers.
    auto served = samples(scraped);
    // The sizes are compared first, since looking up a missing sample with [] would add it as an
    // empty string, on which std::stod throws.
    ASSERT_EQ(served.size(), found.size()) << scraped;
    for (const auto& [sample, value] : found)
        EXPECT_EQ(std::stod(served[sample]), std::stod(value)) << sample;

    // A new reading and a second meter: in the file within the settling time, in the
    // next scrape.
    publishReading(box.data, 1, "3", "0", gallonsPerLitre);
    publishReading(box.data, 0, "13", "0.25", gallonsPerLitre);
    // 12 + 1 samples show that meter 1 has joined. The count says nothing about the new value of
    // meter 0, which is looked up separately below.
    ASSERT_TRUE(eventually([&] { return samples(readFile(file)).size() == 12 + 1; }, 2s)) << readFile(file);
    found = samples(readFile(file));
    EXPECT_EQ(found["flowmeters_volume_litres_total{meter=\"0\",name=\"Meter 0\"}"], "13");
    EXPECT_EQ(found["flowmeters_volume_litres_total{meter=\"1\",name=\"Meter 1\"}"], "3");
    EXPECT_EQ(found["flowmeters_flow_litres_per_second{meter=\"1\",name=\"Meter 1\"}"], "0");
    scraped = httpGet(port, "/metrics");
    // The newline belongs to the search text: without it a value such as 130 or 13.5 would be
    // found as well.
    EXPECT_NE(scraped.find("flowmeters_volume_litres_total{meter=\"0\",name=\"Meter 0\"} 13\n"), std::string::npos) << scraped;
    EXPECT_NE(scraped.find("flowmeters_volume_litres_total{meter=\"1\",name=\"Meter 1\"} 3\n"), std::string::npos);
    // No file with the suffix .new may be left beside the finished one.
    EXPECT_FALSE(exists(file + ".new"));
    EXPECT_EQ(exporter->err(), "");
}

// An update inside the interval has to be held back and then written, not lost. The interval of 2
// seconds is long enough to tell a delayed write from an immediate one.
TEST(ExportPrometheus, FileIsRewrittenAtMostOncePerInterval)
{
    Sandbox box(daemonSettings(1, 1, 3, 3), "");
    box.writeConfig("prometheus_directory = " + box.prom + "\nprometheus_interval = 2\n");
    publishReading(box.data, 0, "1", "0");
    const auto exporter = startExport(box.config, box.dir.path + "export");
    const std::string file = box.prom + "flowmeters.prom";
    ASSERT_TRUE(eventually([&] { return exists(file); }, 5s)) << exporter->err();
    const double first = modified(file);
    publishReading(box.data, 0, "2", "0");
    // Here running into the timeout is the success: for a whole second the file must keep its
    // first time. The next wait then allows 3 seconds more for the write that is due.
    EXPECT_FALSE(eventually([&] { return modified(file) != first; }, 1s));
    ASSERT_TRUE(eventually([&] { return modified(file) != first; }, 3s));
    // Measured between the times of the two files and not by the test's own clock, so delays in
    // polling do not count. The bound is 1.9 instead of 2 to leave room for timer and file time
    // differences.
    EXPECT_GE(modified(file) - first, 1.9);
    EXPECT_EQ(samples(readFile(file))["flowmeters_volume_litres_total{meter=\"0\",name=\"Meter 0\"}"], "2");
}

// Three faults occur in turn: a reading that is no number, a missing target directory and a data
// directory that is replaced. Each may add one line only, and the process must go on and deliver
// the right values once the cause is gone.
TEST(ExportPrometheus, FaultsWhileRunningAreSaidOnceAndTheWorkGoesOn)
{
    Sandbox box(daemonSettings(1, 1, 3, 3), "");
    // The name is only reserved here. The directory is created later in the test, after the
    // exporter has failed to write into it.
    const std::string later = box.dir.path + "later";
    box.writeConfig("prometheus_directory = " + later + "\nprometheus_interval = 0\n");
    publishReading(box.data, 0, "garbage", "0");
    const auto exporter = startExport(box.config, box.dir.path + "export");
    const std::string notANumber
        = "flowmeters-export: read reading file: '" + box.data + "totalFlowS_0.txt': not a number\n";
    const std::string noDirectory
        = "flowmeters-export: write metrics file: '" + later + "/flowmeters.prom': No such file or directory\n";
    ASSERT_TRUE(eventually([&] { return exporter->err() == notANumber + noDirectory; }, 3s)) << exporter->err();
    // Two more bad readings and then a good one, while the target directory is still missing. The
    // pauses let each be taken in separately; published back to back they could be handled as a
    // single update and would not show that repeated faults stay quiet.
    for (const char* litres : {"garbage", "still garbage", "1"}) {
        publishReading(box.data, 0, litres, "0");
        std::this_thread::sleep_for(100ms);
    }
    // The directory comes: the next update is written there.
    std::filesystem::create_directory(later);
    publishReading(box.data, 0, "2", "0");
    EXPECT_TRUE(eventually([&] { return samples(readFile(later + "/flowmeters.prom")).size() == 6 + 1; }, 2s));
    EXPECT_EQ(samples(readFile(later + "/flowmeters.prom"))["flowmeters_volume_litres_total{meter=\"0\",name=\"Meter 0\"}"], "2");
    EXPECT_EQ(exporter->err(), notANumber + noDirectory);

    // Another directory under the data directory's path: watched and read in a second.
    std::filesystem::rename(box.data, box.dir.path + "old");
    std::filesystem::create_directory(box.data);
    // Unlike a directory moved into place whole, this one is created empty and filled afterwards,
    // so the exporter must also pick up files that arrive after it has found the new directory.
    publishReading(box.data, 0, "5", "0");
    EXPECT_TRUE(eventually(
        [&] { return samples(readFile(later + "/flowmeters.prom"))["flowmeters_volume_litres_total{meter=\"0\",name=\"Meter 0\"}"] == "5"; },
        3s));
    const std::string data = box.data.substr(0, box.data.size() - 1);
    EXPECT_EQ(exporter->err(), notANumber + noDirectory + "flowmeters-export: watch data directory: '" + data
                                   + "': the directory went away; watching for it\n");
    EXPECT_TRUE(exporter->running());
}

// A reading of nan or inf, as a hand edit can leave one for a second, never reaches a
// metrics file: Prometheus would refuse the whole file for it.
TEST(ExportPrometheus, NonFiniteReadingsAreRefusedAndSaidOnce)
{
    Sandbox box(daemonSettings(1, 1, 3, 3), "");
    box.writeConfig("prometheus_directory = " + box.prom + "\nprometheus_interval = 0\n");
    // A good reading first, so that a metrics file exists and the searches below look at real text
    // and not at an empty string.
    publishReading(box.data, 0, "4", "0.5");
    const auto exporter = startExport(box.config, box.dir.path + "export");
    const std::string file = box.prom + "flowmeters.prom";
    ASSERT_TRUE(eventually([&] { return samples(readFile(file)).size() == 6 + 1; }, 5s)) << exporter->err();
    for (const char* odd : {"nan", "-nan", "inf", "-inf"}) {
        publishReading(box.data, 0, odd, odd);
        std::this_thread::sleep_for(100ms);
        const std::string text = readFile(file);
        // The search covers the complete text, help lines and names included. A help text with a
        // word such as "info" in it would therefore fail this test.
        EXPECT_EQ(text.find("nan"), std::string::npos) << odd << "\n" << text;
        EXPECT_EQ(text.find("inf"), std::string::npos) << odd << "\n" << text;
    }
    publishReading(box.data, 0, "5", "0.5");
    EXPECT_TRUE(eventually(
        [&] { return samples(readFile(file))["flowmeters_volume_litres_total{meter=\"0\",name=\"Meter 0\"}"] == "5"; }, 2s));
    const std::string said = "flowmeters-export: read reading file: '" + box.data;
    // Two lines for four odd values: each file is reported once, in the order the files are read,
    // however the value changes from one bad form to another.
    EXPECT_EQ(exporter->err(), said + "totalFlowS_0.txt': not a finite number\n" + said
                                   + "flowRate_0.txt': not a finite number\n");
    EXPECT_TRUE(exporter->running());
}

// Brings the real daemon, the exporter and an MQTT broker together, with nothing written by hand
// into the data directory. Totals must arrive in litres on both ways out although the daemon
// publishes in gallons: 2 litres have to read 2 and not 0.53.
TEST_F(Binary, ExportFollowsTheRunningDaemonIntoPrometheusAndMqtt)
{
    NEED(FLOWMETERS_MOSQUITTO);
    // Two meters, US gallons per minute; the daemon publishes into data.
    writeSettings(settings(2, "17,27", "4.5,1,4,2,0"));
    // The order of the declarations matters at the end, as destruction runs backwards: the
    // subscriber and the exporter go before the broker they are connected to, and before the
    // directory their files are in.
    Daemon daemon(work, data);
    TempDir scratch;
    Broker broker(scratch.path);
    const std::string config = scratch.path + "export.conf";
    // The exporter gets the very settings file the daemon was started with, so the two agree on
    // the units. This file is written without a sandbox, which is why it is set to 0600 next: the
    // exporter refuses a config that every user can read.
    writeFile(config, "settings_file = " + work + "settings.txt\ndata_directory = " + data
                          + "\nprometheus_directory = " + scratch.path + "\nprometheus_interval = 0\nhttp_address =\nmqtt_host = 127.0.0.1\n"
                          + "mqtt_port = " + std::to_string(broker.port()) + "\ndevice_id = pi\n");
    ::chmod(config.c_str(), 0600);
    const auto exporter = startExport(config, scratch.path + "export");
    Subscriber subscriber(broker.port(), "flowmeters/#");
    // 540 counts are the 2 litres and 270 the 1 litre, so both meters run at 270 counts to the
    // litre. The number in front is the pin from the settings: 17 is meter 0 and 27 is meter 1.
    daemon.send("17 540");     // 2 litres at once
    daemon.send("27 270 300"); // 1 litre over 0.3 s
    // The last total received for a meter, or -1 before there is one. The -1 is near neither
    // expected value, so the wait goes on until a real message has come.
    const auto latest = [&](int meter) {
        const auto all = subscriber.payloads("flowmeters/pi/meter/" + std::to_string(meter) + "/total");
        return all.empty() ? -1.0 : std::stod(all.back());
    };
    EXPECT_TRUE(eventually([&] { return near(latest(0), 2) && near(latest(1), 1); }, 6s))
        << latest(0) << " " << latest(1) << exporter->err();
    const std::string file = scratch.path + "flowmeters.prom";
    EXPECT_TRUE(eventually(
        [&] {
            // The leading "0" covers a sample that is not there yet: the empty string becomes "0"
            // and the wait continues, where std::stod would throw on it. A present value is not
            // changed by it, as "02" is still 2.
            auto found = samples(readFile(file));
            return near(std::stod("0" + found["flowmeters_volume_litres_total{meter=\"0\",name=\"Meter 0\"}"]), 2)
                && near(std::stod("0" + found["flowmeters_volume_litres_total{meter=\"1\",name=\"Meter 1\"}"]), 1);
        },
        3s))
        << readFile(file);
    EXPECT_EQ(exporter->err(), "");
    EXPECT_EQ(daemon.err(), "");
}

// Installs into an empty directory and checks the result as a package would carry it: where the
// files are, the config's mode, the lines of the unit, the example config, and finally systemd's
// own check of the units.
TEST(ExportInstall, TreeHoldsTheProgramTheUnitAndAPrivateConfig)
{
    TempDir dest;
    std::string said;
    // Only the listing of installed files is thrown away, so that it does not bury what matters
    // when the install fails.
    ASSERT_EQ(shell("DESTDIR=" + dest.path + " cmake --install " FLOWMETERS_BUILD_DIR " >/dev/null", &said), 0) << said;
    std::string unitPath, confPath, binPath;
    // The files are found by the ends of their paths because the install prefix depends on how the
    // build was configured.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dest.path)) {
        const std::string p = entry.path().string();
        if (p.ends_with("/lib/systemd/system/flowmeters-export.service"))
            unitPath = p;
        if (p.ends_with("/etc/flowmeters/export.conf"))
            confPath = p;
        if (p.ends_with("/bin/flowmeters-export"))
            binPath = p;
    }
    ASSERT_FALSE(unitPath.empty() || confPath.empty() || binPath.empty()) << unitPath << confPath << binPath;
    struct stat st;
    ASSERT_EQ(::stat(confPath.c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits in the comparison, so the mode has to be 0600
    // exactly.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const std::string unit = readFile(unitPath);
    // dest.path ends in a slash, and starting one character before its length keeps that slash.
    // With /tmp/x/ as the root, /tmp/x/etc/flowmeters/export.conf becomes
    // /etc/flowmeters/export.conf, the path the unit has to name.
    const std::string etc = confPath.substr(dest.path.size() - 1);
    // Each entry is searched for with a newline on both sides, so it must be a complete line:
    // "CapabilityBoundingSet=" matches only with nothing after it. The plain literals are wrapped
    // in std::string because all elements of the list need one type.
    for (const std::string& key :
         {"ExecStart=" + binPath.substr(dest.path.size() - 1) + " " + etc, "LoadCredential=export.conf:" + etc,
          std::string("User=flowmeters"), std::string("After=flowmeters.service"), std::string("PartOf=flowmeters.service"),
          std::string("RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX"), std::string("ProtectSystem=strict"),
          std::string("NoNewPrivileges=yes"), std::string("CapabilityBoundingSet="),
          std::string("StateDirectory=flowmeters-export")})
        EXPECT_NE(unit.find("\n" + key + "\n"), std::string::npos) << key;

    // The example names every key, and uncommented its lines are all taken.
    const std::string example = readFile(confPath);
    for (const std::string& key : exportConfigKeys)
        EXPECT_NE(example.find("\n#" + key + " ="), std::string::npos) << key;
    // The package keeps the history in the service's state directory.
    EXPECT_NE(example.find("\nhistory_file = /var/lib/flowmeters-export/history.sqlite\n"), std::string::npos);
    const std::string every = uncommented(example);
    // Uncommenting must remove exactly one '#' per key. Since each key was found commented out
    // above, an equal count also means that no key has two such lines and that no line of prose
    // was taken for a setting.
    EXPECT_EQ(std::count(every.begin(), every.end(), '#'), std::count(example.begin(), example.end(), '#')
                  - static_cast<std::ptrdiff_t>(exportConfigKeys.size()));
    std::istringstream in(every);
    // The parser reports a fault by throwing, so this shows that the values given as examples are
    // themselves acceptable.
    EXPECT_NO_THROW(parseExportConfig(in, "export.conf"));

    NEED(FLOWMETERS_SYSTEMD_ANALYZE);
    // verify wants the programs on this machine: copies of the units point into the tree.
    const std::string verify = dest.path + "verify/";
    // Created only after the walk through the tree above, so the copies cannot be taken for
    // installed files.
    std::filesystem::create_directory(verify);
    const std::string units = unitPath.substr(0, unitPath.rfind('/') + 1);
    for (const char* name : {"flowmeters-export.service", "flowmeters.service", "var-lib-morvane-flowmeters.mount"}) {
        std::string text = readFile(units + name);
        // The program's path gets the root of the tree in front, without its last slash because
        // the path brings its own. Only the copies are changed, and the installed units stay as
        // they were.
        text = replaceAll(text, "\nExecStart=", "\nExecStart=" + dest.path.substr(0, dest.path.size() - 1));
        writeFile(verify + name, text);
    }
    EXPECT_EQ(shell(std::string(FLOWMETERS_SYSTEMD_ANALYZE) + " verify " + verify + "flowmeters-export.service", &said), 0)
        << said;
    // The output must be empty too, so that a warning which leaves the status at 0 still fails the
    // test.
    EXPECT_EQ(said, "");
}

TEST(ExportConfigFile, AByteOrderMarkAnEditorPutFirstIsSkipped)
{
    // The three bytes would otherwise become part of the first key's name. In the literal the
    // escape \xbf ends at the 'h', which is no hexadecimal digit; a key that begins with a letter
    // from a to f would be drawn into the escape, and the literal would have to be split there.
    std::istringstream in("\xef\xbb\xbfhttp_port = 7851\n");
    EXPECT_EQ(parseExportConfig(in, "export.conf").httpPort, 7851);
}
