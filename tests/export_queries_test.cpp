// The Grafana queries of doc/integrations.md, taken from the page, on a real Prometheus
// that scrapes the companion's /metrics, as the page says to, while flowmeters-sim
// counts two flows: each query answers with the series and values the page promises.
#include "export_tools.h"

#include "binary.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <ctime>
#include <map>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// The code spans that use the companion's metrics in the list of the page's Grafana
// section.
std::vector<std::string> grafanaQueries()
{
    const std::string page = readFile(std::string(FLOWMETERS_SOURCE_DIR) + "/doc/integrations.md");
    const std::size_t list = page.find("\n- ", page.find("### Grafana on Prometheus"));
    const std::string section = page.substr(list, page.find("\n\n", list) - list);
    // Every code span that names a metric; no std::regex, which GCC 12 warns about under
    // the sanitizers.
    std::vector<std::string> queries;
    for (std::size_t open = section.find('`'); open != std::string::npos;) {
        const std::size_t close = section.find('`', open + 1);
        if (close == std::string::npos)
            break;
        const std::string span = section.substr(open + 1, close - open - 1);
        if (span.find("flowmeters_") != std::string::npos)
            queries.push_back(span);
        open = section.find('`', close + 1);
    }
    return queries;
}

std::string urlEncoded(const std::string& text)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text)
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
            out += static_cast<char>(c);
        else
            out += {'%', hex[c >> 4], hex[c & 15]};
    return out;
}

// A Prometheus on 127.0.0.1 that scrapes a target every second, its data in a
// directory of the test's.
class Prometheus {
public:
    Prometheus(const std::string& directory, int target) : port_(freePort())
    {
        writeFile(directory + "prometheus.yml", "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                                "scrape_configs:\n  - job_name: node\n    static_configs:\n"
                                                "      - targets: ['127.0.0.1:"
                                                    + std::to_string(target) + "']\n");
        process_ = std::make_unique<Process>(
            std::vector<std::string>{FLOWMETERS_PROMETHEUS, "--config.file=" + directory + "prometheus.yml",
                                     "--storage.tsdb.path=" + directory + "tsdb",
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
            directory + "prometheus");
    }
    // The result of an instant query (now, or at a time), or of a range query over
    // [start, end] in steps; null while Prometheus does not answer.
    nlohmann::json query(const std::string& expression, double at = 0)
    {
        return result(httpGet(port_, "/api/v1/query?query=" + urlEncoded(expression)
                                         + (at > 0 ? "&time=" + std::to_string(at) : "")));
    }
    nlohmann::json queryRange(const std::string& expression, double start, double end, int step)
    {
        return result(httpGet(port_, "/api/v1/query_range?query=" + urlEncoded(expression) + "&start="
                                         + std::to_string(start) + "&end=" + std::to_string(end)
                                         + "&step=" + std::to_string(step)));
    }
    std::string log() const { return process_->err(); }

private:
    static nlohmann::json result(const std::string& body)
    {
        const auto answer = nlohmann::json::parse(body, nullptr, false);
        return answer.is_object() && answer.value("status", "") == "success" ? answer["data"]["result"]
                                                                              : nlohmann::json();
    }
    int port_;
    std::unique_ptr<Process> process_;
};

// meter label -> value of an instant vector.
std::map<std::string, double> byMeter(const nlohmann::json& vector)
{
    std::map<std::string, double> values;
    for (const auto& series : vector)
        values[series["metric"].value("meter", "?")] = std::stod(series["value"][1].get<std::string>());
    return values;
}

// A meter's two reading files as a daemon that stopped that long ago left them.
void publishOld(const std::string& directory, int meter, double litres, int secondsAgo)
{
    const timespec then[2] = {{std::time(nullptr) - secondsAgo, 0}, {std::time(nullptr) - secondsAgo, 0}};
    const std::pair<const char*, std::string> files[] = {{"totalFlowS_", std::to_string(litres)}, {"flowRate_", "0"}};
    for (const auto& [stem, text] : files) {
        const std::string path = directory + stem + std::to_string(meter) + ".txt";
        writeFile(path + ".new", text);
        ASSERT_EQ(::utimensat(AT_FDCWD, (path + ".new").c_str(), then, 0), 0);
        ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
    }
}

} // namespace

