// Fresh program-wide state for every test, and a private temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <string>

// A directory under the system's temporary directory, removed with its content.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path; // with a trailing slash
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
bool exists(const std::string& path);

// Settings record at its defaults, meter table zero, no file warnings remembered, the
// simulated library reset with its clock at 0, no saving thread, and the data and state
// directories in temporary directories of the test's own (the state directory not yet
// made).
class Fresh : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    TempDir data;
    TempDir state;
};
