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

#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The sample lines of an exposition text: name{labels} -> value.
std::map<std::string, std::string> samples(const std::string& text)
{
    std::map<std::string, std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#' && line.rfind("flowmeters_", 0) == 0)
            found[line.substr(0, line.rfind(' '))] = line.substr(line.rfind(' ') + 1);
    return found;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The example's "#key = value" lines without their '#'.
std::string uncommented(const std::string& text)
{
    std::istringstream lines(text);
    std::string result;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t key = line.find_first_not_of("abcdefghijklmnopqrstuvwxyz_", 1);
        if (line.size() > 1 && line[0] == '#' && key > 1 && key != std::string::npos && line.compare(key, 2, " =") == 0)
            line.erase(0, 1);
        result += line + "\n";
    }
    return result;
}

double modified(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9 : 0;
}

} // namespace

TEST(ExportUnits, PublishedRateConvertsToLitresPerSecondWithTheDaemonsFactors)
{
    // Litres in one published volume unit, by the daemon's table, and the time bases.
    const double litres[2][4] = {{1 / 2.113, 1 / 1.05669, 1, 3.785}, {1 / 1.76, 1.137, 1, 4.546}};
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
    cases.push_back({1, 5, 3, "L/h", 1 / 3600.0});
    cases.push_back({3, 1, 0, "L/min", 1 / 60.0});
    cases.push_back({1, 4, 7, "gal/min", 3.785 / 60});
    for (const Case& c : cases) {
        resetState();
        measSystem = static_cast<std::int16_t>(c.system);
        measType = static_cast<std::int16_t>(c.type);
        viewFormat = static_cast<std::int16_t>(c.view);
        EXPECT_EQ(rateUnit(), c.unit) << c.system << c.type << c.view;
        EXPECT_NEAR(litresPerSecondPerRateUnit() / c.litresPerSecond, 1, 1e-6) << c.unit;
    }
    resetState();
}

