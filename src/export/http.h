// Output over HTTP, on libmicrohttpd's own polling thread: the page (/, /app.js,
// /style.css, shipped inside the binary), /metrics in Prometheus's text format,
// /api/meters and /api/history as JSON, and /events, one server-sent event per update
// of the daemon. GET and HEAD only (405 otherwise, 404 for any other path); connections,
// request size and idle time are bounded; basic auth when the config sets a user.
// Everything is served from memory: nothing is written to disk.
#pragma once

#include <string>
#include <vector>

#include "export/exportconfig.h"
#include "export/json.h"
#include "export/meters.h"

// Connections at once, from one address, idle time and memory per connection.
inline constexpr unsigned httpConnections = 256;
inline constexpr unsigned httpConnectionsPerAddress = 64;
inline constexpr unsigned httpIdleSeconds = 15;
inline constexpr std::size_t httpConnectionMemory = 16384; // bytes: the request's headers must fit

// http://address:port/ with a v6 address in brackets, for messages.
std::string httpUrl(const ExportConfig& config);

// Listens on the config's address and port and starts the server's thread. Throws
// StartupError naming the address when the socket cannot be had (EADDRINUSE, ...) or
// libmicrohttpd does not start.
void startHttp(const ExportConfig& config, const PageFacts& facts, double litresPerSecond);

// Hands over an update of the readings: /metrics and /api/meters answer with it from
// now on, and every open /events stream is sent it.
void offerHttp(const std::vector<MeterReading>& readings, double now);

// A comment line down every open /events stream, so that a vanished browser is noticed
// while the daemon is quiet.
void keepEventsAlive();

// Ends every stream and the server's thread.
void stopHttp();
