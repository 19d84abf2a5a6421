// The programs' command lines, on the built binaries: --help and --version answer and
// exit 0 without starting anything; anything else stops the start-up.
#include "fixture.h"

#include <cstdlib>
#include <string>
#include <sys/wait.h>

TEST(CommandLine, HelpAndVersionAnswerAndExitAndAnythingElseIsRefused)
{
    // flowmeters-sim --help started the simulator; flowmeters-export --version failed.
    const std::string sim = std::string(FLOWMETERS_EMULATOR) + " " + FLOWMETERS_SIM;
    const std::string version = FLOWMETERS_VERSION;
    const std::string simUsage = "usage: flowmeters-sim [--help | --version] < pulses";
    const struct {
        std::string program, arguments;
        int status;
        std::string out;   // standard output begins with it
        std::string err;   // all of standard error
    } cases[] = {
        {sim, "--version", 0, "flowmeters-sim " + version + "\n", ""},
        {sim, "--help", 0, simUsage + "\n", ""},
        {sim, "-h", 0, simUsage + "\n", ""},
        {sim, "--chek", 1, "", "flowmeters: argument: '--chek': " + simUsage + "\n"},
        {sim, "--version more", 1, "", "flowmeters: argument: 'more': " + simUsage + "\n"},
        {sim, "settings.txt", 1, "", "flowmeters: argument: 'settings.txt': " + simUsage + "\n"},
#ifdef FLOWMETERS_EXPORT_BINARY
        {FLOWMETERS_EXPORT_BINARY, "--version", 0, "flowmeters-export " + version + "\n", ""},
        {FLOWMETERS_EXPORT_BINARY, "--help", 0, "usage: flowmeters-export [--check] [CONFIG]\n", ""},
        {FLOWMETERS_EXPORT_BINARY, "-h", 0, "usage: flowmeters-export [--check] [CONFIG]\n", ""},
        {FLOWMETERS_EXPORT_BINARY, "--chek", 1, "",
         "flowmeters-export: argument: '--chek': usage: flowmeters-export [--check] [CONFIG]\n"},
#endif
    };
    TempDir dir; // the working directory: a program that started would find no settings here
    for (const auto& c : cases) {
        // timeout: a program that took the flag for nothing would run on.
        const int status = std::system(("cd " + dir.path + " && timeout 20 " + c.program + " " + c.arguments
                                        + " </dev/null >out 2>err")
                                           .c_str());
        const std::string said = c.program + " " + c.arguments;
        ASSERT_TRUE(WIFEXITED(status)) << said;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << said;
        const std::string out = readFile(dir.path + "out");
        EXPECT_EQ(out.substr(0, c.out.size()), c.out) << said;
        if (c.out.empty()) {
            EXPECT_EQ(out, "") << said;
        }
        EXPECT_EQ(readFile(dir.path + "err"), c.err) << said;
    }
}
