// The companion's own config file, export.conf: "key = value" lines that say where the
// readings are and where they go (a Prometheus textfile directory, an MQTT broker).
// It may hold the broker's password, so a file that others can read is refused.
#pragma once

#include "config/text.h"

#include <iosfwd>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

inline constexpr const char* defaultExportConfig = "/etc/flowmeters/export.conf";
// Not in /etc/services and used by no common home server or Prometheus exporter.
inline constexpr int defaultHttpPort = 7850;

struct ExportConfig {
    std::string settingsFile = "settings.txt"; // the daemon's, beside the config file
    std::string dataDirectory = "/var/lib/morvane/flowmeters";
    std::string prometheusDirectory;    // empty: no metrics file (the default: it wears the card)
    int prometheusInterval = 15;    // s, shortest time between two rewrites of the metrics file
    std::string mqttHost;           // empty: no MQTT
    int mqttPort = 0;               // 0: 1883, or 8883 with TLS
    std::string mqttTopicPrefix = "flowmeters";
    std::string mqttDiscoveryPrefix = "homeassistant"; // empty: no discovery configs
    std::string deviceId;           // empty: from the machine id (or the host name, made topic-safe)
    std::string deviceName;         // empty: "Flow meters " + the device id set, or the host name
    std::string mqttClientId;       // empty: "flowmeters-export-" + deviceId
    std::string mqttTlsCaFile;      // set: TLS, the broker's certificate checked against it
    std::string mqttUser;
    std::string mqttPassword;
    int mqttKeepalive = 60;         // s; the broker sends the last will after 1.5 times this
    std::string httpAddress = "127.0.0.1"; // numeric IPv4 or IPv6 address; empty: no HTTP
    int httpPort = defaultHttpPort;
    std::string httpUser;           // set: every request needs basic auth with it
    std::string httpPassword;
    std::vector<std::string> httpHosts; // names (or addresses) the Host header may give beyond this host's own, lower case
    // Leak rules (src/export/leaks.h).
    int continuousFlowSeconds = 3600;     // flow without a longer pause than the next this long is flagged; 0: never
    int continuousFlowPauseSeconds = 900; // s without the total rising that end a flow
    double largeDrawLitres = 0;           // one draw above this is flagged; 0: never
    int largeDrawPauseSeconds = 60;       // s without the total rising that end a draw
    int nightStartHour = -1;              // night_hours "A-B": local hours A to B (B 24: midnight); -1: off
    int nightEndHour = -1;
    double nightLitres = 0;               // more than this within the night hours is flagged
    std::string historyFile;        // the SQLite file of the hours' volumes; empty: kept in RAM alone
    int historyInterval = 900;      // s between two writes of the history within an hour
    // The daemon's saved totals: a history write waits for its next save, so that the file
    // system journals both in one commit; empty: the history writes when due.
    std::string totalsFile = "/var/lib/flowmeters/totals";

    friend bool operator==(const ExportConfig&, const ExportConfig&) = default;
};

// Parses the lines of a config file named `name` (for messages). Blank lines and lines
// whose first non-blank character is '#' are skipped; blanks around key and value are
// dropped; the value is the rest of the line, '#' included. Throws StartupError naming
// the line for a line without '=', an unknown key, a number out of range, a topic
// prefix with a wildcard or a leading '$', a topic prefix, device name, client id or
// user that textFault refuses, a device id with characters a topic or unique id cannot
// carry, an mqtt_password without an mqtt_user, an HTTP address that is not a numeric
// IPv4 or IPv6 address, an http_hosts entry that is no host name or numeric address
// (a port included), an HTTP user with a ':' or without a password (and a password
// without a user), litres that are no plain decimal number of 0 or more, or night
// hours that are not "A-B" with hours A 0 to 23 and B 1 to 24, A not B.
ExportConfig parseExportConfig(std::istream& in, const std::string& name);

// Throws StartupError naming path when its mode lets others read or write it: mode &
// 006, or mode & 060 while its group is not ownGroup (the program's effective group).
void refuseOpenMode(const std::string& path, mode_t mode, gid_t fileGroup, gid_t ownGroup);

// Checks that path is a regular file and its mode, then parses it. The text comes from
// path itself; where the program may not read it (EACCES), from the copy systemd hands
// over as a credential ($CREDENTIALS_DIRECTORY/<file name>, LoadCredential= in the unit)
// when there is one, saying in one line on standard error when path changed after the
// copy was made (systemd makes it at the start, not for a reload). The relative
// paths it names (settings_file, its default too, data_directory, prometheus_directory,
// mqtt_tls_ca_file) are made absolute from path's own directory. Throws
// StartupError naming the file when it is no regular file, cannot be read, is open to
// others, or holds an error.
ExportConfig loadExportConfig(const std::string& path);

// The settled identity, whatever the file set staying: deviceId from the machine id
// (appSpecificMachineId), or from the host name, said once on standard error when MQTT
// is on, when the machine id cannot be read; deviceName "Flow meters " and the deviceId
// the file set, or the host name; mqttClientId from deviceId; mqttPort from TLS.
void completeIdentity(ExportConfig& config);

// Letters, digits, '_' and '-' stay; anything else becomes '_'. Empty text gives
// "flowmeters".
std::string topicSafe(const std::string& text);
