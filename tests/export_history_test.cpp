// The companion's history in-process: per-minute volumes, today's volume across local
// midnight, a total set back, the litres of use it hands to the leak rules, the bound
// of a day, a clock before 1970; the minutes' levels as the page reads them; which
// browsers get gzip; /api/meters whatever a name or reading holds.
#include "export/history.h"
#include "export/gzip.h"
#include "export/json.h"
#include "state/state.h"

#include "export_tools.h"
#include "binary.h"
#include "config/numbers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

namespace {

MeterReading flowing(double litres, double rate)
{
    MeterReading r;
    r.present = true;
    r.litres = litres;
    r.rate = rate;
    return r;
}


class History : public ::testing::Test {
protected:
    TimeZone zone{centralEurope};
};

} // namespace

TEST_F(History, TodayStartsAtLocalMidnightAndSkipsATotalSetBack)
{
    const double start = localAt(2026, 3, 28, 23, 58, 30);
    startHistory(start);
    std::vector<MeterReading> readings = {flowing(100, 1), flowing(5, 0)};
    recordReadings(readings, start); // the first reading is the baseline
    readings[0].litres = 101.5;
    recordReadings(readings, start + 30);
    EXPECT_DOUBLE_EQ(readings[0].used, 1.5); // what the leak rules count
    EXPECT_DOUBLE_EQ(readings[1].used, 0);
    auto s = historySnapshot(2, start + 30, true);
    EXPECT_FALSE(s.sinceMidnight);
    EXPECT_EQ(s.todaySince, start);
    EXPECT_DOUBLE_EQ(s.todayLitres[0], 1.5);
    EXPECT_DOUBLE_EQ(s.todayLitres[1], 0);
    EXPECT_FLOAT_EQ(s.minutes[0][historyMinutes - 1], 1.5); // 23:59
    EXPECT_FLOAT_EQ(s.minutes[0][historyMinutes - 2], 0);   // 23:58: the baseline, no volume
    EXPECT_TRUE(std::isnan(s.minutes[0][historyMinutes - 3])); // before the start

    // Past local midnight (23:00 UTC): a new day, its volume from then.
    readings[0].litres = 102;
    recordReadings(readings, localAt(2026, 3, 29, 0, 0, 5));
    s = historySnapshot(2, localAt(2026, 3, 29, 0, 0, 5), true);
    EXPECT_TRUE(s.sinceMidnight);
    EXPECT_EQ(s.todaySince, localAt(2026, 3, 29, 0, 0, 0));
    EXPECT_DOUBLE_EQ(s.todayLitres[0], 0.5);
    // The total set back by hand (a reset): nothing is added, and counting goes on from it.
    readings[0].litres = 0;
    recordReadings(readings, localAt(2026, 3, 29, 0, 0, 6));
    EXPECT_DOUBLE_EQ(readings[0].used, 0);
    readings[0].litres = 0.25;
    recordReadings(readings, localAt(2026, 3, 29, 0, 0, 7));
    s = historySnapshot(2, localAt(2026, 3, 29, 0, 0, 7), true);
    EXPECT_DOUBLE_EQ(s.todayLitres[0], 0.75);
    EXPECT_FLOAT_EQ(s.thisMinute[0], 0.75);
    // The day after the switch to summer time (23 hours long) starts at its own midnight.
    recordReadings(readings, localAt(2026, 3, 30, 0, 0, 1));
    s = historySnapshot(2, localAt(2026, 3, 30, 0, 0, 1), false);
    EXPECT_EQ(s.todaySince, localAt(2026, 3, 30, 0, 0, 0));
    EXPECT_EQ(s.todaySince - localAt(2026, 3, 29, 0, 0, 0), 23 * 3600);
}

