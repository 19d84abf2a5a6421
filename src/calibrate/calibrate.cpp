/*
 * Works out a new calibration factor for one flow meter by comparing the litres its published
 * total counted with the litres really poured through it, and can store the result in meters.conf.
 * The parsed options drive the measurement, which reads the settings and meters.conf through the
 * same parsers that later judge the result, then polls the total file until the flow has come and
 * gone. Reading the settings fills the shared totalFlowMeters and calibrationFactor, so that must
 * come before the meter is checked and its factor chosen. The new factor is turned into text,
 * tested as configuration input, printed, and only on request written and followed by a daemon
 * reload. Failures leave as a CalibrateError, with settings and meters.conf parse errors converted
 * on the way.
 */
#include "calibrate/calibrate.h"

#include "config/message.h"
#include "config/metersconf.h"
#include "config/numbers.h"
#include "config/settings.h"
#include "config/startuperror.h"
#include "config/text.h"
#include "files/fileio.h"
#include "state/state.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <optional>
#include <ostream>
#include <sstream>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utility>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Never returns, so callers may use it as the last statement of a branch or of a function that has
// a result, as createTemporary does.
[[noreturn]] void fail(const std::string& what, const std::string& value, const std::string& why)
{
    throw CalibrateError(message(what, value, why));
}

