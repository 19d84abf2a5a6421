// flowmeters-calibrate: measures a meter's factor with a known volume. A person lets
// exactly LITRES flow through the meter; the helper follows the daemon's published
// litre total, and from the litres it counted at the factor in use gives the factor
// that would have counted LITRES, and the meters.conf line that sets it. Every failure
// is a CalibrateError whose what() is the one-line message; the program exits 1 on it.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>

struct CalibrateError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct CalibrateOptions {
    int meter = 0;
    double litres = 0;
    std::string settings = "settings.txt";
    std::string data = "/var/lib/morvane/flowmeters/"; // with a trailing slash
    bool write = false;
    // The waits, in seconds; hidden options set them for tests.
    double waitFlow = 300;  // for the flow to start
    double waitQuiet = 5;   // without a change of the total, for the flow to count as stopped
    double waitDaemon = 5;  // the readings older than this: no daemon runs
    double poll = 0.25;     // between looks at the total
    bool help = false;
    bool version = false;
};

inline constexpr const char* calibrateUsage
    = "usage: flowmeters-calibrate [--write] [--settings PATH] [--data DIR] METER LITRES";

// The options in argv. Throws CalibrateError naming the argument for an unknown option,
// a missing operand or value, a METER that is not 0 to 9 and LITRES that are not a
// decimal number above 0.
CalibrateOptions parseCalibrateArguments(int argc, const char* const* argv);

// The factor that would have counted litres where the meter counted measured at
// factor: factor × measured / litres.
double calibratedFactor(double factor, double measured, double litres);

// A factor as meters.conf takes it: plain decimal, six significant digits, no trailing
// zeros ("5", "4.95", "0.123457").
std::string factorText(double factor);

// text, meters.conf's content, with meter's calibration line set to
// "meter_N_calibration = FACTOR": the existing line replaced in place, else one added at
// the end. Every other line, comments and blank lines, stays as it was.
std::string withCalibration(const std::string& text, int meter, const std::string& factor);

// The file that --write edits: the one path names, a symbolic link's target (resolved
// whole), or path itself while nothing is there. Throws CalibrateError naming path for a
// symbolic link to nothing and a link that cannot be resolved.
struct ConfFile {
    std::string directory; // with a trailing slash
    std::string name;
    std::string path() const { return directory == "./" ? name : directory + name; }
};
ConfFile confFile(const std::string& path);

// Puts meter's "meter_N_calibration = FACTOR" line into the meters.conf at path (in
// confFile's target) as withCalibration does, with an exclusive lock on its directory
// from the read to the rename, so that runs at once each add their line. A temporary
// file of its own beside it ("meters.conf.XXXXXX", made with O_EXCL) takes the old
// file's owner, group and mode (a new file: 0644 less the umask), is written, synced and
// renamed over it; the directory is synced and the file read back. Returns the path
// written. Throws CalibrateError, nothing replaced, for a file the daemon's reader
// would refuse afterwards, a name that became a link or is no regular file, an owner
// that cannot be kept, a failed step, and (after the rename) a file that does not hold
// what was written.
std::string writeCalibration(const std::string& path, int meter, const std::string& factor);

// Whether writeCalibration can work: a temporary file made in confFile's directory and
// given the file's owner and group, then removed. Throws CalibrateError as it does.
void checkWritable(const std::string& path);

// Whether the daemon counts with the factor written as text: its meters.conf reader
// (parseMetersConf) takes it and reads factor back to six significant digits, and it
// lies in a float's range, as the settings' factor and the daemon's rates do.
bool daemonTakesFactor(const std::string& text, double factor);

// After --write: when `systemctl is-active --quiet flowmeters` says the unit runs,
// reloads it (SIGHUP: the daemon reads meters.conf again) and says so; else says how
// to. systemctl is the program run (the environment's FLOWMETERS_SYSTEMCTL in the
// program, for tests). Throws CalibrateError when the reload fails.
void reloadDaemon(const std::string& systemctl, std::ostream& out);

// The whole calibration of options.meter, instructions and results on out. Throws
// CalibrateError for settings or meters.conf that cannot be read, an inactive meter, no
// daemon publishing (the total missing or not updated for waitDaemon seconds, also
// while waiting), no flow within waitFlow seconds, a total that goes back meanwhile, a
// new factor that the daemon does not take (daemonTakesFactor), and a meters.conf that
// cannot be written (checked before the flow, and as writeCalibration throws).
void calibrate(const CalibrateOptions& options, std::ostream& out, const std::string& systemctl);
