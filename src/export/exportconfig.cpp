#include "export/exportconfig.h"

#include "config/keyvalue.h"
#include "config/message.h"
#include "config/startuperror.h"
#include "export/machineid.h"
#include "files/fileio.h"

#include <cerrno>
#include <cstdio>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A whole decimal number within [low, high], nothing after it.
int wholeNumber(const std::string& where, const std::string& value, int low, int high)
{
    int number = 0;
    const char* end = value.data() + value.size();
    const auto [stop, error] = std::from_chars(value.data(), end, number);
    if (value.empty() || error != std::errc() || stop != end || number < low || number > high)
        throw StartupError(message(where, shown(value), "allowed " + std::to_string(low) + " to " + std::to_string(high)));
    return number;
}

// Paths are joined with '/': one the user ends with a slash loses it.
std::string directory(std::string value)
{
    while (value.size() > 1 && value.back() == '/')
        value.pop_back();
    return value;
}

// Text that goes out over MQTT or into a JSON payload.
void refuseBadText(const std::string& where, const std::string& value)
{
    const std::string fault = textFault(value);
    if (!fault.empty())
        throw StartupError(message(where, shown(value), fault));
}

void refuseBadTopic(const std::string& where, const std::string& value)
{
    refuseBadText(where, value);
    if (value.find_first_of("+#") != std::string::npos)
        throw StartupError(message(where, shown(value), "an MQTT topic cannot hold '+' or '#'"));
    if (value.starts_with('$'))
        throw StartupError(message(where, shown(value), "topics that begin with '$' are the broker's"));
}

void refuseUnsafe(const std::string& where, const std::string& value)
{
    if (value.empty() || topicSafe(value) != value)
        throw StartupError(message(where, shown(value), "allowed letters, digits, '_' and '-'"));
}

bool numericAddress(const std::string& value)
{
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, value.c_str(), address) == 1 || ::inet_pton(AF_INET6, value.c_str(), address) == 1;
}

std::string octal(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

} // namespace

std::string topicSafe(const std::string& text)
{
    std::string safe = text;
    for (char& c : safe)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            c = '_';
    return safe.empty() ? "flowmeters" : safe;
}

ExportConfig parseExportConfig(std::istream& in, const std::string& name)
{
    ExportConfig config;
    std::string passwordLine; // where the last mqtt_password was set
    for (const KeyValue& line : readKeyValues(in, name)) {
        const std::string& key = line.key;
        const std::string& value = line.value;
        const std::string& where = line.where;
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
            config.mqttPassword = value;
            passwordLine = where;
        } else if (key == "mqtt_keepalive")
            config.mqttKeepalive = wholeNumber(at, value, 5, 3600);
        else if (key == "http_address") {
            if (!value.empty() && !numericAddress(value))
                throw StartupError(message(at, shown(value), "allowed a numeric IPv4 or IPv6 address, or empty for no HTTP"));
            config.httpAddress = value;
        } else if (key == "http_port")
            config.httpPort = wholeNumber(at, value, 1, 65535);
        else if (key == "http_user") {
            if (value.find(':') != std::string::npos) // basic auth joins user and password with ':'
                throw StartupError(message(at, shown(value), "a user name cannot hold ':'"));
            config.httpUser = value;
        } else if (key == "http_password")
            config.httpPassword = value;
        else if (key == "continuous_flow_seconds")
            config.continuousFlowSeconds = wholeNumber(at, value, 0, 604800);
        else // the key alone: a mistyped password key must not put the password in the journal
            throw StartupError(message(where, shown(key), "unknown key"));
    }
    // libmosquitto would drop the password silently.
    if (!config.mqttPassword.empty() && config.mqttUser.empty())
        throw StartupError(
            message(passwordLine, "mqtt_password", "set without mqtt_user; MQTT sends a password only with a user name"));
    if (config.httpUser.empty() != config.httpPassword.empty())
        throw StartupError(message(name, config.httpUser.empty() ? "http_password" : "http_user",
                                   "http_user and http_password go together"));
    return config;
}

void refuseOpenMode(const std::string& path, mode_t mode, gid_t fileGroup, gid_t ownGroup)
{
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
    const std::string copy = credentials ? std::string(credentials) + "/" + path.substr(path.rfind('/') + 1) : "";
    if (!copy.empty() && ::access(copy.c_str(), F_OK) == 0) {
        // The service may not read the original, which is root's alone: its mode is
        // checked through stat, which opens nothing, and the text comes from the copy.
        if (::stat(path.c_str(), &st) != 0)
            throw StartupError(message("config file", path, std::strerror(errno)));
        if (!S_ISREG(st.st_mode))
            throw StartupError(message("config file", path, errorText(notRegularFile, st.st_mode)));
        refuseOpenMode(path, st.st_mode, st.st_gid, ::getegid());
        if (const int error = readRegularFile(copy, text, st))
            throw StartupError(message("config file", copy, errorText(error, st.st_mode)));
    } else {
        if (const int error = readRegularFile(path, text, st))
            throw StartupError(message("config file", path, errorText(error, st.st_mode)));
        refuseOpenMode(path, st.st_mode, st.st_gid, ::getegid());
    }
    std::istringstream in(text);
    return parseExportConfig(in, path);
}

void completeIdentity(ExportConfig& config)
{
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const std::string hostName = topicSafe(host);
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
    if (config.mqttClientId.empty())
        config.mqttClientId = "flowmeters-export-" + config.deviceId;
    if (config.mqttPort == 0)
        config.mqttPort = config.mqttTlsCaFile.empty() ? 1883 : 8883;
}