// A decimal number, the whole text.
std::optional<double> decimal(std::string_view text)
{
    double value = 0;
    const char* end = text.data() + text.size();
    // Fixed format stops at an exponent, so "1e3" leaves "e3" unread and is refused, as is "12L".
    // from_chars also accepts "inf" and "nan", which is why the value must pass isfinite as well.
    const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
    if (text.empty() || error != std::errc() || stop != end || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// name is the option as the user typed it and serves only the error message.
double seconds(std::string_view name, std::string_view text)
{
    const std::optional<double> value = decimal(text);
    if (!value || *value < 0)
        fail(std::string(name), shown(text), "allowed a number of seconds, 0 or more");
    return *value;
}

// One look at the published total, with the file's modification time kept so that a total nobody
// updates any more can be told from a steady one.
struct Total {
    double litres = 0;
    timespec modified{};
};

// Uses the wall clock because the result is compared with file modification times, which a
// monotonic clock can't be.
double wallSeconds()
{
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double age(const Total& total)
{
    return wallSeconds() - (static_cast<double>(total.modified.tv_sec) + static_cast<double>(total.modified.tv_nsec) / 1e9);
}

// The published litre total; nothing while the file holds no number (a hand edit under
// way).
std::optional<Total> readTotal(const std::string& path)
{
    std::string text;
    struct stat st;
    // st is passed on to errorText as well, so the message can depend on what kind of file was
    // found.
    const int error = readRegularFile(path, text, st);
    if (error != 0)
        fail("read the published total", path,
             errorText(error, st.st_mode) + (error == ENOENT ? "; is flowmeters running, with this meter active?" : ""));
    char* stop = nullptr;
    const double litres = std::strtod(text.c_str(), &stop);
    // The number must fill the file: "12.5 L" yields nothing. An empty text needs its own test,
    // since strtod would return 0 with stop already at the terminator, and that would pass as a
    // total of 0.
    if (text.empty() || *stop != '\0' || !std::isfinite(litres))
        return std::nullopt;
    return Total{litres, st.st_mtim};
}

std::string number(double value, int digits = 6)
{
    return numberText(value, digits);
}

// Runs program with args, output to the caller's; its exit status, 127 when it cannot run.
int run(const std::string& program, const std::vector<std::string>& args)
{
    // The pointers borrow from program and args, which must stay unchanged until the child has
    // called execvp.
    std::vector<const char*> argv = {program.c_str()};
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    // Text still in stdio buffers goes out before the child can print, so the output stays in
    // order.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        return 127;
    // The child leaves through _exit when execvp fails, so it runs none of the parent's exit
    // handlers or destructors.
    if (pid == 0) {
        ::execvp(program.c_str(), const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so the wait is repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit status; 128 stands in for it, so callers see a
    // failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

void sleepFor(double s)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// A descriptor closed when it goes.
struct Descriptor {
    // Takes over f, which may be -1 from a failed open; the caller tests fd afterwards.
    explicit Descriptor(int f) : fd(f) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would close the same descriptor number twice, perhaps after the number had been given
    // to another file.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    // Hands the descriptor to the caller and leaves -1 behind, so the destructor does nothing.
    // writeCalibration needs this to see the result of close itself.
    int release() { return std::exchange(fd, -1); }
    int fd;
};

// A new file beside file, "meters.conf.XXXXXX", mode 0600, made by this call alone
// (O_EXCL: never a file, or a link, that was there before); its name into name.
int createTemporary(int dir, const ConfFile& file, std::string& name)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = file.name + ".";
        // sizeof counts the terminating zero of letters, so one is taken off: 63 - 1 gives the 62
        // usable characters.
        for (int k = 0; k < 6; ++k)
            name += letters[random() % (sizeof letters - 1)];
        const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            return fd;
        // Only a name already in use is worth another try; an error such as a missing permission
        // would come back for each name.
        if (errno != EEXIST)
            fail("write", file.directory + name, std::strerror(errno));
    }
    fail("write", file.directory + name, "no free temporary name");
}

} // namespace

// Returns either a request for help or version, with the operands unchecked, or options with a
// meter from 0 to 9 and litres above 0. Everything else throws.
CalibrateOptions parseCalibrateArguments(int argc, const char* const* argv)
{
    CalibrateOptions options;
    // Starting at 256 keeps these values clear of characters such as 'h' and ':' and of the 1 that
    // getopt_long returns for an operand.
    enum { writeOption = 256, settingsOption, dataOption, versionOption, waitFlowOption, waitQuietOption,
           waitDaemonOption, pollOption };
    static const option longOptions[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, versionOption},
        {"write", no_argument, nullptr, writeOption},
        {"settings", required_argument, nullptr, settingsOption},
        {"data", required_argument, nullptr, dataOption},
        // Hidden: the waits, for tests.
        {"wait-flow", required_argument, nullptr, waitFlowOption},
        {"wait-quiet", required_argument, nullptr, waitQuietOption},
        {"wait-daemon", required_argument, nullptr, waitDaemonOption},
        {"poll", required_argument, nullptr, pollOption},
        {nullptr, 0, nullptr, 0},
    };
    // A negative number is an operand, refused as such, where getopt_long would take
    // "-1" for an option: kept out of its copy of argv (which it may reorder), its
    // place remembered. "-" makes it return the other operands in their place (as 1),
    // ":" tells a missing value apart.
    std::vector<char*> args = {const_cast<char*>(argv[0])};
    std::vector<int> from = {0}; // args[k] is argv[from[k]]
    std::vector<std::pair<int, std::string>> operands;
    bool ended = false;
    for (int a = 1; a < argc; ++a) {
        ended = ended || std::string_view(argv[a]) == "--";
        // For the arguments "-1 5", args becomes the program name and "5", from becomes {0, 2},
        // and operands starts with (1, "-1"). After "--" nothing is held back, because getopt_long
        // stops there itself.
        if (!ended && argv[a][0] == '-' && argv[a][1] >= '0' && argv[a][1] <= '9') {
            operands.emplace_back(a, argv[a]);
            continue;
        }
        args.push_back(const_cast<char*>(argv[a]));
        from.push_back(a);
    }
    // Taken before the closing null pointer is added, as argc doesn't count it either.
    const int count = static_cast<int>(from.size());
    args.push_back(nullptr);
    ::opterr = 0;
    ::optind = 0; // a fresh scan in each call
    for (;;) {
        const int c = ::getopt_long(count, args.data(), "-:h", longOptions, nullptr);
        if (c == -1)
            break;
        // The option as given: "--name=value", or "--name" before its value.
        const auto at = static_cast<std::size_t>(::optind - 1);
        std::string given = args[at];
        // With "--poll 2" the last element consumed is "2" and optarg is that element, so the name
        // is one place earlier. With "--poll=2" optarg points into the middle of the element,
        // which then holds the name itself. An operand (1) is also a whole element but has no name
        // before it.
        if (::optarg != nullptr && c != 1 && ::optarg == args[at] && at > 0)
            given = args[at - 1];
        given = given.substr(0, given.find('='));
        switch (c) {
        case 1:
            operands.emplace_back(from[at], ::optarg);
            break;
        case 'h':
            options.help = true;
            break;
        case versionOption:
            options.version = true;
            break;
        case writeOption:
            options.write = true;
            break;
        case settingsOption:
            options.settings = ::optarg;
            break;
        case dataOption: {
            const std::string v = ::optarg;
            // File names are appended directly to data, so it needs its slash. An empty value
            // stays empty and means the current directory, where "/" would mean the root.
            options.data = v.empty() || v.back() == '/' ? v : v + "/";
            break;
        }
        case waitFlowOption:
            options.waitFlow = seconds(given, ::optarg);
            break;
        case waitQuietOption:
            options.waitQuiet = seconds(given, ::optarg);
            break;
        case waitDaemonOption:
            options.waitDaemon = seconds(given, ::optarg);
            break;
        case pollOption:
            options.poll = seconds(given, ::optarg);
            break;
        case ':':
            fail("argument", shown(given), "needs a value; " + std::string(calibrateUsage));
        default:
            // An unknown short option leaves its letter in optopt and is shown as "-x"; an unknown
            // long one leaves 0, so its own text is shown.
            fail("argument", shown(::optopt != 0 ? std::string{'-', static_cast<char>(::optopt)} : given),
                 "unknown option; " + std::string(calibrateUsage));
        }
    }
    // After "--": operands, whatever they look like.
    for (int k = std::max(::optind, 1); k < count; ++k)
        operands.emplace_back(from[static_cast<std::size_t>(k)], args[static_cast<std::size_t>(k)]);
    // Orders by position in argv, since negative numbers were collected first. "3 -5" arrives as
    // (2, "-5"), (1, "3") and becomes METER 3, LITRES -5.
    std::sort(operands.begin(), operands.end());
    // A poll of 0 would make the loops spin, and the wait in calibrate, which adds poll to its
    // count each round, would never reach its limit.
    options.poll = std::max(options.poll, 0.01);
    // Comes before the operand checks so that help and version work without METER and LITRES.
    if (options.help || options.version)
        return options;
    if (operands.size() != 2)
        fail("arguments", shown(operands.empty() ? "" : operands.back().second),
             (operands.size() < 2 ? "METER and LITRES needed; " : "too many; ") + std::string(calibrateUsage));
    const std::string& meter = operands[0].second;
    if (meter.size() != 1 || meter[0] < '0' || meter[0] > '9')
        fail("METER", shown(meter), "allowed 0 to 9");
    options.meter = meter[0] - '0';
    const std::optional<double> litres = decimal(operands[1].second);
    if (!litres || !(*litres > 0))
        fail("LITRES", shown(operands[1].second), "allowed a decimal number of litres above 0");
    options.litres = *litres;
    return options;
}

// Treats the counted litres as inversely proportional to the factor. With factor 4.5 and 9.5 L
// counted for 10 L poured, the result is 4.5 * 9.5 / 10 = 4.275: a smaller factor, so the same
// pulses give more litres. litres must not be 0, which the argument check ensures.
double calibratedFactor(double factor, double measured, double litres)
{
    return factor * measured / litres;
}

std::string factorText(double factor)
{
    // Six significant digits in fixed notation: no exponent, which meters.conf refuses.
    if (!std::isfinite(factor) || !(factor > 0))
        return number(factor);
    // The power of ten of the first digit decides the decimals. 4.275 has magnitude 0 and gets 5
    // decimals; 0.0123456789 has magnitude -2 and gets 7, giving "0.0123457"; 1234567 gets none
    // and keeps all its digits. Zero or infinity must not get here, as their logarithm has no int
    // value.
    const int magnitude = static_cast<int>(std::floor(std::log10(factor)));
    const int decimals = std::max(0, 5 - magnitude);
    // As long as the digits need: over 300 for an extreme factor.
    const int n = std::snprintf(nullptr, 0, "%.*f", decimals, factor);
    // One character more than the length, for the terminating zero snprintf writes; the resize
    // below drops it.
    std::string text(static_cast<std::size_t>(std::max(n, 0)) + 1, '\0');
    std::snprintf(text.data(), text.size(), "%.*f", decimals, factor);
    text.resize(static_cast<std::size_t>(std::max(n, 0)));
    // Zeros are dropped only after a decimal point: "4.27500" becomes "4.275" and "4.00000"
    // becomes "4", but "100000" must keep its zeros.
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0')
            text.pop_back();
        if (text.back() == '.')
            text.pop_back();
    }
    return text;
}

// Returns text with the meter's calibration line replaced, or added at the end when there is none;
// the other lines keep their bytes. Only the first matching line changes, and it is replaced
// whole, including anything after the old value. The caller must still parse the result.
std::string withCalibration(const std::string& text, int meter, const std::string& factor)
{
    const std::string key = "meter_" + std::to_string(meter) + "_calibration";
    const std::string line = key + " = " + factor;
    std::string result;
    bool replaced = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool lastLine = end == std::string::npos;
        if (lastLine)
            end = text.size();
        std::string_view current(text.data() + start, end - start);
        // The key as the reader takes it: blanks around it, a byte order mark at the start.
        std::string_view head = current;
        if (start == 0 && head.starts_with("\xEF\xBB\xBF"))
            head.remove_prefix(3);
        const std::size_t equals = head.find('=');
        // A line without "=" gets an empty name and can't match. A line such as
        // "#meter_0_calibration = 5" doesn't match either, because the "#" is part of the name.
        std::string_view name = equals == std::string_view::npos ? std::string_view() : head.substr(0, equals);
        while (!name.empty() && (name.front() == ' ' || name.front() == '\t'))
            name.remove_prefix(1);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.remove_suffix(1);
        if (!replaced && name == key) {
            // The difference in size is 3 when a byte order mark was skipped and 0 otherwise, so
            // the mark survives in front of the new line.
            result += std::string(current.substr(0, current.size() - head.size())) + line;
            replaced = true;
        } else {
            result += current;
        }
        if (!lastLine)
            result += '\n';
        // For a last line without a newline, end is the text's size, so start passes it and the
        // loop ends.
        start = end + 1;
    }
    if (!replaced) {
        // Without this newline the new setting would be glued to an unfinished last line.
        if (!result.empty() && result.back() != '\n')
            result += '\n';
        result += line + '\n';
    }
    return result;
}

