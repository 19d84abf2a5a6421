/*
 * Covers the three reading files of a meter and the totals read back at start-up.
 * writeReadingFiles takes the values from the shared state arrays and puts each file in place by
 * way of a neighbour ending in .new, which lets a failed write leave the old file untouched.
 * loadStoredTotals later restores totalFlowS from the files, with readStoredTotal judging the
 * content of each.
 */
#include "files/readings.h"

#include "config/startuperror.h"
#include "fixture.h"
#include "state/state.h"

#include <cmath>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

class Readings : public Fresh {
protected:
    std::string path(const char* stem, int meter)
    {
        return data.path + stem + "_" + std::to_string(meter) + ".txt";
    }
};

TEST_F(Readings, WritesThreeNumbersWithoutNewline)
{
    totalFlow[3] = 12.5f;
    // The running total needs more than the six digits that suffice for the rate; at six this
    // value would be stored as 1.23457e+06.
    totalFlowS[3] = 1234567.25;
    flowRate[3] = 158.520477f;
    writeReadingFiles(3);
    EXPECT_EQ(readFile(path("totalFlow", 3)), "12.5");
    EXPECT_EQ(readFile(path("totalFlowS", 3)), "1234567.25");
    EXPECT_EQ(readFile(path("flowRate", 3)), "158.52");
    // The intermediate file must be gone once the new content is in place.
    EXPECT_FALSE(exists(path("totalFlow", 3) + ".new"));
}

TEST_F(Readings, NewFilesGetTheDefaultPermissions)
{
    const mode_t old = ::umask(022);
    // The mask belongs to the whole process, so it is put back before an assertion can leave the
    // test. With 022 masked out, 0666 becomes 0644.
    writeReadingFiles(0);
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::stat(path("flowRate", 0).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Readings, ReplacesALinkInsteadOfWritingThroughIt)
{
    TempDir elsewhere;
    const std::string target = elsewhere.path + "precious";
    writeFile(target, "keep");
    ASSERT_EQ(::symlink(target.c_str(), path("totalFlow", 0).c_str()), 0);
    // Two links lead to the same target: one at a final name and one at an intermediate name.
    // Writing through either would overwrite "keep".
    ASSERT_EQ(::symlink(target.c_str(), (path("flowRate", 0) + ".new").c_str()), 0);
    totalFlow[0] = 1;
    flowRate[0] = 2;
    writeReadingFiles(0);
    EXPECT_EQ(readFile(target), "keep");
    EXPECT_EQ(readFile(path("totalFlow", 0)), "1");
    EXPECT_EQ(readFile(path("flowRate", 0)), "2");
    struct stat st;
    // lstat looks at the name itself; stat would follow a link and report a regular file either
    // way.
    ASSERT_EQ(::lstat(path("totalFlow", 0).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(Readings, FailureKeepsTheOldFileAndIsReportedOnceUntilItWorksAgain)
{
    totalFlow[1] = 5;
    writeReadingFiles(1);
    // A directory where the new file must go makes every attempt fail.
    const std::string blocker = path("totalFlow", 1) + ".new";
    ASSERT_EQ(::mkdir(blocker.c_str(), 0755), 0);
    totalFlow[1] = 6;
    const std::string report = "flowmeters: write reading file: '" + path("totalFlow", 1) + "': File exists\n";
    testing::internal::CaptureStderr();
    writeReadingFiles(1);
    // The second failure in a row adds no line, so a lasting fault does not flood standard error.
    writeReadingFiles(1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), report);
    EXPECT_EQ(readFile(path("totalFlow", 1)), "5");
    EXPECT_EQ(readFile(path("totalFlowS", 1)), "0");

    ASSERT_EQ(::rmdir(blocker.c_str()), 0);
    testing::internal::CaptureStderr();
    // Success is silent, but it also ends the suppression, which is why the same fault is reported
    // again further down.
    writeReadingFiles(1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(readFile(path("totalFlow", 1)), "6");

    ASSERT_EQ(::mkdir(blocker.c_str(), 0755), 0);
    testing::internal::CaptureStderr();
    writeReadingFiles(1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), report);
}

TEST_F(Readings, MissingDirectoryIsReportedForEachFile)
{
    dataDirectory = data.path + "missing/";
    testing::internal::CaptureStderr();
    writeReadingFiles(2);
    writeReadingFiles(2);
    const std::string stderrText = testing::internal::GetCapturedStderr();
    for (const char* stem : {"totalFlow", "totalFlowS", "flowRate"})
        EXPECT_NE(stderrText.find("flowmeters: write reading file: '" + data.path + "missing/" + stem
                                  + "_2.txt': No such file or directory\n"),
                  std::string::npos)
            << stderrText;
    // Two rounds with three failing files make six failures but three lines: the suppression is
    // kept for each file, not for the meter or the program.
    EXPECT_EQ(std::count(stderrText.begin(), stderrText.end(), '\n'), 3);
}

TEST_F(Readings, StoredTotalTakesTheLastLine)
{
    // Earlier lines are ignored, so "3\n7" gives 7. A file without any line counts as 0, and 1e39
    // shows that the range is that of a double.
    const struct {
        const char* text;
        double total;
    } cases[] = {
        {"12.5", 12.5}, {"12.5\n", 12.5}, {"3\n7", 7}, {"", 0}, {"1234567", 1234567}, {"1e39", 1e39},
        {"0x10", 16}, {"-2", -2},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        EXPECT_EQ(readStoredTotal(in, "f"), c.total) << c.text;
    }
    std::istringstream nan("nan");
    EXPECT_TRUE(std::isnan(readStoredTotal(nan, "f")));
}

TEST_F(Readings, StoredTotalThatIsNoNumberStopsStartUp)
{
    // "\n" differs from an empty file: it has a line, and that line holds no number. In "3\n\n"
    // the empty last line is the one judged, and the valid 3 before it does not help.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"abc", "flowmeters: stof of f line 1: 'abc': not a number"},
        {"\n", "flowmeters: stof of f line 1: '': not a number"},
        {"3\n\n", "flowmeters: stof of f line 2: '': not a number"},
        {"1e400", "flowmeters: stof of f line 1: '1e400': not a number"},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        try {
            readStoredTotal(in, "f");
            // Without this, a text that was wrongly accepted would pass unnoticed.
            ADD_FAILURE() << c.text;
        } catch (const StartupError& error) {
            EXPECT_EQ(std::string(error.what()), c.error);
        }
    }
}

TEST_F(Readings, StoredTotalsSurviveARestartExactly)
{
    totalFlowMeters = 2;
    totalFlowS[0] = 1234567;
    // This is 16777216.015625, which takes 14 significant digits. A float of that size moves in
    // steps of 2, so the fraction survives only if both the state and the file keep double
    // precision.
    totalFlowS[1] = 16777216.0 + 1.0 / 64;
    writeReadingFiles(0);
    writeReadingFiles(1);
    // Clears the totals from memory, so what is compared below must have come from the files.
    resetState();
    totalFlowMeters = 3; // meter 2 has no file yet
    loadStoredTotals();
    EXPECT_EQ(totalFlowS[0], 1234567.0);
    EXPECT_EQ(totalFlowS[1], 16777216.0 + 1.0 / 64);
    EXPECT_EQ(totalFlowS[2], 0.0);
}