TEST_F(Binary, GrafanaQueriesOfTheIntegrationsPageAnswerOnARealPrometheus)
{
    NEED(FLOWMETERS_PROMETHEUS);
    const auto queries = grafanaQueries();
    ASSERT_EQ(queries.size(), 4u) << "the page's Grafana queries changed: this test names what each returns";
    const std::string perDay = queries[0], perDayBars = queries[1], perMinute = queries[2], stale = queries[3];
    EXPECT_EQ(perDay, "increase(flowmeters_volume_litres_total[1d])");
    EXPECT_EQ(perDayBars, "increase(flowmeters_volume_litres_total[$__interval])");
    EXPECT_EQ(perMinute, "60 * flowmeters_flow_litres_per_second");
    EXPECT_EQ(stale, "time() - flowmeters_last_update_timestamp_seconds > 60");

    // The shipped settings with two meters: litres, the rate in litres per hour.
    std::string shipped = readFile(std::string(FLOWMETERS_SOURCE_DIR) + "/packaging/settings.txt");
    shipped = replaceAll(shipped, "totalFlowMeters   = '0'", "totalFlowMeters   = '2'");
    writeSettings(shipped);
    Daemon daemon(work, data);
    daemon.send("17 2700 60000"); // 10 L/min
    daemon.send("27 675 60000");  // 2.5 L/min
    TempDir scratch;
    const int httpPort = freePort();
    writeFile(scratch.path + "export.conf", "settings_file = " + work + "settings.txt\ndata_directory = " + data
                                                + "\nhttp_port = " + std::to_string(httpPort) + "\n");
    ::chmod((scratch.path + "export.conf").c_str(), 0600);
    const auto exporter = startExport(scratch.path + "export.conf", scratch.path + "export");
    Prometheus prometheus(scratch.path, httpPort);

    // Six scrapes of both meters.
    const auto scraped = [&] {
        return prometheus.query("count_over_time(flowmeters_volume_litres_total[1m]) >= 6").size() == 2;
    };
    ASSERT_TRUE(eventually(scraped, 30s)) << prometheus.log() << exporter->err();

    // Litres per day: what the scraped samples rose by, stretched at most to the window.
    const auto samples = prometheus.query("flowmeters_volume_litres_total[1d]");
    const auto increase = byMeter(prometheus.query(perDay));
    ASSERT_EQ(samples.size(), 2u);
    ASSERT_EQ(increase.size(), 2u) << prometheus.query(perDay).dump();
    for (const auto& series : samples) {
        const auto& values = series["values"];
        const double rose
            = std::stod(values.back()[1].get<std::string>()) - std::stod(values.front()[1].get<std::string>());
        const double n = static_cast<double>(values.size());
        const double got = increase.at(series["metric"]["meter"]);
        EXPECT_GT(rose, 0);
        EXPECT_GE(got, rose * 0.999) << series.dump();
        EXPECT_LE(got, rose * n / (n - 1) * 1.01) << series.dump();
    }
    EXPECT_NEAR(increase.at("0") / increase.at("1"), 4, 0.4);

    // One bar per day: Grafana sets $__interval to the Min interval, 1d, and steps by it.
    const double now = static_cast<double>(std::time(nullptr));
    const std::string bars = replaceAll(perDayBars, "$__interval", "1d");
    const auto days = prometheus.queryRange(bars, now - 86400, now, 86400);
    const auto then = byMeter(prometheus.query(perDay, now));
    ASSERT_EQ(days.size(), 2u) << days.dump();
    for (const auto& series : days) {
        ASSERT_EQ(series["values"].size(), 1u) << series.dump();
        EXPECT_DOUBLE_EQ(std::stod(series["values"][0][1].get<std::string>()), then.at(series["metric"]["meter"]))
            << series.dump();
    }

    // Litres per minute, from the rate the daemon published in litres per hour.
    const auto perMin = byMeter(prometheus.query(perMinute));
    ASSERT_EQ(perMin.size(), 2u);
    EXPECT_NEAR(perMin.at("0"), 10, 0.5);
    EXPECT_NEAR(perMin.at("1"), 2.5, 0.3); // 11 or 12 pulses in an update

    // Stale readings: none while the daemon runs; once it has stopped, the meter whose
    // files are older than a minute, and only that one.
    EXPECT_TRUE(prometheus.query(stale).empty()) << prometheus.query(stale).dump();
    daemon.signal(SIGTERM);
    ASSERT_EQ(daemon.exitStatus(5s), 0);
    publishOld(data, 1, reading("totalFlowS", 1), 90);
    nlohmann::json old;
    EXPECT_TRUE(eventually([&] { return (old = prometheus.query(stale)).size() == 1; }, 10s)) << old.dump();
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(old[0]["metric"].value("meter", ""), "1");
    EXPECT_NEAR(std::stod(old[0]["value"][1].get<std::string>()), 90, 5);
    EXPECT_EQ(exporter->err(), "");
}