TEST(ExportUnits, DiscoveryConfigsCarryTheUnitsHomeAssistantKnows)
{
    ExportConfig config;
    config.deviceId = "pumphouse";
    config.deviceName = "Pump \"house\" \\ \xce\xa9\n";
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

TEST(ExportConfigFile, WhatCannotWorkStopsTheStartWithOneLine)
{
    const std::string good = "prometheus_directory =\n";
    const struct {
        std::string lines;
        mode_t mode;
        std::string settings; // empty: two meters
        std::string error;    // with <conf> and <dir> for the paths; empty: --check passes
        std::vector<std::string> arguments = {};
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
        {"mqtt_host = 127.0.0.1\nmqtt_tls_ca_file = /nonexistent/ca.pem\n", 0600, "",
         "mqtt_tls_ca_file: '/nonexistent/ca.pem': No such file or directory"},
        // The daemon's own reader and messages, under the companion's name.
        {good, 0600, daemonSettings(11, 1, 3, 3), "totalFlowMeters: '11': allowed 0 to 10"},
        {"data_directory = <dir>missing\n", 0600, "", "watch data directory: '<dir>missing': No such file or directory"},
        {good, 0600, "", "config file: '<dir>absent.conf': No such file or directory", {"<dir>absent.conf"}},
        {good, 0600, "", "argument: 'more': usage: flowmeters-export [--check] [CONFIG]", {"<conf>", "more"}},
    };
    for (const auto& c : cases) {
        Sandbox box(c.settings.empty() ? daemonSettings(2, 1, 3, 3) : c.settings, "", c.mode);
        const auto paths = [&](const std::string& text) {
            return replaceAll(replaceAll(text, "<conf>", box.config), "<dir>", box.dir.path);
        };
        box.writeConfig(paths(c.lines), c.mode);
        std::vector<std::string> argv = {FLOWMETERS_EXPORT_BINARY, "--check"};
        for (const std::string& a : c.arguments.empty() ? std::vector<std::string>{"<conf>"} : c.arguments)
            argv.push_back(paths(a));
        Process run(argv, box.dir.path + "run");
        const auto status = run.wait(5s);
        if (c.error.empty()) {
            EXPECT_EQ(status, 0) << c.lines << run.err();
            EXPECT_EQ(run.err(), "");
            EXPECT_NE(run.out().find("2 meters from " + box.dir.path + "settings.txt, rate in L/h"), std::string::npos)
                << run.out();
        } else {
            EXPECT_EQ(status, 1) << c.error;
            EXPECT_EQ(run.err(), "flowmeters-export: " + paths(c.error) + "\n");
            EXPECT_EQ(run.out(), "");
        }
        EXPECT_EQ(run.err().find("s3cret"), std::string::npos);
    }
}

TEST(ExportConfigFile, GroupAndCredentialCopyRules)
{
    Sandbox box(daemonSettings(1, 1, 3, 3), "prometheus_directory =\n");
    int runs = 0;
    const auto check = [&](const std::vector<std::string>& environment) {
        Process run({FLOWMETERS_EXPORT_BINARY, "--check", box.config}, box.dir.path + "run" + std::to_string(++runs),
                    environment);
        const auto status = run.wait(5s);
        return std::pair(status, run.err());
    };
    // Under systemd the text comes from the credential copy, the mode from the file named.
    TempDir credentials;
    writeFile(credentials.path + "export.conf", "bogus = 1\n");
    const std::string copy = "CREDENTIALS_DIRECTORY=" + credentials.path;
    EXPECT_EQ(check({copy}), std::pair(std::optional(1), "flowmeters-export: " + box.config + " line 1: 'bogus': unknown key\n"));
    ::chmod(box.config.c_str(), 0604);
    EXPECT_EQ(check({copy}).first, 1);
    EXPECT_NE(check({copy}).second.find("readable by every user (mode 0604)"), std::string::npos);
    ::chmod(box.config.c_str(), 0600);
    EXPECT_EQ(check({}).first, 0);
    // A group that is not the program's, which only root can give a file here.
    if (::geteuid() != 0)
        GTEST_SKIP() << "chgrp to a foreign group needs root";
    const gid_t other = ::getegid() + 4242;
    ASSERT_EQ(::chown(box.config.c_str(), static_cast<uid_t>(-1), other), 0);
    ::chmod(box.config.c_str(), 0640);
    EXPECT_EQ(check({}), std::pair(std::optional(1), "flowmeters-export: config file: '" + box.config + "': open to group "
                                                        + std::to_string(other) + ", not the program's own ("
                                                        + std::to_string(::getegid())
                                                        + ") (mode 0640); it may hold the MQTT password: chmod 600 it\n"));
    ::chmod(box.config.c_str(), 0600);
    EXPECT_EQ(check({}).first, 0);
}

TEST(ExportPrometheus, MetricsFilePassesPromtoolAndReachesAScrape)
{
    NEED(FLOWMETERS_PROMTOOL);
    NEED(FLOWMETERS_NODE_EXPORTER);
    // US gallons per minute.
    Sandbox box(daemonSettings(2, 1, 4, 2), "prometheus_interval = 0\n");
    box.writeConfig("prometheus_directory = " + box.prom + "\nprometheus_interval = 0\n");
    publishReading(box.data, 0, "12.5", "0.5");
    const auto exporter = startExport(box.config, box.dir.path + "export");
    const std::string file = box.prom + "flowmeters.prom";
    ASSERT_TRUE(eventually([&] { return samples(readFile(file)).size() == 4; }, 5s)) << exporter->err();
    auto found = samples(readFile(file));
    EXPECT_EQ(found["flowmeters_volume_litres_total{meter=\"0\"}"], "12.5");
    EXPECT_EQ(found["flowmeters_flow_litres_per_second{meter=\"0\"}"], "0.0315417"); // 0.5 × 3.785 / 60
    EXPECT_NEAR(std::stod(found["flowmeters_last_update_timestamp_seconds{meter=\"0\"}"]),
                modified(box.data + "flowRate_0.txt"), 1e-4);

    std::string said;
    EXPECT_EQ(shell(std::string(FLOWMETERS_PROMTOOL) + " check metrics < " + file, &said), 0) << said;
    EXPECT_EQ(said, "");

    const int port = freePort();
    Process node({FLOWMETERS_NODE_EXPORTER, "--web.listen-address=127.0.0.1:" + std::to_string(port),
                  "--collector.disable-defaults", "--collector.textfile",
                  "--collector.textfile.directory=" + box.prom},
                 box.dir.path + "node");
    std::string scraped;
    ASSERT_TRUE(eventually([&] { return !(scraped = httpGet(port, "/metrics")).empty(); }, 5s)) << node.err();
    EXPECT_NE(scraped.find("node_textfile_scrape_error 0"), std::string::npos) << scraped;
    // The node exporter writes numbers its own way: compared as numbers.
    auto served = samples(scraped);
    ASSERT_EQ(served.size(), found.size()) << scraped;
    for (const auto& [sample, value] : found)
        EXPECT_EQ(std::stod(served[sample]), std::stod(value)) << sample;

    // A new reading and a second meter: in the file within the settling time, in the
    // next scrape.
    publishReading(box.data, 1, "3", "0");
    publishReading(box.data, 0, "13", "0.25");
    ASSERT_TRUE(eventually([&] { return samples(readFile(file)).size() == 8; }, 2s)) << readFile(file);
    found = samples(readFile(file));
    EXPECT_EQ(found["flowmeters_volume_litres_total{meter=\"0\"}"], "13");
    EXPECT_EQ(found["flowmeters_volume_litres_total{meter=\"1\"}"], "3");
    EXPECT_EQ(found["flowmeters_flow_litres_per_second{meter=\"1\"}"], "0");
    scraped = httpGet(port, "/metrics");
    EXPECT_NE(scraped.find("flowmeters_volume_litres_total{meter=\"0\"} 13\n"), std::string::npos) << scraped;
    EXPECT_NE(scraped.find("flowmeters_volume_litres_total{meter=\"1\"} 3\n"), std::string::npos);
    EXPECT_FALSE(exists(file + ".new"));
    EXPECT_EQ(exporter->err(), "");
}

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
    EXPECT_FALSE(eventually([&] { return modified(file) != first; }, 1s));
    ASSERT_TRUE(eventually([&] { return modified(file) != first; }, 3s));
    EXPECT_GE(modified(file) - first, 1.9);
    EXPECT_EQ(samples(readFile(file))["flowmeters_volume_litres_total{meter=\"0\"}"], "2");
}

