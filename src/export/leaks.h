// Leak rules on each meter's use, seen as its total rising between readings (the
// litres of use that the history sets in MeterReading::used, a total set by hand
// or set back not counted):
// - continuous flow: the total never paused for longer than continuous_flow_pause_seconds
//   for continuous_flow_seconds, at any rate down to one pulse per pause; cleared at
//   the first longer pause;
// - large draw: one draw (use without a pause longer than large_draw_pause_seconds)
//   above large_draw_litres; cleared when the draw ends;
// - night use: more than night_litres inside the local night hours; it holds until the
//   next night's hours begin, which count afresh.
// Written by the main loop alone; the rules change only at a start (or a reload's). The
// state is written with the history's hours and taken back at a start (restoreLeaks).
#pragma once

#include <string>
#include <vector>

struct ExportConfig;
struct LeakStateRecord;
struct MeterReading;

enum LeakRule { continuousFlowRule, largeDrawRule, nightUseRule, leakRuleCount };

struct LeakFlag {
    bool on = false;
    double since = 0;  // s since the epoch: when it went on; 0 while off
    double from = 0;   // s since the epoch: the start of the flow, the draw or the night measured; 0: none
    double litres = 0; // litres of use in it so far
};

// "continuous_flow", "large_draw", "night_use": in topics, unique ids and JSON.
const char* leakRuleId(int rule);

// "continuous flow", "large draw", "night use": in names and on the page.
const char* leakRuleWords(int rule);

// Takes the rules of config and forgets every meter's state, unless keepState (a reload:
// the flow or draw under way and the night's litres carry over to the new rules).
void startLeaks(const ExportConfig& config, bool keepState = false);

// Whether the rules of a and b differ.
bool leakSettingsDiffer(const ExportConfig& a, const ExportConfig& b);

// The rules as started (zeros before startLeaks).
const ExportConfig& leakSettings();

// Whether a rule can fire: continuous_flow_seconds, large_draw_litres and night_hours set.
bool leakRuleOn(int rule);

// Takes one update of the readings at now (s since the epoch), after the history
// has set each present meter's used litres, and sets each present meter's flags.
void checkLeaks(std::vector<MeterReading>& readings, double now);

// Every meter's state that holds anything, meter then rule: what the history writes with its
// hours (store.h), to be restored after a restart.
std::vector<LeakStateRecord> leakStates();

// Takes the state written before a restart (after startLeaks, with the rules now in
// force, as a reload would) and forgets what it can no longer mean at now: a flow or a
// draw whose last use is longer ago than its pause has ended; the night's flag and
// litres once another night has begun; a state from after now (a clock set back). The
// first reading's use, which came while the companion was stopped, is counted by a
// run only if no longer pause than its own fits since the last use, and by the night
// only if that is the night saved.
void restoreLeaks(const std::vector<LeakStateRecord>& states, double now);

// Where the night hours that hold now began, in s since the epoch; 0 when now is
// outside them (or they are off). Local time, as the TZ environment sets it.
double nightStart(double now);
