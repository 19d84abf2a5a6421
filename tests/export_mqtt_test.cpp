// flowmeters-export against a real mosquitto broker on 127.0.0.1: discovery,
// availability and values, a broker restart, failures said once, the last will, TLS, a
// storm of Home Assistant's "online".
#include "export_tools.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <netinet/in.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The password holds a space and a '#'. brokerLines writes it into export.conf without quotes, so
// a test that connects with it also shows that both characters survive the reading of the file.
const std::string user = "meter", password = "pa ss#word";

// Two meters in US gallons per minute with readings published, and an export.conf for
// a broker on port.
struct Host {
    // Stays the first member: data and config are built from dir.path, and members are initialised
    // in the order of their declaration.
    TempDir dir;
    std::string data = dir.path + "data/", config = dir.path + "export.conf";
    // lines is appended as it stands after the common settings, so each setting in it needs its
    // own newline.
    explicit Host(const std::string& lines)
    {
        std::filesystem::create_directory(data);
        writeFile(dir.path + "settings.txt", daemonSettings(2, 1, 4, 2));
        // Tests wait for these very strings: meter 0 has total 12.5 and rate 0.5, meter 1 has
        // total 3 and rate 0.
        publishReading(data, 0, "12.5", "0.5", gallonsPerLitre);
        publishReading(data, 1, "3", "0", gallonsPerLitre);
        writeFile(config, "settings_file = " + dir.path + "settings.txt\ndata_directory = " + data
                              + "\nprometheus_directory =\nhttp_address =\ndevice_id = pumphouse\n" + lines);
        ::chmod(config.c_str(), 0600);
    }
};

BrokerOptions withPassword()
{
    BrokerOptions options;
    options.user = user;
    options.password = password;
    return options;
}

// pass is the broker's real password unless a test gives another to provoke a refusal.
std::string brokerLines(int port, const std::string& pass = password)
{
    return "mqtt_host = 127.0.0.1\nmqtt_port = " + std::to_string(port) + "\nmqtt_user = " + user
           + "\nmqtt_password = " + pass + "\n";
}

// The whole line with its newline, so that ends_with and count match complete output. It is said
// once per connection made, so counting it in the output counts the connects.
std::string connectedLine(int port)
{
    return "flowmeters-export: connected to MQTT broker '127.0.0.1:" + std::to_string(port) + "'\n";
}

// The search goes on one character after the start of a match, so overlapping matches count too:
// "aa" is found twice in "aaa".
int count(const std::string& text, const std::string& part)
{
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Holds the device_id that Host writes to export.conf; the two must change together.
const std::string prefix = "flowmeters/pumphouse/";

} // namespace

