/*
 * Starts programs, waits on them and talks to them over HTTP, MQTT and raw TCP, so that tests can
 * run against real processes on the loopback address. Process spawns and reaps a child with its
 * output in files; Broker, startExport and the leftover check build on it or on what it passes
 * down. Waiting goes through eventually, which polls a condition until a deadline, so conditions
 * must bear repeated calls. A global test environment marks this run's environment variables
 * before the tests and looks for surviving marked processes after them. The remaining helpers
 * write settings, readings and configuration, and parse what comes back.
 */
#include "export_tools.h"

#include "config/numbers.h"
#include "files/readings.h"

#include <mosquitto.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <netinet/in.h>
#include <random>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

// Binding with port 0, left by the zeroed address, makes the kernel choose an unused port, and
// getsockname reads it back. The socket is closed before returning so that the caller's server can
// bind the same port.
int freePort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free port");
    ::close(s);
    return ntohs(address.sin_port);
}

// Polls about every 20 ms and returns as soon as done holds. The condition is tested before the
// clock, so even a timeout of zero tests it at least once.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done())
            return true;
        // One last try after the deadline: the condition may have come true between the test above
        // and the clock reading, or during a long sleep on a busy machine.
        if (std::chrono::steady_clock::now() >= until)
            return done();
        std::this_thread::sleep_for(20ms);
    }
}

namespace {

// Tells whether something accepts connections on the port; the connection is dropped at once and
// no data is sent.
bool connectTo(int port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (!ok) {
        ::close(s);
        return false;
    }
    ::close(s);
    return true;
}

} // namespace

// Sends the request and reads until the peer closes, so the request must be one after which the
// server ends the connection. Gives an empty string when connecting or sending fails, and whatever
// had arrived when a read times out.
std::string httpExchange(int port, const std::string& request)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // The limit holds for each read, not for the whole exchange: a server that keeps sending small
    // pieces can take longer than 5 seconds.
    timeval limit{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string response;
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the whole test program.
        if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            for (ssize_t n; (n = ::read(s, buffer, sizeof buffer)) > 0;)
                response.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(s);
    return response;
}

