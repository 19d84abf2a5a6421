// flowmeters-calibrate: the built program on a running flowmeters-sim, a bucket poured
// at a wrong factor; --write into a meters.conf with other lines; every way it fails;
// and the editing of meters.conf.
#include "binary.h"

#include "calibrate/calibrate.h"

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The built flowmeters-calibrate, its output in files of the directory given.
class Calibrate {
    static inline int runs = 0; // each run's output files its own
public:
    // The run number goes up while out_ is initialised and err_ reuses it, which works because
    // out_ is declared first. The child sends its standard output and error to those two files;
    // the parent returns at once, so a test can feed the daemon while the program runs.
    Calibrate(const std::string& directory, const std::vector<std::string>& args, const std::string& systemctl = "")
        : out_(directory + "calibrate" + std::to_string(++runs) + ".out"),
          err_(directory + "calibrate" + std::to_string(runs) + ".err")
    {
        std::vector<std::string> words;
        // The emulator command is split at blanks and goes in front of the program. When it is
        // empty no word is added, and the program itself becomes argv[0].
        std::istringstream emulator(FLOWMETERS_EMULATOR);
        for (std::string w; emulator >> w;)
            words.push_back(w);
        words.push_back(FLOWMETERS_CALIBRATE);
        words.insert(words.end(), args.begin(), args.end());
        // Made before the fork: the child of a process with threads only opens and execs.
        std::vector<char*> argv;
        // These pointers point into the strings of words, so words must not grow or change between
        // here and the exec.
        for (std::string& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        // Only the child enters this branch, and it never returns to the test: either execvp
        // replaces it or it leaves with 127, which status() then reports as the exit status.
        if (pid_ == 0) {
            const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(err, 2);
            if (!systemctl.empty())
                ::setenv("FLOWMETERS_SYSTEMCTL", systemctl.c_str(), 1);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
    }
    // With status_ set, the process has been reaped and its pid may belong to another process, so
    // it must not be signalled. Otherwise a test that gave up early would leave the program
    // running, and the waitpid keeps it from staying a zombie.
    ~Calibrate()
    {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The exit status once it has ended within timeout.
    std::optional<int> status(std::chrono::milliseconds timeout)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        // Asks every 20 ms until the process ends or the time is up. A status once collected is
        // kept, since a process can be reaped only once, so later calls return it at once.
        while (!status_) {
            int s = 0;
            // WNOHANG makes waitpid return 0 while the process runs. Death by a signal becomes 128
            // plus its number, as in a shell: SIGKILL (9) gives 137, which no test here takes for
            // a normal exit.
            if (::waitpid(pid_, &s, WNOHANG) == pid_)
                status_ = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
            else if (std::chrono::steady_clock::now() > until)
                break;
            else
                std::this_thread::sleep_for(20ms);
        }
        // Empty when the time ran out, so comparing it with an expected status fails instead of
        // blocking the test.
        return status_;
    }
    // Reads the whole output file again every 20 ms. It doesn't notice that the program has ended,
    // so after an early failure it waits out the full timeout; callers print err() to show the
    // reason.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (out().find(text) == std::string::npos && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        // One more read after the loop, so text that arrived during the last sleep still counts.
        return out().find(text) != std::string::npos;
    }
    std::string out() const { return readFile(out_); }
    std::string err() const { return readFile(err_); }

private:
    std::string out_, err_;
    pid_t pid_ = -1;
    // Empty until the process has been reaped; the destructor relies on this to know whether there
    // is still something to kill.
    std::optional<int> status_;
};


// A systemctl that logs its arguments and answers is-active with the status given.
std::string fakeSystemctl(const std::string& directory, int activeStatus)
{
    const std::string path = directory + "systemctl";
    // Each call appends one line with its arguments, so the log shows the calls and their order.
    // Any command other than is-active succeeds.
    writeFile(path, "#!/bin/sh\necho \"$*\" >> '" + directory + "systemctl.log'\n[ \"$1\" = is-active ] && exit "
                        + std::to_string(activeStatus) + "\nexit 0\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

} // namespace

// Two active meters, on GPIO 17 and 27, with the settings' factor 4.5; meters 2 to 9 are inactive.
// No daemon is started here, because some cases need it absent.
class CalibrateBinary : public Binary {
protected:
    void SetUp() override
    {
        Binary::SetUp();
        writeSettings(settings(2, "17,27", "4.5,1,3,3,0"));
    }
    // Options common to the runs, with short waits so the tests end soon; the case's own options
    // and operands follow them.
    std::vector<std::string> args(std::vector<std::string> more)
    {
        std::vector<std::string> a = {"--settings", work + "settings.txt", "--data", data, "--wait-quiet=2", "--poll=0.1"};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
};

// 10 L through a sensor that gives 5 pulses a second at 1 L/min, counted at the
// settings' 4.5: the daemon counts 11.1 L, and the helper finds 5 within 0.1 %, then
// writes the line into meters.conf in place of the old one, every other line kept, and
// says how to restart a daemon that is not a running unit.
TEST_F(CalibrateBinary, BucketAtAWrongFactorGivesTheRightOneAndWritesIt)
{
    const std::string conf = "# meters\nmeter_0_name = Kitchen\nmeter_0_calibration = 4.5\n\n# the garden\n"
                             "meter_1_name = Garden   # outside\n";
    writeFile(work + "meters.conf", conf);
    Daemon daemon(work, data);
    ASSERT_TRUE(daemon.waitUntil([&] { return daemon.out().find(echoEnd) != std::string::npos; }, 10s));
    // The helper fails at once when the published total is missing, so it may start only after the
    // daemon has written it.
    ASSERT_TRUE(daemon.waitUntil([&] { return exists(data + "totalFlowS_0.txt"); }, 10s));
    // Status 3 makes is-active fail, as for a unit that is not running. The helper must then print
    // the restart command and not restart anything itself.
    const std::string systemctl = fakeSystemctl(root.path, 3);
    Calibrate run(root.path, args({"--write", "0", "10"}), systemctl);
    // Pulses are sent only once the helper waits for them; any counted before its starting total
    // would be missing from the measured volume.
    ASSERT_TRUE(run.waitFor("Waiting for the flow", 10s)) << run.out() << run.err();
    // 60 × 5 × 10 pulses over 4 s, 12.5 L/min; meter 1 flows too, unseen.
    daemon.send("17 3000 4000");
    daemon.send("27 500 3000");
    ASSERT_EQ(run.status(30s), 0) << run.out() << run.err();
    const std::string out = run.out();
    EXPECT_NE(out.find("Kitchen (meter 0): factor 4.5 from " + work + "meters.conf"), std::string::npos) << out;
    const std::size_t measured = out.find("Measured ");
    ASSERT_NE(measured, std::string::npos) << out;
    // 9 is the length of "Measured ". 3000 pulses at 60 × 4.5 = 270 pulses a litre are 11.1111 L.
    EXPECT_NEAR(std::strtod(out.c_str() + measured + 9, nullptr), 3000 / (60 * 4.5), 1e-4) << out;
    const std::size_t at = out.find("meter_0_calibration = ");
    ASSERT_NE(at, std::string::npos) << out;
    // 22 is the length of "meter_0_calibration = ". The factor comes from 4.5 × 11.1111 / 10 = 5.
    const double factor = std::strtod(out.c_str() + at + 22, nullptr);
    EXPECT_NEAR(factor, 5.0, 0.005) << out;
    const std::string line = out.substr(at, out.find('\n', at) - at);
    // The line written must be the very line printed, digit for digit, so the file is compared
    // with the text taken from the output.
    EXPECT_EQ(readFile(work + "meters.conf"), "# meters\nmeter_0_name = Kitchen\n" + line
                                                  + "\n\n# the garden\nmeter_1_name = Garden   # outside\n");
    EXPECT_NE(out.find("Restart the daemon to use it: sudo systemctl restart flowmeters"), std::string::npos) << out;
    // One line only: the helper asked for the state and sent no restart.
    EXPECT_EQ(readFile(root.path + "systemctl.log"), "is-active --quiet flowmeters\n");
    EXPECT_EQ(run.err(), "");
    std::cout << "figure: " << line << " for 10 L at 5 pulses/s per L/min counted at 4.5\n";
}

// Each way it can fail: one line in the message formula, status 1, within its wait.
TEST_F(CalibrateBinary, EveryFailureIsOneLineAndStatus1)
{
    writeFile(data + "totalFlowS_0.txt", "5"); // no daemon yet: left by an old run
    // Sets both the access and the modification time far back. A file just written would look like
    // the work of a running daemon.
    const timespec old[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    ::utimensat(AT_FDCWD, (data + "totalFlowS_0.txt").c_str(), old, 0);
    // Each message is only the start of the expected line. Meter 0 has an old total and meter 1
    // has none, which separates "not updated" from "No such file".
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"no operands", args({}), "arguments: '': METER and LITRES needed; usage: "},
        {"one operand", args({"0"}), "arguments: '0': METER and LITRES needed"},
        {"three operands", args({"0", "10", "2"}), "arguments: '2': too many"},
        {"meter not a digit", args({"x", "10"}), "METER: 'x': allowed 0 to 9"},
        {"meter beyond 9", args({"12", "10"}), "METER: '12': allowed 0 to 9"},
        {"litres 0", args({"0", "0"}), "LITRES: '0': allowed a decimal number of litres above 0"},
        {"litres negative", args({"0", "-1"}), "LITRES: '-1': allowed"},
        {"litres no number", args({"0", "ten"}), "LITRES: 'ten': allowed"},
        {"unknown option", args({"--bogus", "0", "10"}), "argument: '--bogus': unknown option"},
        {"option without value", {"0", "10", "--settings"}, "argument: '--settings': needs a value"},
        {"no settings", {"--settings", root.path + "none.txt", "0", "10"}, "read settings: '" + root.path + "none.txt': No such file"},
        {"meter inactive", args({"2", "10"}), "meter: '2': inactive: " + work + "settings.txt has totalFlowMeters = 2 (meters 0 to 1)"},
        {"no reading at all", args({"1", "10"}), "read the published total: '" + data + "totalFlowS_1.txt': No such file or directory; is flowmeters running"},
        {"no daemon running", args({"0", "10"}), "read the published total: '" + data + "totalFlowS_0.txt': not updated for "},
        {"meters.conf not writable", args({"--write", "0", "10"}), "write: '" + work + "meters.conf.new': Is a directory"},
    };
    // A directory in the place of the temporary file makes opening it for writing fail even for
    // root, where permission bits would not. The last case expects this message although no daemon
    // runs, so the helper must find out that it can't write before it judges the age of the total.
    std::filesystem::create_directory(work + "meters.conf.new");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Calibrate run(root.path, c.args);
        EXPECT_EQ(run.status(10s), 1);
        // Position 0 means the line begins with the message; what follows, such as the usage or an
        // age in seconds, is left open.
        EXPECT_EQ(run.err().find("flowmeters-calibrate: " + c.message), 0u) << run.err();
        EXPECT_EQ(lines(run.err()), 1) << run.err();
    }
    std::filesystem::remove(work + "meters.conf.new");

    // A running daemon, and no flow within the wait.
    Daemon daemon(work, data);
    ASSERT_TRUE(daemon.waitUntil([&] { return daemon.out().find(echoEnd) != std::string::npos; }, 10s));
    // The daemon keeps publishing but no pulse is sent, so the total stays fresh without rising:
    // the error must be about the flow, not about the daemon.
    Calibrate run(root.path, args({"--wait-flow=1.5", "0", "10"}));
    EXPECT_EQ(run.status(15s), 1);
    EXPECT_EQ(run.err(), "flowmeters-calibrate: wait for the flow: '" + data + "totalFlowS_0.txt': no flow within 1.5 s\n");
    // And the daemon stopped while it waits.
    Calibrate waiting(root.path, args({"--wait-daemon=2", "0", "10"}));
    // Stopping the daemon earlier would test the check at the start instead of the one made during
    // the wait.
    ASSERT_TRUE(waiting.waitFor("Waiting for the flow", 30s)) << waiting.err();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.exitStatus(10s), 0);
    EXPECT_EQ(waiting.status(15s), 1);
    EXPECT_NE(waiting.err().find("not updated for 2 s; is flowmeters running?"), std::string::npos) << waiting.err();
}

