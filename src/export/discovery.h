// The MQTT topic tree and Home Assistant's discovery configs, as text: pure functions
// of the config and the published rate unit, so that tests read exactly what goes out.
#pragma once

#include <string>
#include <string_view>

#include "export/exportconfig.h"

// What a meter publishes: its total in litres, its rate in the published unit, and
// whether it has flowed without a pause for too long ("ON", "OFF": a binary sensor).
enum class Quantity { total, rate, continuousFlow };

// <prefix>/<device>/availability: "online", retained; the last will says "offline".
std::string availabilityTopic(const ExportConfig& config);

// <prefix>/<device>/meter/<i>/total, .../rate or .../continuous_flow.
std::string stateTopic(const ExportConfig& config, int i, Quantity quantity);

// flowmeters_<device>_meter<i>_total, ..._rate or ..._continuous_flow: the unique id.
std::string uniqueId(const ExportConfig& config, int i, Quantity quantity);

// <discovery prefix>/sensor/<unique id>/config (binary_sensor for the flag).
std::string discoveryTopic(const ExportConfig& config, int i, Quantity quantity);

// Home Assistant's discovery config of one sensor, as JSON: name (the meter's name and
// the quantity: "Garden total"), unique_id (the meter's number, whatever its name),
// state_topic, unit_of_measurement, device_class (water for the total; volume_flow_rate
// for a rate in a unit Home Assistant knows for it, L/min or gal/min; none otherwise),
// state_class, availability and the device all meters of this host share. The flag's:
// device_class problem, payload_on ON and payload_off OFF. Written with nlohmann-json:
// bytes of the config that are not UTF-8 become U+FFFD.
std::string discoveryPayload(const ExportConfig& config, int i, Quantity quantity, const std::string& rateUnit);

// <discovery prefix>/status: Home Assistant says "online" there when it starts, and
// the configs and values are published again.
std::string homeAssistantStatusTopic(const ExportConfig& config);