TEST_F(History, ADayOfMinutesIsKeptAndOlderOnesGo)
{
    const double start = localAt(2026, 6, 1, 12, 0, 0);
    startHistory(start);
    std::vector<MeterReading> readings = {flowing(0, 1)};
    recordReadings(readings, start);
    for (int minute = 1; minute <= 1500; ++minute) {
        readings[0].litres = minute * 2.0;
        recordReadings(readings, start + 60 * minute);
    }
    const auto s = historySnapshot(1, start + 60 * 1500, true);
    ASSERT_EQ(s.minutes[0].size(), static_cast<std::size_t>(historyMinutes));
    for (float litres : s.minutes[0])
        EXPECT_FLOAT_EQ(litres, 2);
    // Minutes without readings (the daemon stopped) are gaps, not zeros.
    const auto later = historySnapshot(1, start + 60 * 1510, true);
    EXPECT_TRUE(std::isnan(later.minutes[0][historyMinutes - 1]));
    EXPECT_FLOAT_EQ(later.minutes[0][historyMinutes - 11], 2);
}

TEST_F(History, AClockBefore1970KeepsEveryMinuteInTheTable)
{
    // A board without a real-time clock may start at a time before the epoch; the run
    // crosses 1970 or stays before it. Out of the table's bounds, AddressSanitizer ends it.
    for (const double start : {-2 * 86400.0, -600.0}) {
        startHistory(start);
        std::vector<MeterReading> readings = {flowing(0, 1), flowing(0, 3)};
        for (int second = 0; second <= 1200; second += 30) {
            readings[0].litres = second / 60.0;
            readings[1].litres = second / 20.0;
            recordReadings(readings, start + second);
        }
        const auto s = historySnapshot(2, start + 1200, true);
        EXPECT_EQ(s.minute, static_cast<std::int64_t>(std::floor((start + 1200) / 60))) << start;
        // Two readings a minute, the first one the baseline.
        for (int back = 1; back <= 19; ++back) {
            EXPECT_FLOAT_EQ(s.minutes[0][historyMinutes - 1 - back], 1) << start << " " << back;
            EXPECT_FLOAT_EQ(s.minutes[1][historyMinutes - 1 - back], 3) << start << " " << back;
        }
        EXPECT_FLOAT_EQ(s.minutes[1][historyMinutes - 21], 1.5) << start; // the first minute
        EXPECT_TRUE(std::isnan(s.minutes[0][historyMinutes - 22])) << start; // before the start
    }
}

// The page's reading of minuteLevels: each character a level, "(n)" n more of the one before.
std::vector<int> levelsRead(const std::string& text)
{
    const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::vector<int> levels;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '(') {
            const std::size_t close = text.find(')', i);
            levels.insert(levels.end(), std::stoul(text.substr(i + 1, close - i - 1)), levels.back());
            i = close;
        } else
            levels.push_back(text[i] == '.' ? -1 : static_cast<int>(digits.find(text[i])));
    }
    return levels;
}

