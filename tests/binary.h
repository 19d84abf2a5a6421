// The built flowmeters-sim in a sandbox of its own: a working directory with its
// settings file and a data directory the daemon sees as /var/lib/morvane/flowmeters.
#pragma once

#include "daemon.h"
#include "files/totalsfile.h"
#include "fixture.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

// The last line of the settings echo of settings with debug 0: the daemon has started.
inline const std::string echoEnd = "debug             = 0\n";

// The newest record in the totals file of the state directory given.
inline std::optional<SavedTotals> savedRecord(const std::string& stateDir)
{
    const std::string bytes = readFile(stateDir + "totals");
    std::optional<SavedTotals> newest;
    for (std::size_t offset = 0; offset + totalsSlotSize <= bytes.size(); offset += totalsSlotSize) {
        const auto r = decodeSlot(std::string_view(bytes).substr(offset, totalsSlotSize));
        if (r && (!newest || r->sequence > newest->sequence))
            newest = r;
    }
    return newest;
}

// A settings file with the meter count, the GPIO list ("17,27", the rest 0) and the
// values of slots 11 to 15 ("4.5,1,3,3,0").
inline std::string settings(int meters, const std::string& gpios, const std::string& rest)
{
    std::string text = "# flow meters\ntotalFlowMeters = '" + std::to_string(meters) + "'\n";
    std::string list = gpios;
    for (int k = 0; k < 10; ++k) {
        const std::size_t comma = list.find(',');
        text += "flow_GPIO_" + std::to_string(k) + " = '" + list.substr(0, comma) + "'\n";
        list = comma == std::string::npos ? "0" : list.substr(comma + 1);
    }
    std::string values = rest; // calibrationFactor, measSystem, measType, viewFormat, debug
    const char* keys[] = {"calibrationFactor", "measSystem", "measType", "viewFormat", "debug"};
    for (const char* key : keys) {
        const std::size_t comma = values.find(',');
        text += std::string(key) + " = '" + values.substr(0, comma) + "'\n";
        values = comma == std::string::npos ? "" : values.substr(comma + 1);
    }
    return text;
}

// The shipped packaging/settings.txt with the meter count set and the first GPIO slots
// set to gpios, in order (slot text kept as shipped otherwise). Empty when the shipped
// file no longer holds a "totalFlowMeters = '0'" line or that many flow_GPIO slots.
inline std::string shippedSettings(int meters, const std::vector<std::string>& gpios)
{
    std::string text = readFile(std::string(FLOWMETERS_SOURCE_DIR) + "/packaging/settings.txt");
    const std::string none = "totalFlowMeters   = '0'";
    std::size_t at = text.find(none);
    if (at == std::string::npos)
        return "";
    text.replace(at, none.size(), "totalFlowMeters   = '" + std::to_string(meters) + "'");
    for (const std::string& gpio : gpios) {
        at = text.find("\nflow_GPIO ", at);
        if (at == std::string::npos)
            return "";
        const std::size_t quote = text.find('\'', at), end = text.find('\'', quote + 1);
        if (quote == std::string::npos || end == std::string::npos)
            return "";
        text.replace(quote + 1, end - quote - 1, gpio);
        at = end;
    }
    return text;
}

inline std::string withoutLastLine(const std::string& text)
{
    return text.substr(0, text.rfind('\n', text.size() - 2) + 1);
}

inline int lines(const std::string& text)
{
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

class Binary : public ::testing::Test {
protected:
    void SetUp() override
    {
        work = root.path + "work/";
        data = root.path + "data/";
        std::filesystem::create_directory(work);
        std::filesystem::create_directory(data);
    }
    void writeSettings(const std::string& text) { writeFile(work + "settings.txt", text); }
    // A reading file, in data or in the directory given, as a number; NaN while it is
    // missing.
    double reading(const char* stem, int meter, const std::string& directory = "")
    {
        const std::string text
            = readFile((directory.empty() ? data : directory) + stem + "_" + std::to_string(meter) + ".txt");
        return text.empty() ? std::nan("") : std::strtod(text.c_str(), nullptr);
    }
    bool near(double value, double expected) { return std::abs(value - expected) < 0.01; }

    TempDir root;
    std::string work, data;
};

