/*
 * Turns the text of the companion's config file into an ExportConfig and settles what the file
 * leaves open. loadExportConfig decides which file the text is read from, has the original's mode
 * checked before a line is parsed, passes the text to parseExportConfig and then makes relative
 * paths absolute. The parser sends values through the small checkers in the unnamed namespace,
 * which throw StartupError, so a caller gets a complete config or none. completeIdentity is a
 * separate step for after the parsing: it fills only fields that are still empty or 0.
 */
#include "export/exportconfig.h"

#include "config/keyvalue.h"
#include "config/message.h"
#include "config/startuperror.h"
#include "export/machineid.h"
#include "files/fileio.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <utility>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A whole decimal number within [low, high], nothing after it.
int wholeNumber(const std::string& where, const std::string& value, int low, int high)
{
    int number = 0;
    const char* end = value.data() + value.size();
    // from_chars skips no blanks, takes no '+' and reports overflow as an error. It stops at the
    // first character that is no digit, so "15s" leaves stop short of end and is refused, while
    // "70000" for a port parses whole and fails against high.
    const auto [stop, error] = std::from_chars(value.data(), end, number);
    if (value.empty() || error != std::errc() || stop != end || number < low || number > high)
        throw StartupError(message(where, shown(value), "allowed " + std::to_string(low) + " to " + std::to_string(high)));
    return number;
}

// Plain decimal litres, 0 or more: no hex, inf or nan, nothing after the number.
double litres(const std::string& where, const std::string& value)
{
    double number = 0;
    const char* end = value.data() + value.size();
    // With the fixed format "1e3" stops at the 'e' and "0x10" at the 'x', so both leave text over
    // and are refused. The words inf and nan still parse, which is why the result is tested too;
    // !(number >= 0) is also true for a nan. The decimal point is '.' in any locale.
    const auto [stop, error] = std::from_chars(value.data(), end, number, std::chars_format::fixed);
    if (value.empty() || error != std::errc() || stop != end || !(number >= 0) || !std::isfinite(number))
        throw StartupError(message(where, shown(value), "allowed a number of litres, 0 or more"));
    return number;
}

// "A-B": local hours A (0 to 23) to B (1 to 24), across midnight when B is before A;
// empty: off.
void nightHours(const std::string& where, const std::string& value, ExportConfig& config)
{
    // Off is set first, so an empty value also clears hours set before it. The new hours are
    // stored only once both have passed.
    config.nightStartHour = config.nightEndHour = -1;
    if (value.empty())
        return;
    const std::size_t dash = value.find('-');
    int from = -1, to = -1;
    const auto hour = [](const std::string& text, int& into) {
        const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), into);
        return !text.empty() && error == std::errc() && stop == text.data() + text.size();
    };
    // The split is at the first '-': "1-5-7" leaves "5-7" as the second hour, which does not parse
    // whole, and "-1-5" leaves an empty first one. "22-6" passes as a span across midnight and
    // "0-24" as the whole day; "5-5" is refused, as it could mean no hours or all of them.
    if (dash == std::string::npos || !hour(value.substr(0, dash), from) || !hour(value.substr(dash + 1), to) || from < 0
        || from > 23 || to < 1 || to > 24 || from == to)
        throw StartupError(message(where, shown(value),
                                   "allowed local hours A-B, A 0 to 23 and B 1 to 24 (1-5: 01:00 to 05:00), or empty for off"));
    config.nightStartHour = from;
    config.nightEndHour = to;
}

// Paths are joined with '/': one the user ends with a slash loses it.
std::string directory(std::string value)
{
    // The size test keeps the root directory: "/srv/data//" becomes "/srv/data", but "/" stays
    // "/".
    while (value.size() > 1 && value.back() == '/')
        value.pop_back();
    return value;
}

// Text that goes out over MQTT or into a JSON payload.
void refuseBadText(const std::string& where, const std::string& value)
{
    // textFault gives the reason for a refusal, or empty text when the value may pass; the reason
    // goes into the message as it is.
    const std::string fault = textFault(value);
    if (!fault.empty())
        throw StartupError(message(where, shown(value), fault));
}

// For the prefixes that begin the published topics. Empty text passes here, because an empty
// discovery prefix is a valid setting; a key that needs a value has to check for that itself.
void refuseBadTopic(const std::string& where, const std::string& value)
{
    refuseBadText(where, value);
    if (value.find_first_of("+#") != std::string::npos)
        throw StartupError(message(where, shown(value), "an MQTT topic cannot hold '+' or '#'"));
    if (value.starts_with('$'))
        throw StartupError(message(where, shown(value), "topics that begin with '$' are the broker's"));
}