TEST(HistoryJson, MinutesTravelAsLevelsOfThePeak)
{
    const struct {
        std::vector<float> minutes;
        double peak;
        std::vector<int> levels;
    } cases[] = {
        {{NAN, NAN, NAN, NAN, NAN, 0, 2}, 2, {-1, -1, -1, -1, -1, 0, 31}},
        {{0.001f, 1, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}, 1, {1, 31, 16, 16, 16, 16, 16}}, // a trickle shows
        {{0.25f, 0.26f, 0.74f, 1}, 1, {8, 8, 23, 31}}, // round(31 x)
        {{0, 0, 0, 0}, 0, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        double peak = -1;
        const std::string text = minuteLevels(c.minutes, peak);
        EXPECT_FLOAT_EQ(peak, c.peak);
        EXPECT_EQ(levelsRead(text), c.levels) << text;
    }
    // A day of standing water is a few bytes.
    double peak = 0;
    EXPECT_EQ(minuteLevels(std::vector<float>(historyMinutes, 0), peak), "A(1439)");
}

TEST(HistoryGzip, AnswersShrinkOnlyForBrowsersThatTakeThem)
{
    const struct {
        const char* header;
        bool takes;
    } cases[] = {{"gzip, deflate, br", true}, {"br;q=1.0, GZIP;q=0.5", true}, {"gzip;q=0", false},
                 {"identity", false},        {"*", true},                    {"", false},
                 {"x-gzip-not", false}};
    for (const auto& c : cases)
        EXPECT_EQ(takesGzip(c.header), c.takes) << c.header;
    // What goes out unpacks to what was given.
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "minute " + std::to_string(i % 37) + ";";
    const std::string packed = gzipped(text);
    ASSERT_FALSE(packed.empty());
    EXPECT_LT(packed.size(), text.size() / 4);
    z_stream z{};
    ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    std::string back(text.size() + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = reinterpret_cast<Bytef*>(back.data());
    z.avail_out = static_cast<uInt>(back.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    back.resize(z.total_out);
    inflateEnd(&z);
    EXPECT_EQ(back, text);
}

// /api/meters and each event, as written for every update: valid JSON whatever a name
// holds (control characters escaped, bytes that are not UTF-8 as U+FFFD), no number
// JSON cannot carry, and every field the page reads in its unit.
TEST(ExportHistory, TheMetersJsonIsValidWhateverANameOrReadingHolds)
{
    resetState();
    meterOptions[0].name = std::string("tab\there \"q\" \\ \x01 \xff\xc3 \xce\xa9");
    PageFacts facts;
    facts.deviceName = "house\n";
    facts.rateUnit = "gal/min";
    facts.volumeUnit = "gal";
    facts.litresPerVolume = 4;
    facts.gpio = {17, 27, 22};
    std::vector<MeterReading> readings = {flowing(1e12, NAN), flowing(8, 0.5), MeterReading()};
    readings[1].updated = 1766000000.125;
    HistorySnapshot history;
    history.minute = 29433333;
    history.todayLitres = {0, 2};
    history.thisMinute = {0.0f, 0.5f};
    const auto json = nlohmann::json::parse(metersJson(facts, readings, history, 1766000001.5));
    EXPECT_EQ(json["device"], "house\n");
    EXPECT_EQ(json["now"], 1766000001.5);
    EXPECT_EQ(json["minute"], 29433333 * 60LL);
    EXPECT_EQ(json["volume_unit"], "gal");
    EXPECT_EQ(json["stale_after"], 10.0);
    const auto& m = json["meters"];
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0]["name"], std::string("tab\there \"q\" \\ \x01 \xef\xbf\xbd\xef\xbf\xbd \xce\xa9"));
    EXPECT_EQ(m[0]["litres"], 1e12);
    EXPECT_EQ(m[0]["total"], 2.5e11);
    EXPECT_TRUE(m[0]["rate"].is_null());
    EXPECT_EQ(m[1]["name"], "Meter 1");
    EXPECT_EQ(m[1]["gpio"], 27);
    EXPECT_EQ(m[1]["rate"], 0.5);
    EXPECT_EQ(m[1]["updated"], 1766000000.125);
    EXPECT_EQ(m[1]["today"], 0.5);
    EXPECT_EQ(m[1]["today_litres"], 2);
    EXPECT_EQ(m[1]["this_minute"], 0.125);
    EXPECT_EQ(m[1]["continuous_flow"], false);
    EXPECT_TRUE(m[1]["flowing_since"].is_null());
    EXPECT_TRUE(m[1]["flags"].is_array());
    EXPECT_EQ(m[2]["present"], false);
    EXPECT_FALSE(m[2].contains("litres"));
    EXPECT_EQ(m[2]["meter"], 2);
    resetState();
}

// A total set while both programs run, the README's way (printf N | tee into
// totalFlowS_0.txt, no mark written here) and a script's (a rename): the daemon takes
// each one and writes its mark; the companion counts none of them as use, in today, the hours or the month, flags
// no large draw, and its total on MQTT (Home Assistant's) goes from the old total to the
// set one and never back.
TEST_F(Binary, ExportCountsNoUseForATotalSetTheReadmesWay)
{
    NEED(FLOWMETERS_MOSQUITTO);
    writeSettings(settings(1, "17", "4.5,1,3,2,0")); // litres per minute: a pulse is 1/270 L
    Daemon daemon(work, data);
    TempDir scratch;
    Broker broker(scratch.path);
    const int port = freePort();
    const std::string config = writeExportConfig(scratch.path + "export.conf", work, data, port, broker.port(),
                                                 "large_draw_litres = 50\ntotals_file =\n");
    ASSERT_TRUE(eventually([&] { return reading("totalFlowS", 0) == 0; }, 5s)) << daemon.err();
    const std::string topic = "flowmeters/pi/meter/0/";
    Subscriber subscriber(broker.port(), topic + "#");
    const auto exporter = startExport(config, scratch.path + "export");
    const auto meter = [&] {
        const std::string body = httpGet(port, "/api/meters");
        const auto json = nlohmann::json::parse(body, nullptr, false);
        return json.is_discarded() || !json.contains("meters") ? nlohmann::json() : json["meters"][0];
    };
    const auto totalIs = [&](double litres) {
        return [&, litres] {
            const auto m = meter();
            return m.contains("total") && std::abs(m["total"].get<double>() - litres) < 1e-3;
        };
    };
    ASSERT_TRUE(eventually(totalIs(0), 5s)) << exporter->err();
    daemon.send("17 270");
    ASSERT_TRUE(eventually(totalIs(1), 5s)) << exporter->err();

    // Up, back, far up, to 0 after it, up again and to 0: each set, then a litre counted.
    // The last two as a script does it, a file of its own renamed over the path.
    const double sets[] = {1000, 900, 21500, 0, 12345.6, 0, 5000, 4000};
    const std::string path = "/var/lib/morvane/flowmeters/totalFlowS_0.txt";
    for (const double set : sets) {
        const bool script = &set >= &sets[6];
        const std::string command = script
            ? "printf '" + numberText(set, 15) + "\\n' > " + path + ".tmp && mv " + path + ".tmp " + path
            : "printf " + numberText(set, 15) + " | tee " + path + " >/dev/null";
        ASSERT_EQ(daemon.inNamespace(command), 0) << command;
        // Taken by the daemon (its mark), and shown by the companion.
        const std::string mark = numberText(set, 15) + "\n";
        ASSERT_TRUE(eventually([&] { return readFile(data + "totalSet_0.txt") == mark && totalIs(set)(); }, 10s))
            << set << "\n" << daemon.err() << exporter->err();
        daemon.send("17 270");
        ASSERT_TRUE(eventually(totalIs(set + 1), 5s)) << set;
    }
    const double used = 1 + std::size(sets); // the litres counted, and nothing else
    eventually([&] { return std::abs(meter()["today_litres"].get<double>() - used) < 1e-3; }, 3s);
    EXPECT_NEAR(meter()["today_litres"].get<double>(), used, 1e-3);
    EXPECT_NEAR(meter()["month"].get<double>(), used, 1e-3);
    double hours = 0;
    std::istringstream csv(httpGet(port, "/api/history.csv?step=hour"));
    std::string line;
    std::getline(csv, line); // the header
    while (std::getline(csv, line))
        if (line.find(",0,") != std::string::npos)
            hours += std::strtod(line.substr(line.rfind(',') + 1).c_str(), nullptr);
    EXPECT_NEAR(hours, used, 1e-3);
    const auto last = meter(); // held: a loop over meter()["flags"] would outlive it
    for (const auto& flag : last.value("flags", nlohmann::json::array()))
        EXPECT_FALSE(flag["on"].get<bool>()) << flag;

    const std::vector<std::string> draws = subscriber.payloads(topic + "large_draw");
    EXPECT_EQ(std::count(draws.begin(), draws.end(), "ON"), 0) << ::testing::PrintToString(draws);

    // The total as Home Assistant got it: each set once, never the old total after it.
    std::vector<double> totals;
    for (const std::string& payload : subscriber.payloads(topic + "total")) {
        const double value = std::strtod(payload.c_str(), nullptr);
        if (totals.empty() || std::abs(totals.back() - value) > 1e-3)
            totals.push_back(value);
    }
    std::vector<double> expected = {0, 1};
    for (const double set : sets) {
        expected.push_back(set);
        expected.push_back(set + 1);
    }
    ASSERT_EQ(totals.size(), expected.size()) << ::testing::PrintToString(totals);
    for (std::size_t k = 0; k < totals.size(); ++k)
        EXPECT_NEAR(totals[k], expected[k], 1e-3) << k << " " << ::testing::PrintToString(totals);

    // The daemon said each set once, and the mark holds the last one.
    daemon.run(100ms);
    EXPECT_EQ(lines(daemon.err()), static_cast<int>(std::size(sets))) << daemon.err();
    EXPECT_EQ(readFile(data + "totalSet_0.txt"), "4000\n");
    EXPECT_EQ(exporter->err(), "");
}
