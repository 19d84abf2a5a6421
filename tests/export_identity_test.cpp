// flowmeters-export's identity: SHA-256 and HMAC on their published vectors, the
// app-specific machine id against systemd's own tool, the fallback to the host name,
// and two boards left at the same host name on one real broker.
#include "export_tools.h"

#include "config/message.h"
#include "export/exportconfig.h"
#include "export/machineid.h"
#include "export/sha256.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Writes each byte as two lower-case digits and keeps a leading zero (0x0b gives "0b"), so that a
// digest compares as text with the published strings.
std::string hex(const Digest& digest)
{
    std::string text;
    for (const std::uint8_t byte : digest) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", byte);
        text += two;
    }
    return text;
}

// The host name as the tests expect it inside ids: passed through topicSafe, because
// completeIdentity's results are compared with it as it stands.
std::string hostName()
{
    // Zeroed, and one byte is held back in the call below, so the text ends in a null even when
    // gethostname cuts a long name and writes none.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return topicSafe(host);
}

int count(const std::string& text, const std::string& part)
{
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// machineIdFile pointed at a file of the test's, and messages under the companion's
// name, until the end of the test.
struct MachineIdAt {
    // Changes two globals that the code under test reads. One object at a time: the destructor
    // puts back the fixed defaults, not the values found here, so an inner object would undo an
    // outer one.
    explicit MachineIdAt(const std::string& path)
    {
        machineIdFile = path;
        messageProgram = "flowmeters-export";
    }
    ~MachineIdAt()
    {
        machineIdFile = "/etc/machine-id";
        messageProgram = "flowmeters";
    }
};

} // namespace

TEST(ExportIdentity, Sha256AndHmacGiveThePublishedDigests)
{
    // Padding adds one byte and an 8-byte length. 55 bytes thus fill one 64-byte block exactly (55
    // + 1 + 8), 56 need a second, and 119 fill two (119 + 9 = 128). A million bytes are 15625
    // whole blocks, which leaves the padding a block of its own.
    const struct {
        std::string data, digest;
    } hashes[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // Around the block and padding boundaries.
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& h : hashes)
        EXPECT_EQ(hex(sha256(h.data)), h.digest) << h.data.size();
    // RFC 4231 cases 1, 2 and 6 (a key longer than a block).
    const struct {
        // HMAC pads a short key with zeros to the 64-byte block, as with the 4 bytes of "Jefe";
        // the 131-byte key is first hashed to 32 bytes and then padded.
        std::string key, data, digest;
    } macs[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& m : macs)
        EXPECT_EQ(hex(hmacSha256(m.key, m.data)), m.digest) << m.data;
}

TEST(ExportIdentity, DeviceIdIsWhatSystemdDerivesForTheApp)
{
    NEED(FLOWMETERS_SYSTEMD_ID128);
    std::string why;
    // An empty result means that no id could be derived, with the reason in why. That depends on
    // the machine the test runs on, so it ends as a skip and not as a failure.
    const std::string id = appSpecificMachineId(why);
    if (id.empty())
        GTEST_SKIP() << "this machine's /etc/machine-id: " << why;
    std::string said;
    ASSERT_EQ(shell(std::string(FLOWMETERS_SYSTEMD_ID128) + " machine-id --app-specific=" + exportAppId, &said), 0) << said;
    EXPECT_EQ(id + "\n", said);
    // The derived id must not be a piece of the file's own text, which would mean that the raw
    // machine id had been handed on.
    const std::string raw = readFile("/etc/machine-id");
    EXPECT_EQ(raw.find(id), std::string::npos);

    // deviceId is left empty, so completeIdentity fills it from the machine id and builds the
    // client id on it; the display name takes the host name instead.
    ExportConfig config;
    config.mqttHost = "127.0.0.1";
    completeIdentity(config);
    EXPECT_EQ(config.deviceId, id);
    EXPECT_EQ(config.mqttClientId, "flowmeters-export-" + id);
    EXPECT_EQ(config.deviceName, "Flow meters " + hostName());
}