// A first subscriber shows when the publishing is over, a second one then sees what the broker has
// stored, and the same second one watches a changed reading, Home Assistant's status messages and
// the stop.
TEST(ExportMqtt, DiscoveryAvailabilityAndValuesReachASubscriber)
{
    NEED(FLOWMETERS_MOSQUITTO);
    TempDir brokerDir;
    Broker broker(brokerDir.path, withPassword());
    // The quotes must be escaped in the discovery JSON and the two bytes of the UTF-8 omega must
    // pass unchanged; the parsed device name is compared with the same string below.
    Host host(brokerLines(broker.port()) + "device_name = Pump \"house\" \xce\xa9\n");
    const auto exporter = startExport(host.config, host.dir.path + "export");
    {
        // Meter 1's rate goes out last after a connect.
        Subscriber probe(broker.port(), "#", user, password);
        ASSERT_TRUE(probe.waitFor(prefix + "meter/1/rate", "0", 5s)) << exporter->out() << exporter->err();
    }
    // Compares the output from the MQTT line to its end, so a further line after the connect would
    // fail here as well.
    EXPECT_EQ(exporter->out().substr(exporter->out().find("MQTT: broker")),
              "MQTT: broker 127.0.0.1:" + std::to_string(broker.port())
                  + ", client flowmeters-export-pumphouse, topics flowmeters/pumphouse/..., discovery under homeassistant\n"
                  + connectedLine(broker.port()));
    // Subscribed after the publishing: all of it arrives as retained messages.
    Subscriber subscriber(broker.port(), "#", user, password);
    ASSERT_TRUE(subscriber.waitFor(prefix + "meter/1/rate", "0", 3s));
    ASSERT_TRUE(subscriber.waitFor(prefix + "availability", "online", 1s));

    // Sets drop duplicates: two meters with two quantities must leave four ids, while the four
    // configs must agree on one device.
    std::set<std::string> uniqueIds, devices;
    std::map<std::string, std::string> values;
    for (const Received& r : subscriber.messages()) {
        // A broker sets the retain flag on what it hands to a new subscription from its store and
        // clears it on messages passed on live, so the flag shows that the message was stored.
        EXPECT_TRUE(r.retained) << r.topic;
        values[r.topic] = r.payload;
    }
    for (int meter = 0; meter < 2; ++meter)
        for (const std::string quantity : {"total", "rate"}) {
            // For meter 1 and "rate" this gives flowmeters_pumphouse_meter1_rate, used both in the
            // discovery topic and as unique_id.
            const std::string id = "flowmeters_pumphouse_meter" + std::to_string(meter) + "_" + quantity;
            const std::string topic = "homeassistant/sensor/" + id + "/config";
            ASSERT_TRUE(values.count(topic)) << topic;
            const auto c = nlohmann::json::parse(values[topic]);
            EXPECT_EQ(c["name"], "Meter " + std::to_string(meter) + " " + quantity);
            EXPECT_EQ(c["unique_id"], id);
            EXPECT_EQ(c["state_topic"], prefix + "meter/" + std::to_string(meter) + "/" + quantity);
            // The topic a config points to must be one that got a value, or the sensor in Home
            // Assistant would stay without a state.
            EXPECT_TRUE(values.count(c["state_topic"].get<std::string>())) << c["state_topic"];
            // The total is announced in litres even though the readings are published for gallons;
            // the rate is in the meter's own unit.
            EXPECT_EQ(c["unit_of_measurement"], quantity == "total" ? "L" : "gal/min");
            EXPECT_EQ(c["device_class"], quantity == "total" ? "water" : "volume_flow_rate");
            // With total_increasing Home Assistant takes a fall of the total for a restarted meter
            // and not for negative use.
            EXPECT_EQ(c["state_class"], quantity == "total" ? "total_increasing" : "measurement");
            // The companion's link and the daemon's readings, both needed.
            ASSERT_EQ(c["availability"].size(), 2u);
            EXPECT_EQ(c["availability"][0]["topic"], prefix + "availability");
            EXPECT_EQ(c["availability"][1]["topic"], prefix + "readings/availability");
            for (const auto& a : c["availability"]) {
                EXPECT_EQ(a["payload_available"], "online");
                EXPECT_EQ(a["payload_not_available"], "offline");
            }
            // With "all" a sensor is available while both topics above say "online"; either one
            // going "offline" is enough to make it unavailable.
            EXPECT_EQ(c["availability_mode"], "all");
            // In seconds: Home Assistant stops showing a value that has not been renewed for three
            // minutes.
            EXPECT_EQ(c["expire_after"], 180);
            EXPECT_EQ(c["device"]["name"], "Pump \"house\" \xce\xa9");
            ASSERT_EQ(c["device"]["identifiers"].size(), 1u);
            devices.insert(c["device"]["identifiers"][0].get<std::string>());
            uniqueIds.insert(c["unique_id"].get<std::string>());
        }
    EXPECT_EQ(uniqueIds.size(), 4u);
    EXPECT_EQ(devices, std::set<std::string>{"flowmeters_pumphouse"}); // one device for the host
    EXPECT_EQ(values[prefix + "meter/0/total"], "12.5");
    EXPECT_EQ(values[prefix + "meter/0/rate"], "0.5");
    EXPECT_EQ(values[prefix + "meter/1/total"], "3");

    // A file's change reaches the subscriber within 2 s; values that stay are not sent again.
    const auto changed = std::chrono::steady_clock::now();
    publishReading(host.data, 0, "13.25", "0.75", gallonsPerLitre);
    // waitFor gives the time of arrival. Its own limit starts after the files are written, so the
    // difference below measures from before the writing and is the stricter check.
    const auto arrived = subscriber.waitFor(prefix + "meter/0/total", "13.25", 2s);
    ASSERT_TRUE(arrived);
    EXPECT_LT(*arrived - changed, 2s);
    EXPECT_TRUE(subscriber.waitFor(prefix + "meter/0/rate", "0.75", 1s));
    // The one payload is the retained message from subscribing. Sending unchanged values along
    // with meter 0's would make it two.
    EXPECT_EQ(subscriber.payloads(prefix + "meter/1/total").size(), 1u);

    // Home Assistant's start brings the configs and values again; "online" elsewhere,
    // or anything else there, does not.
    const std::string config1 = "homeassistant/sensor/flowmeters_pumphouse_meter1_rate/config";
    // Three near misses: a topic below the right one, a topic one letter short, and the right
    // topic with another payload.
    subscriber.publish("homeassistant/status/other", "online");
    subscriber.publish("homeassistant/statu", "online");
    subscriber.publish("homeassistant/status", "offline");
    // That nothing comes cannot be waited for, so the messages get a fixed time in which to do
    // harm.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(subscriber.payloads(config1).size(), 1u);
    // The count goes from one, the config received on subscribing, to two.
    subscriber.publish("homeassistant/status", "online");
    EXPECT_TRUE(eventually([&] { return subscriber.payloads("homeassistant/sensor/flowmeters_pumphouse_meter1_rate/config").size() == 2; }, 2s));

    // A stop says offline, retained, and ends with status 0.
    exporter->signal(SIGTERM);
    EXPECT_EQ(exporter->wait(5s), 0);
    EXPECT_TRUE(subscriber.waitFor(prefix + "availability", "offline", 1s));
    // A new subscriber gets what the broker has stored, which shows that "offline" has replaced
    // the retained "online" and was not just passed on to those listening.
    Subscriber later(broker.port(), prefix + "availability", user, password);
    EXPECT_TRUE(later.waitFor(prefix + "availability", "offline", 2s));
    EXPECT_EQ(exporter->err(), "");
}

