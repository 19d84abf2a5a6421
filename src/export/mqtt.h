// Output to MQTT: one broker link on a thread of its own, on libmosquitto, whose socket
// that thread waits on with poll(), so that any descriptor number serves. After every
// connect it publishes the discovery configs, "online" on the availability topic and
// every value (total, rate, the flag of each leak rule that is on; an empty config
// for a rule that is off) (all QoS 1, retained), then each value that changes; the
// last will says "offline". A failed connect is retried after 1 s, doubling to 60 s; each failure is
// said once on standard error until another one comes or a connect succeeds. A publish
// or subscribe that libmosquitto refuses is said once per topic until it succeeds.
// Home Assistant's "online" counts on its status topic alone; those that come while a
// republish waits merge into it. At most 20 publishes wait for the broker's
// acknowledgement; the others wait in the link's queue, one per topic, a newer payload
// in the place of an unsent one. The link speaks MQTT 5, and its CONNECT tells the
// broker the largest packet it takes, mqttPacketBytes: the broker drops a larger
// message for it (say a huge one on Home Assistant's status topic) instead of sending
// it, so that none is held in memory.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "export/exportconfig.h"
#include "export/meters.h"

// Bytes of the largest packet the broker may send the link (MQTT 5's maximum packet
// size); what it subscribes to, Home Assistant's status, says "online" or "offline".
inline constexpr unsigned mqttPacketBytes = 65536;

// What startMqtt checks, without starting anything: for --check.
void checkMqtt(const ExportConfig& config);

// Sets the link up (client id, last will, user and password, TLS with the CA file)
// and starts its thread, which connects at once. Throws StartupError for a CA file
// that cannot be read or an option libmosquitto refuses.
void startMqtt(const ExportConfig& config, int meters, const std::string& rateUnit);

// Hands over the latest readings; values that differ from those last queued are queued
// at once while connected (and go out as the window lets them), the rest after the next
// connect.
void offerReadings(const std::vector<MeterReading>& meters);

// Hands over whether the daemon's readings are fresh (readingsFresh): said on the
// readings' availability topic at once while connected and after every connect.
// Values are sent again at least every valueRefreshSeconds while fresh, and all of
// them when the readings come back, so that Home Assistant's expire_after holds.
void offerFreshness(bool fresh);

// Publishes "offline" (retained) when connected, waits for the broker to take it,
// disconnects and ends the thread. False when the thread has not ended within
// timeout (held in a connect); the caller must then exit without running destructors.
bool stopMqtt(std::chrono::milliseconds timeout);
