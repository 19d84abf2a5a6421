// What a daemon meets in years on a board: kills at any moment, a full disk, refused
// writes, links in its data directory, a clock and totals that grow large.
#include "binary.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The whole text is one number as the daemon writes it: no empty or partial file.
bool isNumber(const std::string& text)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size();
}

int envInt(const char* name, int fallback)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::atoi(value) : fallback;
}

} // namespace

namespace {

// One shard of kill cycles, in directories of its own: meter 0 gets its pulses at once
// right after start-up, so a kill either comes after the first update, which counted
// all of them, or before it, which costs exactly them; meter 1 gets a train that a kill
// cuts. Each cycle mostly waits for the daemon's first update.
void killCycles(unsigned seed, const std::string& work, const std::string& data, int cycles, std::string& said)
{
    writeFile(work + "settings.txt", settings(2, "17,27", "4.5,1,3,3,0"));
    const auto reading = [&](const char* stem, int m) {
        return std::strtod(readFile(data + stem + "_" + std::to_string(m) + ".txt").c_str(), nullptr);
    };
    std::mt19937 random(seed);
    long long fed[2] = {0, 0}, lostPulses = 0;
    double last[2] = {0, 0};
    int survived = 0, beforeUpdate = 0;
    for (int c = 0; c < cycles; ++c) {
        const int pulses = 27 + static_cast<int>(random() % 270);
        const int killAfterMs = 850 + static_cast<int>(random() % 450);
        {
            Daemon daemon(work, data);
            daemon.send("17 " + std::to_string(pulses));
            daemon.send("27 270 2000");
            // From the end of the echo: the first update comes about 1001 ms later,
            // however slowly the process started.
            ASSERT_TRUE(daemon.waitUntil([&] { return lines(daemon.out()) == 8; }, 10s)) << daemon.err();
            daemon.run(std::chrono::milliseconds(killAfterMs));
            ASSERT_TRUE(daemon.running()) << daemon.err();
            daemon.kill();
            ASSERT_EQ(daemon.err(), "");
        }
        fed[0] += pulses;
        fed[1] += 270;
        for (int m = 0; m < 2; ++m) {
            for (const char* stem : {"totalFlow", "totalFlowS", "flowRate"}) {
                const std::string path = data + stem + "_" + std::to_string(m) + ".txt";
                if (exists(path)) {
                    ASSERT_TRUE(isNumber(readFile(path))) << path << ": '" << readFile(path) << "'";
                }
            }
            // No file yet: killed before the first update ever.
            const bool written = exists(data + "totalFlowS_" + std::to_string(m) + ".txt");
            const double total = written ? reading("totalFlowS", m) : 0.0;
            ASSERT_GE(total, last[m]) << "cycle " << c;
            // Never more than was fed, however slow the build: rate and volume share one
            // clock reading. The rate is single precision.
            ASSERT_LE(total * 270, fed[m] * (1 + 1e-6)) << "cycle " << c;
            if (m == 0) {
                const double counted = (total - last[m]) * 270;
                const bool none = std::abs(counted) < 0.01, all = std::abs(counted - pulses) < 0.01;
                ASSERT_TRUE(none || all) << "cycle " << c << " counted " << counted << " of " << pulses;
                if (none) {
                    ++beforeUpdate;
                    lostPulses += pulses;
                }
            }
            last[m] = total;
        }
        ++survived;
    }
    EXPECT_EQ(survived, cycles);
    // Both sides of the first update were hit.
    EXPECT_GT(beforeUpdate, 0);
    EXPECT_LT(beforeUpdate, cycles);
    said = "kills: " + std::to_string(survived) + " survived; meter 0: " + std::to_string(fed[0]) + " pulses fed, "
         + std::to_string(std::lround(last[0] * 270)) + " counted, " + std::to_string(lostPulses)
         + " lost in the " + std::to_string(beforeUpdate) + " kills that came before an update; meter 1: "
         + std::to_string(fed[1]) + " fed, " + std::to_string(std::lround(last[1] * 270)) + " counted\n";
}

} // namespace

// Four shards side by side, as their cycles mostly wait: one test's time, not four.
TEST_F(Binary, KillsNeverLoseOrCorruptAStoredTotal)
{
    const int cycles = envInt("FLOWMETERS_KILL_CYCLES", 75);
    constexpr int shards = 4;
    std::string said[shards];
    std::vector<std::thread> running;
    for (int k = 0; k < shards; ++k) {
        const std::string dir = root.path + "shard" + std::to_string(k + 1) + "/";
        std::filesystem::create_directories(dir + "work");
        std::filesystem::create_directories(dir + "data");
        running.emplace_back(killCycles, static_cast<unsigned>(k + 1), dir + "work/", dir + "data/", cycles,
                             std::ref(said[k]));
    }
    for (std::thread& t : running)
        t.join();
    for (const std::string& line : said)
        std::cout << line;
}