// The exporter must notice the loss, keep trying while nobody listens and publish everything anew
// once connected, since the restarted broker has nothing stored.
TEST(ExportMqtt, AfterABrokerRestartEverythingComesBack)
{
    NEED(FLOWMETERS_MOSQUITTO);
    TempDir brokerDir;
    Broker broker(brokerDir.path, withPassword());
    Host host(brokerLines(broker.port()));
    const auto exporter = startExport(host.config, host.dir.path + "export");
    ASSERT_TRUE(eventually([&] { return exporter->out().ends_with(connectedLine(broker.port())); }, 5s)) << exporter->err();

    broker.stop(); // no persistence: the broker forgets every retained message
    const std::string where = "MQTT broker: '127.0.0.1:" + std::to_string(broker.port()) + "': ";
    const std::string lost = "flowmeters-export: connection to " + where + "lost: ";
    const std::string refused = "flowmeters-export: connect to " + where + "Connection refused; retrying\n";
    // Waiting for the refusal makes sure that one attempt fell into the time without a broker.
    // Starting the broker sooner could leave that line out, and the count of two lines below would
    // not hold.
    ASSERT_TRUE(eventually([&] { return count(exporter->err(), refused) == 1; }, 10s)) << exporter->err();
    broker.start();
    // The output is kept from the start, so two means the first connect and one reconnect.
    ASSERT_TRUE(eventually([&] { return count(exporter->out(), connectedLine(broker.port())) == 2; }, 6s))
        << exporter->err();

    // What this subscriber finds was published after the restart, because the broker lost what it
    // had retained before.
    Subscriber subscriber(broker.port(), "#", user, password);
    EXPECT_TRUE(subscriber.waitFor(prefix + "availability", "online", 3s));
    EXPECT_TRUE(subscriber.waitFor(prefix + "meter/0/total", "12.5", 1s));
    EXPECT_TRUE(subscriber.waitFor(prefix + "meter/1/rate", "0", 1s));
    EXPECT_EQ(subscriber.payloads("homeassistant/sensor/flowmeters_pumphouse_meter0_total/config").size(), 1u);
    const std::string err = exporter->err();
    // One line for the loss and one for the refusal, however many attempts were made in between.
    EXPECT_EQ(count(err, "\n"), 2) << err;
    // rfind with position 0 tests whether err starts with the text. The reason after "lost: " is
    // left open, but the next check wants the refusal directly after "; reconnecting".
    EXPECT_EQ(err.rfind(lost, 0), 0u) << err;
    EXPECT_NE(err.find("; reconnecting\n" + refused), std::string::npos) << err;
}

// The three cases run side by side, so one sleep covers the retries of them all. Each exporter
// must stay alive, say its failure in one line and still stop with status 0.
TEST(ExportMqtt, EachFailureIsSaidOnceNamingTheBrokerWhileRetrying)
{
    NEED(FLOWMETERS_MOSQUITTO);
    TempDir brokerDir;
    Broker broker(brokerDir.path, withPassword());
    const int nobody = freePort();
    // No name server is asked: the unknown host's look-up sees the hosts file alone.
    TempDir hosts;
    writeFile(hosts.path + "nsswitch.conf", "hosts: files\n");
    // Runs a command in a mount namespace of its own, where the file written above covers
    // /etc/nsswitch.conf; private propagation keeps the mount from the rest of the system. In the
    // script $0 is that file and "$@" the exporter with its config. The exec leaves the exporter
    // in the process that was started, so SIGTERM and the exit status are its own.
    const std::vector<std::string> filesOnly = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                                "mount --bind \"$0\" /etc/nsswitch.conf && exec \"$@\"",
                                                hosts.path + "nsswitch.conf"};
    const struct {
        std::string lines, said;
        // True for the case that needs a name look-up and so runs behind filesOnly.
        bool inNamespace;
    } cases[] = {
        {brokerLines(broker.port(), "wrong"),
         "connect to MQTT broker: '127.0.0.1:" + std::to_string(broker.port())
             + "': refused by the broker: not authorised (check mqtt_user and mqtt_password); retrying",
         false},
        {brokerLines(nobody), "connect to MQTT broker: '127.0.0.1:" + std::to_string(nobody) + "': Connection refused; retrying",
         false},
        {"mqtt_host = nosuch.invalid\n",
         "connect to MQTT broker: 'nosuch.invalid:1883': unknown host (Name or service not known); retrying", true},
    };
    // Owns the directories the running exporters use. Declared before runs, it is destroyed after
    // them.
    std::vector<std::unique_ptr<Host>> hosts_;
    std::vector<std::unique_ptr<Process>> runs;
    for (const auto& c : cases) {
        hosts_.push_back(std::make_unique<Host>(c.lines));
        std::vector<std::string> argv;
        if (c.inNamespace) {
            argv = filesOnly;
            // Mounting needs root. Another user gets it inside a user namespace, which
            // --map-root-user creates; the option has to stand right after "unshare", ahead of the
            // command to run.
            if (::geteuid() != 0)
                argv.insert(argv.begin() + 1, "--map-root-user");
        }
        argv.push_back(FLOWMETERS_EXPORT_BINARY);
        argv.push_back(hosts_.back()->config);
        runs.push_back(std::make_unique<Process>(argv, hosts_.back()->dir.path + "export"));
    }
    // Attempts at 0, 1 and 3 s.
    std::this_thread::sleep_for(3500ms);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_TRUE(runs[i]->running()) << cases[i].said;
        // An exact comparison: after three attempts a second copy of the line, or any other
        // message, would fail it.
        EXPECT_EQ(runs[i]->err(), "flowmeters-export: " + cases[i].said + "\n");
        runs[i]->signal(SIGTERM);
        EXPECT_EQ(runs[i]->wait(3s), 0);
    }
    // The exporter's single line cannot show that it retried, but the broker's log can: attempts
    // at 0, 1 and 3 s leave at least three entries.
    EXPECT_GE(count(broker.log(), "not authorised"), 3) << broker.log();
}