// Puts each kind of file at the path in turn and completes a fresh config with and without MQTT.
// The id is the same both ways; only the warning depends on MQTT.
TEST(ExportIdentity, WithoutAMachineIdTheHostNameServesAndThatIsSaidOnce)
{
    TempDir dir;
    const std::string path = dir.path + "machine-id";
    const std::string fallback = "; device_id and the MQTT client id come from the host name '" + hostName()
                                 + "', which other hosts may share: set device_id\n";
    const struct {
        std::string make; // "text:<content>", "dir", "fifo" or "none"
        std::string why;  // empty: an id
    } cases[] = {
        {"text:0123456789abcdef0123456789abcdef\n", ""},
        {"text:01234567-89ab-cdef-0123-456789ABCDEF", ""}, // a UUID's form, as systemd takes it
        {"none", "No such file or directory"},
        {"dir", "a directory, not a regular file"},
        {"fifo", "a FIFO, not a regular file"},
        {"text:", "holds no machine id (32 hex digits)"},
        {"text:uninitialized\n", "holds no machine id (32 hex digits)"},
        {"text:00000000000000000000000000000000\n", "holds no machine id (32 hex digits)"},
        {"text:0123456789abcdef0123456789abcdeg\n", "holds no machine id (32 hex digits)"},
    };
    MachineIdAt at(path);
    for (const auto& c : cases) {
        // Takes away whatever the case before left, be it a file, a directory or a FIFO, and
        // raises no error when nothing is there.
        std::filesystem::remove_all(path);
        if (c.make.starts_with("text:"))
            writeFile(path, c.make.substr(5));
        else if (c.make == "dir")
            std::filesystem::create_directory(path);
        else if (c.make == "fifo") {
            // Opening a FIFO for reading blocks while nothing writes to it, so this case would
            // hang if the kind of file were found out only after a plain open.
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        }
        for (const bool mqtt : {true, false}) {
            ExportConfig config;
            if (mqtt)
                config.mqttHost = "127.0.0.1";
            // Capturing starts just before the call and is collected just after it, so said holds
            // this call's output alone; gtest takes no second capture while one is running.
            testing::internal::CaptureStderr();
            completeIdentity(config);
            const std::string said = testing::internal::GetCapturedStderr();
            if (c.why.empty()) {
                EXPECT_EQ(said, "");
                EXPECT_EQ(config.deviceId.size(), 32u);
                EXPECT_EQ(config.deviceId.find_first_not_of("0123456789abcdef"), std::string::npos);
                // Counted without dashes, digit 12 is the first of a UUID's third group, the
                // version, and digit 16 the first of the fourth, whose top two bits 10 leave 8, 9,
                // a or b.
                EXPECT_EQ(config.deviceId[12], '4') << "version 4";
                EXPECT_NE(std::string("89ab").find(config.deviceId[16]), std::string::npos) << "RFC 4122 variant";
                // The two forms of one id give one device.
                EXPECT_EQ(config.deviceId, "578406801b0848dbaeea7636408e754b") << c.make;
            } else {
                EXPECT_EQ(config.deviceId, hostName()) << c.make;
                // Said where it matters: without MQTT no id goes anywhere.
                EXPECT_EQ(said, mqtt ? "flowmeters-export: machine id: '" + path + "': " + c.why + fallback : "")
                    << c.make;
            }
            EXPECT_EQ(config.mqttClientId, "flowmeters-export-" + config.deviceId);
            EXPECT_EQ(config.deviceName, "Flow meters " + hostName());
        }
    }
    // An id in the file is the user's choice: the machine id is not read.
    std::filesystem::remove_all(path);
    // With the file gone, a look at the machine id would give the warning checked above; the empty
    // stderr shows that there was none. The display name now follows the chosen id rather than the
    // host name.
    ExportConfig chosen;
    chosen.mqttHost = "127.0.0.1";
    chosen.deviceId = "pumphouse";
    testing::internal::CaptureStderr();
    completeIdentity(chosen);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(chosen.deviceName, "Flow meters pumphouse");
    EXPECT_EQ(chosen.mqttClientId, "flowmeters-export-pumphouse");
}

