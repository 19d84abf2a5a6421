// Where the companion finds the files its config names, and the shipped export.conf's
// defaults against the program's.
#include "export_tools.h"

#include "export/exportconfig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <sys/stat.h>

namespace {

std::string quoted(const std::string& path)
{
    return "'" + path + "'";
}

} // namespace

TEST(ExportConfigPaths, RelativePathsAreTakenFromTheConfigFilesDirectoryWhateverTheWorkingDirectory)
{
    // sudo flowmeters-export --check from a home directory read ~/settings.txt, and
    // failed: the config's files are where the config is.
    TempDir root;
    const std::string etc = root.path + "etc/flowmeters/", home = root.path + "home/";
    std::filesystem::create_directories(etc + "sub");
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(root.path + "data");
    writeFile(etc + "settings.txt", daemonSettings(2, 1, 3, 3));
    writeFile(etc + "sub/other.txt", daemonSettings(3, 1, 3, 3));
    const struct {
        std::string lines; // after http_address =
        std::string from, config; // working directory, the config as given
        std::string said;  // in --check's output; <root> for root.path
    } cases[] = {
        // The default settings_file, the file given absolute or relative, run from elsewhere.
        {"data_directory = " + root.path + "data\n", home, etc + "export.conf", "2 meters from <root>etc/flowmeters/settings.txt"},
        {"data_directory = " + root.path + "data\n", root.path, "etc/flowmeters/export.conf",
         "2 meters from <root>etc/flowmeters/settings.txt"},
        {"data_directory = " + root.path + "data\n", etc, "./export.conf", "2 meters from <root>etc/flowmeters/settings.txt"},
        {"data_directory = " + root.path + "data\n", "/", etc + "export.conf", "2 meters from <root>etc/flowmeters/settings.txt"},
        // A relative settings_file and data_directory, from the config's directory too.
        {"settings_file = sub/other.txt\ndata_directory = ../../data\n", home, etc + "export.conf",
         "3 meters from <root>etc/flowmeters/sub/other.txt, rate in L/h; readings in <root>etc/flowmeters/../../data"},
        {"settings_file = sub/other.txt\ndata_directory = ../../data\n", etc + "sub", "../export.conf",
         "3 meters from <root>etc/flowmeters/sub/../sub/other.txt"},
        // An absolute one stays as it is.
        {"settings_file = " + etc + "sub/other.txt\ndata_directory = " + root.path + "data\n", home, "../etc/flowmeters/export.conf",
         "3 meters from <root>etc/flowmeters/sub/other.txt"},
        {"prometheus_directory = prom\ndata_directory = " + root.path + "data\n", home, etc + "export.conf",
         "Prometheus file: <root>etc/flowmeters/prom/flowmeters.prom"},
        {"history_file = history.sqlite\ntotals_file = ../state/totals\ndata_directory = " + root.path + "data\n", home,
         etc + "export.conf",
         "History: <root>etc/flowmeters/history.sqlite, written every 900 s with the daemon's next save of "
         "<root>etc/flowmeters/../state/totals"},
    };
    for (const auto& c : cases) {
        writeFile(etc + "export.conf", "http_address =\n" + c.lines);
        ::chmod((etc + "export.conf").c_str(), 0600);
        std::string output;
        const int status = shell("cd " + quoted(c.from) + " && exec " + FLOWMETERS_EXPORT_BINARY + " --check "
                                     + quoted(c.config),
                                 &output);
        EXPECT_EQ(status, 0) << c.from << " " << c.config << "\n" << output;
        EXPECT_NE(output.find(replaceAll(c.said, "<root>", root.path)), std::string::npos)
            << c.from << " " << c.config << "\n" << output;
    }
    // A missing one is named by the path that was tried.
    writeFile(etc + "export.conf", "http_address =\nsettings_file = none.txt\n");
    std::string output;
    EXPECT_EQ(shell("cd " + quoted(home) + " && exec " + FLOWMETERS_EXPORT_BINARY + " --check ../etc/flowmeters/export.conf",
                    &output),
              1);
    EXPECT_EQ(output, "flowmeters-export: settings file: '" + home + "../etc/flowmeters/none.txt': No such file or directory\n");
}

TEST(ExportConfigFile, EveryDefaultTheShippedFileShowsIsTheProgramsOwn)
{
    // "#mqtt_host = localhost" under "a key left out keeps the default shown" said MQTT
    // was on by default. Each "#key = value" line, taken alone, must leave the program
    // as it is without it; a line right after "# For example:" is an example of a key
    // whose default is worked out at start (so are the key lines right after it), and
    // must differ from it.
    const std::string path = std::string(FLOWMETERS_SOURCE_DIR) + "/packaging/export.conf";
    std::istringstream file(readFile(path));
    ExportConfig absent;
    completeIdentity(absent);
    // "#key =" or "#key = value"; no std::regex, which GCC 12 warns about under the sanitizers.
    const auto shownKey = [](const std::string& text) {
        std::size_t end = 1;
        while (end < text.size() && ((text[end] >= 'a' && text[end] <= 'z') || text[end] == '_'))
            ++end;
        const bool shown = text.starts_with('#') && end > 1 && text.compare(end, 2, " =") == 0
                        && (text.size() == end + 2 || text[end + 2] == ' ');
        return shown ? text.substr(1, end - 1) : std::string();
    };
    std::map<std::string, std::string> seen; // key: the line
    std::string line;
    bool example = false;
    for (int number = 1; std::getline(file, line); ++number) {
        const std::string key = shownKey(line);
        if (key.empty()) {
            example = line == "# For example:";
            continue;
        }
        EXPECT_FALSE(seen.count(key)) << "line " << number << ": " << key << " shown twice";
        seen[key] = line;
        std::istringstream one(line.substr(1) + "\n");
        ExportConfig taken;
        try {
            taken = parseExportConfig(one, "export.conf");
        } catch (const std::exception& e) {
            ADD_FAILURE() << "line " << number << ": " << line << ": " << e.what();
            continue;
        }
        completeIdentity(taken);
        if (example)
            EXPECT_NE(taken, absent) << "line " << number << ": " << line << " is the default, not an example";
        else
            EXPECT_EQ(taken, absent) << "line " << number << ": " << line
                                     << " is not what the program takes without the key";
    }
    // Every key the program knows is shown; an unknown one would not have parsed.
    for (const std::string& key : exportConfigKeys)
        EXPECT_TRUE(seen.count(key)) << key << " is not shown in " << path;
}
