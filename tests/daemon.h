// Runs the built flowmeters-sim as its users do: in a working directory of its own,
// with its data directory /var/lib/morvane/flowmeters bound, in a private mount
// namespace, to a directory of the test's. Nothing outside the test's directories is
// touched.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

enum class DataDir {
    present,  // the test's directory
    missing,  // no data directory at all
    readOnly, // the test's directory, mounted read-only
    tinyFs,   // a 64 KiB tmpfs of its own, reached through Daemon::dataPath()
    link,     // a symbolic link to the test's directory, as an owner may set it up
};

// The state directory /var/lib/flowmeters, where the totals are saved.
enum class StateDir {
    hidden,   // a fresh one inside the daemon's namespace, gone with it
    present,  // the test's directory
    readOnly, // the test's directory, mounted read-only
    tiny,     // a 4 KiB tmpfs of its own: no room for the totals file
    small,    // a 16 KiB tmpfs of its own: room for the totals file and little else
};

class Daemon {
public:
    Daemon(const std::string& work, const std::string& data, DataDir mode = DataDir::present,
           const std::string& state = "", StateDir stateMode = StateDir::hidden);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // One line to standard input.
    void send(const std::string& line);
    // Ends standard input.
    void closeInput();
    // Collects output until done() holds or the time is up; done()'s last answer.
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Collects output for a while.
    void run(std::chrono::milliseconds time);
    // The exit status once the process has ended, or nothing when it still runs.
    std::optional<int> exitStatus(std::chrono::milliseconds timeout);
    bool running();
    void kill();
    void signal(int number);
    // Runs a shell command in the daemon's mount namespace; its exit status.
    int inNamespace(const std::string& command);

    // The data directory as the daemon sees it, from outside its mount namespace.
    std::string dataPath() const;
    pid_t pid() const { return pid_; }

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    void collect(int timeoutMs);
    pid_t pid_ = -1;
    int in_ = -1, outFd_ = -1, errFd_ = -1;
    std::string out_, err_;
    std::optional<int> status_;
};
