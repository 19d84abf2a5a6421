// The meters' names from meters.conf beside the settings, in the built companion: on
// /api/meters (the page's source), as the name label in /metrics, in Home Assistant's
// entity names on a real mosquitto with the unique ids unchanged; a meters.conf that
// cannot be used refuses the start with one line.
#include "export_tools.h"

#include <nlohmann/json.hpp>

#include <map>
#include <sstream>
#include <sys/stat.h>

namespace {

// A name with the characters the exposition format and JSON escape, and UTF-8.
const std::string garden = "Garden \"shed\" \\ \xce\xa9";

} // namespace

TEST(ExportNames, MetersConfNamesReachTheApiMetricsAndHomeAssistant)
{
    NEED(FLOWMETERS_MOSQUITTO);
    TempDir brokerDir;
    Broker broker(brokerDir.path);
    const int port = freePort();
    // Meter 0 named, meter 1 not: it stays "Meter 1".
    Sandbox box(daemonSettings(2, 1, 3, 2), "http_address = 127.0.0.1\nhttp_port = " + std::to_string(port)
                                               + "\nmqtt_host = 127.0.0.1\nmqtt_port = " + std::to_string(broker.port())
                                               + "\ndevice_id = pumphouse\n");
    writeFile(box.dir.path + "meters.conf", "# names\nmeter_0_name = " + garden + "\nmeter_0_calibration = 7.5\n");
    publishReading(box.data, 0, "12.5", "0.5");
    publishReading(box.data, 1, "3", "0");
    Subscriber subscriber(broker.port(), "homeassistant/#");
    const auto exporter = startExport(box.config, box.dir.path + "export");

    std::string api;
    ASSERT_TRUE(eventually([&] { return (api = httpGet(port, "/api/meters")).find("\"litres\":3") != std::string::npos; }, 5s))
        << api << exporter->err();
    const auto meters = nlohmann::json::parse(api)["meters"];
    EXPECT_EQ(meters[0]["name"], garden);
    EXPECT_EQ(meters[1]["name"], "Meter 1");

    // Every series of every meter carries the name, escaped as the format wants.
    const std::string metrics = httpGet(port, "/metrics");
    const auto samples = samplesOf(metrics);
    const std::string label0 = "{meter=\"0\",name=\"Garden \\\"shed\\\" \\\\ \xce\xa9\"}";
    for (const char* family : {"flowmeters_volume_litres_total", "flowmeters_flow_litres_per_second",
                               "flowmeters_last_update_timestamp_seconds", "flowmeters_continuous_flow"}) {
        EXPECT_TRUE(samples.count(family + label0)) << family << "\n" << metrics;
        EXPECT_TRUE(samples.count(std::string(family) + "{meter=\"1\",name=\"Meter 1\"}")) << family << "\n" << metrics;
    }
    EXPECT_EQ(samples.at("flowmeters_volume_litres_total" + label0), "12.5");
    if (!std::string(FLOWMETERS_PROMTOOL).empty()) {
        writeFile(box.dir.path + "scraped", metrics);
        std::string said;
        EXPECT_EQ(shell(std::string(FLOWMETERS_PROMTOOL) + " check metrics < " + box.dir.path + "scraped", &said), 0) << said;
        EXPECT_EQ(said, "");
    }

    // Home Assistant's entity names follow the meter's name; the unique ids keep the number.
    const std::map<std::string, std::string> expected = {
        {"homeassistant/sensor/flowmeters_pumphouse_meter0_total/config", garden + " total"},
        {"homeassistant/sensor/flowmeters_pumphouse_meter0_rate/config", garden + " rate"},
        {"homeassistant/binary_sensor/flowmeters_pumphouse_meter0_continuous_flow/config", garden + " continuous flow"},
        {"homeassistant/sensor/flowmeters_pumphouse_meter1_total/config", "Meter 1 total"},
    };
    for (const auto& [topic, name] : expected) {
        ASSERT_TRUE(eventually([&] { return !subscriber.payloads(topic).empty(); }, 5s)) << topic;
        const auto c = nlohmann::json::parse(subscriber.payloads(topic).back());
        EXPECT_EQ(c["name"], name) << topic;
        EXPECT_EQ(topic, "homeassistant/" + std::string(topic.find("binary") != std::string::npos ? "binary_sensor" : "sensor")
                             + "/" + c["unique_id"].get<std::string>() + "/config");
    }
    EXPECT_EQ(exporter->err(), "");
}

TEST(ExportNames, AMetersConfThatCannotBeUsedRefusesTheStartWithOneLine)
{
    const struct {
        std::string text; // empty: a directory in its place
        std::string error;
    } cases[] = {
        {"meter_0_nmae = Garden\n", "<dir>meters.conf line 1: 'meter_0_nmae': unknown key"},
        {"meter_12_name = Garden\n", "<dir>meters.conf line 1: 'meter_12_name': no meter 12: meters are 0 to 9"},
        {"meter_0_name = Gar\x01" "den\n", "<dir>meters.conf line 1: meter_0_name: 'Gar\\x01den': holds a control character"},
        {"", "read per-meter settings: '<dir>meters.conf': a directory, not a regular file"},
    };
    for (const auto& c : cases)
        for (const bool check : {true, false}) {
            Sandbox box(daemonSettings(2, 1, 3, 3), "");
            if (c.text.empty())
                ::mkdir((box.dir.path + "meters.conf").c_str(), 0700);
            else
                writeFile(box.dir.path + "meters.conf", c.text);
            std::vector<std::string> argv = {FLOWMETERS_EXPORT_BINARY, box.config};
            if (check)
                argv.insert(argv.begin() + 1, "--check");
            Process run(argv, box.dir.path + "run");
            EXPECT_EQ(run.wait(5s), 1) << c.error;
            EXPECT_EQ(run.err(), "flowmeters-export: " + replaceAll(c.error, "<dir>", box.dir.path) + "\n");
            EXPECT_EQ(run.out(), "");
        }
}
