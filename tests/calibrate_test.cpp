// flowmeters-calibrate: the built program on a running flowmeters-sim, a bucket poured
// at a wrong factor; --write into a meters.conf with other lines; every way it fails;
// and the editing of meters.conf.
#include "binary.h"

#include "calibrate/calibrate.h"
#include "config/metersconf.h"

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The built flowmeters-calibrate, its output in files of the directory given.
class Calibrate {
    // Shared by the whole test process, not reset between tests, so two runs in one directory
    // never write to the same output files.
    static inline int runs = 0; // each run's output files its own
public:
    // Starts the program and returns at once, without waiting for it. A test then follows the run
    // through waitFor(), which looks at its output, and status(), which collects its end.
    Calibrate(const std::string& directory, const std::vector<std::string>& args, const std::string& systemctl = "")
        : out_(directory + "calibrate" + std::to_string(++runs) + ".out"),
          err_(directory + "calibrate" + std::to_string(runs) + ".err")
    {
        std::vector<std::string> words;
        // Split at blanks, so an emulator command with options becomes separate arguments in front
        // of the program. With no words here, the program itself becomes argv[0].
        std::istringstream emulator(FLOWMETERS_EMULATOR);
        for (std::string w; emulator >> w;)
            words.push_back(w);
        words.push_back(FLOWMETERS_CALIBRATE);
        words.insert(words.end(), args.begin(), args.end());
        // Made before the fork: the child of a process with threads only opens and execs.
        std::vector<char*> argv;
        // The pointers lead into the strings of words, so words must not grow or change from here
        // until the exec.
        for (std::string& w : words)
            argv.push_back(w.data());
        // execvp finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        // Both processes go on from here: the child gets 0 and becomes the program, the parent
        // keeps the child's pid for signals and waitpid.
        pid_ = ::fork();
        if (pid_ == 0) {
            // Files rather than pipes: the test can reread the output from its beginning while the
            // program runs, and the program never blocks on a full pipe.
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
    ~Calibrate()
    {
        // An empty status_ means that the child has not been collected yet. Once it has been, its
        // pid may belong to another process and must not be signalled. SIGKILL also ends a child
        // that a test has stopped with SIGSTOP, so the waitpid after it returns.
        if (!status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The exit status once it has ended within timeout.
    std::optional<int> status(std::chrono::milliseconds timeout)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        // The child is asked before the clock is, so even a timeout of 0 gets one look at it.
        while (!status_) {
            int s = 0;
            // WNOHANG returns 0 while the child runs, and also while it is merely stopped, since
            // WUNTRACED is not given. A death by signal is reported as the shell does it: SIGKILL,
            // 9, gives 137.
            if (::waitpid(pid_, &s, WNOHANG) == pid_)
                status_ = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
            else if (std::chrono::steady_clock::now() > until)
                break;
            else
                std::this_thread::sleep_for(20ms);
        }
        // Still empty after a timeout, which compares unequal to any number, so a check such as
        // status(30s) == 0 fails then. A status once collected is kept, and later calls return it
        // without another waitpid.
        return status_;
    }
    // True once text is in the standard output. It does not notice that the program has ended:
    // after an early failure it waits the whole timeout, which is why the callers print err() with
    // the failure.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (out().find(text) == std::string::npos && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        // Read once more after the loop, so text that came in during the last sleep still counts.
        return out().find(text) != std::string::npos;
    }
    void signal(int number) { ::kill(pid_, number); }
    std::string out() const { return readFile(out_); }
    std::string err() const { return readFile(err_); }

private:
    // The order matters: members are initialised as declared, and the name in err_ uses the run
    // number that the initialiser of out_ has just counted up.
    std::string out_, err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};


// A systemctl that logs its arguments and answers is-active with the status given.
std::string fakeSystemctl(const std::string& directory, int activeStatus)
{
    // Each call appends its arguments as one line to systemctl.log in the same directory, which
    // the tests compare as a whole. Commands other than is-active succeed. The directory must end
    // in a slash, as the names are simply joined to it.
    const std::string path = directory + "systemctl";
    writeFile(path, "#!/bin/sh\necho \"$*\" >> '" + directory + "systemctl.log'\n[ \"$1\" = is-active ] && exit "
                        + std::to_string(activeStatus) + "\nexit 0\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

} // namespace

namespace {

// The names in a directory.
std::set<std::string> entries(const std::string& directory)
{
    // A set, so the order in which the directory lists its names does not matter to a comparison.
    // Subdirectories are named but not entered.
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(directory))
        names.insert(e.path().filename().string());
    return names;
}

struct stat statOf(const std::string& path)
{
    // Zeroed first, so a missing path yields a modification time of 0 and no file type instead of
    // garbage. lstat does not follow a symbolic link, so a link is never taken for the regular
    // file it points to.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

// The "meter_N_calibration = F" line a run printed.
std::string printedLine(const std::string& out, int meter)
{
    // The leading newline ties the key to the start of a line, so the key inside a sentence does
    // not match; a key on the very first line of the output would not either. The underscore after
    // the number keeps meter 1 apart from meter 13.
    const std::string key = "\nmeter_" + std::to_string(meter) + "_calibration = ";
    const std::size_t at = out.find(key);
    // at is the newline before the key, hence the + 1; the result stops before the next newline.
    // It is empty when the run printed no such line.
    return at == std::string::npos ? "" : out.substr(at + 1, out.find('\n', at + 1) - at - 1);
}

} // namespace

// Adds to the sandbox a settings file with meters 0 and 1 on GPIO 17 and 27 at factor 4.5. No
// meters.conf is made here: each test that needs one writes its own.
class CalibrateBinary : public Binary {
protected:
    void SetUp() override
    {
        Binary::SetUp();
        writeSettings(settings(2, "17,27", "4.5,1,3,3,0"));
    }
    // The sandbox's options come first and the test's own words after them. A test may therefore
    // give --wait-quiet or --poll again with another value, as the one with four runs at once
    // does.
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
// says how to have a daemon that is not a running unit read it (a reload).
TEST_F(CalibrateBinary, BucketAtAWrongFactorGivesTheRightOneAndWritesIt)
{
    const std::string conf = "# meters\nmeter_0_name = Kitchen\nmeter_0_calibration = 4.5\n\n# the garden\n"
                             "meter_1_name = Garden   # outside\n";
    // Written before the daemon starts, so daemon and helper both work from the same factor.
    writeFile(work + "meters.conf", conf);
    Daemon daemon(work, data);
    ASSERT_TRUE(daemon.waitUntil([&] { return daemon.out().find(echoEnd) != std::string::npos; }, 10s));
    // The helper gives up at once when there is no published total, so the first one must be there
    // before it is started.
    ASSERT_TRUE(daemon.waitUntil([&] { return exists(data + "totalFlowS_0.txt"); }, 10s));
    // With status 3 the unit counts as not running, so the helper has to print the advice to
    // reload instead of reloading.
    const std::string systemctl = fakeSystemctl(root.path, 3);
    Calibrate run(root.path, args({"--write", "0", "10"}), systemctl);
    // The pulses must come after this: sent earlier, they could already be in the total that the
    // helper starts from and be missing from the measurement.
    ASSERT_TRUE(run.waitFor("Waiting for the flow", 10s)) << run.out() << run.err();
    // 60 × 5 × 10 pulses over 4 s, 12.5 L/min; meter 1 flows too, unseen.
    daemon.send("17 3000 4000");
    daemon.send("27 500 3000");
    ASSERT_EQ(run.status(30s), 0) << run.out() << run.err();
    const std::string out = run.out();
    EXPECT_NE(out.find("Kitchen (meter 0): factor 4.5 from " + work + "meters.conf"), std::string::npos) << out;
    const std::size_t measured = out.find("Measured ");
    ASSERT_NE(measured, std::string::npos) << out;
    // The 9 skips "Measured ". The daemon counts 3000 / (60 × 4.5) = 11.1111 L.
    EXPECT_NEAR(std::strtod(out.c_str() + measured + 9, nullptr), 3000 / (60 * 4.5), 1e-4) << out;
    const std::size_t at = out.find("meter_0_calibration = ");
    ASSERT_NE(at, std::string::npos) << out;
    // The 22 skips "meter_0_calibration = ". The expected factor is 4.5 × 11.1111 / 10 = 5, and
    // the 0.005 allowed below is the 0.1 % promised above.
    const double factor = std::strtod(out.c_str() + at + 22, nullptr);
    EXPECT_NEAR(factor, 5.0, 0.005) << out;
    // The line is taken as printed, not built from the number, so the file must hold the very text
    // that the user was shown.
    const std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_EQ(readFile(work + "meters.conf"), "# meters\nmeter_0_name = Kitchen\n" + line
                                                  + "\n\n# the garden\nmeter_1_name = Garden   # outside\n");
    EXPECT_NE(out.find("Have the daemon read it: sudo systemctl reload flowmeters"), std::string::npos) << out;
    // The whole log is compared: the helper asked whether the unit runs and sent no reload.
    EXPECT_EQ(readFile(root.path + "systemctl.log"), "is-active --quiet flowmeters\n");
    EXPECT_EQ(run.err(), "");
    std::cout << "figure: " << line << " for 10 L at 5 pulses/s per L/min counted at 4.5\n";
}

// Each way it can fail: one line in the message formula, status 1, within its wait.
TEST_F(CalibrateBinary, EveryFailureIsOneLineAndStatus1)
{
    writeFile(data + "totalFlowS_0.txt", "5"); // no daemon yet: left by an old run
    // Access and modification time, in that order. With a time long past, the file is there but
    // stale, so the last case meets the check of its age and not the one for a missing file.
    const timespec old[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    ::utimensat(AT_FDCWD, (data + "totalFlowS_0.txt").c_str(), old, 0);
    // Each message is only the beginning of what is expected, so it can stop before parts that
    // vary, such as the age of the file in seconds. The rows that do not use args() need their
    // words in an exact place: --settings as the last word, or -1 as the first.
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
        {"unknown short option", args({"-x", "0", "10"}), "argument: '-x': unknown option"},
        {"negative meter first", {"-1", "10"}, "METER: '-1': allowed 0 to 9"},
        {"negative litres after --", args({"--", "0", "-5"}), "LITRES: '-5': allowed"},
        {"wait not a number", args({"--wait-flow", "soon", "0", "10"}), "--wait-flow: 'soon': allowed a number of seconds"},
        {"no settings", {"--settings", root.path + "none.txt", "0", "10"}, "read settings: '" + root.path + "none.txt': No such file"},
        {"meter inactive", args({"2", "10"}), "meter: '2': inactive: " + work + "settings.txt has totalFlowMeters = 2 (meters 0 to 1)"},
        {"no reading at all", args({"1", "10"}), "read the published total: '" + data + "totalFlowS_1.txt': No such file or directory; is flowmeters running"},
        {"no daemon running", args({"0", "10"}), "read the published total: '" + data + "totalFlowS_0.txt': not updated for "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Calibrate run(root.path, c.args);
        EXPECT_EQ(run.status(10s), 1);
        // Found at position 0, so nothing may be printed before the message; the count of newlines
        // below rules out anything on a line after it.
        EXPECT_EQ(run.err().find("flowmeters-calibrate: " + c.message), 0u) << run.err();
        EXPECT_EQ(lines(run.err()), 1) << run.err();
    }

    // A running daemon, and no flow within the wait; once it has published, not just
    // started (on a busy machine the old file may stand a while yet).
    Daemon daemon(work, data);
    // The daemon is started only now because the last case above needs a total that nobody
    // updates.
    ASSERT_TRUE(daemon.waitUntil([&] { return daemon.out().find(echoEnd) != std::string::npos; }, 10s));
    // Whole seconds are enough, as the planted time lies far back. A file that is missing for a
    // moment gives 0 and keeps the wait going.
    ASSERT_TRUE(daemon.waitUntil([&] { return statOf(data + "totalFlowS_0.txt").st_mtim.tv_sec > old[0].tv_sec; }, 10s));
    // No pulse has been sent to this daemon, so the wait for the flow must run out after its 1.5
    // s.
    Calibrate run(root.path, args({"--wait-flow=1.5", "0", "10"}));
    EXPECT_EQ(run.status(15s), 1);
    EXPECT_EQ(run.err(), "flowmeters-calibrate: wait for the flow: '" + data + "totalFlowS_0.txt': no flow within 1.5 s\n");
    // And the daemon stopped while it waits.
    Calibrate waiting(root.path, args({"--wait-daemon=2", "0", "10"}));
    // The daemon may stop only after the helper has passed its checks at the start; otherwise this
    // would test the same failure as the last row of the table.
    ASSERT_TRUE(waiting.waitFor("Waiting for the flow", 30s)) << waiting.err();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.exitStatus(10s), 0);
    EXPECT_EQ(waiting.status(15s), 1);
    EXPECT_NE(waiting.err().find("not updated for 2 s; is flowmeters running?"), std::string::npos) << waiting.err();
}

// Neither settings nor a daemon exists here, so both options must be answered before anything is
// read.
TEST(CalibrateProgram, HelpAndVersionExit0)
{
    TempDir dir;
    for (const char* option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        Calibrate run(dir.path, {option});
        EXPECT_EQ(run.status(10s), 0);
        // Only the beginning is compared, and for --version only up to "0.", so the rest of the
        // version number may change.
        EXPECT_EQ(run.out().find(std::string(option) == "--help" ? calibrateUsage : "flowmeters-calibrate 0."), 0u)
            << run.out();
        EXPECT_EQ(run.err(), "");
    }
}

// A unit that runs is reloaded, not restarted; a failed reload is a failure.
TEST(CalibrateProgram, ReloadsTheUnitWhenItRuns)
{
    TempDir dir;
    std::ostringstream out;
    // Status 0 makes the unit count as running. The log must then show the question first and the
    // reload second, and no restart.
    reloadDaemon(fakeSystemctl(dir.path, 0), out);
    EXPECT_EQ(readFile(dir.path + "systemctl.log"), "is-active --quiet flowmeters\nreload flowmeters\n");
    EXPECT_NE(out.str().find("Reloaded the daemon (systemctl reload flowmeters)"), std::string::npos);
    // This script says that the unit runs but fails every other command, so the reload is the step
    // that goes wrong.
    writeFile(dir.path + "failing", "#!/bin/sh\n[ \"$1\" = is-active ] && exit 0\nexit 1\n");
    ::chmod((dir.path + "failing").c_str(), 0755);
    EXPECT_THROW(reloadDaemon(dir.path + "failing", out), CalibrateError);
}

// getopt_long's scan starts afresh in each call: options before, between and after the
// operands, in both forms, abbreviated too.
TEST(CalibrateProgram, ArgumentsParsedAfreshEachTime)
{
    // The second round is the real check: it follows a call that left by an exception, and
    // getopt_long keeps its position in global variables that such a call can leave in the middle
    // of a scan.
    for (int round = 0; round < 2; ++round) {
        // Here --wri stands for --write, --settings has its value after the equals sign and --data
        // has it as the next word. The operands 3 and 2.5 are still found among them, and /d comes
        // back with a slash at its end.
        const char* argv[] = {"flowmeters-calibrate", "--settings=/etc/s.txt", "3", "--wri", "--data", "/d", "2.5"};
        const CalibrateOptions o = parseCalibrateArguments(7, argv);
        EXPECT_EQ(o.meter, 3);
        EXPECT_EQ(o.litres, 2.5);
        EXPECT_TRUE(o.write);
        EXPECT_EQ(o.settings, "/etc/s.txt");
        EXPECT_EQ(o.data, "/d/");
        const char* bad[] = {"flowmeters-calibrate", "-h", "--bogus"};
        EXPECT_THROW(parseCalibrateArguments(3, bad), CalibrateError);
    }
}

// Works on text alone, without files. A replaced line is written anew, so its own blanks go: "
// meter_3_calibration\t=4.5" becomes "meter_3_calibration = 5.1". A line not found is added at the
// end, after a newline if the last line lacks one. The key counts only as the whole name at the
// start of a line, which leaves meter_13 and comments alone.
TEST(CalibrateProgram, CalibrationLineReplacedInPlaceOrAdded)
{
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
    // Six significant digits without trailing zeros: 123.4567 becomes 123.457, and 4.9999949 is
    // rounded to 4.99999, not up to 5.
    const struct {
        double factor;
        const char* text;
    } factors[] = {{5.0, "5"}, {4.95, "4.95"}, {0.1234567, "0.123457"}, {123.4567, "123.457"}, {4.9999949, "4.99999"}};
    for (const auto& f : factors)
        EXPECT_EQ(factorText(f.factor), f.text);
    // Old factor times litres counted, divided by litres poured: 4.5 × 11.1111 / 10 = 5. The
    // comparison allows for the last bits of the floating-point arithmetic.
    EXPECT_DOUBLE_EQ(calibratedFactor(4.5, 3000 / (60 * 4.5), 10), 5.0);
}

// The file replaced whole, its permissions kept, no temporary file left; a file that
// the daemon's reader would refuse once edited (a line put in meanwhile) is left alone.
TEST(CalibrateProgram, WritesTheLineOrNothing)
{
    TempDir dir;
    const std::string path = dir.path + "meters.conf";
    // The mode set below is 0640, so a replacement that merely got the usual mode of a new file
    // would be noticed.
    writeFile(path, "meter_3_name = Tap\n");
    ::chmod(path.c_str(), 0640);
    EXPECT_EQ(writeCalibration(path, 3, "5.1"), path);
    EXPECT_EQ(readFile(path), "meter_3_name = Tap\nmeter_3_calibration = 5.1\n");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask removes the file type and keeps the permissions along with the set-id and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(entries(dir.path), std::set<std::string>{"meters.conf"});
    // The new line itself is fine; the debounce line already in the file is what the reader
    // refuses. So the edited text must be checked as a whole, before the file is replaced.
    writeFile(path, "meter_3_name = Tap\nmeter_3_debounce_ms = 5000\n");
    EXPECT_THROW(writeCalibration(path, 3, "5.1"), CalibrateError);
    EXPECT_EQ(readFile(path), "meter_3_name = Tap\nmeter_3_debounce_ms = 5000\n");
    EXPECT_EQ(entries(dir.path), std::set<std::string>{"meters.conf"});
}


// Four --write runs on four meters, held (SIGSTOP) once the flow has started and let go
// together once it has stopped: all four read, edit and replace meters.conf at the same
// moment, round after round. Each run's line is in the file, in its place, every other
// line kept, and the daemon's reader takes the file; no temporary file is left.
TEST_F(CalibrateBinary, RunsAtOnceNeverGarbleMetersConfNorClaimALineNotThere)
{
    // Replaces the fixture's settings, before the daemon reads them. The order of the GPIOs is
    // that of the meters and must match gpios below.
    writeSettings(settings(4, "17,27,22,5", "4.5,1,3,3,0"));
    const std::string base = "# meters\nmeter_0_calibration = 4.5\nmeter_1_name = Garden\nmeter_1_calibration = 4.5\n"
                             "meter_2_calibration = 4.5\n# the cellar\nmeter_3_calibration = 4.5\n";
    writeFile(work + "meters.conf", base);
    Daemon daemon(work, data);
    ASSERT_TRUE(daemon.waitUntil([&] { return daemon.out().find(echoEnd) != std::string::npos; }, 10s));
    ASSERT_TRUE(daemon.waitUntil([&] { return exists(data + "totalFlowS_3.txt"); }, 10s));
    const std::string systemctl = fakeSystemctl(root.path, 3);
    const char* gpios[] = {"17", "27", "22", "5"};
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Put back each round, since the expected text is made by replacing the 4.5 lines. The
        // daemon goes on counting at 4.5, as nothing tells it to reload.
        writeFile(work + "meters.conf", base);
        // Held by pointer because the destructor kills the child: a copy made when the vector
        // grows would do so while the run is still needed.
        std::vector<std::unique_ptr<Calibrate>> runs;
        for (int m = 0; m < 4; ++m)
            runs.push_back(std::make_unique<Calibrate>(
                root.path, args({"--write", "--wait-quiet=0.5", "--poll=0.05", std::to_string(m), "1"}), systemctl));
        for (auto& run : runs)
            ASSERT_TRUE(run->waitFor("Waiting for the flow", 20s)) << run->out() << run->err();
        // The count differs for each meter and round, and so does the factor, which shows up a
        // line that is lost, exchanged or left from an earlier round. Meter 3 in round 2 gets 162
        // pulses, and for 1 L that gives 162 / 60 = 2.7.
        for (int m = 0; m < 4; ++m)
            daemon.send(std::string(gpios[m]) + " " + std::to_string(100 + 20 * m + round));
        // A run stopped before it has seen its flow would not yet be measuring, and the four would
        // not reach the file together.
        for (auto& run : runs)
            ASSERT_TRUE(run->waitFor("Flow started", 20s)) << run->out() << run->err();
        // SIGSTOP cannot be caught or ignored, so all four stand still while the quiet time
        // passes.
        for (auto& run : runs)
            run->signal(SIGSTOP);
        std::this_thread::sleep_for(800ms); // past --wait-quiet
        for (auto& run : runs)
            run->signal(SIGCONT);
        std::string expected = base;
        for (int m = 0; m < 4; ++m) {
            Calibrate& run = *runs[static_cast<std::size_t>(m)];
            ASSERT_EQ(run.status(20s), 0) << run.out() << run.err();
            const std::string line = printedLine(run.out(), m);
            ASSERT_FALSE(line.empty()) << run.out();
            // A run that claims to have written must be right: the comparison of the whole file
            // below fails if another run has overwritten its line.
            EXPECT_NE(run.out().find("Wrote it into " + work + "meters.conf."), std::string::npos) << run.out();
            const std::string old = "meter_" + std::to_string(m) + "_calibration = 4.5\n";
            // Each old line occurs once in base and is replaced once, so find() has a match for
            // each of the four meters.
            expected.replace(expected.find(old), old.size(), line + "\n");
        }
        const std::string text = readFile(work + "meters.conf");
        EXPECT_EQ(text, expected);
        std::istringstream in(text);
        EXPECT_NO_THROW(parseMetersConf(in, "meters.conf"));
        EXPECT_EQ(entries(work), (std::set<std::string>{"meters.conf", "settings.txt"}));
        // A failed EXPECT lets the test go on, so this ends it after the first bad round instead
        // of repeating the failure.
        if (::testing::Test::HasFailure())
            break;
    }
}

// --write keeps what the owner set up: owner, group and mode, and a symbolic link (its
// target edited); it refuses a link to nothing before the pouring, and never writes
// through a hard or symbolic link planted at a temporary name (here the one it used to
// write through). Each case in a directory of its own beside one daemon, one flow for all.
TEST_F(CalibrateBinary, WriteKeepsOwnerGroupModeAndLinks)
{
    writeFile(work + "meters.conf", "meter_0_name = Kitchen\n");
    Daemon daemon(work, data);
    ASSERT_TRUE(daemon.waitUntil([&] { return daemon.out().find(echoEnd) != std::string::npos; }, 10s));
    ASSERT_TRUE(daemon.waitUntil([&] { return exists(data + "totalFlowS_0.txt"); }, 10s));
    // 3000 pulses for 10 L give 4.5 × 11.1111 / 10 = 5, written without decimals.
    const std::string written = "meter_0_name = Kitchen\nmeter_0_calibration = 5\n";
    // The umask can only be read by setting it, so it is set to 0 and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // Giving a file to another user needs root, so the test has to run with those rights. A failed
    // ASSERT leaves only this lambda; the test goes on with the failure recorded.
    auto owned = [](const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
        writeFile(path, "meter_0_name = Kitchen\n");
        ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    };
    auto same = [](const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
        // Taken without following links, so a symbolic link in place of the file fails the check
        // for a regular file.
        const struct stat st = statOf(path);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
        EXPECT_EQ(st.st_uid, uid) << path;
        EXPECT_EQ(st.st_gid, gid) << path;
        EXPECT_EQ(st.st_mode & 07777, mode) << path;
    };
    // Outside the case directories, so a helper can reach it only through the planted link.
    const std::string victim = root.path + "victim";
    // setUp prepares a case's directory before its helper starts, and check looks at it after the
    // helper has ended. A "{}" in error stands for that directory, whose name is known only in the
    // loop. files leaves out settings.txt, which the loop puts into each directory.
    const struct {
        const char* what;
        std::function<void(const std::string&)> setUp;
        std::string error; // empty: written
        std::function<void(const std::string&)> check;
        std::set<std::string> files; // the case directory's, afterwards
    } cases[] = {
        {"root:group 0640 kept", [&](const std::string& d) { owned(d + "meters.conf", 0, 4321, 0640); }, "",
         [&](const std::string& d) {
             EXPECT_EQ(readFile(d + "meters.conf"), written);
             same(d + "meters.conf", 0, 4321, 0640);
         },
         {"meters.conf"}},
        {"another user's 0600 kept", [&](const std::string& d) { owned(d + "meters.conf", 1234, 5678, 0600); }, "",
         [&](const std::string& d) {
             EXPECT_EQ(readFile(d + "meters.conf"), written);
             same(d + "meters.conf", 1234, 5678, 0600);
         },
         {"meters.conf"}},
        {"none: made 0644 less the umask", [](const std::string&) {}, "",
         [&](const std::string& d) {
             EXPECT_EQ(readFile(d + "meters.conf"), "meter_0_calibration = 5\n");
             // With a umask of 022 the file gets 0644, with 077 it gets 0600.
             same(d + "meters.conf", 0, 0, 0644 & ~mask);
         },
         {"meters.conf"}},
        {"a symbolic link: its target edited",
         [&](const std::string& d) {
             std::filesystem::create_directory(d + "shared");
             owned(d + "shared/meters.conf", 0, 4321, 0640);
             // The target is relative and so counts from the link's own directory, not from the
             // working directory of the helper.
             ASSERT_EQ(::symlink("shared/meters.conf", (d + "meters.conf").c_str()), 0);
         },
         "",
         [&](const std::string& d) {
             EXPECT_EQ(std::filesystem::read_symlink(d + "meters.conf"), "shared/meters.conf");
             EXPECT_EQ(readFile(d + "shared/meters.conf"), written);
             same(d + "shared/meters.conf", 0, 4321, 0640);
             // The temporary file may have been made beside the target, so that directory must be
             // free of leftovers too.
             EXPECT_EQ(entries(d + "shared"), std::set<std::string>{"meters.conf"});
         },
         {"meters.conf", "shared"}},
        {"a symbolic link to nothing: refused before the pouring",
         [](const std::string& d) { ASSERT_EQ(::symlink("nowhere.conf", (d + "meters.conf").c_str()), 0); },
         "write: '{}meters.conf': a symbolic link to nothing",
         [](const std::string& d) { EXPECT_EQ(std::filesystem::read_symlink(d + "meters.conf"), "nowhere.conf"); },
         {"meters.conf"}},
        {"a hard link planted at a temporary name",
         [&](const std::string& d) {
             owned(victim, 1234, 5678, 0600);
             // A hard link is a second name of the same file, so opening meters.conf.new for
             // writing would change the victim itself.
             ASSERT_EQ(::link(victim.c_str(), (d + "meters.conf.new").c_str()), 0);
             owned(d + "meters.conf", 0, 0, 0644);
         },
         "",
         [&](const std::string& d) {
             EXPECT_EQ(readFile(victim), "meter_0_name = Kitchen\n");
             same(victim, 1234, 5678, 0600);
             // Still two names: the planted one was neither removed nor replaced by a new file.
             EXPECT_EQ(statOf(victim).st_nlink, 2u);
             EXPECT_EQ(readFile(d + "meters.conf"), written);
             same(d + "meters.conf", 0, 0, 0644);
         },
         {"meters.conf", "meters.conf.new"}},
        {"a symbolic link planted at a temporary name",
         [&](const std::string& d) {
             // The target does not exist. Creating a file through this link would make it, and the
             // check afterwards looks for exactly that.
             ASSERT_EQ(::symlink((root.path + "nothing").c_str(), (d + "meters.conf.new").c_str()), 0);
             owned(d + "meters.conf", 0, 0, 0644);
         },
         "",
         [&](const std::string& d) {
             EXPECT_FALSE(exists(root.path + "nothing"));
             EXPECT_EQ(readFile(d + "meters.conf"), written);
         },
         {"meters.conf", "meters.conf.new"}},
    };
    std::vector<std::unique_ptr<Calibrate>> runs;
    int n = 0;
    for (const auto& c : cases) {
        // Numbered in the order of the table, so the second loop can build the same path from k.
        const std::string d = root.path + "case" + std::to_string(n++) + "/";
        std::filesystem::create_directory(d);
        writeFile(d + "settings.txt", readFile(work + "settings.txt"));
        c.setUp(d);
        runs.push_back(std::make_unique<Calibrate>(
            root.path, std::vector<std::string>{"--settings", d + "settings.txt", "--data", data, "--wait-quiet=2",
                                                "--poll=0.1", "--write", "0", "10"},
            fakeSystemctl(root.path, 3)));
    }
    // The refused case never waits for the flow, so waiting for that text would only use up the
    // timeout.
    for (std::size_t k = 0; k < runs.size(); ++k)
        if (cases[k].error.empty()) {
            ASSERT_TRUE(runs[k]->waitFor("Waiting for the flow", 20s)) << cases[k].what << runs[k]->err();
        }
    // Sent once, after all the helpers have their starting total. They share the daemon's data
    // directory, so each one measures the same 11.1111 L.
    daemon.send("17 3000");
    for (std::size_t k = 0; k < runs.size(); ++k) {
        const auto& c = cases[k];
        SCOPED_TRACE(c.what);
        const std::string d = root.path + "case" + std::to_string(k) + "/";
        Calibrate& run = *runs[k];
        ASSERT_EQ(run.status(30s), c.error.empty() ? 0 : 1) << run.out() << run.err();
        if (c.error.empty()) {
            EXPECT_EQ(printedLine(run.out(), 0), "meter_0_calibration = 5") << run.out();
            EXPECT_EQ(run.err(), "");
        } else {
            std::string error = c.error;
            error.replace(error.find("{}"), 2, d);
            EXPECT_EQ(run.err().find("flowmeters-calibrate: " + error), 0u) << run.err();
            EXPECT_EQ(lines(run.err()), 1) << run.err();
            // The refusal must come before the user is asked to pour, or the water would be
            // wasted.
            EXPECT_EQ(run.out().find("Waiting for the flow"), std::string::npos) << run.out();
        }
        c.check(d);
        std::set<std::string> files = c.files;
        files.insert("settings.txt");
        EXPECT_EQ(entries(d), files);
    }
}

// A factor that the daemon would refuse or could not count with is refused after the
// measurement, and meters.conf is left as it was: from LITRES far too large or small.
// Long plain factors that it takes are written whole and read back the same.
TEST_F(CalibrateBinary, FactorOutsideTheDaemonsRangeIsRefused)
{
    Daemon daemon(work, data);
    ASSERT_TRUE(daemon.waitUntil([&] { return daemon.out().find(echoEnd) != std::string::npos; }, 10s));
    ASSERT_TRUE(daemon.waitUntil([&] { return exists(data + "totalFlowS_0.txt"); }, 10s));
    // Zeros for both ends of the range: after a 1 they make a huge number of litres, after "0."
    // and before a 1 a tiny one.
    const std::string zeros40(40, '0'), zeros60(60, '0');
    const struct {
        std::string litres;
        bool refused;
    } cases[] = {
        {"1" + zeros60, true},                          // 5e-60
        {"1" + zeros40, true},                          // 5e-40: less than a float holds
        {"0." + zeros40 + "1", true},                   // 5e41: more than a float holds
        {"0." + std::string(299, '0') + "1", true},     // 5e301
        {"1" + std::string(30, '0'), false},            // 5e-30: 35 characters
        {"0." + std::string(29, '0') + "1", false},     // 5e30: 31 digits
        {"0.0001", false},
    };
    std::vector<std::unique_ptr<Calibrate>> runs;
    int n = 0;
    for (const auto& c : cases) {
        const std::string d = root.path + "case" + std::to_string(n++) + "/";
        std::filesystem::create_directory(d);
        writeFile(d + "settings.txt", readFile(work + "settings.txt"));
        // Without a calibration line of its own, the file shows plainly whether one was added.
        writeFile(d + "meters.conf", "meter_0_name = Kitchen\n");
        runs.push_back(std::make_unique<Calibrate>(
            root.path, std::vector<std::string>{"--settings", d + "settings.txt", "--data", data, "--wait-quiet=2",
                                                "--poll=0.1", "--write", "0", c.litres},
            fakeSystemctl(root.path, 3)));
    }
    // All runs get this far, those to be refused too: their LITRES is a valid number above 0, and
    // only the factor computed from it is out of range.
    for (auto& run : runs)
        ASSERT_TRUE(run->waitFor("Waiting for the flow", 20s)) << run->err();
    daemon.send("17 3000");
    for (std::size_t k = 0; k < runs.size(); ++k) {
        const auto& c = cases[k];
        // Cut to 40 characters, as the longest case has 302.
        SCOPED_TRACE(c.litres.substr(0, 40));
        const std::string d = root.path + "case" + std::to_string(k) + "/";
        Calibrate& run = *runs[k];
        ASSERT_EQ(run.status(30s), c.refused ? 1 : 0) << run.out() << run.err();
        const std::string text = readFile(d + "meters.conf");
        // A number of unusual length must not bring a zero byte from a text buffer into the file.
        EXPECT_EQ(text.find('\0'), std::string::npos);
        if (c.refused) {
            EXPECT_EQ(run.err().find("flowmeters-calibrate: new factor: '"), 0u) << run.err();
            EXPECT_NE(run.err().find("': outside the factors the daemon takes"), std::string::npos) << run.err();
            EXPECT_EQ(lines(run.err()), 1) << run.err();
            EXPECT_EQ(text, "meter_0_name = Kitchen\n");
            // The refused factor is not offered on standard output either, where the user might
            // copy it by hand.
            EXPECT_EQ(printedLine(run.out(), 0), "") << run.out();
            continue;
        }
        const std::string line = printedLine(run.out(), 0);
        EXPECT_EQ(text, "meter_0_name = Kitchen\n" + line + "\n");
        std::istringstream in(text);
        // Read with the daemon's own parser, so the text must not only look right but also give
        // the factor back. The table is indexed by meter number.
        const MeterTable table = parseMetersConf(in, "meters.conf");
        // The helper's formula again, which comes to 50 / litres here: 0.0001 L gives 500000.
        const double expected = 4.5 * (3000 / (60 * 4.5)) / std::strtod(c.litres.c_str(), nullptr);
        // Compared as a ratio, because the factors lie many powers of ten apart and no fixed
        // difference would suit them all. The 1e-5 leaves room for rounding to six digits.
        EXPECT_NEAR(table[0].calibration / expected, 1, 1e-5) << line;
    }
}
