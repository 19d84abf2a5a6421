// Output to Prometheus: the readings in the text exposition format, served at /metrics
// and, when asked for, as a file for the node exporter's textfile collector, replaced
// atomically.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "export/meters.h"

inline constexpr const char* metricsFileName = "flowmeters.prom";

// The exposition text of the present meters: flowmeters_volume_litres_total (counter),
// flowmeters_flow_litres_per_second, flowmeters_last_update_timestamp_seconds (the
// freshness) and the leak rules' flowmeters_continuous_flow, flowmeters_large_draw and
// flowmeters_night_use (gauges, 0 or 1), each with HELP and TYPE lines and one sample
// per meter, labelled meter="N" and name (meterName); and flowmeters_history_in_memory
// (a gauge without labels, 1 while historyInMemory).
// litresPerSecond converts one published rate unit.
std::string metricsText(const std::vector<MeterReading>& meters, double litresPerSecond);

// Replaces directory/flowmeters.prom by text through flowmeters.prom.new in the same
// directory (a name the collector does not read), renamed over it, readable by all
// whatever the umask (the collector is another user). Returns 0 or the
// errno of the step that failed; the old file then stands.
int writeMetricsFile(const std::string& directory, std::string_view text);
