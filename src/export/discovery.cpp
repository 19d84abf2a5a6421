/*
 * Builds the MQTT topics and the JSON configs by which Home Assistant discovers each meter's
 * total, rate and leak flags; nothing is sent from here. State topic and unique id share one word
 * per quantity, and the config topic and payload are put together from them, so a payload points
 * at the topic that stateTopic gives for the same arguments. Payloads end in withDevice, which
 * adds the parts common to the whole host.
 */
#include "export/discovery.h"

#include "export/json.h"
#include "export/names.h"

#include <nlohmann/json.hpp>

#ifndef FLOWMETERS_VERSION
#define FLOWMETERS_VERSION "unknown"
#endif

namespace {

// The word is part of topics and unique ids, so changing one makes Home Assistant see a new
// entity. Whatever is neither total nor rate is taken for a leak flag; a further quantity that is
// not a flag needs its own case.
const char* word(Quantity quantity)
{
    switch (quantity) {
    case Quantity::total: return "total";
    case Quantity::rate: return "rate";
    default: return leakRuleId(flagRule(quantity));
    }
}

// A config with the availability and the device all meters of this host share: the
// companion's link (its last will) and the daemon's readings, both needed.
std::string withDevice(const ExportConfig& config, nlohmann::json json)
{
    nlohmann::json availability = nlohmann::json::array();
    for (const std::string& topic : {availabilityTopic(config), readingsAvailabilityTopic(config)})
        availability.push_back({{"topic", topic}, {"payload_available", "online"}, {"payload_not_available", "offline"}});
    json["availability"] = std::move(availability);
    // With "all", an entity is available only while both topics say online, so either side going
    // offline is enough to grey it out.
    json["availability_mode"] = "all";
    // Home Assistant marks an entity unavailable when no state arrives for this many seconds, so
    // unchanged values must be published again within that time.
    json["expire_after"] = expireAfterSeconds;
    // The same identifier in every payload is what gathers the entities under one device. The
    // array is spelled out so that its single element stays a list.
    json["device"] = {{"identifiers", nlohmann::json::array({"flowmeters_" + config.deviceId})},
                      {"name", config.deviceName},
                      {"model", "flowmeters"},
                      {"sw_version", FLOWMETERS_VERSION}};
    return jsonText(json);
}

} // namespace

std::string availabilityTopic(const ExportConfig& config)
{
    return config.mqttTopicPrefix + "/" + config.deviceId + "/availability";
}

std::string readingsAvailabilityTopic(const ExportConfig& config)
{
    return config.mqttTopicPrefix + "/" + config.deviceId + "/readings/availability";
}

std::string stateTopic(const ExportConfig& config, int i, Quantity quantity)
{
    // Meter 0's total goes to "<prefix>/<deviceId>/meter/0/total".
    return config.mqttTopicPrefix + "/" + config.deviceId + "/meter/" + std::to_string(i) + "/" + word(quantity);
}

std::string uniqueId(const ExportConfig& config, int i, Quantity quantity)
{
    // Made from the meter's number and not its name, so renaming a meter keeps its entity and
    // history.
    return "flowmeters_" + config.deviceId + "_meter" + std::to_string(i) + "_" + word(quantity);
}

std::string discoveryTopic(const ExportConfig& config, int i, Quantity quantity)
{
    // This part of the topic tells Home Assistant which kind of entity to create, and the
    // payload's fields have to suit it. Both functions therefore branch on isFlag.
    const char* component = isFlag(quantity) ? "/binary_sensor/" : "/sensor/";
    return config.mqttDiscoveryPrefix + component + uniqueId(config, i, quantity) + "/config";
}

std::string homeAssistantStatusTopic(const ExportConfig& config)
{
    // Home Assistant announces its own start and stop on this topic by default.
    return config.mqttDiscoveryPrefix + "/status";
}

std::string discoveryPayload(const ExportConfig& config, int i, Quantity quantity, const std::string& rateUnit)
{
    // Flags return early, as an on/off entity has no unit or state class. With the class
    // "problem", ON is shown as a problem and OFF as OK.
    if (isFlag(quantity))
        return withDevice(config, {{"name", meterName(i) + " " + leakRuleWords(flagRule(quantity))},
                                   {"unique_id", uniqueId(config, i, quantity)},
                                   {"state_topic", stateTopic(config, i, quantity)},
                                   {"device_class", "problem"},
                                   {"payload_on", "ON"},
                                   {"payload_off", "OFF"}});
    const bool total = quantity == Quantity::total;
    // Home Assistant's water sensors take L, gal, m³, ft³ and CCF, and not the daemon's
    // pints, quarts or imperial gallons: the total goes out in litres, from the
    // fifteen-digit file, and Home Assistant converts it for display.
    const std::string unit = total ? "L" : rateUnit;
    // Stays empty for a rate in any other unit, and the field is then left out: Home Assistant
    // expects a device class to come with a unit it knows for that class. Such a rate still shows,
    // as a plain number with its unit.
    std::string deviceClass;
    if (total)
        deviceClass = "water";
    else if (rateUnit == "L/min" || rateUnit == "gal/min")
        deviceClass = "volume_flow_rate";
    const std::string name = meterName(i) + (total ? " total" : " rate");
    nlohmann::json json = {{"name", name},
                           {"unique_id", uniqueId(config, i, quantity)},
                           {"state_topic", stateTopic(config, i, quantity)},
                           {"unit_of_measurement", unit}};
    if (!deviceClass.empty())
        json["device_class"] = deviceClass;
    // With "total_increasing" Home Assistant takes a drop in the value as a meter reset and goes
    // on summing from there. A rate moves both ways and is a plain measurement.
    json["state_class"] = total ? "total_increasing" : "measurement";
    return withDevice(config, std::move(json));
}
