// The leak rules: in-process on the litres of use the history hands over (continuous
// flow down to one pulse per pause, large draw, night use across local hours), then
// the built companion on flowmeters-sim's pulses, each rule firing and clearing on the
// page's API, in /metrics and on MQTT.
#include "export_tools.h"

#include "binary.h"
#include "export/exportconfig.h"
#include "export/leaks.h"
#include "export/meters.h"
#include "export/store.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {


ExportConfig rules(const std::string& lines)
{
    std::istringstream in(lines);
    return parseExportConfig(in, "export.conf");
}

// One meter's update: used litres at second t after start; the flags expected after it.
struct Step {
    double t, used;
    bool flagged;
};

class Leaks : public ::testing::Test {
protected:
    // Runs the steps on meter 0 from start and checks rule's flag after each.
    void run(int rule, double start, const std::vector<Step>& steps)
    {
        std::vector<MeterReading> readings(1);
        readings[0].present = true;
        for (const Step& s : steps) {
            readings[0].used = s.used;
            checkLeaks(readings, start + s.t);
            EXPECT_EQ(readings[0].leaks[static_cast<std::size_t>(rule)].on, s.flagged)
                << leakRuleId(rule) << " at " << s.t << " s";
        }
    }
    TimeZone zone{centralEurope};
};

} // namespace

TEST_F(Leaks, ContinuousFlowIsSeenDownToOnePulsePerPauseAndEndsAtALongerPause)
{
    // One pulse (1/270 L at 4.5 pulses a second per L/min) every 10 s, readings every
    // second: no reading in ten shows a rate, yet the flow never paused for 30 s.
    startLeaks(rules("continuous_flow_seconds = 60\ncontinuous_flow_pause_seconds = 30\n"));
    std::vector<Step> drip;
    for (int t = 0; t <= 80; ++t)
        drip.push_back({double(t), t % 10 == 0 ? 1 / 270.0 : 0, t >= 60});
    // A pause of exactly 30 s is no longer than the pause: the flow goes on.
    drip.push_back({110, 1 / 270.0, true});
    // 31 s without a rise ends it at the first reading that shows it.
    drip.push_back({140, 0, true});
    drip.push_back({141.5, 0, false});
    // Flow again starts a new flow, which needs its full time.
    for (int t = 150; t <= 210; t += 10)
        drip.push_back({double(t), 0.5, t >= 210});
    const double start = localAt(2026, 6, 1, 12, 0, 0);
    run(continuousFlowRule, start, drip);

    std::vector<MeterReading> readings(1);
    readings[0].present = true;
    checkLeaks(readings, start + 211);
    const LeakFlag& flow = readings[0].leaks[continuousFlowRule];
    EXPECT_EQ(flow.from, start + 150); // the flow's start
    EXPECT_EQ(flow.since, start + 210); // when it was flagged
    EXPECT_NEAR(flow.litres, 3.5, 1e-9);

    // 0: never flagged, however long the flow.
    startLeaks(rules("continuous_flow_seconds = 0\n"));
    run(continuousFlowRule, start, {{0, 1, false}, {100000, 1, false}});
}

TEST_F(Leaks, ALargeDrawIsOneRunOfUseAboveTheLimit)
{
    startLeaks(rules("large_draw_litres = 100\n"));
    const double start = localAt(2026, 6, 1, 12, 0, 0);
    run(largeDrawRule, start,
        {
            {0, 60, false},   // a draw begins
            {59, 40, false},  // 100 L: not above
            {100, 1, true},   // 41 s later, the same draw: 101 L
            {160, 0, true},    // 60 s without use: not longer than the pause
            {160.5, 0, false}, // ended: the flag clears
            {200, 80, false}, // two draws of 80 L, 61 s apart, are two draws
            {261.5, 80, false},
        });
    std::vector<MeterReading> readings(1);
    readings[0].present = true;
    readings[0].used = 30;
    checkLeaks(readings, start + 262);
    EXPECT_NEAR(readings[0].leaks[largeDrawRule].litres, 110, 1e-9);
    EXPECT_TRUE(readings[0].leaks[largeDrawRule].on);
    // Off by default.
    startLeaks(rules(""));
    run(largeDrawRule, start, {{0, 100000, false}});
}