// SIGKILL cannot be caught, so the exporter has no chance to publish anything. The "offline" must
// come from the broker, which sends the will it was given at the connect.
TEST(ExportMqtt, LastWillSaysOfflineWhenTheProgramIsKilled)
{
    NEED(FLOWMETERS_MOSQUITTO);
    TempDir brokerDir;
    Broker broker(brokerDir.path, withPassword());
    Host host(brokerLines(broker.port()));
    const auto exporter = startExport(host.config, host.dir.path + "export");
    Subscriber subscriber(broker.port(), prefix + "availability", user, password);
    ASSERT_TRUE(subscriber.waitFor(prefix + "availability", "online", 5s)) << exporter->err();
    const auto killed = std::chrono::steady_clock::now();
    exporter->signal(SIGKILL);
    // The kernel closes the killed process's socket, so the broker learns of the death at once and
    // need not wait for the keepalive to run out.
    const auto offline = subscriber.waitFor(prefix + "availability", "offline", 2s);
    ASSERT_TRUE(offline);
    EXPECT_LT(*offline - killed, 2s);
    Subscriber later(broker.port(), prefix + "availability", user, password);
    EXPECT_TRUE(later.waitFor(prefix + "availability", "offline", 2s)); // retained
}

// One exporter after another runs against a broker with a certificate: with the CA that signed it,
// with a CA that did not, and against two ports where no TLS handshake can be completed.
TEST(ExportMqtt, TlsChecksTheBrokersCertificateAgainstTheCaFile)
{
    NEED(FLOWMETERS_MOSQUITTO);
    NEED(FLOWMETERS_OPENSSL);
    TempDir pki;
    const std::string openssl = std::string(FLOWMETERS_OPENSSL) + " ";
    // -nodes leaves the keys without a passphrase, so neither openssl nor the broker stops to ask
    // for one.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    // The exporter connects to an address and not a name, so the server's certificate has to list
    // that address as an IP entry.
    writeFile(pki.path + "san.ext", "subjectAltName = IP:127.0.0.1\n");
    std::string said;
    // Makes two self-signed CAs and a server certificate signed by the first, which leaves
    // other.pem a valid CA file that does not vouch for the broker. The && chain ends at the first
    // failing command, and the assertion then shows its output.
    ASSERT_EQ(shell("cd " + pki.path + " && " + openssl + "req -x509" + ec + "-keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca && "
                    + openssl + "req -x509" + ec + "-keyout other.key -out other.pem -days 2 -subj /CN=other-ca && "
                    + openssl + "req" + ec + "-keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
                    + openssl + "x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext -out server.pem",
                    &said),
              0)
        << said;
    BrokerOptions tls = withPassword();
    tls.caFile = pki.path + "ca.pem";
    tls.certFile = pki.path + "server.pem";
    tls.keyFile = pki.path + "server.key";
    TempDir brokerDir;
    Broker broker(brokerDir.path, tls);
    // A listener that takes each connection and resets it, as a broker's firewall may.
    const int resetting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind takes a free one, and getsockname writes it back into address for
    // the last case below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(resetting, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(resetting, 8), 0);
    ASSERT_EQ(::getsockname(resetting, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // accept fails once the listener is shut down at the end of the test, which ends the loop.
    // Between here and the join use EXPECT and not ASSERT: an early return would destroy a thread
    // that can still be joined, and that terminates the whole test program.
    std::thread resetter([resetting] {
        for (int c; (c = ::accept(resetting, nullptr, nullptr)) >= 0;) {
            // Lingering for zero seconds makes close send a reset in place of an orderly end of
            // the connection.
            const linger hard{1, 0};
            ::setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            ::close(c);
        }
    });
    const int nobody = freePort();
    // libmosquitto's TLS handshake took a refused or reset connection for one to wait on,
    // and said nothing until the keepalive (60 s) ran out.
    const struct {
        std::string ca;
        int port;
        // Otherwise the start of what follows the broker's address in the message; the rest of the
        // line may vary.
        std::string said; // nothing said: connected
    } cases[] = {
        {"ca.pem", broker.port(), ""},
        {"other.pem", broker.port(), "TLS failed: "},
        {"ca.pem", nobody, "Connection refused; retrying"},
        {"ca.pem", ntohs(address.sin_port), "closed by the broker; retrying"},
    };
    for (const auto& c : cases) {
        Host host(brokerLines(c.port) + "mqtt_tls_ca_file = " + pki.path + c.ca + "\n");
        const auto exporter = startExport(host.config, host.dir.path + "export");
        if (c.said.empty()) {
            // The broker takes TLS connections, so the subscriber needs the CA file too.
            Subscriber subscriber(broker.port(), prefix + "#", user, password, pki.path + "ca.pem");
            EXPECT_TRUE(subscriber.waitFor(prefix + "meter/0/total", "12.5", 5s)) << exporter->err();
            EXPECT_EQ(exporter->err(), "");
        } else {
            // Two seconds are far below the keepalive, so a failure noticed only when that runs
            // out does not pass.
            EXPECT_TRUE(eventually([&] { return !exporter->err().empty(); }, 2s));
            std::this_thread::sleep_for(1200ms); // a second attempt, not said again
            const std::string err = exporter->err();
            EXPECT_EQ(count(err, "\n"), 1) << err;
            EXPECT_EQ(err.rfind("flowmeters-export: connect to MQTT broker: '127.0.0.1:" + std::to_string(c.port) + "': "
                                    + c.said,
                                0),
                      0u)
                << err;
            // "TLS failed" alone could have other causes; this text shows that the check of the
            // certificate was what failed.
            if (c.ca == "other.pem") {
                EXPECT_NE(err.find("certificate verify failed"), std::string::npos) << err;
            }
        }
    }
    ::shutdown(resetting, SHUT_RDWR);
    // The shutdown comes first because it wakes the thread from accept, and the close comes last
    // so that the descriptor's number cannot be reused while the thread still accepts on it.
    resetter.join();
    ::close(resetting);
}

// Readings are written in real time against limits of one second, so the sleeps decide the
// outcome: gaps between rises must stay below the pause, and the standstill must exceed it.
TEST(ExportMqtt, ContinuousFlowIsABinarySensorThatAPauseClears)
{
    NEED(FLOWMETERS_MOSQUITTO);
    TempDir brokerDir;
    Broker broker(brokerDir.path, withPassword());
    // Meter 0 flows (0.5 gal/min) from the start; after 1 s without a pause longer than
    // 1 s it is flagged.
    Host host(brokerLines(broker.port()) + "continuous_flow_seconds = 1\ncontinuous_flow_pause_seconds = 1\n");
    const auto exporter = startExport(host.config, host.dir.path + "export");
    Subscriber subscriber(broker.port(), "#", user, password);
    const std::string flag0 = prefix + "meter/0/continuous_flow", flag1 = prefix + "meter/1/continuous_flow";
    // Both flags must be seen as OFF before the flow goes on; the exact sequences compared below
    // start with that message.
    ASSERT_TRUE(subscriber.waitFor(flag0, "OFF", 5s)) << exporter->err();
    ASSERT_TRUE(subscriber.waitFor(flag1, "OFF", 1s));
    // The sleep gives the exporter time to see each reading before the next one replaces it.
    const auto flowing = [&](const std::string& litres, const std::string& rate) {
        publishReading(host.data, 0, litres, rate);
        std::this_thread::sleep_for(300ms);
    };
    // Five rises 300 ms apart last about 1.5 s, longer than the second that raises the flag, while
    // each gap is far below the one-second pause that would end the flow.
    for (const char* litres : {"12.6", "12.7", "12.8", "12.9", "13.0"})
        flowing(litres, "0.5");
    EXPECT_TRUE(subscriber.waitFor(flag0, "ON", 2s));
    // The total stands: a reading more than 1 s after it last rose ends the flow.
    flowing("13.0", "0");
    // With the 300 ms after each of the last two readings, the next one comes at least 1.5 s after
    // the total last rose, which is past the pause of 1 s.
    std::this_thread::sleep_for(1200ms);
    flowing("13.0", "0");
    EXPECT_TRUE(subscriber.waitFor(flag0, "OFF", 2s));
    // The whole history of the topic: one change each way, with no repeats and no flicker in
    // between.
    EXPECT_EQ(subscriber.payloads(flag0), (std::vector<std::string>{"OFF", "ON", "OFF"}));
    EXPECT_EQ(subscriber.payloads(flag1), std::vector<std::string>{"OFF"}); // never flowed

    const auto configs = subscriber.payloads("homeassistant/binary_sensor/flowmeters_pumphouse_meter0_continuous_flow/config");
    ASSERT_EQ(configs.size(), 1u);
    const auto c = nlohmann::json::parse(configs[0]);
    EXPECT_EQ(c["state_topic"], flag0);
    EXPECT_EQ(c["device_class"], "problem");
    EXPECT_EQ(c["payload_on"], "ON");
    EXPECT_EQ(c["payload_off"], "OFF");
    EXPECT_EQ(c["device"]["identifiers"][0], "flowmeters_pumphouse");
    // The rules that are off have no sensor: an empty config removes one made before.
    for (const char* rule : {"large_draw", "night_use"}) {
        const auto removed = subscriber.payloads("homeassistant/binary_sensor/flowmeters_pumphouse_meter0_" + std::string(rule) + "/config");
        // One message with an empty payload, as against the state topic in the next check, which
        // must not have had any message.
        EXPECT_EQ(removed, std::vector<std::string>{""}) << rule;
        EXPECT_EQ(subscriber.payloads(prefix + "meter/0/" + rule), std::vector<std::string>{}) << rule;
    }
    EXPECT_EQ(exporter->err(), "");
}

namespace {

// An MQTT packet: its first byte, the remaining length and the body.
std::string packet(unsigned char kind, const std::string& body)
{
    std::string out(1, static_cast<char>(kind));
    std::size_t n = body.size();
    // Seven bits to a byte, lowest first, with 0x80 set while more follow: a body of 321 bytes
    // gives 0xC1 0x02, as 321 is 65 + 2 * 128. The do-while writes one zero byte for an empty
    // body, which DISCONNECT needs.
    do {
        const unsigned char digit = n & 0x7f;
        n >>= 7;
        out += static_cast<char>(digit | (n ? 0x80 : 0));
    } while (n);
    return out + body;
}

// A string as MQTT writes it, its length in two bytes, high byte first: "MQTT" becomes 0 4 M Q T
// T. The length has room for up to 65535 bytes.
std::string field(const std::string& text)
{
    return std::string{static_cast<char>(text.size() >> 8), static_cast<char>(text.size() & 0xff)} + text;
}

// Publishes payload to topic `times` times at QoS 0 in one write, as a raw MQTT client
// with user and password, retained when asked; true when the broker took the connection.
bool burst(int port, const std::string& topic, const std::string& payload, int times, bool retain = false)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(s);
        return false;
    }
    // Protocol level 4 (3.1.1), flags: user, password, clean session; keepalive 60 s.
    const std::string connect = field("MQTT") + std::string{4, static_cast<char>(0xc2), 0, 60} + field("storm")
                              + field(user) + field(password);
    // CONNECT, the PUBLISH packets and DISCONNECT are put together and sent without waiting for
    // the broker's answer, which MQTT allows a client to do.
    std::string all = packet(0x10, connect);
    // The lowest bit of the first byte is the retain flag. At QoS 0 there is no packet identifier,
    // so the payload follows the topic directly.
    const std::string one = packet(retain ? 0x31 : 0x30, field(topic) + payload);
    for (int i = 0; i < times; ++i)
        all += one;
    all += packet(0xe0, "");
    bool sent = true;
    // send may take just a part of a large buffer, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL turns a connection closed by the broker into an error where SIGPIPE would kill
    // the test program.
    for (std::size_t at = 0; at < all.size() && sent;) {
        const ssize_t n = ::send(s, all.data() + at, all.size() - at, MSG_NOSIGNAL);
        sent = n > 0;
        at += sent ? static_cast<std::size_t>(n) : 0;
    }
    char connack[4];
    // A CONNACK is four bytes: its type 0x20, the length 2, the flags and the return code, 0 for
    // accepted. It is not waited for when the sending failed.
    sent = sent && ::recv(s, connack, sizeof connack, MSG_WAITALL) == 4 && connack[0] == 0x20 && connack[3] == 0;
    ::close(s);
    return sent;
}

// Reads one figure in KiB from /proc/pid/status, such as VmRSS for the present size or VmHWM for
// the peak; -1 when the line is not there.
long rssKiB(pid_t pid, const std::string& field = "VmRSS")
{
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find(field + ":");
    // stol skips the blanks after the colon and stops at " kB".
    return at == std::string::npos ? -1 : std::stol(status.substr(at + field.size() + 1));
}

} // namespace

