// The companion's reader of the daemon's reading files, in-process on real files: what
// the daemon writes is taken, anything else is refused and said once per file.
#include "config/numbers.h"
#include "export/meters.h"
#include "fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <sys/stat.h>

namespace {

using namespace std::string_literals;

struct Case {
    std::string content;
    double value;     // when taken
    std::string said; // the refusal; empty: taken
};

} // namespace

TEST(ExportReadingFiles, OnlyNumbersAsTheDaemonWritesThemAreTaken)
{
    const Case cases[] = {
        {"12.5", 12.5, ""},
        {"0", 0, ""},
        {"-0", 0, ""},
        {"-3.25", -3.25, ""},
        {"1e+20", 1e20, ""},
        {"1.5e-07", 1.5e-7, ""},
        {"1e5", 1e5, ""},                  // a hand edit's exponent without a sign
        {"7\n", 7, ""},                    // echo 7 > file
        {"123456789012345", 123456789012345, ""},
        {std::string(63, '1'), 1.1111111111111111e62, ""}, // the longest taken
        {"77abc", 0, "not a number"},
        {"12\0 34"s, 0, "not a number"},
        {"0x1p4", 0, "not a number"},
        {"0X10", 0, "not a number"},
        {" 5", 0, "not a number"},
        {"+5", 0, "not a number"},
        {"5\n\n", 0, "not a number"},
        {"5\r\n", 0, "not a number"},
        {"5.", 0, "not a number"},
        {".5", 0, "not a number"},
        {"1e", 0, "not a number"},
        {"1E5", 0, "not a number"},
        {"--1", 0, "not a number"},
        {"", 0, "not a number"},
        {"1,5", 0, "not a number"},
        {"nan", 0, "not a finite number"},
        {"-nan\n", 0, "not a finite number"},
        {"inf", 0, "not a finite number"},
        {"infinity", 0, "not a number"},
        {"1e999", 0, "out of range"},
        {std::string(64, '1'), 0, "longer than 63 characters"},
        {"1" + std::string(100, '0'), 0, "longer than 63 characters"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string total = dir.path + "totalFlowS_0.txt";
        writeFile(total, c.content);
        writeFile(dir.path + "flowRate_0.txt", "0.5");
        for (int pass = 0; pass < 2; ++pass) {
            testing::internal::CaptureStderr();
            const MeterReading r = readMeter(dir.path.substr(0, dir.path.size() - 1), 0);
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(r.present, c.said.empty()) << c.content;
            if (c.said.empty()) {
                EXPECT_DOUBLE_EQ(r.litres, c.value) << c.content;
                EXPECT_EQ(err, "") << c.content;
            } else // once per file, until it is read again
                EXPECT_EQ(err, pass == 0 ? "flowmeters: read reading file: '" + total + "': " + c.said + "\n" : "")
                    << c.content;
        }
    }
}

TEST(ExportReadingFiles, EveryNumberTheDaemonWritesIsTakenBack)
{
    // formatNumber's texts at the digits of each file, over signs and magnitudes.
    for (int digits : {6, storedTotalDigits})
        for (double value : {0.0, 1.0, -1.0, 0.1, 123.456, 1e-300, 4.9e-324, 1e15, 1e16, -2.5e21,
                             std::numeric_limits<double>::max(), std::nextafter(1.0, 2.0)}) {
            const std::string text = numberText(value, digits);
            EXPECT_EQ(readingFault(text), nullptr) << text;
        }
}

TEST(ExportReadingFiles, EachMetersFilesAndItsSetTotalMarkAreKnownByName)
{
    const std::pair<const char*, int> names[] = {
        {"totalFlowS_3.txt", 3}, {"totalFlow_0.txt", 0}, {"flowRate_9.txt", 9}, {"totalSet_4.txt", 4},
        {"totalSet_4.txt.new", -1}, {"totalFlowS_3.txt.new", -1}, {"totalSet_12.txt", -1}, {"totalSet_.txt", -1},
        {"totals.bin", -1}, {"flowRate_a.txt", -1},
    };
    for (const auto& [name, meter] : names) {
        EXPECT_EQ(readingFileMeter(name), meter) << name;
        EXPECT_EQ(setMarkFile(name), meter >= 0 && std::string(name).starts_with("totalSet_")) << name;
    }
}

// The mark as the main loop reads it when its file is seen: its time and total, none
// when it is missing or no file, and the last one kept while it holds no number yet.
TEST(ExportReadingFiles, TheSetTotalMarkIsTakenWithItsTimeAndKeptWhileBeingWritten)
{
    TempDir dir;
    const std::string mark = dir.path + "totalSet_2.txt";
    const auto setTime = [&](double at) {
        const timespec times[2] = {{static_cast<time_t>(at), 250000000}, {static_cast<time_t>(at), 250000000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, mark.c_str(), times, 0), 0);
    };
    MeterReading r;
    EXPECT_TRUE(readSetMark(dir.path, 2, r));
    EXPECT_EQ(r.markTime, -1);

    writeFile(mark, "5000\n");
    setTime(1000);
    EXPECT_TRUE(readSetMark(dir.path, 2, r));
    EXPECT_EQ(r.markTime, 1000.25);
    EXPECT_EQ(r.markLitres, 5000);

    // Being written by hand: no number yet; the mark read before stands, to be read again.
    writeFile(mark, "");
    setTime(1001);
    EXPECT_FALSE(readSetMark(dir.path, 2, r));
    EXPECT_EQ(r.markTime, 1000.25);
    EXPECT_EQ(r.markLitres, 5000);
    writeFile(mark, "12.5\n");
    setTime(1002);
    EXPECT_TRUE(readSetMark(dir.path, 2, r));
    EXPECT_EQ(r.markTime, 1002.25);
    EXPECT_EQ(r.markLitres, 12.5);

    std::filesystem::remove(mark);
    std::filesystem::create_directory(mark);
    EXPECT_TRUE(readSetMark(dir.path, 2, r));
    EXPECT_EQ(r.markTime, -1);
}
