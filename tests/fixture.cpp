/*
 * Gives each test a clean slate: SetUp clears the program-wide state and points its directory
 * globals into temporary directories, and TearDown puts the fixed paths back.
 */
#include "fixture.h"

#include "files/readings.h"
#include "files/saver.h"
#include "files/totalsfile.h"
#include "state/state.h"
#include "wiring/simulated.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "flowmeters-test-XXXXXX").string();
    // mkdtemp overwrites the X's in pattern itself, so afterwards pattern holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path = pattern + "/";
}

TempDir::~TempDir()
{
    // With an error code remove_all reports failure instead of throwing, which would end the
    // program from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::string readFile(const std::string& path)
{
    // A file that cannot be opened reads as empty text.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

bool exists(const std::string& path)
{
    struct stat st;
    // lstat does not follow links, so a dangling link counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

void Fresh::SetUp()
{
    resetState();
    resetReadingFileWarnings();
    resetSaving();
    unlockTotalsFile();
    simReset();
    dataDirectory = data.path;
    stateDirectory = state.path + "flowmeters/";
}

void Fresh::TearDown()
{
    // Comes before the TempDir members are destroyed, while both directories still exist.
    resetSaving();
    unlockTotalsFile();
    syncFile = ::fdatasync;
    dataDirectory = "/var/lib/morvane/flowmeters/";
    stateDirectory = "/var/lib/flowmeters/";
}