// The flood is sent by a raw client in one go, and the readings change while the exporter may
// still be working through it. Memory, the newest total and a clean stop are then checked.
TEST(ExportMqtt, AStormOfHomeAssistantStartsMergesIntoFewRepublishesAndTheLatestValuesGoOut)
{
    NEED(FLOWMETERS_MOSQUITTO);
    TempDir brokerDir;
    Broker broker(brokerDir.path, withPassword());
    Host host(brokerLines(broker.port()));
    const auto exporter = startExport(host.config, host.dir.path + "export");
    Subscriber subscriber(broker.port(), "#", user, password);
    ASSERT_TRUE(subscriber.waitFor(prefix + "meter/1/rate", "0", 5s)) << exporter->err();
    const std::string config0 = "homeassistant/sensor/flowmeters_pumphouse_meter0_total/config";
    const std::size_t configsBefore = subscriber.payloads(config0).size();
    // Taken once the first publishing is over, so the growth measured below is due to the storm.
    const long before = rssKiB(exporter->pid());

    ASSERT_TRUE(burst(broker.port(), "homeassistant/status", "online", 40000));
    // Values that change during the storm: only the newest of each is owed.
    for (const char* total : {"20", "21", "22.75"})
        publishReading(host.data, 0, total, "0.5", gallonsPerLitre);
    EXPECT_TRUE(subscriber.waitFor(prefix + "meter/0/total", "22.75", 10s)) << exporter->err();
    // At least one republish has to follow: merging the requests must not mean ignoring them.
    EXPECT_TRUE(eventually([&] { return subscriber.payloads(config0).size() > configsBefore; }, 10s));
    const long after = rssKiB(exporter->pid());
    // A republish queued per request grew by hundreds of MiB; merged, it stays flat.
    EXPECT_LT(after - before, 16 * 1024) << before << " KiB before, " << after << " KiB after";
    const auto totals = subscriber.payloads(prefix + "meter/0/total");
    // Totals in between may be missing, but an older one must not arrive after the newest.
    EXPECT_EQ(totals.back(), "22.75");
    // After the storm an ordinary change still gets through.
    publishReading(host.data, 0, "23", "0.5", gallonsPerLitre);
    EXPECT_TRUE(subscriber.waitFor(prefix + "meter/0/total", "23", 5s));
    exporter->signal(SIGTERM);
    EXPECT_EQ(exporter->wait(5s), 0);
    EXPECT_EQ(exporter->err(), "");
}