// Both options must work alone, without settings, data directory or operands.
TEST(CalibrateProgram, HelpAndVersionExit0)
{
    TempDir dir;
    for (const char* option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        Calibrate run(dir.path, {option});
        EXPECT_EQ(run.status(10s), 0);
        EXPECT_EQ(run.out().find(std::string(option) == "--help" ? calibrateUsage : "flowmeters-calibrate 0."), 0u)
            << run.out();
        EXPECT_EQ(run.err(), "");
    }
}

// A unit that runs is restarted; a failed restart is a failure.
TEST(CalibrateProgram, RestartsTheUnitWhenItRuns)
{
    TempDir dir;
    std::ostringstream out;
    // is-active answers 0 here, so a restart must follow, in that order in the log.
    restartDaemon(fakeSystemctl(dir.path, 0), out);
    EXPECT_EQ(readFile(dir.path + "systemctl.log"), "is-active --quiet flowmeters\nrestart flowmeters\n");
    EXPECT_NE(out.str().find("Restarted the daemon"), std::string::npos);
    // Reports the unit as running but fails every other command, so the restart itself is what
    // throws.
    writeFile(dir.path + "failing", "#!/bin/sh\n[ \"$1\" = is-active ] && exit 0\nexit 1\n");
    ::chmod((dir.path + "failing").c_str(), 0755);
    EXPECT_THROW(restartDaemon(dir.path + "failing", out), CalibrateError);
}