TEST(ExportIdentity, TwoBoardsAtTheSameHostNameShareABrokerWithoutKickingEachOther)
{
    NEED(FLOWMETERS_MOSQUITTO);
    // Each board in namespaces of its own: the image's host name, its own machine id
    // bound over /etc/machine-id, which must exist to be bound over.
    if (!exists("/etc/machine-id"))
        GTEST_SKIP() << "no /etc/machine-id to bind a board's id over";
    TempDir brokerDir;
    Broker broker(brokerDir.path);
    const std::vector<std::string> ids = {"0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210"};
    std::vector<std::unique_ptr<TempDir>> boards;
    std::vector<std::unique_ptr<Process>> runs;
    std::vector<std::string> expected;
    for (const std::string& id : ids) {
        boards.push_back(std::make_unique<TempDir>());
        const std::string dir = boards.back()->path;
        std::filesystem::create_directory(dir + "data");
        writeFile(dir + "machine-id", id + "\n");
        writeFile(dir + "settings.txt", daemonSettings(1, 1, 3, 2));
        publishReading(dir + "data/", 0, "7", "0");
        // No device_id is set, so the topics and the client id depend on the machine id bound
        // below.
        writeFile(dir + "export.conf", "settings_file = " + dir + "settings.txt\ndata_directory = " + dir
                                           + "data\nprometheus_directory =\nhttp_address =\nmqtt_host = 127.0.0.1\nmqtt_port = "
                                           + std::to_string(broker.port()) + "\n");
        ::chmod((dir + "export.conf").c_str(), 0600);
        // sh takes the argument after the script as $0, the file to bind, and the rest, appended
        // later, as "$@". exec lets the program take the shell's place. Private propagation keeps
        // the bind mount inside this namespace, and a failed step stops the chain before the
        // program starts.
        std::vector<std::string> argv = {"unshare", "--mount", "--uts", "--propagation", "private", "sh", "-c",
                                         "mount --bind \"$0\" /etc/machine-id && hostname raspberrypi && exec \"$@\"",
                                         dir + "machine-id"};
        // Mounting and setting the host name need root; an ordinary user gets it inside a new user
        // namespace. The option goes directly after "unshare", ahead of the command.
        if (::geteuid() != 0)
            argv.insert(argv.begin() + 1, "--map-root-user");
        // What systemd's tool says for this board, where it is found.
        if (!std::string(FLOWMETERS_SYSTEMD_ID128).empty()) {
            std::string command;
            // Single quotes keep the outer shell from expanding $0 and "$@", which are meant for
            // the inner sh.
            for (const std::string& a : argv)
                command += "'" + a + "' ";
            std::string said;
            ASSERT_EQ(shell(command + FLOWMETERS_SYSTEMD_ID128 + " machine-id --app-specific=" + exportAppId, &said), 0)
                << said;
            expected.push_back(said.substr(0, said.find('\n')));
        } else {
            MachineIdAt at(dir + "machine-id");
            std::string why;
            expected.push_back(appSpecificMachineId(why));
        }
        argv.push_back(FLOWMETERS_EXPORT_BINARY);
        argv.push_back(dir + "export.conf");
        runs.push_back(std::make_unique<Process>(argv, dir + "export"));
    }
    Subscriber subscriber(broker.port(), "#");
    for (const std::string& id : expected)
        ASSERT_TRUE(subscriber.waitFor("flowmeters/" + id + "/meter/0/total", "7", 5s)) << runs[0]->err() << runs[1]->err();
    // One client id would have the broker drop the older connection at each connect.
    std::this_thread::sleep_for(2500ms);
    std::set<std::string> uniqueIds;
    for (std::size_t b = 0; b < runs.size(); ++b) {
        EXPECT_EQ(count(runs[b]->out(), "connected to MQTT broker"), 1) << runs[b]->out() << runs[b]->err();
        EXPECT_NE(runs[b]->out().find("client flowmeters-export-" + expected[b] + ", topics flowmeters/" + expected[b]),
                  std::string::npos)
            << runs[b]->out();
        EXPECT_EQ(runs[b]->err(), "");
        // A connection dropped by the broker would have its last will sent, and "offline" and a
        // second "online" would stand here.
        EXPECT_EQ(subscriber.payloads("flowmeters/" + expected[b] + "/availability"), std::vector<std::string>{"online"});
    }
    for (const Received& r : subscriber.messages()) {
        for (const std::string& id : ids) // the raw ids go nowhere
            EXPECT_EQ((r.topic + r.payload).find(id), std::string::npos) << r.topic;
        if (!r.topic.ends_with("/config") || r.payload.empty()) // empty: the removal of a rule that is off
            continue;
        const auto c = nlohmann::json::parse(r.payload);
        uniqueIds.insert(c["unique_id"].get<std::string>());
        EXPECT_EQ(c["device"]["name"], "Flow meters raspberrypi");
    }
    EXPECT_EQ(uniqueIds.size(), 6u); // total, rate and continuous flow, per board
    EXPECT_NE(expected[0], expected[1]);
}