namespace {

// The number of pid's descriptor for its TCP connection to 127.0.0.1:port; -1 when it
// has none.
int connectionTo(pid_t pid, int port)
{
    char remote[32];
    std::snprintf(remote, sizeof remote, "0100007F:%04X", static_cast<unsigned>(port));
    std::set<std::string> connections; // "socket:[inode]", as /proc/pid/fd shows them
    // The table lists the connections of the whole network namespace and not just pid's, so the
    // inodes found here are matched with pid's own descriptors below.
    std::istringstream table(readFile("/proc/" + std::to_string(pid) + "/net/tcp"));
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state, queues, timer, retransmits, uid, timeout, inode;
        // Columns are split at blanks; the two queue sizes and the timer with its time are joined
        // by colons and count as one column each, which makes the inode the tenth.
        fields >> slot >> local >> peer >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (peer == remote && state == "01") // ESTABLISHED
            connections.insert("socket:[" + inode + "]");
    }
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        // A descriptor may be closed between the listing and this call; the error code lets the
        // loop pass over it where an exception would end the test.
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && connections.count(target.string()))
            return std::stoi(entry.path().filename().string());
    }
    return -1;
}

} // namespace

// select works on a fixed set of FD_SETSIZE descriptors, so a link numbered beyond it has to be
// waited on by other means. The test covers the connect, publishing, a reconnect and the stop on
// such a socket.
TEST(ExportMqtt, ALinkWhoseSocketIsNumberedPastWhatSelectTakesStillPublishes)
{
    NEED(FLOWMETERS_MOSQUITTO);
    TempDir brokerDir;
    Broker broker(brokerDir.path, withPassword());
    Host host(brokerLines(broker.port()));
    // 1100 descriptors the companion inherits and keeps, as a flood of HTTP connections
    // holds them: every socket it opens is numbered past FD_SETSIZE (1024).
    constexpr int held = 1100;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // An ordinary process cannot raise its hard limit. 1100 held descriptors and 256 to spare make
    // 1356.
    if (limit.rlim_max < held + 256)
        GTEST_SKIP() << "the hard limit of open files is " << limit.rlim_max;
    rlimit raised = limit;
    // The soft limit is raised when it is too low and left alone when it is higher already; the
    // child inherits it.
    raised.rlim_cur = std::max<rlim_t>(limit.rlim_cur, held + 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    std::vector<int> inherited;
    for (int i = 0; i < held; ++i)
        inherited.push_back(::open("/dev/null", O_RDONLY)); // no O_CLOEXEC: the child gets them
    const auto exporter = startExport(host.config, host.dir.path + "export");
    // The child has its own copies by now, so closing these frees the numbers in the test alone.
    for (int fd : inherited)
        ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    // Checked after the closing and the restoring of the limit, so that a failed open does not
    // leave either behind for later tests. With a -1 among them the child would hold fewer than
    // intended.
    ASSERT_EQ(std::count(inherited.begin(), inherited.end(), -1), 0);
    ASSERT_TRUE(eventually([&] { return exporter->out().ends_with(connectedLine(broker.port())); }, 10s))
        << exporter->out() << exporter->err();
    // Confirms the premise: on a lower descriptor the rest of the test would pass without showing
    // anything.
    EXPECT_GE(connectionTo(exporter->pid(), broker.port()), 1024);
    {
        // Made once they are closed: its own libmosquitto loop takes a low descriptor
        // alone, and the companion has none of its.
        Subscriber subscriber(broker.port(), "#", user, password);
        EXPECT_TRUE(subscriber.waitFor(prefix + "meter/1/rate", "0", 5s)) << exporter->err();
        EXPECT_TRUE(subscriber.waitFor(prefix + "availability", "online", 1s));
        // A change queued from the companion's main thread goes out at once.
        publishReading(host.data, 0, "13.25", "0.75", gallonsPerLitre);
        EXPECT_TRUE(subscriber.waitFor(prefix + "meter/0/total", "13.25", 3s)) << exporter->err();
    }

    // Reconnected after a broker restart, on a socket numbered as high.
    broker.stop();
    broker.start();
    ASSERT_TRUE(eventually([&] { return count(exporter->out(), connectedLine(broker.port())) == 2; }, 10s))
        << exporter->err();
    EXPECT_GE(connectionTo(exporter->pid(), broker.port()), 1024);
    // Opened after the restart and kept to the end, so it finds the values published anew and then
    // hears the "offline" of the stop.
    Subscriber subscriber(broker.port(), "#", user, password);
    EXPECT_TRUE(subscriber.waitFor(prefix + "meter/0/total", "13.25", 3s)) << exporter->err();
    EXPECT_TRUE(subscriber.waitFor(prefix + "meter/1/rate", "0", 1s));

    // A stop says "offline" and disconnects cleanly.
    exporter->signal(SIGTERM);
    EXPECT_EQ(exporter->wait(5s), 0);
    EXPECT_TRUE(subscriber.waitFor(prefix + "availability", "offline", 2s));
    // The broker logs this for a client that sent DISCONNECT; a link that just breaks is logged in
    // other words.
    EXPECT_TRUE(eventually([&] { return count(broker.log(), "Client flowmeters-export-pumphouse disconnected.") == 1; }, 2s))
        << broker.log();
    const std::string err = exporter->err();
    // The loss, and a refused connect when the broker was not back in time.
    EXPECT_EQ(err.rfind("flowmeters-export: connection to MQTT broker: '127.0.0.1:" + std::to_string(broker.port())
                            + "': lost: closed by the broker; reconnecting\n",
                        0),
              0u)
        << err;
    EXPECT_LE(count(err, "\n"), 2) << err;
}

// Two large messages are sent on the topic the companion subscribes to, one stored before it
// connects and one live. Its peak memory and its unbroken connection then show that neither was
// taken in.
TEST(ExportMqtt, AMessageLargerThanTheLinkTakesNeverReachesIt)
{
    NEED(FLOWMETERS_MOSQUITTO);
    TempDir brokerDir;
    Broker broker(brokerDir.path, withPassword());
    const std::string status = "homeassistant/status";
    const std::string config0 = "homeassistant/sensor/flowmeters_pumphouse_meter0_total/config";
    const std::string huge(60 << 20, 'x'); // 60 MiB, from a broken or hostile client
    // Shows when the broker has passed the large message on, which the sender's return value does
    // not tell.
    Subscriber watcher(broker.port(), status, user, password);
    // One retained before the companion subscribes, which the broker hands over then.
    ASSERT_TRUE(burst(broker.port(), status, huge, 1, true));
    // The broker must hold the message before the companion starts, or it would not be handed over
    // on subscribing.
    ASSERT_TRUE(watcher.waitFor(status, huge, 20s));
    Host host(brokerLines(broker.port()));
    const auto exporter = startExport(host.config, host.dir.path + "export");
    // Subscribed to the configs alone, so the large messages do not come this way.
    Subscriber configs(broker.port(), "homeassistant/sensor/#", user, password);
    ASSERT_TRUE(eventually([&] { return configs.payloads(config0).size() == 1; }, 10s)) << exporter->err();
    // Home Assistant's "online" after each comes behind it on the companion's link: once
    // the companion has republished, the message before it was handed over or dropped.
    const auto onlineAfter = [&](const std::string& what) {
        // The count is taken before "online" is sent, so a config above it belongs to this
        // request. An ASSERT in here leaves just the lambda and not the test.
        const std::size_t before = configs.payloads(config0).size();
        ASSERT_TRUE(burst(broker.port(), status, "online", 1));
        EXPECT_TRUE(eventually([&] { return configs.payloads(config0).size() > before; }, 20s))
            << what << ": " << exporter->err();
    };
    onlineAfter("the retained one");
    // And one while it is subscribed.
    ASSERT_TRUE(burst(broker.port(), status, huge, 1));
    ASSERT_TRUE(watcher.waitFor(status, huge, 20s));
    onlineAfter("the live one");
    // The peak and not the present size: a buffer taken for one message and freed again would
    // still show. At 60 MiB it would be far above the 16 MiB allowed below.
    const long peak = rssKiB(exporter->pid(), "VmHWM");
    std::cout << "figure: peak RSS " << peak << " KiB after two messages of 60 MiB on " << status << std::endl;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) // their own memory: RSS tells nothing there
    if (std::string_view(FLOWMETERS_EMULATOR).empty()) { // nor the emulator's, whose process is measured
        EXPECT_LT(peak, 16 * 1024) << "KiB";
    }
#endif
    // The link stayed up throughout, on MQTT 5.
    EXPECT_EQ(count(exporter->out(), connectedLine(broker.port())), 1) << exporter->out();
    // In MQTT 5 a client can state the largest packet it accepts, and the broker then drops a
    // larger one for it. MQTT 3.1.1 has no such limit, so the version matters here.
    EXPECT_NE(broker.log().find("as flowmeters-export-pumphouse (p5,"), std::string::npos) << broker.log();
    exporter->signal(SIGTERM);
    EXPECT_EQ(exporter->wait(5s), 0);
    EXPECT_EQ(exporter->err(), "");
}