// topicSafe serves as the test, so the allowed characters are listed in one place. "attic.1" would
// come back as "attic_1" and is therefore refused, not quietly changed: the id that goes out is
// the one in the file.
void refuseUnsafe(const std::string& where, const std::string& value)
{
    if (value.empty() || topicSafe(value) != value)
        throw StartupError(message(where, shown(value), "allowed letters, digits, '_' and '-'"));
}

bool numericAddress(const std::string& value)
{
    // Room for the 16 bytes of a v6 address, which also holds the 4 of a v4 one. Only the verdict
    // is used, the bytes are dropped.
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, value.c_str(), address) == 1 || ::inet_pton(AF_INET6, value.c_str(), address) == 1;
}

// http_hosts: names or numeric addresses, separated by blanks or commas, each kept in
// lower case without a trailing dot (a v6 address without its brackets).
std::vector<std::string> hostNames(const std::string& where, const std::string& value)
{
    std::vector<std::string> names;
    std::string name;
    std::istringstream words(value);
    while (std::getline(words, name, ',')) {
        // Commas split the outer loop and blanks the inner one, and >> yields no empty word, so
        // "a,, b" gives two names. front() and back() below rely on part never being empty; the
        // size tests keep it so when brackets or a dot are taken off.
        std::istringstream parts(name);
        for (std::string part; parts >> part;) {
            for (char& c : part)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (part.size() > 2 && part.front() == '[' && part.back() == ']')
                part = part.substr(1, part.size() - 2);
            if (part.size() > 1 && part.back() == '.')
                part.pop_back();
            // A v4 address passes as a label too, having only digits and dots. A v6 address has
            // colons and needs numericAddress. "pi:8080" is neither, which is how a port is
            // refused.
            const bool label = part.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") == std::string::npos
                            && part.front() != '.' && part.front() != '-' && part.find("..") == std::string::npos;
            // 253 characters is the longest a DNS name can be in text form.
            if (part.size() > 253 || !(label || numericAddress(part)))
                throw StartupError(message(where, part, "allowed host names and numeric addresses, without a port"));
            names.push_back(part);
        }
    }
    return names;
}

std::string octal(mode_t mode)
{
    // The mask drops the file type bits and leaves at most four octal digits, which fit with the
    // closing NUL: 0100640 gives "0640".
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

} // namespace

std::string topicSafe(const std::string& text)
{
    std::string safe = text;
    // Works byte by byte with plain ASCII ranges, so the locale has no say and the length stays
    // the same. A letter of two bytes in UTF-8 becomes two underscores: "Küche" gives "K__che".
    for (char& c : safe)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            c = '_';
    return safe.empty() ? "flowmeters" : safe;
}

