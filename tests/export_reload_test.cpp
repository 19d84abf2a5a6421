// flowmeters-export's reload on SIGHUP, on the built binary: a good config takes effect
// (HTTP moved, a new continuous-flow time, MQTT on new topics) with the history kept, an
// unchanged output left running; a bad config, settings file or data directory is said in
// one line and the running configuration stays; an HTTP port in use leaves HTTP where it
// was; a stop after reloads still ends with 0. In-process: a refused settings file leaves
// the settings record as it was.
#include "export_tools.h"

#include "config/startuperror.h"
#include "export/meters.h"
#include "state/state.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

int count(const std::string& text, const std::string& part)
{
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// /api/meters on port, or an empty object when nothing answers.
nlohmann::json meters(int port)
{
    const std::string body = httpGet(port, "/api/meters");
    const auto json = nlohmann::json::parse(body, nullptr, false);
    return json.is_object() ? json : nlohmann::json::object();
}

const std::string stays = "; the running configuration stays\n";

} // namespace

TEST(ExportReload, AGoodConfigTakesEffectAndABadOneLeavesTheRunningOne)
{
    const int first = freePort(), second = freePort();
    const std::string settings = daemonSettings(2, 1, 3, 2); // litres per minute
    Sandbox s(settings, "http_address = 127.0.0.1\nhttp_port = " + std::to_string(first) + "\n");
    publishReading(s.data, 0, "10", "2");
    publishReading(s.data, 1, "5", "0");
    const auto started = std::chrono::steady_clock::now();
    const auto exporter = startExport(s.config, s.dir.path + "export");
    // The first readings taken (the meters are listed, absent, before them), then 2 L today.
    ASSERT_TRUE(eventually(
        [&] {
            const auto list = meters(first).value("meters", nlohmann::json::array());
            return list.size() == 2 && list[1].value("litres", 0.0) == 5;
        },
        5s))
        << exporter->err();
    ASSERT_EQ(meters(first)["meters"][0].value("litres", 0.0), 10);
    publishReading(s.data, 0, "12", "2");
    ASSERT_TRUE(eventually([&] { return meters(first)["meters"][0].value("today_litres", 0.0) == 2; }, 5s));
    // Meter 0 has flowed for longer than the new continuous-flow time when it comes.
    std::this_thread::sleep_until(started + 1500ms);

    s.writeConfig("http_address = 127.0.0.1\nhttp_port = " + std::to_string(second) + "\ncontinuous_flow_seconds = 1\n");
    exporter->signal(SIGHUP);
    ASSERT_TRUE(eventually([&] { return meters(second).value("continuous_flow_seconds", 0) == 1; }, 5s))
        << exporter->out() << exporter->err();
    ASSERT_TRUE(eventually([&] { return meters(second)["meters"][0].value("continuous_flow", false); }, 5s));
    const auto moved = meters(second);
    EXPECT_EQ(moved["meters"][0]["today_litres"], 2) << moved; // the history is kept
    EXPECT_EQ(moved["meters"][1]["litres"], 5);
    EXPECT_TRUE(httpGet(first, "/api/meters").empty()); // the old port is closed
    EXPECT_EQ(count(exporter->out(), "HTTP: http://127.0.0.1:" + std::to_string(second) + "/"), 1) << exporter->out();
    EXPECT_EQ(exporter->err(), "");

    // Each fault: one line, and the running configuration answers on.
    const std::string good = "http_address = 127.0.0.1\nhttp_port = " + std::to_string(second)
                           + "\ncontinuous_flow_seconds = 1\n";
    const struct {
        std::string config, settings, said;
    } faults[] = {
        {good + "http_prot = 80\n", settings,
         "flowmeters-export: " + s.config + " line 8: 'http_prot': unknown key" + stays},
        {good, "totalFlowMeters = 'two'\n", "flowmeters-export: stoi of totalFlowMeters (slot 0): 'two': not a number" + stays},
        {"data_directory = " + s.dir.path + "gone\n" + good, settings,
         "flowmeters-export: watch data directory: '" + s.dir.path + "gone': No such file or directory" + stays},
    };
    for (const auto& fault : faults) {
        const std::string before = exporter->err();
        s.writeConfig(fault.config);
        writeFile(s.dir.path + "settings.txt", fault.settings);
        exporter->signal(SIGHUP);
        ASSERT_TRUE(eventually([&] { return exporter->err().size() > before.size(); }, 5s)) << fault.said;
        std::this_thread::sleep_for(200ms); // no second line comes
        EXPECT_EQ(exporter->err().substr(before.size()), fault.said);
        EXPECT_TRUE(exporter->running());
        const auto still = meters(second);
        EXPECT_EQ(still.value("continuous_flow_seconds", 0), 1) << fault.said;
        EXPECT_EQ(still["meters"].size(), 2u) << fault.said;
    }
    writeFile(s.dir.path + "settings.txt", settings);

    // A good config whose port is taken: HTTP says so and stays where it was.
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t size = sizeof address;
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size);
    const int third = ntohs(address.sin_port);
    const std::string before = exporter->err();
    s.writeConfig("http_address = 127.0.0.1\nhttp_port = " + std::to_string(third) + "\ncontinuous_flow_seconds = 1\n");
    exporter->signal(SIGHUP);
    ASSERT_TRUE(eventually([&] { return exporter->err().size() > before.size(); }, 5s));
    EXPECT_EQ(exporter->err().substr(before.size()), "flowmeters-export: listen for HTTP on: 'http://127.0.0.1:"
                                                         + std::to_string(third) + "/': Address already in use\n");
    EXPECT_TRUE(eventually([&] { return meters(second)["meters"].size() == 2; }, 5s));
    ::close(taken);

    // The running configuration keeps following the daemon.
    publishReading(s.data, 1, "6", "0");
    EXPECT_TRUE(eventually([&] { return meters(second)["meters"][1].value("litres", 0.0) == 6; }, 5s));

    // A reload, then a stop: status 0.
    s.writeConfig(good);
    exporter->signal(SIGHUP);
    ASSERT_TRUE(eventually([&] { return count(exporter->out(), "configuration read again") == 3; }, 5s))
        << exporter->out() << exporter->err();
    exporter->signal(SIGTERM);
    EXPECT_EQ(exporter->wait(5s), 0);
}