// Splits path into a directory ending in a slash and a name, so "conf/meters.conf" gives "conf/"
// and "meters.conf". A symbolic link is resolved first, because the later rename would otherwise
// replace the link and leave its target unchanged. A file that doesn't exist yet is no error.
ConfFile confFile(const std::string& path)
{
    std::string target = path;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char* real = ::realpath(path.c_str(), nullptr);
        if (real == nullptr)
            fail("write", path,
                 errno == ENOENT ? "a symbolic link to nothing; point it at the file or remove it" : std::strerror(errno));
        target = real;
        std::free(real);
    }
    const std::size_t slash = target.rfind('/');
    if (slash == std::string::npos)
        return {"./", target};
    return {target.substr(0, slash + 1), target.substr(slash + 1)};
}

// Rehearses what writeCalibration needs: a new file in the directory and, if meters.conf exists,
// the right to give that file its owner and group. calibrate calls it before the measurement, so a
// missing permission shows up before any water is poured.
void checkWritable(const std::string& path)
{
    const ConfFile file = confFile(path);
    const Descriptor dir(::open(file.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0)
        fail("write", file.directory, std::strerror(errno));
    struct stat st;
    const bool had = ::fstatat(dir.fd, file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    std::string temporary;
    const Descriptor out(createTemporary(dir.fd, file, temporary));
    // errno is saved here because the unlinkat that follows may change it.
    const int error = had && ::fchown(out.fd, st.st_uid, st.st_gid) != 0 ? errno : 0;
    ::unlinkat(dir.fd, temporary.c_str(), 0);
    if (error != 0)
        fail("keep the owner and group of", file.path(), std::strerror(error));
}

// Replaces the file through a temporary one and returns the path really written, which differs
// from path when that is a link. The lock lasts as long as dir is open, so every way out releases
// it, including an exception or another attempt.
std::string writeCalibration(const std::string& path, int meter, const std::string& factor)
{
    for (int attempt = 1;; ++attempt) {
        const ConfFile file = confFile(path);
        const Descriptor dir(::open(file.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.fd < 0)
            fail("write", file.directory, std::strerror(errno));
        // One run at a time edits the files of this directory: each reads the file as
        // the one before left it, so no line is lost. The directory, not the file: the
        // file is replaced, and a lock on it would go with the old one.
        while (::flock(dir.fd, LOCK_EX) != 0)
            if (errno != EINTR)
                fail("lock", file.directory, std::strerror(errno));
        // A link changed while this run waited takes it to another file.
        if (const ConfFile now = confFile(path); now.directory != file.directory || now.name != file.name) {
            // Nine retries, then the tenth attempt gives up. Each retry closes the old directory
            // and locks the one the link now leads to.
            if (attempt < 10)
                continue;
            fail("write", path, "its symbolic link keeps changing");
        }
        const std::string target = file.path();

        // The name itself, never a link put there since: O_NOFOLLOW.
        std::string text;
        struct stat st{};
        // O_NONBLOCK keeps the open from hanging if the name turns out to be a pipe; the type is
        // checked right after, on the open descriptor, so the file checked is the file read.
        const int in = ::openat(dir.fd, file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        const bool had = in >= 0;
        // A missing file is normal: the text stays empty and the edit creates the first line.
        if (!had && errno != ENOENT)
            fail("read", target, errno == ELOOP ? "a symbolic link, put there meanwhile" : std::strerror(errno));
        if (had) {
            const int error = ::fstat(in, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : notRegularFile;
            if (error != 0) {
                ::close(in);
                fail("read", target, errorText(error, st.st_mode));
            }
            if (const int e = readWholeFile(in, text); e != 0)
                fail("read", target, errorText(e));
        }
        const std::string edited = withCalibration(text, meter, factor);
        try {
            // The whole edited text must parse before anything is written, so a file with a
            // mistake in some other line is refused and left as it was.
            std::istringstream check(edited);
            parseMetersConf(check, target);
        } catch (const StartupError& e) {
            throw CalibrateError(e.what());
        }

        std::string temporary;
        // Made in the target's own directory, because a rename can't cross file systems.
        Descriptor out(createTemporary(dir.fd, file, temporary));
        mode_t mode = 0644;
        if (had) {
            mode = st.st_mode & 07777;
        } else {
            // The mask can only be read by setting it, so it is put back at once. fchmod ignores
            // the mask, hence the subtraction by hand: 022 leaves 0644, 077 gives 0600.
            const mode_t mask = ::umask(0);
            ::umask(mask);
            mode &= ~mask;
        }
        // Holds the first failure. The later steps are skipped once it is set, and a single place
        // below removes the temporary file and reports it.
        int error = 0;
        // The owner first: a change of owner clears the set-user and set-group bits.
        if (had && ::fchown(out.fd, st.st_uid, st.st_gid) != 0)
            error = errno;
        if (error == 0 && ::fchmod(out.fd, mode) != 0)
            error = errno;
        if (error == 0 && !writeAllAt(out.fd, edited, 0))
            error = errno;
        // The data must reach the disk before the rename, or a power cut could leave the name
        // pointing at an incomplete file.
        if (error == 0 && ::fsync(out.fd) != 0)
            error = errno;
        // Closed by hand because close can report a late write error, which the destructor would
        // drop.
        if (::close(out.release()) != 0 && error == 0)
            error = errno;
        // Swaps the file in one step, so a reader finds either the old text or the new one, never
        // a part.
        if (error == 0 && ::renameat(dir.fd, temporary.c_str(), dir.fd, file.name.c_str()) != 0)
            error = errno;
        if (error != 0) {
            ::unlinkat(dir.fd, temporary.c_str(), 0);
            fail("write", file.directory + temporary, std::strerror(error));
        }
        // Makes the rename itself durable. The new file is already in place here, so a failure is
        // reported but not undone.
        if (::fsync(dir.fd) != 0)
            fail("sync the directory of", target, std::strerror(errno));

        // What is said to be written is what the file holds.
        std::string now;
        // The lock binds only programs that also take it; an editor can still replace the file, so
        // it is read back by name.
        const int again = ::openat(dir.fd, file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (again < 0 || readWholeFile(again, now) != 0 || now != edited)
            fail("check what was written to", target, "it holds something else: another program wrote it meanwhile");
        return target;
    }
}

// Tells whether text survives the meters.conf parser, is a positive finite float, and still means
// factor. Meter 0 serves only to build a line to parse.
bool daemonTakesFactor(const std::string& text, double factor)
{
    std::istringstream in("meter_0_calibration = " + text + "\n");
    double read = 0;
    try {
        read = parseMetersConf(in, metersConfName)[0].calibration;
    } catch (const StartupError&) {
        return false;
    }
    // A value that is fine as a double can become 0 or infinity as a float, so it is tested in
    // that type too.
    const std::optional<float> single = parseFloat(text);
    if (!single || !std::isfinite(*single) || !(*single > 0))
        return false;
    // Rounding to six significant digits shifts a value by at most 5 parts in a million, so a
    // limit of 10 accepts the rounding and catches a misread number.
    return std::abs(read - factor) <= 1e-5 * factor;
}

void reloadDaemon(const std::string& systemctl, std::ostream& out)
{
    // Covers a stopped service as well as a systemctl that can't be run (127); both end in advice
    // instead of an error, since the daemon may have been started another way.
    if (run(systemctl, {"is-active", "--quiet", "flowmeters"}) != 0) {
        out << "Have the daemon read it: sudo systemctl reload flowmeters (SIGHUP to a daemon started by hand)"
            << std::endl;
        return;
    }
    const int status = run(systemctl, {"reload", "flowmeters"});
    if (status != 0)
        fail("reload the daemon", systemctl + " reload flowmeters", "exit status " + std::to_string(status));
    out << "Reloaded the daemon (systemctl reload flowmeters): it counts with the new factor." << std::endl;
}

// Measures one pour and prints the new factor. The factor on file must be the one the daemon is
// counting with during the pour, since the result is scaled from it.
void calibrate(const CalibrateOptions& o, std::ostream& out, const std::string& systemctl)
{
    // The daemon's reader, without the daemon's loading of totals.
    std::string settingsText;
    struct stat st;
    const int error = readRegularFile(o.settings, settingsText, st);
    if (error != 0)
        fail("read settings", o.settings,
             errorText(error, st.st_mode) + (error == ENOENT ? "; run in the daemon's directory or give --settings" : ""));
    const std::string confPath = metersConfBeside(o.settings);
    MeterTable table;
    try {
        std::istringstream in(settingsText);
        // Sets totalFlowMeters and calibrationFactor, which the checks below read.
        applySlots(readSlots(in));
        table = loadMetersConf(confPath, o.data);
    } catch (const StartupError& e) {
        throw CalibrateError(e.what());
    }
    // Meters count from 0, so with totalFlowMeters at 3 the last valid one is 2.
    if (o.meter >= totalFlowMeters)
        fail("meter", std::to_string(o.meter),
             "inactive: " + o.settings + " has totalFlowMeters = " + number(totalFlowMeters)
                 + (totalFlowMeters >= 1 ? " (meters 0 to " + number(totalFlowMeters - 1) + ")" : ""));
    const MeterOptions& meter = table[static_cast<std::size_t>(o.meter)];
    // A meter without a factor above 0 of its own uses the common one; from names the file it came
    // from.
    const double factor = meter.calibration > 0 ? meter.calibration : calibrationFactor;
    const std::string from = meter.calibration > 0 ? confPath : o.settings;
    if (o.write)
        checkWritable(confPath);

    const std::string path = o.data + "totalFlowS_" + std::to_string(o.meter) + ".txt";
    // Returns a fresh total or throws. It waits up to waitDaemon for the file to hold a number,
    // then refuses one not modified within that time. As every poll goes through here, a daemon
    // that stops during the pour ends the measurement. The file must therefore be rewritten even
    // while no water flows.
    auto look = [&]() {
        std::optional<Total> total = readTotal(path);
        for (double waited = 0; !total && waited < o.waitDaemon; waited += o.poll) {
            sleepFor(o.poll);
            total = readTotal(path);
        }
        if (!total)
            fail("read the published total", path, "no number");
        if (age(*total) > o.waitDaemon)
            fail("read the published total", path,
                 "not updated for " + number(std::floor(age(*total))) + " s; is flowmeters running?");
        return *total;
    };
    const Total start = look();
    const std::string name = meter.name.empty() ? "meter " + std::to_string(o.meter) : meter.name + " (meter " + std::to_string(o.meter) + ")";
    out << name << ": factor " << number(factor) << " from " << from << ", total " << number(start.litres, 9)
        << " L\nLet exactly " << number(o.litres) << " L flow through it now, then stop the flow.\nWaiting for the flow to start (up to "
        << number(o.waitFlow) << " s)..." << std::endl;

    using Clock = std::chrono::steady_clock;
    // The waits use the steady clock, so setting the system time doesn't stretch or cut them.
    const auto startedWaiting = Clock::now();
    auto elapsed = [](Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); };
    double last = start.litres;
    bool flowing = false;
    auto lastChange = Clock::now();
    for (;;) {
        sleepFor(o.poll);
        const Total now = look();
        // After a drop the difference from the start no longer tells what flowed, so the run can't
        // be rescued.
        if (now.litres < last)
            fail("measure", path, "the total went back from " + number(last, 9) + " to " + number(now.litres, 9)
                                      + " L (set by hand?); start again");
        if (now.litres > last) {
            if (!flowing)
                out << "Flow started; waiting until it has stopped for " << number(o.waitQuiet) << " s..." << std::endl;
            flowing = true;
            last = now.litres;
            // Each rise restarts the quiet period. With waitQuiet at 10 and the last rise seen at
            // second 42, the loop ends at the first look from second 52 on.
            lastChange = Clock::now();
        } else if (!flowing && elapsed(startedWaiting) > o.waitFlow) {
            // Applies only before the first rise; once water flows, the pour may take as long as
            // it needs.
            fail("wait for the flow", path, "no flow within " + number(o.waitFlow) + " s");
        } else if (flowing && elapsed(lastChange) >= o.waitQuiet) {
            break;
        }
    }
    // Above 0 for certain, because the loop ends only after a rise.
    const double measured = last - start.litres;
    const double calibrated = calibratedFactor(factor, measured, o.litres);
    const std::string newFactor = factorText(calibrated);
    out << "Measured " << number(measured, 9) << " L for " << number(o.litres) << " L poured, at factor "
        << number(factor) << "." << std::endl;
    // Tested before printing, so the user is never handed a line the daemon would refuse. A
    // mistyped LITRES is the likely cause of a failure here.
    if (!daemonTakesFactor(newFactor, calibrated))
        fail("new factor", number(calibrated),
             "outside the factors the daemon takes (a plain decimal number above 0 that a float holds, about 1.2e-38 to "
             "3.4e38): " + number(measured, 9) + " L counted for " + number(o.litres) + " L poured; check LITRES");
    const std::string line = "meter_" + std::to_string(o.meter) + "_calibration = " + newFactor;
    out << "New factor: " << newFactor << "\nThe line for " << confPath << ":\n" << line << std::endl;
    if (!o.write)
        return;
    // The reload must follow the write, or the daemon would read the old factor again.
    const std::string written = writeCalibration(confPath, o.meter, newFactor);
    out << "Wrote it into " << (written == confPath ? confPath : confPath + " (the link's target " + written + ")") << "."
        << std::endl;
    reloadDaemon(systemctl, out);
}
