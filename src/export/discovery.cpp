#include "export/discovery.h"

#include <cstdio>

#ifndef FLOWMETERS_VERSION
#define FLOWMETERS_VERSION "unknown"
#endif

namespace {

const char* word(Quantity quantity)
{
    return quantity == Quantity::total ? "total" : "rate";
}

} // namespace

std::string availabilityTopic(const ExportConfig& config)
{
    return config.mqttTopicPrefix + "/" + config.deviceId + "/availability";
}

std::string stateTopic(const ExportConfig& config, int i, Quantity quantity)
{
    return config.mqttTopicPrefix + "/" + config.deviceId + "/meter/" + std::to_string(i) + "/" + word(quantity);
}

std::string uniqueId(const ExportConfig& config, int i, Quantity quantity)
{
    return "flowmeters_" + config.deviceId + "_meter" + std::to_string(i) + "_" + word(quantity);
}

std::string discoveryTopic(const ExportConfig& config, int i, Quantity quantity)
{
    return config.mqttDiscoveryPrefix + "/sensor/" + uniqueId(config, i, quantity) + "/config";
}

std::string homeAssistantStatusTopic(const ExportConfig& config)
{
    return config.mqttDiscoveryPrefix + "/status";
}

std::string jsonString(std::string_view text)
{
    std::string json = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            json += '\\';
            json += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            json += escaped;
        } else {
            json += c; // UTF-8 passes as it is
        }
    }
    return json + "\"";
}

std::string discoveryPayload(const ExportConfig& config, int i, Quantity quantity, const std::string& rateUnit)
{
    const bool total = quantity == Quantity::total;
    // Home Assistant's water sensors take L, gal, m³, ft³ and CCF, and not the daemon's
    // pints, quarts or imperial gallons: the total goes out in litres, from the
    // fifteen-digit file, and Home Assistant converts it for display.
    const std::string unit = total ? "L" : rateUnit;
    std::string deviceClass;
    if (total)
        deviceClass = "water";
    else if (rateUnit == "L/min" || rateUnit == "gal/min")
        deviceClass = "volume_flow_rate";
    const std::string name = "Meter " + std::to_string(i) + (total ? " total" : " rate");
    std::string json = "{\"name\":" + jsonString(name)
        + ",\"unique_id\":" + jsonString(uniqueId(config, i, quantity))
        + ",\"state_topic\":" + jsonString(stateTopic(config, i, quantity))
        + ",\"unit_of_measurement\":" + jsonString(unit);
    if (!deviceClass.empty())
        json += ",\"device_class\":" + jsonString(deviceClass);
    json += std::string(",\"state_class\":") + (total ? "\"total_increasing\"" : "\"measurement\"")
        + ",\"availability\":[{\"topic\":" + jsonString(availabilityTopic(config))
        + ",\"payload_available\":\"online\",\"payload_not_available\":\"offline\"}]"
        + ",\"device\":{\"identifiers\":[" + jsonString("flowmeters_" + config.deviceId) + "]"
        + ",\"name\":" + jsonString(config.deviceName)
        + ",\"model\":\"flowmeters\",\"sw_version\":" + jsonString(FLOWMETERS_VERSION) + "}}";
    return json;
}