// Returns the body whatever the status line says, so an error page comes back like any other.
// HTTP/1.0 without keep-alive lets the end of the connection mark the end of the body.
std::string httpGet(int port, const std::string& path)
{
    const std::string response = httpExchange(port, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    // The first blank line ends the headers; its four characters are skipped. With no blank line
    // the result is empty, the same as for an empty body.
    const std::size_t body = response.find("\r\n\r\n");
    return body == std::string::npos ? "" : response.substr(body + 4);
}

// argv must hold at least the program, which is looked up in PATH when it has no slash. Output
// goes to logStem.out and logStem.err, where out() and err() read it while the child runs or after
// it ends.
Process::Process(const std::vector<std::string>& argv, const std::string& logStem,
                 const std::vector<std::string>& environment)
    : stem_(logStem)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Appending keeps what an earlier process with the same stem wrote.
    posix_spawn_file_actions_addopen(&actions, 1, (stem_ + ".out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (stem_ + ".err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The caller's variables come before the inherited ones, so a lookup that stops at the first
    // match finds the caller's value when a name occurs twice.
    std::vector<std::string> variables(environment);
    for (char** e = environ; *e; ++e)
        variables.push_back(*e);
    // Pointers are taken only once variables is complete: a push_back could move the strings and
    // leave earlier pointers dangling.
    std::vector<char*> env;
    for (std::string& v : variables)
        env.push_back(v.data());
    env.push_back(nullptr);
    const int error = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        throw std::runtime_error("cannot start " + argv[0]);
}

// running() also collects a child that has already ended. After SIGKILL the wait reaps the child,
// so that no zombie stays behind.
Process::~Process()
{
    if (running()) {
        ::kill(pid_, SIGKILL);
        wait(5s);
    }
}

void Process::signal(int number)
{
    // Once the child has been reaped its pid may be given to another process, so no signal is sent
    // after status_ is set.
    if (!status_)
        ::kill(pid_, number);
}

// Returns the exit code, or nothing if the child still runs at the deadline. The result is kept,
// so later calls return it again without another waitpid.
std::optional<int> Process::wait(std::chrono::milliseconds timeout)
{
    eventually(
        [&] {
            if (status_)
                return true;
            int status = 0;
            // Death by signal is reported the way a shell does it: SIGKILL, number 9, gives 128 +
            // 9 = 137, and SIGTERM gives 143.
            if (::waitpid(pid_, &status, WNOHANG) == pid_)
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_.has_value();
        },
        timeout);
    return status_;
}

bool Process::running()
{
    return !wait(0ms).has_value();
}

std::string Process::out() const
{
    return readFile(stem_ + ".out");
}

std::string Process::err() const
{
    return readFile(stem_ + ".err");
}

namespace {

// The process's state letter from /proc/PID/stat ('Z' for a zombie); 0 when it is gone.
char processState(pid_t pid)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold spaces or a ')', so the last ')'
    // is the one that ends it. In "12 (a) b) S 1" the state 'S' is two characters after it.
    const std::size_t name = stat.rfind(')');
    return name == std::string::npos || name + 2 >= stat.size() ? 0 : stat[name + 2];
}

} // namespace

// True when the live process pid executes the file program. A zombie does not count, nor does a
// child that has forked but not yet executed the program.
bool runs(pid_t pid, const std::string& program)
{
    struct stat running {}, file {};
    const char state = processState(pid);
    if (pid <= 0 || state == 0 || state == 'Z' || ::stat(program.c_str(), &file) != 0)
        return false;
    const std::string proc = "/proc/" + std::to_string(pid);
    // Comparing device and inode rather than paths also matches a program named through a symbolic
    // link or a relative path.
    if (::stat((proc + "/exe").c_str(), &running) == 0 && running.st_dev == file.st_dev && running.st_ino == file.st_ino)
        return true;
    // A cross build's program runs in qemu's user emulator, which takes it as an argument.
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink(proc + "/exe", error);
    if (!exe.filename().string().starts_with("qemu-"))
        return false;
    std::istringstream arguments(readFile(proc + "/cmdline"));
    // The arguments in cmdline are separated by NUL characters. The text must equal program
    // exactly here, unlike the inode comparison above.
    for (std::string argument; std::getline(arguments, argument, '\0');)
        if (argument == program)
            return true;
    return false;
}

// Returns the pid of the first matching child, or 0 when none shows up in time. Polling covers the
// gap between the parent's fork and the child's exec.
pid_t childRunning(pid_t parent, const std::string& program, std::chrono::milliseconds timeout)
{
    // This list belongs to one thread, here the main one, whose thread id equals the process id.
    const std::string children = "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
    pid_t found = 0;
    eventually(
        [&] {
            std::istringstream pids(readFile(children));
            for (pid_t pid; pids >> pid;)
                if (runs(pid, program))
                    return (found = pid) > 0;
            return false;
        },
        timeout);
    return found;
}

namespace {

// Every process a test starts carries this run's mark in its environment, which its own
// children inherit; at the end, one that still runs was left behind, and fails the run
// (the leftover is killed). Orphans are caught too: they keep the mark whoever their parent.
class Leftovers : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The pid and a random number keep runs apart, even when a later run gets the same pid. It
        // must be set before any test starts a process, since a child gets its environment at its
        // start.
        mark_ = "FLOWMETERS_TEST_RUN=" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
        const std::size_t equals = mark_.find('=');
        ::setenv(mark_.substr(0, equals).c_str(), mark_.substr(equals + 1).c_str(), 1);
    }

    void TearDown() override
    {
        // A process signalled as the test ended may take a moment to go.
        std::vector<std::string> left;
        // left holds the result of the last poll, so the failures below name just the processes
        // that outlasted the 3 seconds.
        eventually([&] { return (left = marked()).empty(); }, 3s);
        for (const std::string& process : left)
            ADD_FAILURE() << "left running by the test: " << process;
        if (!left.empty())
            eventually([&] { return marked(SIGKILL).empty(); }, 3s);
    }

private:
    // "PID COMMAND LINE" of each live process but this one with the mark; each gets
    // signal when one is given.
    std::vector<std::string> marked(int signal = 0) const
    {
        std::vector<std::string> found;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
            const std::string name = entry.path().filename();
            // Only directories with all-digit names are processes; the test program itself is left
            // out, as it must not report or kill itself.
            if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == ::getpid())
                continue;
            const pid_t pid = std::stoi(name);
            const std::string environment = readFile("/proc/" + name + "/environ");
            const char state = processState(pid);
            // Entries in environ end with NUL, and the mark is matched with its ends so that a
            // mark ending in -7 does not match one ending in -71. The first entry has no NUL
            // before it, hence the second test.
            if (state == 0 || state == 'Z' || (environment.find('\0' + mark_ + '\0') == std::string::npos
                                               && !environment.starts_with(mark_ + '\0')))
                continue;
            std::string command = readFile("/proc/" + name + "/cmdline");
            std::replace(command.begin(), command.end(), '\0', ' ');
            found.push_back(name + " " + command);
            if (signal)
                ::kill(pid, signal);
        }
        return found;
    }

    std::string mark_;
};