TEST_F(Leaks, NightUseCountsTheNightHoursAndHoldsUntilTheNextNight)
{
    startLeaks(rules("night_hours = 1-5\nnight_litres = 10\n"));
    const double night = localAt(2026, 6, 2, 1, 0, 0);
    run(nightUseRule, night,
        {
            {-60, 30, false},            // 00:59: before the night
            {1800, 6, false},            // 01:30
            {4 * 3600 - 1, 4, false},    // 04:59:59: 10 L, not more
            {4 * 3600 - 0.5, 0.5, true}, // 10.5 L
            {4 * 3600, 0, true},         // 05:00: the night is over, the flag holds
            {11 * 3600, 50, true},       // the day's use is not counted
            {24 * 3600, 0, false},       // the next night counts afresh
            {24 * 3600 + 60, 11, true},
        });
    // Hours across midnight are one night; B 24 is midnight.
    const struct {
        std::string hours;
        int day, hour, minute;
        int startDay, startHour; // 0: outside
    } cases[] = {
        {"23-2", 2, 23, 30, 2, 23}, {"23-2", 3, 1, 59, 2, 23}, {"23-2", 3, 2, 0, 0, 0},  {"23-2", 2, 22, 59, 0, 0},
        {"0-24", 2, 0, 0, 2, 0},    {"0-24", 2, 23, 59, 2, 0}, {"22-24", 2, 23, 0, 2, 22}, {"22-24", 3, 0, 0, 0, 0},
        {"1-5", 2, 5, 0, 0, 0},     {"1-5", 2, 0, 59, 0, 0},
    };
    for (const auto& c : cases) {
        startLeaks(rules("night_hours = " + c.hours + "\n"));
        const double expected = c.startDay ? localAt(2026, 6, c.startDay, c.startHour, 0, 0) : 0;
        EXPECT_EQ(nightStart(localAt(2026, 6, c.day, c.hour, c.minute, 0)), expected)
            << c.hours << " on day " << c.day << " at " << c.hour << ":" << c.minute;
    }
    // The night that holds the switch to summer time (02:00 becomes 03:00) is one night.
    startLeaks(rules("night_hours = 1-5\n"));
    EXPECT_EQ(nightStart(localAt(2026, 3, 29, 4, 30, 0)), localAt(2026, 3, 29, 1, 0, 0));
    EXPECT_EQ(localAt(2026, 3, 29, 4, 30, 0) - nightStart(localAt(2026, 3, 29, 4, 30, 0)), 2.5 * 3600);
    // Empty: off.
    startLeaks(rules("night_hours =\n"));
    run(nightUseRule, night, {{0, 1000, false}});
    EXPECT_FALSE(leakRuleOn(nightUseRule));
}