TEST(ExportPrometheus, FaultsWhileRunningAreSaidOnceAndTheWorkGoesOn)
{
    Sandbox box(daemonSettings(1, 1, 3, 3), "");
    const std::string later = box.dir.path + "later";
    box.writeConfig("prometheus_directory = " + later + "\nprometheus_interval = 0\n");
    publishReading(box.data, 0, "garbage", "0");
    const auto exporter = startExport(box.config, box.dir.path + "export");
    const std::string notANumber
        = "flowmeters-export: read reading file: '" + box.data + "totalFlowS_0.txt': not a number\n";
    const std::string noDirectory
        = "flowmeters-export: write metrics file: '" + later + "/flowmeters.prom': No such file or directory\n";
    ASSERT_TRUE(eventually([&] { return exporter->err() == notANumber + noDirectory; }, 3s)) << exporter->err();
    for (const char* litres : {"garbage", "still garbage", "1"}) {
        publishReading(box.data, 0, litres, "0");
        std::this_thread::sleep_for(100ms);
    }
    // The directory comes: the next update is written there.
    std::filesystem::create_directory(later);
    publishReading(box.data, 0, "2", "0");
    EXPECT_TRUE(eventually([&] { return samples(readFile(later + "/flowmeters.prom")).size() == 4; }, 2s));
    EXPECT_EQ(samples(readFile(later + "/flowmeters.prom"))["flowmeters_volume_litres_total{meter=\"0\"}"], "2");
    EXPECT_EQ(exporter->err(), notANumber + noDirectory);

    // Another directory under the data directory's path: watched and read in a second.
    std::filesystem::rename(box.data, box.dir.path + "old");
    std::filesystem::create_directory(box.data);
    publishReading(box.data, 0, "5", "0");
    EXPECT_TRUE(eventually(
        [&] { return samples(readFile(later + "/flowmeters.prom"))["flowmeters_volume_litres_total{meter=\"0\"}"] == "5"; },
        3s));
    const std::string data = box.data.substr(0, box.data.size() - 1);
    EXPECT_EQ(exporter->err(), notANumber + noDirectory + "flowmeters-export: watch data directory: '" + data
                                   + "': the directory went away; watching for it\n");
    EXPECT_TRUE(exporter->running());
}