TEST(CalibrateProgram, CalibrationLineReplacedInPlaceOrAdded)
{
    // The key must match as a whole: meter_13 and meter_1 are not meter 3, nor is a comment that
    // names it. A replaced line loses its blanks around the key; a missing one goes to the end,
    // after a newline if the last line lacks one, and ends in a plain newline even among CRLF
    // lines.
    const struct {
        const char* what;
        std::string before, after;
    } cases[] = {
        {"no file", "", "meter_3_calibration = 5.1\n"},
        {"replaced in place", "# c\nmeter_3_calibration = 4.5\nmeter_3_name = Tap\n",
         "# c\nmeter_3_calibration = 5.1\nmeter_3_name = Tap\n"},
        {"blanks around the key", "  meter_3_calibration\t=4.5\n", "meter_3_calibration = 5.1\n"},
        {"other meters untouched", "meter_13_calibration = 1\nmeter_1_calibration = 2\n",
         "meter_13_calibration = 1\nmeter_1_calibration = 2\nmeter_3_calibration = 5.1\n"},
        {"comment naming the key untouched", "# meter_3_calibration = 9\n",
         "# meter_3_calibration = 9\nmeter_3_calibration = 5.1\n"},
        {"no final newline", "meter_3_name = Tap", "meter_3_name = Tap\nmeter_3_calibration = 5.1\n"},
        {"byte order mark kept", "\xEF\xBB\xBFmeter_3_calibration = 4\n", "\xEF\xBB\xBFmeter_3_calibration = 5.1\n"},
        {"CRLF lines kept", "meter_3_name = Tap\r\nmeter_2_name = B\r\n",
         "meter_3_name = Tap\r\nmeter_2_name = B\r\nmeter_3_calibration = 5.1\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(withCalibration(c.before, 3, "5.1"), c.after) << c.what;
    // Six significant digits without trailing zeros: 123.4567 becomes 123.457, and 4.9999949
    // becomes 4.99999, not 5.
    const struct {
        double factor;
        const char* text;
    } factors[] = {{5.0, "5"}, {4.95, "4.95"}, {0.1234567, "0.123457"}, {123.4567, "123.457"}, {4.9999949, "4.99999"}};
    for (const auto& f : factors)
        EXPECT_EQ(factorText(f.factor), f.text);
    // The old factor times measured over poured litres: 4.5 × 11.1111 / 10 = 5.
    EXPECT_DOUBLE_EQ(calibratedFactor(4.5, 3000 / (60 * 4.5), 10), 5.0);
}

// The file replaced whole, its permissions kept.
TEST(CalibrateProgram, WritesDurablyKeepingPermissions)
{
    TempDir dir;
    const std::string path = dir.path + "meters.conf";
    writeFile(path, "old\n");
    ::chmod(path.c_str(), 0640);
    // 0640 differs from the 0644 a new file gets under the common umask 022, so a replacement that
    // doesn't copy the mode would show.
    writeFileDurably(path, "new\n");
    EXPECT_EQ(readFile(path), "new\n");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // The temporary file must be gone after a success.
    EXPECT_FALSE(exists(path + ".new"));
}