TEST_F(Leaks, ARestoredStateGoesOnOnlyWhereItStillMeansSomething)
{
    // Saved before a stop, restored at `at` with the rules of `lines`, then the first
    // reading's use (what came while the companion was stopped).
    const double night = localAt(2026, 6, 2, 1, 0, 0), t = localAt(2026, 6, 2, 3, 0, 0);
    const std::string base = "continuous_flow_seconds = 600\ncontinuous_flow_pause_seconds = 60\n"
                             "large_draw_litres = 100\nlarge_draw_pause_seconds = 60\n"
                             "night_hours = 1-5\nnight_litres = 10\n";
    const struct {
        const char* what;
        std::string lines;
        int rule;
        LeakStateRecord saved; // meter 0
        double at, lump;
        bool on;
        double since, from, litres;
    } cases[] = {
        {"a flow restarted within its pause goes on, the lump its own", base, continuousFlowRule,
         {0, continuousFlowRule, true, t - 100, t - 900, 3, t - 10}, t, 0.5, true, t - 100, t - 900, 3.5},
        {"a flow whose last use is longer ago than its pause has ended", base, continuousFlowRule,
         {0, continuousFlowRule, true, t - 100, t - 900, 3, t - 61}, t, 0.5, false, 0, 0, 0},
        {"a longer flow_seconds after the restart applies as a reload's", replaceAll(base, "seconds = 600", "seconds = 3600"),
         continuousFlowRule, {0, continuousFlowRule, true, t - 100, t - 900, 3, t - 10}, t, 0.5, false, 0, t - 900, 3.5},
        {"a draw under way goes on", base, largeDrawRule, {0, largeDrawRule, true, t - 30, t - 40, 150, t - 5}, t, 2,
         true, t - 30, t - 40, 152},
        {"a draw ended, and use of unknown times is no draw", base, largeDrawRule,
         {0, largeDrawRule, true, t - 30, t - 40, 150, t - 120}, t, 500, false, 0, 0, 0},
        {"the same night goes on, with what came meanwhile", base, nightUseRule,
         {0, nightUseRule, true, t - 600, night, 30, t - 600}, t, 2, true, t - 600, night, 32},
        {"the night's flag holds the next morning", base, nightUseRule,
         {0, nightUseRule, true, t - 600, night, 30, t - 600}, t + 9 * 3600, 5, true, t - 600, night, 30},
        {"a night that began unseen ends the flag held", base, nightUseRule,
         {0, nightUseRule, true, t - 600, night, 30, t - 600}, t + 33 * 3600, 0, false, 0, 0, 0},
        {"inside a night that began unseen, only what is seen counts", base, nightUseRule,
         {0, nightUseRule, true, t - 600, night, 30, t - 600}, t + 24 * 3600, 30, false, 0, night + 24 * 3600, 0},
        {"night hours turned off", replaceAll(base, "night_hours = 1-5", "night_hours ="), nightUseRule,
         {0, nightUseRule, true, t - 600, night, 30, t - 600}, t + 9 * 3600, 0, false, 0, 0, 0},
        {"a clock set back before the flow began", base, continuousFlowRule,
         {0, continuousFlowRule, true, t - 100, t - 900, 3, t - 10}, t - 3600, 0, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        startLeaks(rules(c.lines));
        restoreLeaks({c.saved}, c.at);
        std::vector<MeterReading> readings(1);
        readings[0].present = true;
        readings[0].used = c.lump;
        checkLeaks(readings, c.at);
        const LeakFlag& f = readings[0].leaks[static_cast<std::size_t>(c.rule)];
        EXPECT_EQ(f.on, c.on) << c.what;
        EXPECT_EQ(f.since, c.since) << c.what;
        EXPECT_EQ(f.from, c.from) << c.what;
        EXPECT_NEAR(f.litres, c.litres, 1e-9) << c.what;
    }
    // What is saved is what restores: every rule of every meter that holds anything.
    startLeaks(rules(base));
    std::vector<MeterReading> readings(3);
    for (auto& r : readings) {
        r.present = true;
        r.used = 60;
    }
    readings[1].present = false;
    checkLeaks(readings, t);
    readings[0].used = readings[2].used = 50;
    checkLeaks(readings, t + 30);
    const std::vector<LeakStateRecord> saved = leakStates();
    ASSERT_EQ(saved.size(), 6u); // meters 0 and 2, three rules each
    startLeaks(rules(base));
    restoreLeaks(saved, t + 31);
    const std::vector<LeakStateRecord> restored = leakStates();
    ASSERT_EQ(restored.size(), saved.size());
    for (std::size_t i = 0; i < saved.size(); ++i) {
        const LeakStateRecord &a = saved[i], &b = restored[i];
        EXPECT_TRUE(a.meter == b.meter && a.rule == b.rule && a.on == b.on && a.since == b.since && a.from == b.from
                    && a.litres == b.litres && a.lastUse == b.lastUse)
            << i;
    }
    EXPECT_TRUE(saved[largeDrawRule].on);
    EXPECT_TRUE(saved[nightUseRule].on);
}

namespace {

// A time zone whose local midnight comes `ahead` seconds from now, as POSIX TZ text
// with an offset in seconds: "LOC-hh:mm:ss" is hh:mm:ss east of UTC.
std::string midnightIn(int ahead)
{
    const long utc = static_cast<long>(std::time(nullptr) + ahead) % 86400;
    long east = (86400 - utc) % 86400; // local = UTC + east
    char sign = '-';
    if (east > 12 * 3600) {
        east = 86400 - east;
        sign = '+';
    }
    char text[32];
    std::snprintf(text, sizeof text, "LOC%c%02ld:%02ld:%02ld", sign, east / 3600, east / 60 % 60, east % 60);
    return text;
}

} // namespace

TEST_F(Binary, ExportLeakRulesFireAndClearOnTheDaemonsPulses)
{
    NEED(FLOWMETERS_MOSQUITTO);
    // One meter in litres per minute, 4.5 pulses a second at 1 L/min: a pulse is 1/270 L.
    writeSettings(settings(1, "17", "4.5,1,3,2,0"));
    Daemon daemon(work, data);
    TempDir scratch;
    Broker broker(scratch.path);
    const int port = freePort();
    const std::string config = writeExportConfig(scratch.path + "export.conf", work, data, port, broker.port(),
                                                 "continuous_flow_seconds = 4\ncontinuous_flow_pause_seconds = 5\n"
                                                 "large_draw_litres = 1\nlarge_draw_pause_seconds = 1\nnight_hours = 0-24\nnight_litres = 0.5\n");
    ASSERT_TRUE(eventually([&] { return !std::isnan(reading("totalFlowS", 0)); }, 5s)) << daemon.err();
    Subscriber subscriber(broker.port(), "flowmeters/#");
    // Local midnight, which begins a new night of 0-24, 12 s from now.
    const auto exporter = startExport(config, scratch.path + "export", {"TZ=" + midnightIn(12)});
    const auto midnight = std::chrono::steady_clock::now() + 12s;
    ASSERT_TRUE(eventually([&] { return httpGet(port, "/api/meters").find("\"flags\"") != std::string::npos; }, 5s))
        << exporter->err();
    const auto flag = [&](const char* rule) {
        const auto meter = nlohmann::json::parse(httpGet(port, "/api/meters"))["meters"][0];
        for (const auto& f : meter["flags"])
            if (f["rule"] == rule)
                return f["on"].get<bool>();
        ADD_FAILURE() << rule << " missing: " << meter;
        return false;
    };
    const auto gauge = [&](const char* family) {
        const std::string metrics = httpGet(port, "/metrics");
        const std::string line = std::string(family) + "{meter=\"0\",name=\"Meter 0\"} ";
        const std::size_t where = metrics.find("\n" + line);
        return where == std::string::npos ? std::string("missing") : metrics.substr(where + 1 + line.size(), 1);
    };
    const std::string topic = "flowmeters/pi/meter/0/";

    // 300 pulses at once: 1.11 L, a large draw, and night use past 0.5 L.
    daemon.send("17 300");
    EXPECT_TRUE(subscriber.waitFor(topic + "large_draw", "ON", 5s)) << exporter->err();
    EXPECT_TRUE(subscriber.waitFor(topic + "night_use", "ON", 2s));
    EXPECT_EQ(gauge("flowmeters_night_use"), "1");
    ASSERT_LT(std::chrono::steady_clock::now(), midnight - 1s) << "too slow for the night's test";
    // Then a drip of one pulse every 2.5 s, seen in the daemon's one-second passes 1.5
    // to 3.5 s apart: longer than a draw's pause (the draw ends) and shorter than a
    // flow's (the flow goes on).
    std::atomic<bool> dripping = true;
    std::thread drip([&] {
        while (dripping) {
            daemon.send("17 1");
            for (int k = 0; k < 25 && dripping; ++k)
                std::this_thread::sleep_for(100ms);
        }
    });
    EXPECT_TRUE(subscriber.waitFor(topic + "large_draw", "OFF", 5s));
    EXPECT_TRUE(eventually([&] { return flag("continuous_flow"); }, 10s)) << httpGet(port, "/api/meters");
    EXPECT_EQ(gauge("flowmeters_continuous_flow"), "1");
    EXPECT_EQ(gauge("flowmeters_large_draw"), "0");
    EXPECT_TRUE(subscriber.waitFor(topic + "continuous_flow", "ON", 2s));
    const auto api = nlohmann::json::parse(httpGet(port, "/api/meters"));
    const auto& flow = api["meters"][0]["flags"][0];
    EXPECT_GE(api["now"].get<double>() - flow["from"].get<double>(), 4);
    EXPECT_LE(flow["since"].get<double>(), api["now"].get<double>());
    // The drip stops: the flow ends at the first pause longer than 5 s.
    dripping = false;
    drip.join();
    EXPECT_TRUE(subscriber.waitFor(topic + "continuous_flow", "OFF", 10s));
    EXPECT_EQ(gauge("flowmeters_continuous_flow"), "0");
    // Local midnight begins a new night: night use clears.
    EXPECT_TRUE(subscriber.waitFor(topic + "night_use", "OFF", 20s));
    EXPECT_FALSE(flag("night_use"));
    EXPECT_EQ(gauge("flowmeters_night_use"), "0");

    // Each rule's changes, a value sent again (once the readings are fresh, or come back
    // after a slow start made them stale) counted once.
    for (const char* rule : {"continuous_flow", "large_draw", "night_use"}) {
        std::vector<std::string> changes = subscriber.payloads(topic + rule);
        changes.erase(std::unique(changes.begin(), changes.end()), changes.end());
        EXPECT_EQ(changes, (std::vector<std::string>{"OFF", "ON", "OFF"})) << rule;
    }
    EXPECT_EQ(exporter->err(), "");
    EXPECT_EQ(daemon.err(), "");
}

TEST_F(Binary, ExportLeakFlagsSurviveARestartOfEitherProgram)
{
    NEED(FLOWMETERS_MOSQUITTO);
    // One meter in litres per minute, a pulse 1/270 L; the daemon's totals saved in a
    // state directory of the test's, so that its restart continues them.
    writeSettings(settings(1, "17", "4.5,1,3,2,0"));
    const std::string state = root.path + "state/";
    std::filesystem::create_directory(state);
    auto daemon = std::make_unique<Daemon>(work, data, DataDir::present, state, StateDir::present);
    TempDir scratch;
    Broker broker(scratch.path);
    const int port = freePort();
    // Pauses far longer than the test, a night of the whole day, local midnight hours away.
    const std::string config = writeExportConfig(scratch.path + "export.conf", work, data, port, broker.port(),
                                                 "history_file = " + scratch.path + "history.sqlite\nhistory_interval = 1\ntotals_file =\n"
                                                 "continuous_flow_seconds = 2\ncontinuous_flow_pause_seconds = 600\n"
                                                 "large_draw_litres = 1\nlarge_draw_pause_seconds = 600\nnight_hours = 0-24\nnight_litres = 0.5\n");
    const std::vector<std::string> zone = {"TZ=" + midnightIn(6 * 3600)};
    ASSERT_TRUE(eventually([&] { return !std::isnan(reading("totalFlowS", 0)); }, 5s)) << daemon->err();
    Subscriber subscriber(broker.port(), "flowmeters/#");
    auto exporter = startExport(config, scratch.path + "export", zone);
    const auto flags = [&] {
        const std::string body = httpGet(port, "/api/meters");
        if (body.empty())
            return nlohmann::json();
        const auto meter = nlohmann::json::parse(body)["meters"][0];
        return meter.contains("flags") ? meter["flags"] : nlohmann::json();
    };
    const auto allOn = [](const nlohmann::json& f) {
        return f.size() == 3 && f[0]["on"] == true && f[1]["on"] == true && f[2]["on"] == true;
    };
    ASSERT_TRUE(eventually([&] { return !flags().is_null(); }, 5s)) << exporter->err();
    // 300 pulses: 1.11 L, a draw and the night past their litres; 2.5 s later more of
    // the same flow, which has then run for its 2 s.
    daemon->send("17 300");
    std::this_thread::sleep_for(2500ms);
    daemon->send("17 27");
    nlohmann::json before;
    ASSERT_TRUE(eventually([&] { return allOn(before = flags()) && before[1]["litres"].get<double>() > 1.2; }, 10s))
        << before << exporter->err();
    // Once the last pulses' readings have settled nothing changes any more.
    const auto settled = [&] {
        return eventually([&] {
            const auto now = flags();
            const bool unchanged = now == before;
            before = now;
            return unchanged;
        }, 5s);
    };
    ASSERT_TRUE(settled());
    const std::string topic = "flowmeters/pi/meter/0/";
    const auto metricsOn = [&] {
        const auto samples = samplesOf(httpGet(port, "/metrics"));
        int on = 0;
        for (const char* family : {"flowmeters_continuous_flow", "flowmeters_large_draw", "flowmeters_night_use"}) {
            const auto it = samples.find(std::string(family) + "{meter=\"0\",name=\"Meter 0\"}");
            on += it != samples.end() && it->second == "1";
        }
        return on;
    };
    // Each of the flags as the page, /metrics and MQTT show it, exactly as before.
    const auto same = [&](const char* after) {
        nlohmann::json now;
        EXPECT_TRUE(eventually([&] { return (now = flags()) == before; }, 5s))
            << after << ":\n" << now << "\nwhere before it was\n" << before << "\n" << exporter->err();
        EXPECT_EQ(metricsOn(), 3) << after;
        for (const char* rule : {"continuous_flow", "large_draw", "night_use"})
            EXPECT_TRUE(subscriber.waitFor(topic + rule, "ON", 5s)) << after << ": " << rule;
    };
    same("before any restart");
    const std::size_t published = subscriber.messages().size();

    // A clean stop and start of the companion, as systemctl restart does it.
    exporter->signal(SIGTERM);
    ASSERT_EQ(exporter->wait(10s), 0) << exporter->err();
    EXPECT_EQ(exporter->err(), "");
    exporter = startExport(config, scratch.path + "export2", zone);
    ASSERT_TRUE(eventually([&] { return !flags().is_null(); }, 5s)) << exporter->err();
    same("after the companion's restart");

    // The daemon stops and starts again, republishing its saved total; the companion runs on.
    daemon->signal(SIGTERM);
    ASSERT_EQ(daemon->exitStatus(10s), 0) << daemon->err();
    struct stat was {};
    ::stat((data + "totalFlowS_0.txt").c_str(), &was);
    daemon = std::make_unique<Daemon>(work, data, DataDir::present, state, StateDir::present);
    ASSERT_TRUE(eventually([&] {
        struct stat st {};
        return ::stat((data + "totalFlowS_0.txt").c_str(), &st) == 0 && st.st_mtim.tv_sec * 1000000000L + st.st_mtim.tv_nsec
            != was.st_mtim.tv_sec * 1000000000L + was.st_mtim.tv_nsec;
    }, 5s)) << daemon->err();
    std::this_thread::sleep_for(1500ms); // its readings taken
    same("after the daemon's restart");

    // More of the flow, then a kill: the state written with the hours (every second,
    // not waiting for the daemon's saves) is what comes back.
    const double litres = before[1]["litres"].get<double>();
    daemon->send("17 27");
    ASSERT_TRUE(eventually([&] { return (before = flags())[1]["litres"].get<double>() > litres + 0.05; }, 5s))
        << before;
    ASSERT_TRUE(settled());
    std::this_thread::sleep_for(2500ms); // written
    exporter->signal(SIGKILL);
    exporter->wait(5s);
    exporter = startExport(config, scratch.path + "export3", zone);
    ASSERT_TRUE(eventually([&] { return !flags().is_null(); }, 5s)) << exporter->err();
    same("after a kill of the companion");

    // Never an OFF after the first restart.
    const std::vector<Received> messages = subscriber.messages();
    for (std::size_t i = published; i < messages.size(); ++i)
        for (const char* rule : {"continuous_flow", "large_draw", "night_use"})
            EXPECT_FALSE(messages[i].topic == topic + rule && messages[i].payload != "ON") << messages[i].topic;
    EXPECT_EQ(exporter->err(), "");
    EXPECT_EQ(daemon->err(), "");
}