// Registered during static initialization, before the tests run. GoogleTest takes ownership of the
// object and deletes it.
[[maybe_unused]] ::testing::Environment* const leftovers = ::testing::AddGlobalTestEnvironment(new Leftovers);

} // namespace

std::unique_ptr<Process> startExport(const std::string& config, const std::string& logStem,
                                     const std::vector<std::string>& environment)
{
    return std::make_unique<Process>(std::vector<std::string>{FLOWMETERS_EXPORT_BINARY, config}, logStem, environment);
}

// directory is put directly before file names, so it must end with a slash. The configuration is
// written once; a later start() uses the same file and port, which lets clients reconnect after a
// restart.
Broker::Broker(const std::string& directory, BrokerOptions options) : directory_(directory), port_(freePort())
{
    std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\npersistence false\n"
                       "log_dest stderr\nlog_type all\n";
    if (::geteuid() == 0)
        conf += "user root\n"; // else it would drop to a user that cannot read the test's files
    if (options.user.empty())
        conf += "allow_anonymous true\n";
    else {
        const std::string passwords = directory_ + "passwords";
        // The password file must exist before the broker starts, since its configuration names it;
        // -c creates the file and -b takes the password from the command line.
        if (shell(std::string(FLOWMETERS_MOSQUITTO_PASSWD) + " -b -c '" + passwords + "' '" + options.user + "' '"
                  + options.password + "'")
            != 0)
            throw std::runtime_error("mosquitto_passwd failed");
        conf += "allow_anonymous false\npassword_file " + passwords + "\n";
    }
    if (!options.certFile.empty())
        conf += "cafile " + options.caFile + "\ncertfile " + options.certFile + "\nkeyfile " + options.keyFile + "\n";
    writeFile(directory_ + "mosquitto.conf", conf);
    start();
}

// Returns once the port accepts connections. For a restart call stop() first: the new process is
// created before the old Process object is destroyed, and both would want the same port.
void Broker::start()
{
    process_ = std::make_unique<Process>(
        std::vector<std::string>{FLOWMETERS_MOSQUITTO, "-c", directory_ + "mosquitto.conf"},
        directory_ + "broker" + std::to_string(++starts_));
    // Polling also ends when the broker dies, so a bad configuration fails at once instead of
    // after 5 seconds. The last check tells that case from success.
    if (!eventually([&] { return connectTo(port_) || !process_->running(); }, 5s) || !process_->running())
        throw std::runtime_error("the broker did not start: " + process_->err());
}

void Broker::stop()
{
    process_->signal(SIGTERM);
    process_->wait(5s);
}

// Joins the logs of each start in order, so text from before a restart comes first. They are the
// .err files because the configuration sends the log to stderr.
std::string Broker::log() const
{
    std::string all;
    for (int i = 1; i <= starts_; ++i)
        all += readFile(directory_ + "broker" + std::to_string(i) + ".err");
    return all;
}

// Connects and subscribes, then leaves the network traffic to the library's own thread. From then
// on messages_ is shared between that thread and the test, and mutex_ guards it.
Subscriber::Subscriber(int port, const std::string& filter, const std::string& user, const std::string& password,
                       const std::string& caFile)
{
    mosquitto_lib_init();
    // Without a client id the library makes one up, which requires the clean session asked for by
    // true. The object registers itself as the callback's context, so it must stay at the same
    // address.
    mosq_ = mosquitto_new(nullptr, true, this);
    if (!user.empty())
        mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
    if (!caFile.empty())
        mosquitto_tls_set(mosq_, caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
    mosquitto_message_callback_set(mosq_, onMessage);
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("the subscriber cannot connect");
    mosquitto_subscribe(mosq_, nullptr, filter.c_str(), 1);
    mosquitto_loop_start(mosq_);
}

Subscriber::~Subscriber()
{
    // The disconnect must come first: loop_stop without force waits for the network thread, which
    // ends only after a disconnect. Destroying the client comes last, when no callback can still
    // run.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
}

void Subscriber::onMessage(mosquitto*, void* self, const mosquitto_message* m)
{
    auto* s = static_cast<Subscriber*>(self);
    std::lock_guard lock(s->mutex_);
    // The payload is not NUL-terminated and belongs to the library once the callback returns, so
    // it is copied by its length. The time of arrival is taken here, which keeps it independent of
    // how often a test polls.
    s->messages_.push_back({m->topic, std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)),
                            m->retain, std::chrono::steady_clock::now()});
}

