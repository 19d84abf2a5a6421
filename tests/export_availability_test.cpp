// Availability that tells the truth: the built companion on a real mosquitto while
// flowmeters-sim runs, stops and starts again. Readings older than 10 s make the
// meters unavailable (the readings' availability topic says offline, beside the
// companion's own), /metrics keeps the last values with their time, and a daemon that
// comes back brings everything back within 2 s.
#include "export_tools.h"

#include "binary.h"
#include "export/freshness.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <memory>
#include <sstream>
#include <sys/stat.h>

namespace {

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// One sample of /metrics, or empty.
std::string sample(const std::string& metrics, const std::string& series)
{
    const std::size_t at = metrics.find("\n" + series + " ");
    if (at == std::string::npos)
        return "";
    const std::size_t from = at + series.size() + 2;
    return metrics.substr(from, metrics.find('\n', from) - from);
}

} // namespace

TEST_F(Binary, ExportMetersGoUnavailableWhileTheDaemonIsStoppedAndComeBackWithIt)
{
    NEED(FLOWMETERS_MOSQUITTO);
    writeSettings(settings(1, "17", "4.5,1,3,2,0"));
    auto daemon = std::make_unique<Daemon>(work, data);
    daemon->send("17 270"); // 1 L
    ASSERT_TRUE(eventually([&] { return near(reading("totalFlowS", 0), 1); }, 5s)) << daemon->err();
    TempDir scratch;
    Broker broker(scratch.path);
    const int port = freePort();
    const std::string config = writeExportConfig(scratch.path + "export.conf", work, data, port, broker.port());
    Subscriber subscriber(broker.port(), "#");
    const auto exporter = startExport(config, scratch.path + "export");
    const std::string readings = "flowmeters/pi/readings/availability", link = "flowmeters/pi/availability";
    ASSERT_TRUE(subscriber.waitFor(readings, "online", 5s)) << exporter->err();
    ASSERT_TRUE(subscriber.waitFor(link, "online", 1s));
    const auto c = nlohmann::json::parse(subscriber.payloads("homeassistant/sensor/flowmeters_pi_meter0_total/config").at(0));
    EXPECT_EQ(c["availability_mode"], "all");
    EXPECT_EQ(c["availability"][1]["topic"], readings);
    EXPECT_GT(c["expire_after"].get<int>(), 0);

    // The daemon stops: its last readings stand in the directory, older every second.
    const std::string series = "flowmeters_volume_litres_total{meter=\"0\",name=\"Meter 0\"}";
    const std::string stamp = "flowmeters_last_update_timestamp_seconds{meter=\"0\",name=\"Meter 0\"}";
    daemon.reset();
    const auto stopped = std::chrono::steady_clock::now();
    const double lastUpdate = std::stod(sample(httpGet(port, "/metrics"), stamp));
    const auto offline = subscriber.waitFor(readings, "offline", std::chrono::milliseconds(int(staleAfterSeconds * 1000)) + 5s);
    ASSERT_TRUE(offline) << exporter->err();
    std::cout << "figure: meters unavailable " << seconds(*offline - stopped) << " s after the daemon stopped" << std::endl;
    EXPECT_LT(seconds(*offline - stopped), staleAfterSeconds + 2);
    EXPECT_GT(seconds(*offline - stopped), staleAfterSeconds - 2); // its last readings were fresh until then
    EXPECT_EQ(subscriber.payloads(link).back(), "online"); // the companion itself is up
    // /metrics serves the last values with their own time; the API says how old they are.
    const std::string metrics = httpGet(port, "/metrics");
    EXPECT_TRUE(near(std::stod("0" + sample(metrics, series)), 1)) << metrics;
    EXPECT_EQ(std::stod(sample(metrics, stamp)), lastUpdate);
    const auto api = nlohmann::json::parse(httpGet(port, "/api/meters"));
    EXPECT_EQ(api["stale_after"], staleAfterSeconds);
    EXPECT_NEAR(api["meters"][0]["updated"].get<double>(), lastUpdate, 1e-4);

    // The daemon comes back: online, and the values again, within 2 s of its first readings.
    const std::size_t totalsBefore = subscriber.payloads("flowmeters/pi/meter/0/total").size();
    const double before = std::stod(readFile(data + "totalFlowS_0.txt"));
    daemon = std::make_unique<Daemon>(work, data);
    ASSERT_TRUE(eventually([&] {
        struct stat st;
        return ::stat((data + "totalFlowS_0.txt").c_str(), &st) == 0 && st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9 > lastUpdate + 1;
    }, 10s)) << daemon->err();
    const auto published = std::chrono::steady_clock::now();
    const auto online = subscriber.waitFor(readings, "online", 4s);
    ASSERT_TRUE(online) << exporter->err();
    std::cout << "figure: meters available " << seconds(*online - published) << " s after the daemon's first readings"
              << std::endl;
    EXPECT_LT(seconds(*online - published), 2 + 1.0);
    EXPECT_TRUE(eventually([&] { return subscriber.payloads("flowmeters/pi/meter/0/total").size() > totalsBefore; }, 2s));
    EXPECT_TRUE(near(std::stod(subscriber.payloads("flowmeters/pi/meter/0/total").back()), before));
    auto said = subscriber.payloads(readings);
    if (!said.empty() && said.front() == "offline") // connected before the first readings were read
        said.erase(said.begin());
    EXPECT_EQ(said, (std::vector<std::string>{"online", "offline", "online"}));
    EXPECT_EQ(exporter->err(), "");
}