ExportConfig parseExportConfig(std::istream& in, const std::string& name)
{
    ExportConfig config;
    std::string passwordLine; // where the last mqtt_password was set
    // Each value is checked as it comes, but the rules between two keys wait until after the loop,
    // since keys may stand in any order: mqtt_password may come before mqtt_user.
    for (const KeyValue& line : readKeyValues(in, name)) {
        const std::string& key = line.key;
        const std::string& value = line.value;
        const std::string& where = line.where;
        // Checks of a value name the line and the key. The unknown key at the end of the chain
        // uses where instead, as the key is itself what is being refused.
        const std::string at = where + ": " + key;
        if (key == "settings_file")
            config.settingsFile = value;
        else if (key == "data_directory")
            config.dataDirectory = directory(value);
        else if (key == "prometheus_directory")
            config.prometheusDirectory = directory(value);
        else if (key == "prometheus_interval")
            config.prometheusInterval = wholeNumber(at, value, 0, 3600);
        else if (key == "history_file")
            config.historyFile = value;
        else if (key == "history_interval")
            config.historyInterval = wholeNumber(at, value, 1, 3600);
        else if (key == "totals_file")
            config.totalsFile = value;
        else if (key == "mqtt_host")
            config.mqttHost = value;
        else if (key == "mqtt_port")
            config.mqttPort = wholeNumber(at, value, 1, 65535);
        else if (key == "mqtt_topic_prefix") {
            refuseBadTopic(at, value);
            if (value.empty())
                throw StartupError(message(at, value, "must not be empty"));
            config.mqttTopicPrefix = value;
        } else if (key == "mqtt_discovery_prefix") {
            // Unlike the topic prefix above, this one may be empty, which turns the discovery
            // configs off.
            refuseBadTopic(at, value);
            config.mqttDiscoveryPrefix = value;
        } else if (key == "device_id") {
            refuseUnsafe(at, value);
            config.deviceId = value;
        } else if (key == "device_name") {
            refuseBadText(at, value);
            config.deviceName = value;
        } else if (key == "mqtt_client_id") {
            refuseBadText(at, value);
            config.mqttClientId = value;
        } else if (key == "mqtt_tls_ca_file")
            config.mqttTlsCaFile = value;
        else if (key == "mqtt_user") {
            refuseBadText(at, value);
            config.mqttUser = value;
        } else if (key == "mqtt_password") {
            // Stored without a check, so no message quotes it. Its line is remembered because the
            // test for a missing mqtt_user comes only after the loop, when the line is gone.
            config.mqttPassword = value;
            passwordLine = where;
        } else if (key == "mqtt_keepalive")
            config.mqttKeepalive = wholeNumber(at, value, 5, 3600);
        else if (key == "http_address") {
            // Empty has to be let through first, since numericAddress refuses it. A name such as
            // "localhost" is refused: nothing here resolves names.
            if (!value.empty() && !numericAddress(value))
                throw StartupError(message(at, shown(value), "allowed a numeric IPv4 or IPv6 address, or empty for no HTTP"));
            config.httpAddress = value;
        } else if (key == "http_port")
            config.httpPort = wholeNumber(at, value, 1, 65535);
        else if (key == "http_user") {
            // The first ':' ends the user name, so user "a:b" with password "c" would be read back
            // as user "a" with password "b:c".
            if (value.find(':') != std::string::npos) // basic auth joins user and password with ':'
                throw StartupError(message(at, shown(value), "a user name cannot hold ':'"));
            config.httpUser = value;
        } else if (key == "http_password")
            config.httpPassword = value;
        else if (key == "http_hosts")
            config.httpHosts = hostNames(at, value);
        else if (key == "continuous_flow_seconds")
            config.continuousFlowSeconds = wholeNumber(at, value, 0, 604800);
        else if (key == "continuous_flow_pause_seconds")
            config.continuousFlowPauseSeconds = wholeNumber(at, value, 1, 86400);
        else if (key == "large_draw_litres")
            config.largeDrawLitres = litres(at, value);
        else if (key == "large_draw_pause_seconds")
            config.largeDrawPauseSeconds = wholeNumber(at, value, 1, 3600);
        else if (key == "night_hours")
            nightHours(at, value, config);
        else if (key == "night_litres")
            config.nightLitres = litres(at, value);
        else // the key alone: a mistyped password key must not put the password in the journal
            throw StartupError(message(where, shown(key), "unknown key"));
    }
    // libmosquitto would drop the password silently.
    if (!config.mqttPassword.empty() && config.mqttUser.empty())
        throw StartupError(
            message(passwordLine, "mqtt_password", "set without mqtt_user; MQTT sends a password only with a user name"));
    // True when exactly one of the two is set. The message names the one that is there, and the
    // file instead of a line, as no line was kept for these keys.
    if (config.httpUser.empty() != config.httpPassword.empty())
        throw StartupError(message(name, config.httpUser.empty() ? "http_password" : "http_user",
                                   "http_user and http_password go together"));
    return config;
}

void refuseOpenMode(const std::string& path, mode_t mode, gid_t fileGroup, gid_t ownGroup)
{
    // The first reason found is the one reported. Mode 0640 passes when the file's group is the
    // program's own and is refused for any other group; 0600 passes whatever the group. Execute
    // bits and the owner are not looked at.
    std::string why;
    if (mode & S_IROTH)
        why = "readable by every user";
    else if (mode & S_IWOTH)
        why = "writable by every user";
    else if ((mode & (S_IRGRP | S_IWGRP)) && fileGroup != ownGroup)
        why = "open to group " + std::to_string(fileGroup) + ", not the program's own (" + std::to_string(ownGroup) + ")";
    if (!why.empty())
        throw StartupError(message("config file", path,
                                   why + " (mode " + octal(mode) + "); it may hold the MQTT password: chmod 600 it"));
}