// Returns a copy, so callers can go through it without the lock while new messages arrive.
std::vector<Received> Subscriber::messages()
{
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<std::string> Subscriber::payloads(const std::string& topic)
{
    std::vector<std::string> found;
    for (const Received& r : messages())
        if (r.topic == topic)
            found.push_back(r.payload);
    return found;
}

// Waits until the newest message on topic has this payload and returns its arrival time, or
// nothing at the deadline.
std::optional<std::chrono::steady_clock::time_point> Subscriber::waitFor(const std::string& topic,
                                                                         const std::string& payload,
                                                                         std::chrono::milliseconds timeout)
{
    std::optional<std::chrono::steady_clock::time_point> at;
    eventually(
        [&] {
            // A later message on the topic overrides an earlier one: after "1" and then "2",
            // waiting for "1" finds nothing, and waiting for "2" gives the second arrival.
            for (const Received& r : messages())
                if (r.topic == topic)
                    at = r.payload == payload ? std::optional(r.at) : std::nullopt;
            return at.has_value();
        },
        timeout);
    return at;
}

// Sends with QoS 1 and not retained. The call does not wait for the broker's acknowledgement, so a
// test has to watch for the effect.
void Subscriber::publish(const std::string& topic, const std::string& payload)
{
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
}

std::string daemonSettings(int meters, int system, int type, int view)
{
    // All ten pins are written whatever meters says; with meters 3 the text still has ten
    // flow_GPIO lines.
    const int gpios[] = {17, 27, 22, 5, 6, 13, 19, 26, 23, 24};
    std::string text = "totalFlowMeters = '" + std::to_string(meters) + "'\n";
    for (int gpio : gpios)
        text += "flow_GPIO = '" + std::to_string(gpio) + "'\n";
    text += "calibrationFactor = '4.5'\nmeasSystem = '" + std::to_string(system) + "'\nmeasType = '"
            + std::to_string(type) + "'\nviewFormat = '" + std::to_string(view) + "'\ndebug = '0'\n";
    return text;
}

// Writes one meter's three reading files, with litres as given and the total converted: "10" with
// 0.5 units per litre gives a total of 5. Litres that do not parse as a number go into both files
// unchanged, so tests can supply broken readings.
void publishReading(const std::string& directory, int meter, const std::string& litres, const std::string& rate,
                    double unitsPerLitre)
{
    const std::string n = std::to_string(meter);
    const auto number = parseDouble(litres);
    const std::string total = number ? numberText(*number * unitsPerLitre) : litres;
    for (const auto& [stem, text] : {std::pair{"totalFlow_", total}, {"totalFlowS_", litres}, {"flowRate_", rate}})
        if (replaceFile((directory + stem + n + ".txt").c_str(), text) != 0)
            throw std::runtime_error("cannot write a reading file");
}

// Returns the command's exit code, or -1 when the pipe cannot be opened or the shell is killed by
// a signal. Output is handed over even when the command fails.
int shell(const std::string& command, std::string* output)
{
    // The braces make the redirection cover a whole list of commands, and the newline ends the
    // last one even if it closes with a comment or has no semicolon.
    FILE* pipe = ::popen(("{ " + command + "\n} 2>&1").c_str(), "r");
    if (!pipe)
        return -1;
    std::string text;
    char buffer[4096];
    // Reading to the end before pclose keeps a command with much output from blocking on a full
    // pipe.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        text.append(buffer, n);
    const int status = ::pclose(pipe);
    if (output)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Sandbox::Sandbox(const std::string& settings, const std::string& lines, mode_t mode)
{
    std::filesystem::create_directory(data);
    std::filesystem::create_directory(prom);
    writeFile(dir.path + "settings.txt", settings);
    writeConfig(lines, mode);
}

void Sandbox::writeConfig(const std::string& lines, mode_t mode)
{
    // A key may be given once: the lines' own take the place of the sandbox's.
    std::string base = "# test\n";
    // The added newline lets a key on the first line match too. The match needs exactly one space
    // before the equals sign: "data_directory = /x" replaces the default with a comment, while
    // "data_directory=/x" would leave both.
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"settings_file", dir.path + "settings.txt"},
                                     {"data_directory", data}, {"http_address", ""}})
        base += ("\n" + lines).find("\n" + key + " =") != std::string::npos ? "# " + key + " below\n" : key + " = " + value + "\n";
    writeFile(config, base + lines);
    ::chmod(config.c_str(), mode);
}

