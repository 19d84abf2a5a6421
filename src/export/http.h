// Output over HTTP, on libmicrohttpd's own polling thread (epoll): the page (/, /app.js,
// /style.css, shipped inside the binary), /metrics in Prometheus's text format,
// /api/meters and /api/history as JSON, and /events, one server-sent event per update
// of the daemon. GET and HEAD only (405 otherwise, 404 for any other path); basic auth
// when the config sets a user. Everything is served from memory: nothing is written to
// disk.
//
// What it refuses, so that a hostile page or client cannot read the readings or starve
// a scrape: a Host header that names no name of this server (421: DNS rebinding), a
// request whose framing is ambiguous (400), more connections than it holds (the oldest
// still waiting for its request, of the address holding most, is closed for a new one),
// request heads that take longer than httpHeadSeconds, more /events streams than
// httpStreams (the oldest of the address holding most is closed), streams whose reader
// leaves events unread, and fast password guessing (each wrong one answered later, per
// address, up to httpAuthLongestMs). A helper thread enforces the deadlines.
#pragma once

#include <string>
#include <vector>

#include "export/exportconfig.h"
#include "export/json.h"
#include "export/meters.h"

// Connections held at once besides the streams; more are taken by closing old ones.
inline constexpr unsigned httpConnections = 1024;
// /events streams at once, apart from the connections above.
inline constexpr unsigned httpStreams = 32;
// s a connection may wait for its request line and headers, however slowly they come,
// from its start or the end of its previous answer (an idle keep-alive ends with it).
inline constexpr unsigned httpHeadSeconds = 10;
// s without traffic while an answer is sent.
inline constexpr unsigned httpIdleSeconds = 15;
// Bytes per connection; the request's headers must fit. Above 32 KiB libmicrohttpd maps
// each connection's memory apart instead of taking it from the heap, so that an idle
// connection costs only the pages it touches and a closed one gives them back.
inline constexpr std::size_t httpConnectionMemory = 36864;
// Events a stream's reader may leave unread (in the socket's queue) before it is closed.
inline constexpr unsigned httpStreamBacklog = 3;
// Query parameters a request may carry (no path takes any): more get 414.
inline constexpr unsigned httpParameters = 64;
// A wrong basic-auth password from an address is answered after a delay that doubles
// with each one from there, from the first up to the longest; a right one at once, and
// it clears the count, as do httpAuthForgetSeconds without a wrong one.
inline constexpr unsigned httpAuthFirstMs = 4;
inline constexpr unsigned httpAuthLongestMs = 4000;
inline constexpr unsigned httpAuthForgetSeconds = 900;
// Wrong answers held at once for one address (an IPv6 /64); while that many wait, its
// requests with a password get 429 unchecked.
inline constexpr unsigned httpAuthHeld = 4;
// Addresses whose wrong passwords are counted; the quietest makes room for a new one.
inline constexpr unsigned httpAuthAddresses = 256;

// http://address:port/ with a v6 address in brackets, for messages.
std::string httpUrl(const ExportConfig& config);

// Listens on the config's address and port and starts the server's thread, with the
// soft limit of open files raised towards the hard one for the connections above.
// Throws StartupError naming the address when the socket cannot be had (EADDRINUSE,
// ...) or libmicrohttpd does not start.
void startHttp(const ExportConfig& config, const PageFacts& facts, double litresPerSecond);

// Hands over an update of the readings: /metrics and /api/meters answer with it from
// now on, and every open /events stream is sent it (a stream that left more than
// httpStreamBacklog unread is closed instead).
void offerHttp(const std::vector<MeterReading>& readings, double now);

// A comment line down every open /events stream, so that a vanished browser is noticed
// while the daemon is quiet.
void keepEventsAlive();

// Ends every stream and the server's thread.
void stopHttp();