ExportConfig loadExportConfig(const std::string& path)
{
    struct stat st;
    std::string text;
    const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
    // Without a '/' in path, rfind gives npos and adding 1 wraps to 0, so the whole path is the
    // file name. An empty copy means there is no credentials directory.
    const std::string copy = credentials ? std::string(credentials) + "/" + path.substr(path.rfind('/') + 1) : "";
    const int error = readRegularFile(path, text, st);
    // Only a refused read leads to the copy. A missing original or another error ends in the other
    // branch and is reported, as is EACCES when no copy exists.
    if (error == EACCES && !copy.empty() && ::access(copy.c_str(), F_OK) == 0) {
        // The service may not read the original, which is root's alone: its mode is
        // checked through stat, which opens nothing, and the text comes from the copy.
        if (::stat(path.c_str(), &st) != 0)
            throw StartupError(message("config file", path, std::strerror(errno)));
        if (!S_ISREG(st.st_mode))
            throw StartupError(message("config file", path, errorText(notRegularFile, st.st_mode)));
        // The mode judged is the original's, not the copy's: the original is the file the user
        // looks after and can chmod.
        refuseOpenMode(path, st.st_mode, st.st_gid, ::getegid());
        struct stat made;
        if (const int copyError = readRegularFile(copy, text, made))
            throw StartupError(message("config file", copy, errorText(copyError, made.st_mode)));
        // systemd makes the copy when the service starts, not for a reload.
        if (std::pair(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) > std::pair(made.st_mtim.tv_sec, made.st_mtim.tv_nsec))
            std::cerr << message("config file", path,
                                 "changed after the service started, and the service may read only the copy systemd "
                                 "made then: restart it, or give the file to the service's group (chgrp flowmeters, "
                                 "chmod 640) so that a reload reads it")
                      << std::endl;
    } else {
        if (error)
            throw StartupError(message("config file", path, errorText(error, st.st_mode)));
        refuseOpenMode(path, st.st_mode, st.st_gid, ::getegid());
    }
    std::istringstream in(text);
    // Messages name path even when the text came from the copy, so they point to the file the user
    // edits.
    ExportConfig config = parseExportConfig(in, path);
    // Relative paths are the file's own: the same file means the same files from any
    // working directory (sudo flowmeters-export --check from a home directory).
    std::string base = path.substr(0, path.rfind('/') + 1); // empty, or ends with '/'
    // For "./conf/export.conf" run from /home/pi, base goes from "./conf/" to "conf/" and then to
    // "/home/pi/conf/", so that settings.txt becomes /home/pi/conf/settings.txt.
    if (!base.starts_with('/')) {
        while (base.starts_with("./"))
            base.erase(0, 2);
        char here[4096];
        if (!::getcwd(here, sizeof here))
            throw StartupError(message("config file", path, std::string("working directory: ") + std::strerror(errno)));
        // here[1] is the closing NUL when the working directory is "/", and no second slash is
        // added then.
        base = std::string(here) + (here[1] ? "/" : "") + base;
    }
    // Empty paths stay empty because that means off: with base put before it, an unset
    // prometheus_directory would become the config file's own directory.
    for (std::string* named :
         {&config.settingsFile, &config.dataDirectory, &config.prometheusDirectory, &config.mqttTlsCaFile,
          &config.historyFile, &config.totalsFile})
        if (!named->empty() && !named->starts_with('/'))
            *named = base + *named;
    return config;
}

void completeIdentity(ExportConfig& config)
{
    // Zeroed, with the last byte held back, so the text ends in a NUL even if the name is cut
    // short. If the call fails, the empty name becomes "flowmeters" through topicSafe.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const std::string hostName = topicSafe(host);
    // Has to come before deviceId is filled in below, or the name would show the machine id. With
    // device_id "attic" it is "Flow meters attic"; with none, on host "pi.lan", "Flow meters
    // pi_lan".
    if (config.deviceName.empty())
        config.deviceName = "Flow meters " + (config.deviceId.empty() ? hostName : config.deviceId);
    if (config.deviceId.empty()) {
        // Boards are often left at the image's host name: that one is shared.
        std::string why;
        config.deviceId = appSpecificMachineId(why);
        if (config.deviceId.empty()) {
            config.deviceId = hostName;
            if (!config.mqttHost.empty())
                std::cerr << message("machine id", machineIdFile,
                                     why + "; device_id and the MQTT client id come from the host name '" + hostName
                                         + "', which other hosts may share: set device_id")
                          << std::endl;
        }
    }
    // Needs the settled deviceId: a broker drops a connected client when another comes with the
    // same client id, so the bare prefix would make two hosts push each other off.
    if (config.mqttClientId.empty())
        config.mqttClientId = "flowmeters-export-" + config.deviceId;
    // 0 can only mean unset, as mqtt_port takes 1 to 65535.
    if (config.mqttPort == 0)
        config.mqttPort = config.mqttTlsCaFile.empty() ? 1883 : 8883;
}