TEST_F(Binary, ExportFollowsTheRunningDaemonIntoPrometheusAndMqtt)
{
    NEED(FLOWMETERS_MOSQUITTO);
    // Two meters, US gallons per minute; the daemon publishes into data.
    writeSettings(settings(2, "17,27", "4.5,1,4,2,0"));
    Daemon daemon(work, data);
    TempDir scratch;
    Broker broker(scratch.path);
    const std::string config = scratch.path + "export.conf";
    writeFile(config, "settings_file = " + work + "settings.txt\ndata_directory = " + data
                          + "\nprometheus_directory = " + scratch.path + "\nprometheus_interval = 0\nhttp_address =\nmqtt_host = 127.0.0.1\n"
                          + "mqtt_port = " + std::to_string(broker.port()) + "\ndevice_id = pi\n");
    ::chmod(config.c_str(), 0600);
    const auto exporter = startExport(config, scratch.path + "export");
    Subscriber subscriber(broker.port(), "flowmeters/#");
    daemon.send("17 540");     // 2 litres at once
    daemon.send("27 270 300"); // 1 litre over 0.3 s
    const auto latest = [&](int meter) {
        const auto all = subscriber.payloads("flowmeters/pi/meter/" + std::to_string(meter) + "/total");
        return all.empty() ? -1.0 : std::stod(all.back());
    };
    EXPECT_TRUE(eventually([&] { return near(latest(0), 2) && near(latest(1), 1); }, 6s))
        << latest(0) << " " << latest(1) << exporter->err();
    const std::string file = scratch.path + "flowmeters.prom";
    EXPECT_TRUE(eventually(
        [&] {
            auto found = samples(readFile(file));
            return near(std::stod("0" + found["flowmeters_volume_litres_total{meter=\"0\"}"]), 2)
                && near(std::stod("0" + found["flowmeters_volume_litres_total{meter=\"1\"}"]), 1);
        },
        3s))
        << readFile(file);
    EXPECT_EQ(exporter->err(), "");
    EXPECT_EQ(daemon.err(), "");
}

TEST(ExportInstall, TreeHoldsTheProgramTheUnitAndAPrivateConfig)
{
    TempDir dest;
    std::string said;
    ASSERT_EQ(shell("DESTDIR=" + dest.path + " cmake --install " FLOWMETERS_BUILD_DIR " >/dev/null", &said), 0) << said;
    std::string unitPath, confPath, binPath;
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
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const std::string unit = readFile(unitPath);
    const std::string etc = confPath.substr(dest.path.size() - 1);
    for (const std::string& key :
         {"ExecStart=" + binPath.substr(dest.path.size() - 1) + " " + etc, "LoadCredential=export.conf:" + etc,
          std::string("User=flowmeters"), std::string("After=flowmeters.service"), std::string("PartOf=flowmeters.service"),
          std::string("RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX"), std::string("ProtectSystem=strict"),
          std::string("NoNewPrivileges=yes"), std::string("CapabilityBoundingSet=")})
        EXPECT_NE(unit.find("\n" + key + "\n"), std::string::npos) << key;

    // The example names every key, and uncommented its lines are all taken.
    const std::string example = readFile(confPath);
    for (const char* key : {"settings_file", "data_directory", "prometheus_directory", "prometheus_interval", "mqtt_host",
                            "mqtt_port", "mqtt_topic_prefix", "mqtt_discovery_prefix", "device_id", "device_name",
                            "mqtt_client_id", "mqtt_tls_ca_file", "mqtt_user", "mqtt_password", "mqtt_keepalive",
                            "http_address", "http_port", "http_user", "http_password", "continuous_flow_seconds"})
        EXPECT_NE(example.find(std::string("\n#") + key + " ="), std::string::npos) << key;
    const std::string every = uncommented(example);
    EXPECT_EQ(std::count(every.begin(), every.end(), '#'), std::count(example.begin(), example.end(), '#') - 20);
    std::istringstream in(every);
    EXPECT_NO_THROW(parseExportConfig(in, "export.conf"));

    NEED(FLOWMETERS_SYSTEMD_ANALYZE);
    // verify wants the programs on this machine: copies of the units point into the tree.
    const std::string verify = dest.path + "verify/";
    std::filesystem::create_directory(verify);
    const std::string units = unitPath.substr(0, unitPath.rfind('/') + 1);
    for (const char* name : {"flowmeters-export.service", "flowmeters.service", "var-lib-morvane-flowmeters.mount"}) {
        std::string text = readFile(units + name);
        text = replaceAll(text, "\nExecStart=", "\nExecStart=" + dest.path.substr(0, dest.path.size() - 1));
        writeFile(verify + name, text);
    }
    EXPECT_EQ(shell(std::string(FLOWMETERS_SYSTEMD_ANALYZE) + " verify " + verify + "flowmeters-export.service", &said), 0)
        << said;
    EXPECT_EQ(said, "");
}