// The test plays the broker itself: it refuses the first connection for its protocol version,
// accepts the second and reads from it until something is published.
TEST(ExportMqtt, ABrokerOfMqtt311AloneIsServedOnIt)
{
    // A broker that answers an MQTT 5 CONNECT as one of 3.1.1 does (CONNACK 1,
    // unacceptable protocol version) and takes a 3.1.1 one: no such mosquitto exists.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const int port = ntohs(address.sin_port);
    Host host("mqtt_host = 127.0.0.1\nmqtt_port = " + std::to_string(port) + "\n");
    const auto exporter = startExport(host.config, host.dir.path + "export");
    // On Linux this timeout limits accept as well as recv, so an exporter that does not connect
    // makes the test fail after 10 s and not hang.
    const timeval limit{10, 0};
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Each connection's first packet, read whole; 0 for none.
    const auto read = [&](int s, std::string& body) {
        unsigned char kind = 0, byte = 0;
        std::size_t length = 0;
        if (::recv(s, &kind, 1, MSG_WAITALL) != 1)
            return 0;
        // The reverse of packet: each byte adds seven bits, lowest first, until one comes without
        // 0x80. 0xC1 0x02 gives 65 + 2 * 128 = 321.
        for (int shift = 0; ::recv(s, &byte, 1, MSG_WAITALL) == 1; shift += 7) {
            length |= static_cast<std::size_t>(byte & 0x7f) << shift;
            if (!(byte & 0x80))
                break;
        }
        body.assign(length, '\0');
        // A body cut short counts as no packet and gives 0, which no valid MQTT packet has as its
        // first byte.
        return length == 0 || ::recv(s, body.data(), length, MSG_WAITALL) == static_cast<ssize_t>(length) ? int(kind) : 0;
    };
    std::vector<int> levels;
    int kept = -1;
    std::string published;
    for (int k = 0; k < 2; ++k) {
        const int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(s, 0) << exporter->err();
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string body;
        ASSERT_EQ(read(s, body), 0x10) << "a CONNECT first";
        ASSERT_GT(body.size(), 6u);
        // Bytes 0 and 1 are the length of the name and 2 to 5 the name, so the level is byte 6: 5
        // for MQTT 5 and 4 for 3.1.1. The check above makes sure that it is there.
        levels.push_back(body[6]); // after the protocol's name, "MQTT" with its length
        // The last byte is the return code: 0 accepts level 4, 1 refuses any other.
        const char connack[] = {0x20, 2, 0, static_cast<char>(levels.back() == 4 ? 0 : 1)};
        ::send(s, connack, sizeof connack, MSG_NOSIGNAL);
        if (levels.back() != 4) {
            ::close(s);
            continue;
        }
        // Left open after the loop, so the exporter stays connected while its output is checked.
        kept = s;
        // The low four bits of a PUBLISH's first byte are flags and are masked off. Its body
        // starts with the topic's length in two bytes, high byte first, so published receives the
        // topic without the payload.
        for (int kind; (kind = read(s, body)) != 0 && published.empty();)
            if ((kind & 0xf0) == 0x30)
                published = body.substr(2, static_cast<unsigned char>(body[0]) << 8 | static_cast<unsigned char>(body[1]));
        break;
    }
    // MQTT 5 must be tried first, and the next connection must already use 3.1.1.
    EXPECT_EQ(levels, (std::vector<int>{5, 4}));
    EXPECT_TRUE(eventually([&] { return exporter->out().ends_with(connectedLine(port)); }, 5s)) << exporter->out();
    EXPECT_TRUE(published.starts_with("homeassistant/") || published.starts_with(prefix)) << published;
    // Read before the connection is closed below, as a lost link is reported on the same stream.
    EXPECT_EQ(exporter->err(), "flowmeters-export: connect to MQTT broker: '127.0.0.1:" + std::to_string(port)
                                   + "': MQTT 5 refused; going on with MQTT 3.1.1, on which the broker may send messages "
                                     "of any size\n");
    if (kept >= 0) // a stop then waits for no acknowledgement of "offline"
        ::close(kept);
    ::close(listener);
    exporter->signal(SIGTERM);
    EXPECT_EQ(exporter->wait(5s), 0);
}
