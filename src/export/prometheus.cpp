/*
 * Turns the latest meter readings into Prometheus exposition text and keeps a file of it up to
 * date. metricsText builds the text from a table of metric families, and writeMetricsFile puts it
 * on disk. The output keeps its state in one static Textfile: start fills it, offer stores
 * readings and marks them dirty, and tick writes them once the interval since the last write has
 * passed. Start must come first, since it sets the directory and the interval.
 */
#include "export/prometheus.h"

#include "config/message.h"
#include "config/numbers.h"
#include "export/history.h"
#include "export/names.h"
#include "export/output.h"
#include "files/readings.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <iterator>
#include <sys/stat.h>

namespace {

struct Family {
    const char* name;
    const char* type;
    const char* help;
};

// The position counts: metricsText picks each value by index, so adding or moving a family means
// changing that choice and firstRule with it.
constexpr Family families[] = {
    {"flowmeters_volume_litres_total", "counter",
     "Volume through the meter since its total was last set, in litres."},
    {"flowmeters_flow_litres_per_second", "gauge",
     "Flow rate at the meter's last update, in litres per second."},
    {"flowmeters_last_update_timestamp_seconds", "gauge",
     "When the daemon last published the meter's readings, in seconds since the Unix epoch."},
    // The leak rules, in LeakRule's order.
    {"flowmeters_continuous_flow", "gauge",
     "1 when the meter has flowed for continuous_flow_seconds without a pause longer than continuous_flow_pause_seconds, a sign of a leak."},
    {"flowmeters_large_draw", "gauge",
     "1 while one draw of the meter is above large_draw_litres (0 when that is 0): a hose left on, a burst pipe."},
    {"flowmeters_night_use", "gauge",
     "1 when more than night_litres went through the meter in the night_hours (0 when they are empty), until the next night."},
};
// Index of the first leak rule's family: family 4 reads leaks[4 - 3], that is leaks[1].
constexpr std::size_t firstRule = 3;

// A label value as the exposition format writes it: backslash, quote and line feed
// escaped (a name may hold the first two).
std::string labelValue(const std::string& text)
{
    std::string escaped;
    // One pass over the input, so a backslash added here is not escaped again: a"b comes out as
    // a\"b.
    for (const char c : text)
        escaped += c == '\\' ? "\\\\" : c == '"' ? "\\\"" : c == '\n' ? "\\n" : std::string(1, c);
    return escaped;
}

} // namespace

std::string metricsText(const std::vector<MeterReading>& meters, double litresPerSecond)
{
    std::string text;
    // Families outside, meters inside: the format wants a family's samples in one group after its
    // HELP and TYPE lines.
    for (std::size_t f = 0; f < std::size(families); ++f) {
        text += std::string("# HELP ") + families[f].name + ' ' + families[f].help + '\n';
        text += std::string("# TYPE ") + families[f].name + ' ' + families[f].type + '\n';
        for (std::size_t i = 0; i < meters.size(); ++i) {
            // The rate is converted on the way out: if the published unit is litres per minute,
            // litresPerSecond is 1/60 and 12 becomes 0.2.
            const MeterReading& m = meters[i];
            if (!m.present)
                continue;
            // The total to the daemon's fifteen digits, the rate to the six it publishes,
            // the time to about ten microseconds.
            const std::string value = f == 0 ? numberText(m.litres, storedTotalDigits)
                                    : f == 1 ? numberText(m.rate * litresPerSecond, 6)
                                    : f == 2 ? numberText(m.updated, 15)
                                             : std::string(m.leaks[f - firstRule].on ? "1" : "0");
            text += std::string(families[f].name) + "{meter=\"" + std::to_string(i) + "\",name=\""
                  + labelValue(meterName(static_cast<int>(i))) + "\"} " + value + '\n';
        }
    }
    text += "# HELP flowmeters_history_in_memory 1 while the history is kept in memory alone (no history_file, or one"
            " that could not be opened): it is lost at a restart.\n"
            "# TYPE flowmeters_history_in_memory gauge\n"
            "flowmeters_history_in_memory ";
    text += historyInMemory() ? "1\n" : "0\n";
    return text;
}

int writeMetricsFile(const std::string& directory, std::string_view text)
{
    // The collector runs as another user, and the service's UMask keeps all else private.
    const mode_t mask = ::umask(022);
    // The mask belongs to the whole process, so it is put back whether or not the write succeeded.
    const int error = replaceFile((directory + "/" + metricsFileName).c_str(), text);
    ::umask(mask);
    return error;
}

namespace {

// The textfile output: the latest readings written at most once per interval.
struct Textfile {
    std::string directory;
    std::chrono::seconds interval{0};
    double litresPerSecond = 1;
    std::vector<MeterReading> readings;
    bool dirty = false;   // readings not yet written
    bool failing = false; // the last write failed and was said
    OutputClock::time_point written;
};

Textfile textfile;

bool startTextfile(const OutputSetup& setup)
{
    if (setup.config.prometheusDirectory.empty())
        return false;
    // A restart begins afresh: readings left from the previous run are dropped, and a failure is
    // said again.
    textfile = Textfile();
    textfile.directory = setup.config.prometheusDirectory;
    textfile.interval = std::chrono::seconds(setup.config.prometheusInterval);
    textfile.litresPerSecond = setup.litresPerSecond;
    // With an interval of 15 s, written lies 16 s back, so the due time is already 1 s past.
    textfile.written = OutputClock::now() - textfile.interval - std::chrono::seconds(1); // the first write at once
    return true;
}

void offerTextfile(std::vector<MeterReading>& readings, double)
{
    // Copied, since the write may have to wait for the interval; readings offered meanwhile
    // replace these, so the newest are written.
    textfile.readings = readings;
    textfile.dirty = true;
}

OutputClock::time_point tickTextfile(OutputClock::time_point now)
{
    if (!textfile.dirty)
        return OutputClock::time_point::max();
    if (now < textfile.written + textfile.interval)
        return textfile.written + textfile.interval;
    const int error = writeMetricsFile(textfile.directory, metricsText(textfile.readings, textfile.litresPerSecond));
    if (error != 0 && !textfile.failing) {
        std::string why = std::strerror(error);
        if (error == EACCES)
            why += " (the user running flowmeters-export needs write access to the directory)";
        std::cerr << message("write metrics file", textfile.directory + "/" + metricsFileName, why) << std::endl;
    }
    textfile.failing = error != 0;
    // Cleared after a failure too: the next try needs a new offer and comes no sooner than one
    // interval from now.
    textfile.dirty = false;
    textfile.written = now;
    return OutputClock::time_point::max();
}

bool stopTextfile()
{
    return true;
}

bool textfileDiffers(const OutputSetup& before, const OutputSetup& after)
{
    // These are the settings startTextfile copies. Names are looked up at each write, so a changed
    // name needs no restart.
    return before.config.prometheusDirectory != after.config.prometheusDirectory
        || before.config.prometheusInterval != after.config.prometheusInterval
        || before.litresPerSecond != after.litresPerSecond;
}

} // namespace

const Output textfileOutput = {"Prometheus file", startTextfile, offerTextfile, tickTextfile, stopTextfile,
                               textfileDiffers};