TEST(ExportReload, MqttIsLeftAloneUnlessItsSettingsChangeThenMovesToTheNewTopics)
{
    NEED(FLOWMETERS_MOSQUITTO);
    TempDir brokerDir;
    Broker broker(brokerDir.path);
    const std::string link = "mqtt_host = 127.0.0.1\nmqtt_port = " + std::to_string(broker.port()) + "\n";
    Sandbox s(daemonSettings(1, 1, 3, 2), link + "device_id = pumphouse\n");
    publishReading(s.data, 0, "10", "2");
    const auto exporter = startExport(s.config, s.dir.path + "export");
    Subscriber subscriber(broker.port(), "flowmeters/#");
    ASSERT_TRUE(subscriber.waitFor("flowmeters/pumphouse/meter/0/total", "10", 5s)) << exporter->err();
    const std::string connected = "connected to MQTT broker";

    // Nothing of MQTT's changed: the link stays up.
    s.writeConfig(link + "device_id = pumphouse\nprometheus_interval = 30\n");
    exporter->signal(SIGHUP);
    ASSERT_TRUE(eventually([&] { return count(exporter->out(), "configuration read again") == 1; }, 5s));
    EXPECT_EQ(count(exporter->out(), connected), 1) << exporter->out();

    s.writeConfig(link + "device_id = barn\n");
    exporter->signal(SIGHUP);
    EXPECT_TRUE(subscriber.waitFor("flowmeters/barn/meter/0/total", "10", 5s)) << exporter->out() << exporter->err();
    EXPECT_TRUE(subscriber.waitFor("flowmeters/barn/availability", "online", 2s));
    EXPECT_TRUE(subscriber.waitFor("flowmeters/pumphouse/availability", "offline", 2s)); // the old device said goodbye
    EXPECT_EQ(count(exporter->out(), connected), 2);
    publishReading(s.data, 0, "11", "2");
    EXPECT_TRUE(subscriber.waitFor("flowmeters/barn/meter/0/total", "11", 5s));
    exporter->signal(SIGTERM);
    EXPECT_EQ(exporter->wait(5s), 0);
    EXPECT_EQ(exporter->err(), "");
}

TEST(ExportReload, ARefusedSettingsFileLeavesTheRecordAsItWas)
{
    // The daemon's reader converts every slot before it refuses: a reload that keeps the
    // running settings must not keep half of the new ones (here the gallon, with a
    // calibration of 0).
    TempDir dir;
    writeFile(dir.path + "good.txt", daemonSettings(2, 1, 3, 2));
    writeFile(dir.path + "bad.txt", replaceAll(daemonSettings(3, 2, 4, 3), "'4.5'", "'0'"));
    readDaemonSettings(dir.path + "good.txt");
    const std::string unit = rateUnit();
    const double perLitre = totalUnitsPerLitre();
    EXPECT_THROW(readDaemonSettings(dir.path + "bad.txt"), StartupError);
    EXPECT_EQ(meterCount(), 2);
    EXPECT_EQ(rateUnit(), unit);
    EXPECT_EQ(totalUnitsPerLitre(), perLitre);
    EXPECT_EQ(unit, "L/min");
    resetState();
}
