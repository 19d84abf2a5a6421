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

// Replaces path by text durably: path + ".new" written, fsync'd, renamed over path, the
// directory fsync'd. An existing file's permissions are kept. Throws CalibrateError
// naming the path of the step that failed.
void writeFileDurably(const std::string& path, const std::string& text);

// Whether path + ".new" can be created beside path (created and removed again). Throws
// CalibrateError as writeFileDurably does.
void checkWritable(const std::string& path);

// After --write: when `systemctl is-active --quiet flowmeters` says the unit runs,
// restarts it and says so; else says how to. systemctl is the program run (the
// environment's FLOWMETERS_SYSTEMCTL in the program, for tests). Throws CalibrateError
// when the restart fails.
void restartDaemon(const std::string& systemctl, std::ostream& out);

// The whole calibration of options.meter, instructions and results on out. Throws
// CalibrateError for settings or meters.conf that cannot be read, an inactive meter, no
// daemon publishing (the total missing or not updated for waitDaemon seconds, also
// while waiting), no flow within waitFlow seconds, a total that goes back meanwhile,
// and a meters.conf that cannot be written (checked before the flow).
void calibrate(const CalibrateOptions& options, std::ostream& out, const std::string& systemctl);
