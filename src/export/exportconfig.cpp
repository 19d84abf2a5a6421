#include "export/exportconfig.h"

#include "config/message.h"
#include "config/startuperror.h"
#include "export/machineid.h"
#include "files/fileio.h"

#include <cctype>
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

std::string trimmed(const std::string& text)
{
    const char* blanks = " \t\r";
    const std::size_t start = text.find_first_not_of(blanks);
    if (start == std::string::npos)
        return "";
    return text.substr(start, text.find_last_not_of(blanks) - start + 1);
}

// A whole decimal number within [low, high], nothing after it.
int wholeNumber(const std::string& where, const std::string& value, int low, int high)
{
    int number = 0;
    const char* end = value.data() + value.size();
    const auto [stop, error] = std::from_chars(value.data(), end, number);
    if (value.empty() || error != std::errc() || stop != end || number < low || number > high)
        throw StartupError(message(where, value, "allowed " + std::to_string(low) + " to " + std::to_string(high)));
    return number;
}

// Paths are joined with '/': one the user ends with a slash loses it.
std::string directory(std::string value)
{
    while (value.size() > 1 && value.back() == '/')
        value.pop_back();
    return value;
}

// value as a message shows it: bytes that are no printable text as \xNN.
std::string shown(std::string_view value)
{
    if (textFault(value).empty())
        return std::string(value);
    std::string text;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && c != '\\')
            text += c;
        else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        }
    }
    return text;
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
        throw StartupError(message(where, value, "an MQTT topic cannot hold '+' or '#'"));
    if (value.starts_with('$'))
        throw StartupError(message(where, value, "topics that begin with '$' are the broker's"));
}

void refuseUnsafe(const std::string& where, const std::string& value)
{
    if (value.empty() || topicSafe(value) != value)
        throw StartupError(message(where, value, "allowed letters, digits, '_' and '-'"));
}

bool numericAddress(const std::string& value)
{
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
        std::istringstream parts(name);
        for (std::string part; parts >> part;) {
            for (char& c : part)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (part.size() > 2 && part.front() == '[' && part.back() == ']')
                part = part.substr(1, part.size() - 2);
            if (part.size() > 1 && part.back() == '.')
                part.pop_back();
            const bool label = part.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") == std::string::npos
                            && part.front() != '.' && part.front() != '-' && part.find("..") == std::string::npos;
            if (part.size() > 253 || !(label || numericAddress(part)))
                throw StartupError(message(where, part, "allowed host names and numeric addresses, without a port"));
            names.push_back(part);
        }
    }
    return names;
}

std::string octal(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

} // namespace

std::string textFault(std::string_view text)
{
    const char* const invalid = "not valid UTF-8";
    std::string fault;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        char32_t code = lead;
        if (lead >= 0x80) {
            if (lead >= 0xc2 && lead <= 0xdf)
                length = 2, code = lead & 0x1f;
            else if (lead >= 0xe0 && lead <= 0xef)
                length = 3, code = lead & 0x0f;
            else if (lead >= 0xf0 && lead <= 0xf4)
                length = 4, code = lead & 0x07;
            else
                return invalid;
            if (i + length > text.size())
                return invalid;
            for (std::size_t k = 1; k < length; ++k) {
                const auto next = static_cast<unsigned char>(text[i + k]);
                if ((next & 0xc0) != 0x80)
                    return invalid;
                code = code << 6 | (next & 0x3f);
            }
            // Overlong forms, surrogates, beyond U+10FFFF.
            if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10ffff))
                || (code >= 0xd800 && code <= 0xdfff))
                return invalid;
        }
        if (fault.empty() && (code < 0x20 || (code >= 0x7f && code <= 0x9f)))
            fault = "holds a control character";
        else if (fault.empty() && ((code >= 0xfdd0 && code <= 0xfdef) || (code & 0xfffe) == 0xfffe))
            fault = "holds a Unicode noncharacter";
        i += length;
    }
    return fault;
}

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
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string text = trimmed(line);
        if (text.empty() || text[0] == '#')
            continue;
        const std::string where = name + " line " + std::to_string(number);
        const std::size_t equals = text.find('=');
        if (equals == std::string::npos)
            throw StartupError(message(where, text, "not a key = value line"));
        const std::string key = trimmed(text.substr(0, equals));
        const std::string value = trimmed(text.substr(equals + 1));
        const std::string at = where + ": " + key;
        if (key == "settings_file")
            config.settingsFile = value;
        else if (key == "data_directory")
            config.dataDirectory = directory(value);
        else if (key == "prometheus_directory")
            config.prometheusDirectory = directory(value);
        else if (key == "prometheus_interval")
            config.prometheusInterval = wholeNumber(at, value, 0, 3600);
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
                throw StartupError(message(at, value, "allowed a numeric IPv4 or IPv6 address, or empty for no HTTP"));
            config.httpAddress = value;
        } else if (key == "http_port")
            config.httpPort = wholeNumber(at, value, 1, 65535);
        else if (key == "http_user") {
            if (value.find(':') != std::string::npos) // basic auth joins user and password with ':'
                throw StartupError(message(at, value, "a user name cannot hold ':'"));
            config.httpUser = value;
        } else if (key == "http_password")
            config.httpPassword = value;
        else if (key == "http_hosts")
            config.httpHosts = hostNames(at, value);
        else if (key == "continuous_flow_seconds")
            config.continuousFlowSeconds = wholeNumber(at, value, 0, 604800);
        else // the key alone: a mistyped password key must not put the password in the journal
            throw StartupError(message(where, key, "unknown key"));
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
