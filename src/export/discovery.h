// The MQTT topic tree and Home Assistant's discovery configs, as text: pure functions
// of the config and the published rate unit, so that tests read exactly what goes out.
#pragma once

#include <string>
#include <string_view>

#include "export/exportconfig.h"

// What a meter publishes: its total in litres, its rate in the published unit.
enum class Quantity { total, rate };

// <prefix>/<device>/availability: "online", retained; the last will says "offline".
std::string availabilityTopic(const ExportConfig& config);

// <prefix>/<device>/meter/<i>/total or .../rate.
std::string stateTopic(const ExportConfig& config, int i, Quantity quantity);

// flowmeters_<device>_meter<i>_total or ..._rate: the sensor's unique id.
std::string uniqueId(const ExportConfig& config, int i, Quantity quantity);

// <discovery prefix>/sensor/<unique id>/config.
std::string discoveryTopic(const ExportConfig& config, int i, Quantity quantity);

// Home Assistant's discovery config of one sensor, as JSON: name, unique_id,
// state_topic, unit_of_measurement, device_class (water for the total; volume_flow_rate
// for a rate in a unit Home Assistant knows for it, L/min or gal/min; none otherwise),
// state_class, availability and the device all meters of this host share.
std::string discoveryPayload(const ExportConfig& config, int i, Quantity quantity, const std::string& rateUnit);

// text as a JSON string, quotes included.
std::string jsonString(std::string_view text);

// <discovery prefix>/status: Home Assistant says "online" there when it starts, and
// the configs and values are published again.
std::string homeAssistantStatusTopic(const ExportConfig& config);