TEST_F(Binary, FullDiskKeepsTheOldReadingsAndReportsOnce)
{
    writeSettings(settings(1, "17", "4.5,1,3,3,0"));
    Daemon daemon(work, data, DataDir::tinyFs);
    const std::string dir = daemon.dataPath();
    daemon.send("17 270");
    ASSERT_TRUE(daemon.waitUntil([&] { return near(reading("totalFlowS", 0, dir), 1); }, 5s)) << daemon.err();
    const std::string filler = dir + "filler";
    const auto fill = [&] {
        int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ASSERT_GE(fd, 0);
        const std::string chunk(4096, 'x');
        while (::write(fd, chunk.data(), chunk.size()) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        ::close(fd);
    };
    const auto snapshot = [&] {
        std::string all;
        for (const char* stem : {"totalFlow", "totalFlowS", "flowRate"})
            all += readFile(dir + stem + "_0.txt") + "|";
        return all;
    };
    fill();
    const std::string before = snapshot();
    daemon.send("17 270");
    daemon.run(3500ms);
    EXPECT_EQ(snapshot(), before);
    const std::string report = "flowmeters: write reading file: '/var/lib/morvane/flowmeters/totalFlow_0.txt': "
                               "No space left on device\n"
                               "flowmeters: write reading file: '/var/lib/morvane/flowmeters/totalFlowS_0.txt': "
                               "No space left on device\n"
                               "flowmeters: write reading file: '/var/lib/morvane/flowmeters/flowRate_0.txt': "
                               "No space left on device\n";
    // Each file once, in whatever order: an update under way while the disk fills has
    // written its first files, and its last is the first said.
    const auto sortedLines = [](const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    EXPECT_EQ(sortedLines(daemon.err()), sortedLines(report)) << daemon.err();
    EXPECT_FALSE(exists(dir + "totalFlowS_0.txt.new"));

    // Space returns: the readings catch up, silently.
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    EXPECT_TRUE(daemon.waitUntil([&] { return near(reading("totalFlowS", 0, dir), 2); }, 3s));
    EXPECT_EQ(sortedLines(daemon.err()), sortedLines(report)) << daemon.err();

    // Full again after a success: reported again, once.
    fill();
    daemon.run(3500ms);
    EXPECT_EQ(sortedLines(daemon.err()), sortedLines(report + report)) << daemon.err();
    EXPECT_TRUE(daemon.running());
}

TEST_F(Binary, LinksInTheDataDirectoryAreReplacedNotFollowed)
{
    writeSettings(settings(1, "17", "4.5,1,3,3,0"));
    const std::string outside = root.path + "outside.txt";
    writeFile(outside, "precious");
    ASSERT_EQ(::symlink(outside.c_str(), (data + "totalFlow_0.txt").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (data + "flowRate_0.txt").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (data + "totalFlowS_0.txt.new").c_str()), 0);
    Daemon daemon(work, data);
    daemon.send("17 270");
    EXPECT_TRUE(daemon.waitUntil([&] { return near(reading("totalFlowS", 0), 1); }, 5s));
    daemon.run(1100ms);
    EXPECT_EQ(readFile(outside), "precious");
    for (const char* stem : {"totalFlow", "totalFlowS", "flowRate"}) {
        struct stat st;
        ASSERT_EQ(::lstat((data + stem + "_0.txt").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << stem;
    }
    EXPECT_FALSE(exists(data + "totalFlowS_0.txt.new"));
    EXPECT_EQ(daemon.err(), "");
}

TEST_F(Binary, DataDirectoryMayBeALinkItsOwnerMade)
{
    writeSettings(settings(1, "17", "4.5,1,3,3,0"));
    Daemon daemon(work, data, DataDir::link);
    daemon.send("17 540");
    EXPECT_TRUE(daemon.waitUntil([&] { return near(reading("totalFlowS", 0), 2); }, 5s)) << daemon.err();
    EXPECT_EQ(daemon.err(), "");
}

// A float total stops at 16777216 litres for increments below a litre.
TEST_F(Binary, LargeStoredTotalKeepsGrowingByTenthsOfALitre)
{
    writeSettings(settings(1, "17", "4.5,1,3,3,0"));
    writeFile(data + "totalFlowS_0.txt", "16777216");
    Daemon daemon(work, data);
    daemon.send("17 27"); // 0.1 litre
    EXPECT_TRUE(daemon.waitUntil([&] { return reading("totalFlowS", 0) > 16777216.05; }, 5s));
    EXPECT_NEAR(reading("totalFlowS", 0), 16777216.1, 1e-6);
    daemon.send("17 27");
    EXPECT_TRUE(daemon.waitUntil([&] { return reading("totalFlowS", 0) > 16777216.15; }, 5s));
    EXPECT_NEAR(reading("totalFlowS", 0), 16777216.2, 1e-6);
}