// work goes directly before settings.txt and so must end with a slash. The MQTT lines are written
// only for a port above 0; more is appended as it stands. The path is returned so that the call
// can serve as an argument.
std::string writeExportConfig(const std::string& path, const std::string& work, const std::string& data, int httpPort,
                              int mqttPort, const std::string& more)
{
    std::string text = "settings_file = " + work + "settings.txt\ndata_directory = " + data
                       + "\nhttp_address = 127.0.0.1\nhttp_port = " + std::to_string(httpPort) + "\n";
    if (mqttPort > 0)
        text += "mqtt_host = 127.0.0.1\nmqtt_port = " + std::to_string(mqttPort) + "\ndevice_id = pi\n";
    writeFile(path, text + more);
    ::chmod(path.c_str(), 0600);
    return path;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    // The search resumes after the inserted text, so a replacement that contains from is not
    // replaced again: "a" to "aa" turns "aba" into "aabaa". from must not be empty, as an empty
    // string is found at any position.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Converts local time in the current TZ to seconds since the epoch, so a TimeZone object must be
// in place before the call if the zone matters. The tm fields count years from 1900 and months
// from 0: March 2024 becomes 124 and 2.
double localAt(int year, int month, int day, int hour, int minute, int second)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // A negative value leaves it to mktime to work out whether daylight saving time applies on
    // that date.
    t.tm_isdst = -1;
    return static_cast<double>(std::mktime(&t));
}

// Changes the zone for the whole process until the object is destroyed, so nested objects must end
// in reverse order.
TimeZone::TimeZone(const char* zone)
{
    const char* old = std::getenv("TZ");
    // had tells an unset TZ from an empty one, which the destructor restores differently. The old
    // value is copied before setenv, which may invalidate the pointer from getenv.
    had = old != nullptr;
    saved = old ? old : "";
    ::setenv("TZ", zone, 1);
    ::tzset();
}

TimeZone::~TimeZone()
{
    if (had)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

namespace {

// A TCP connection from source to 127.0.0.1:port; underWay: non-blocking, left under
// way, and closed with a reset.
int openConnection(const char* source, int port, int receiveBuffer, bool underWay)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (underWay ? SOCK_NONBLOCK : 0), 0);
    // Set before connecting, because the TCP window scale is agreed during the handshake.
    if (receiveBuffer > 0)
        ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (underWay) {
        const linger reset{1, 0}; // no TIME_WAIT left for each reconnect
        ::setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &address.sin_addr);
    // The port is still 0 here, so only the source address is fixed and the kernel picks the port.
    // The same structure is then reused for the destination.
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(s);
        return -1;
    }
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // A non-blocking connect normally reports EINPROGRESS, which counts as success here; the
    // caller gets a socket whose handshake may still fail later.
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && !(underWay && errno == EINPROGRESS)) {
        ::close(s);
        return -1;
    }
    return s;
}

} // namespace

// Returns a connected blocking socket that the caller must close, or -1 on failure. A
// receiveBuffer of 0 keeps the system's default size.
int connectFrom(const char* source, int port, int receiveBuffer)
{
    return openConnection(source, port, receiveBuffer, false);
}

int startConnectFrom(const char* source, int port, int receiveBuffer)
{
    return openConnection(source, port, receiveBuffer, true);
}

// Maps each sample's name, labels included, to its value as text. Comment lines starting with #
// are passed over, and if a name occurs twice the later value wins.
std::map<std::string, std::string> samplesOf(const std::string& text)
{
    std::map<std::string, std::string> found;
    std::istringstream lines(text);
    // The split is at the last space because label values may contain spaces: flowmeters_x{a="b
    // c"} 4.5 gives the key flowmeters_x{a="b c"} and the value 4.5.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("flowmeters_", 0) == 0)
            found[line.substr(0, line.rfind(' '))] = line.substr(line.rfind(' ') + 1);
    return found;
}
