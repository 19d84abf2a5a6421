// The MQTT topic tree and Home Assistant's discovery configs, as text: pure functions
// of the config and the published rate unit, so that tests read exactly what goes out.
#pragma once

#include <string>
#include <string_view>

#include "export/exportconfig.h"

#include "export/leaks.h"

// What a meter publishes: its total in litres, its rate in the published unit, and
// each leak rule's flag ("ON", "OFF": a binary sensor), in LeakRule's order.
enum class Quantity { total, rate, continuousFlow, largeDraw, nightUse };

// The flag of a leak rule.
inline Quantity ruleQuantity(int rule)
{
    return static_cast<Quantity>(static_cast<int>(Quantity::continuousFlow) + rule);
}

inline bool isFlag(Quantity quantity)
{
    return quantity >= Quantity::continuousFlow;
}

// The leak rule of a flag.
inline int flagRule(Quantity quantity)
{
    return static_cast<int>(quantity) - static_cast<int>(Quantity::continuousFlow);
}

// Home Assistant marks a value unavailable when it has not come again for this long;
// the link sends every value again at least every valueRefreshSeconds while the
// readings are fresh.
inline constexpr int expireAfterSeconds = 180;
inline constexpr int valueRefreshSeconds = 60;

// <prefix>/<device>/availability: "online", retained; the last will says "offline".
std::string availabilityTopic(const ExportConfig& config);

// <prefix>/<device>/readings/availability: "online" while the daemon's readings are
// fresh, "offline" once they are older than staleAfterSeconds, retained.
std::string readingsAvailabilityTopic(const ExportConfig& config);

// <prefix>/<device>/meter/<i>/total, .../rate, or the flag's .../continuous_flow,
// .../large_draw, .../night_use.
std::string stateTopic(const ExportConfig& config, int i, Quantity quantity);

// flowmeters_<device>_meter<i>_total, ..._rate or ..._<rule id>: the unique id.
std::string uniqueId(const ExportConfig& config, int i, Quantity quantity);

// <discovery prefix>/sensor/<unique id>/config (binary_sensor for the flags).
std::string discoveryTopic(const ExportConfig& config, int i, Quantity quantity);

// Home Assistant's discovery config of one sensor, as JSON: name (the meter's name and
// the quantity: "Garden total"), unique_id (the meter's number, whatever its name),
// state_topic, unit_of_measurement, device_class (water for the total; volume_flow_rate
// for a rate in a unit Home Assistant knows for it, L/min or gal/min; none otherwise),
// state_class, availability (the companion's topic and the readings', both needed:
// availability_mode all), expire_after and the device all meters of this host share. A flag's:
// its name ("Garden large draw"), device_class problem, payload_on ON and payload_off OFF. Written with nlohmann-json:
// bytes of the config that are not UTF-8 become U+FFFD.
std::string discoveryPayload(const ExportConfig& config, int i, Quantity quantity, const std::string& rateUnit);

// <discovery prefix>/status: Home Assistant says "online" there when it starts, and
// the configs and values are published again.
std::string homeAssistantStatusTopic(const ExportConfig& config);
