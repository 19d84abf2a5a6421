// One output of the readings as the main loop sees it: HTTP, MQTT, the Prometheus
// textfile and the history each fill in this table in their own file. The loop starts
// them with a setup, offers them every update of the readings, ticks them when they ask
// to be woken, restarts those whose setup a reload changed and stops them at the end.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "export/exportconfig.h"
#include "export/json.h"
#include "export/meters.h"

using OutputClock = std::chrono::steady_clock;

// Everything an output may start from: the config and what the daemon's settings say.
struct OutputSetup {
    ExportConfig config;
    int meters = 0;
    std::string rateUnit;
    double litresPerSecond = 1; // in one published rate unit
    PageFacts page;             // what the page says besides the readings
    std::vector<std::string> names; // per meter, as meterName gives them
    bool operator==(const OutputSetup&) const = default;
};

struct Output {
    const char* name;
    // Starts the output; false when the setup turns it off (then nothing was started and
    // nothing else is called until the next start). Throws StartupError when it cannot
    // start.
    bool (*start)(const OutputSetup& setup);
    // Takes an update of the readings at now (s since the epoch). Outputs are offered
    // them in table order: the history first sets each reading's use and leak flags.
    void (*offer)(std::vector<MeterReading>& readings, double now);
    // Does what is due at now; when it next wants to be called (OutputClock's max: not
    // until the next offer).
    OutputClock::time_point (*tick)(OutputClock::time_point now);
    // Ends the output. False when it could not end within its time (an MQTT link held in
    // a connect): the program must then exit or exec without running destructors.
    bool (*stop)();
    // Whether a reload from before to after must restart it.
    bool (*differs)(const OutputSetup& before, const OutputSetup& after);
};

// Each module's entry (history.cpp, http.cpp, mqtt.cpp, prometheus.cpp).
extern const Output historyOutput;
extern const Output httpOutput;
extern const Output mqttOutput;
extern const Output textfileOutput;
