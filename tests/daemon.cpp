/*
 * Starts the simulator as a child in a mount namespace of its own, with pipes as its three
 * standard streams. A shell script mounts the directories and then execs the program, so the
 * forked pid stays valid for signals and /proc paths all the way. Output is gathered only while
 * the test waits: waitUntil(), run() and exitStatus() read the pipes into two strings. The exit
 * status is stored when the process is reaped, and later calls go by it.
 */
#include "daemon.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs inside the namespace with the data directory as $1, the state directory as $2
// and the command after them: a tmpfs over /var/lib hides the machine's, the two
// directories are made as the case needs and the daemon takes the process over.
std::string mountScript(DataDir mode, StateDir stateMode)
{
    // The steps are chained with &&, so a failed mount ends the shell before the daemon can start
    // on the wrong directories.
    std::string script = "mount -t tmpfs tmpfs /var/lib && mkdir -p /var/lib/morvane /var/lib/flowmeters";
    const std::string bind = " && mkdir /var/lib/morvane/flowmeters && mount --bind \"$1\" /var/lib/morvane/flowmeters";
    switch (mode) {
    case DataDir::present: script += bind; break;
    case DataDir::missing: break;
    // The remount makes just this bind read-only; from outside the test can still write to the
    // same directory.
    case DataDir::readOnly: script += bind + " && mount -o remount,bind,ro /var/lib/morvane/flowmeters"; break;
    case DataDir::tinyFs:
        script += " && mkdir /var/lib/morvane/flowmeters && mount -t tmpfs -o size=64k tmpfs /var/lib/morvane/flowmeters";
        break;
    case DataDir::link: script += " && ln -s \"$1\" /var/lib/morvane/flowmeters"; break;
    }
    switch (stateMode) {
    case StateDir::hidden: break;
    case StateDir::present: script += " && mount --bind \"$2\" /var/lib/flowmeters"; break;
    case StateDir::readOnly:
        script += " && mount --bind \"$2\" /var/lib/flowmeters && mount -o remount,bind,ro /var/lib/flowmeters";
        break;
    case StateDir::tiny: script += " && mount -t tmpfs -o size=4k tmpfs /var/lib/flowmeters"; break;
    case StateDir::small: script += " && mount -t tmpfs -o size=16k tmpfs /var/lib/flowmeters"; break;
    }
    return script + " && shift 2 && exec \"$@\"";
}

} // namespace

Daemon::Daemon(const std::string& work, const std::string& data, DataDir mode, const std::string& state,
               StateDir stateMode)
{
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's ends out of the daemon: holding a write end of its own
    // input, it would never see that input end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const std::string script = mountScript(mode, stateMode);
    std::vector<const char*> argv = {"unshare"};
    if (::geteuid() != 0)
        argv.push_back("--map-root-user"); // a user namespace lets others mount too
    for (const char* a : {"--mount", "--propagation", "private", "sh", "-c"})
        argv.push_back(a);
    argv.push_back(script.c_str());
    argv.push_back("sh");
    argv.push_back(data.c_str());
    // The script shifts two arguments away, so this place is filled even without a state
    // directory.
    argv.push_back(state.empty() ? "-" : state.c_str());
    // On a cross build the binary runs under its emulator.
    std::vector<std::string> emulator;
    std::istringstream words(FLOWMETERS_EMULATOR);
    for (std::string word; words >> word;)
        emulator.push_back(word);
    // Pointers are taken only once emulator is complete, since a growing vector could move its
    // strings and leave argv dangling.
    for (const std::string& word : emulator)
        argv.push_back(word.c_str());
    argv.push_back(FLOWMETERS_SIM);
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // exitStatus() reports 126 when this fails and 127 when unshare cannot be run.
        if (::chdir(work.c_str()) != 0)
            ::_exit(126);
        ::execvp("unshare", const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    outFd_ = out[0];
    errFd_ = err[0];
}

Daemon::~Daemon()
{
    kill();
    if (in_ >= 0)
        ::close(in_);
    ::close(outFd_);
    ::close(errFd_);
}

std::string Daemon::dataPath() const
{
    // The path leads through the process's own mounts, so it works only while the process lives.
    // The constructor does not wait for the script, so right after it the directory may not be
    // mounted yet.
    return "/proc/" + std::to_string(pid_) + "/root/var/lib/morvane/flowmeters/";
}

void Daemon::send(const std::string& line)
{
    const std::string text = line + "\n";
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("write to daemon failed");
}

void Daemon::closeInput()
{
    ::close(in_);
    in_ = -1;
}

void Daemon::collect(int timeoutMs)
{
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (::poll(fds, 2, timeoutMs) <= 0)
        return;
    char buffer[4096];
    for (int k = 0; k < 2; ++k)
        if (fds[k].revents & (POLLIN | POLLHUP)) {
            ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
            if (n > 0)
                (k == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
            else if (n == 0)
                fds[k].fd = -1;
        }
    // Both closed: nothing more will come; keep the caller from spinning.
    if (fds[0].revents & POLLHUP && fds[1].revents & POLLHUP)
        ::usleep(static_cast<useconds_t>(timeoutMs) * 1000);
}

bool Daemon::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    // done() is asked before the clock, so a timeout of 0 still gets an answer and output from the
    // last slice still counts.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        collect(20);
    }
    return true;
}

void Daemon::run(std::chrono::milliseconds time)
{
    // Unlike a plain sleep this keeps emptying the pipes, so a talkative daemon does not block on
    // a full one.
    waitUntil([] { return false; }, time);
}

bool Daemon::running()
{
    if (status_)
        return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // waitpid() hands the status out just once, so it is kept. A signal becomes 128 plus its
        // number: SIGTERM, 15, gives 143.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

std::optional<int> Daemon::exitStatus(std::chrono::milliseconds timeout)
{
    waitUntil([this] { return !running(); }, timeout);
    // Whatever the process wrote before it ended.
    for (int k = 0; k < 5; ++k)
        collect(0);
    return status_;
}

void Daemon::signal(int number)
{
    // Once reaped, the pid may belong to another process, so an ended daemon is sent nothing.
    if (running())
        ::kill(pid_, number);
}

int Daemon::inNamespace(const std::string& command)
{
    const std::string target = std::to_string(pid_);
    std::vector<const char*> argv = {"nsenter", "--target", target.c_str(), "--mount"};
    // Without root the mount namespace belongs to the daemon's user namespace, which has to be
    // joined as well.
    if (::geteuid() != 0) {
        argv.push_back("--user");
        argv.push_back("--preserve-credentials");
    }
    for (const char* a : {"sh", "-c"})
        argv.push_back(a);
    argv.push_back(command.c_str());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        ::execvp("nsenter", const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

void Daemon::kill()
{
    // A process that has already ended keeps its own status; one killed here gets 128 + 9 = 137
    // and is reaped.
    if (running()) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = 128 + SIGKILL;
    }
}
