// The flow meters page: one server-sent event per update of the daemon from /events
// (the first one carries the current readings), and /api/history at the start and
// again each minute. Every value is set with textContent or an attribute,
// never as markup.
"use strict";

const minutes = 1440;
const svgNs = "http://www.w3.org/2000/svg";
let facts = null;   // the latest /api/meters
let history = null; // the latest /api/history
const cards = [];   // per meter: its elements

function element(tag, className, parent) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (parent) parent.appendChild(e);
  return e;
}

function svg(tag, attributes, parent) {
  const e = document.createElementNS(svgNs, tag);
  for (const [k, v] of Object.entries(attributes)) e.setAttribute(k, v);
  if (parent) parent.appendChild(e);
  return e;
}

// Digits enough to see a small flow move, few enough to read at a glance.
function shown(value) {
  if (value === null || value === undefined || !isFinite(value)) return "–";
  const size = Math.abs(value);
  const decimals = size < 10 ? 3 : size < 1000 ? 2 : 1;
  return value.toFixed(decimals);
}

// Every time of day on the page in one format, the browser's locale's own (24 h or not,
// hours padded or not); withSeconds for the last update.
function clock(seconds, withSeconds) {
  return new Date(seconds * 1000).toLocaleTimeString([], { timeStyle: withSeconds ? "medium" : "short" });
}

// A span of time as people say it: "45 s", "12 min", "2 h 10 min", "3 d 4 h".
function duration(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return s + " s";
  const m = Math.floor(s / 60), h = Math.floor(m / 60), d = Math.floor(h / 24);
  if (h < 1) return m + " min";
  if (d < 1) return h + " h" + (m % 60 ? " " + (m % 60) + " min" : "");
  return d + " d" + (h % 24 ? " " + (h % 24) + " h" : "");
}

// Hour h (0 to 24) of today, as the clock shows times.
function hour(h) {
  const t = new Date();
  t.setHours(h, 0, 0, 0);
  return clock(t.getTime() / 1000);
}

// The seconds of a rate unit's time base ("L/h": 3600), of the four the daemon publishes.
function rateSeconds(rateUnit) {
  return { s: 1, min: 60, h: 3600, d: 86400 }[rateUnit.split("/").pop()] || 60;
}

// A leak rule's flag in words: what it is, what triggered it, since when. A continuous
// flow also gives its average rate and volume so far: a drip's rate now reads 0 most
// seconds. data: an event (the JSON of /api/meters), its now the companion's.
function flagWords(flag, data) {
  const rule = (data.rules || {})[flag.rule] || {};
  const unit = data.volume_unit, now = data.now;
  const volume = shown(flag.volume) + " " + unit;
  if (flag.rule === "continuous_flow") {
    const elapsed = now - flag.from;
    const average = elapsed > 0 ? (flag.volume / elapsed) * rateSeconds(data.rate_unit) : null;
    return ["continuous flow for " + duration(elapsed) + ": a leak?",
            "on average " + shown(average) + " " + data.rate_unit + ", " + volume + " so far; no pause longer than "
              + duration(rule.pause_seconds) + " since " + clock(flag.from)];
  }
  if (flag.rule === "large_draw")
    return ["large draw: " + volume + " in one draw: a hose left on, a burst pipe?",
            "above " + shown(rule.volume) + " " + unit + ", drawing since " + clock(flag.from)];
  if (flag.rule === "night_use")
    return ["night use: " + volume + " between " + hour(rule.from_hour) + " and " + hour(rule.to_hour) + ": a leak?",
            "more than " + shown(rule.volume) + " " + unit + ", flagged at " + clock(flag.since)];
  return [flag.rule, ""];
}

function card(i) {
  if (cards[i]) return cards[i];
  const root = element("section", "meter", document.getElementById("meters"));
  root.id = "meter-" + i;
  const title = element("h2", "", root);
  const name = element("span", "", title);
  const gpio = element("small", "", title);
  element("div", "label", root).textContent = "Flow rate now";
  const rateLine = element("div", "rate", root);
  const rate = element("span", "", rateLine);
  rate.id = "rate-" + i;
  const rateUnit = element("span", "unit", rateLine);
  const flags = element("ul", "flags", root);
  flags.id = "flags-" + i;
  const list = element("dl", "", root);
  const row = (label, id) => {
    element("dt", "", list).textContent = label;
    const dd = element("dd", "", list);
    const value = element("span", "", dd);
    value.id = id;
    const unit = element("span", "unit", dd);
    return [value, unit];
  };
  const [total, totalUnit] = row("Total", "total-" + i);
  const [today, todayUnit] = row("Today", "today-" + i);
  const [yesterday, yesterdayUnit] = row("Yesterday", "yesterday-" + i);
  const [week, weekUnit] = row("This week", "week-" + i);
  const [month, monthUnit] = row("This month", "month-" + i);
  const [updated] = row("Updated", "updated-" + i);
  const chart = svg("svg", { class: "chart", viewBox: "0 0 " + minutes + " 100", preserveAspectRatio: "none",
                             role: "img" }, root);
  chart.id = "chart-" + i;
  const area = svg("path", { class: "area", d: "" }, chart);
  const line = svg("polyline", { class: "line", points: "" }, chart);
  const axis = svg("line", { class: "axis", x1: 0, y1: 100, x2: minutes, y2: 100 }, chart);
  const scale = element("div", "scale", root);
  const from = element("span", "", scale);
  const peak = element("span", "", scale);
  const to = element("span", "", scale);
  from.textContent = "24 h ago";
  to.textContent = "now";
  cards[i] = { root, name, gpio, rate, rateUnit, flags, total, totalUnit, today, todayUnit, yesterday, yesterdayUnit,
               week, weekUnit, month, monthUnit, updated, chart, area, line, axis, from, peak };
  return cards[i];
}

// The last 24 hours of per-minute volumes as a line and the area under it; minutes
// without readings leave gaps.
const levelDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef"; // 0 to 31

// A meter's minutes from /api/history: one character a minute, a level of the peak
// ('.': no reading), "(n)" for n more of the one before.
function minutesOf(m) {
  const text = m.levels.replace(/(.)\((\d+)\)/g, (_, c, n) => c.repeat(Number(n) + 1));
  return Array.from(text, (c) => (c === "." ? null : (levelDigits.indexOf(c) / 31) * m.peak));
}

function drawChart(i) {
  const c = cards[i];
  if (!c || !history || !history.meters[i]) return;
  if (!history.meters[i].minutes) history.meters[i].minutes = minutesOf(history.meters[i]);
  const all = history.meters[i].minutes.slice();
  if (facts && facts.minute === history.minute && facts.meters[i] && facts.meters[i].this_minute !== undefined)
    all[all.length - 1] = facts.meters[i].this_minute;
  // Less than a day of readings so far: the chart spans what there is, an hour at least.
  const first = all.findIndex((v) => v !== null);
  const start = first < 0 ? all.length - 60 : Math.min(first, all.length - 60);
  const values = all.slice(start);
  c.chart.setAttribute("viewBox", "0 0 " + values.length + " 100");
  c.axis.setAttribute("x2", values.length);
  c.from.textContent = start === 0 ? "24 h ago" : clock(history.minute - 60 * (all.length - 1 - start));
  const top = Math.max(...values.filter((v) => v !== null), 0);
  const scale = top > 0 ? 95 / top : 0;
  const points = [];
  let area = "";
  let run = [];
  const close = () => {
    if (run.length) area += "M" + run[0][0] + ",100L" + run.map((p) => p.join(",")).join("L") + "L" + run[run.length - 1][0] + ",100Z";
    run = [];
  };
  values.forEach((v, x) => {
    if (v === null) { close(); return; }
    // Each minute as a step one unit wide, so that a single one shows.
    const p = [x, (100 - v * scale).toFixed(1)], q = [x + 1, p[1]];
    points.push(p.join(","), q.join(","));
    run.push(p, q);
  });
  close();
  c.line.setAttribute("points", points.join(" "));
  c.area.setAttribute("d", area);
  c.chart.setAttribute("aria-label", "volume per minute, last 24 hours, peak " + shown(top) + " " + history.volume_unit);
  c.peak.textContent = "most in a minute: " + shown(top) + " " + history.volume_unit;
}

// The leak flags of a meter that are on, each in words.
function showFlags(c, m, data) {
  const on = (m.present && m.flags ? m.flags : []).filter((f) => f.on);
  c.root.dataset.flagged = on.length > 0;
  c.root.dataset.continuous = on.some((f) => f.rule === "continuous_flow");
  while (c.flags.children.length > on.length) c.flags.lastChild.remove();
  on.forEach((f, k) => {
    const li = c.flags.children[k] || element("li", "flag", c.flags);
    if (!li.firstChild) { element("strong", "", li); element("small", "", li); }
    const [what, why] = flagWords(f, data);
    li.dataset.rule = f.rule;
    li.firstChild.textContent = what;
    li.lastChild.textContent = why;
  });
}

let received = 0;  // Date.now() when facts came
let companionNow = 0; // the companion's clock then, s since the epoch
let skew = null;   // the companion's clock less the browser's, s, from its last Date header

// How old the newest reading is, in s: from the readings' own time and the companion's
// clock, plus the time since its answer came, so that the browser's clock does not count.
function readingsAge() {
  if (!facts) return null;
  const times = facts.meters.filter((m) => m.present).map((m) => m.updated);
  if (!times.length) return null;
  return companionNow + (Date.now() - received) / 1000 - Math.max(...times);
}

function showAge() {
  const s = document.getElementById("status");
  if (s.dataset.state === "reconnecting" || s.dataset.state === "connecting" || !facts) return;
  const age = readingsAge();
  if (age !== null && age > (facts.stale_after || 10))
    status("stale", "readings " + duration(age) + " old: the daemon is not updating");
  else if (age === null)
    status("stale", "no readings from the daemon yet");
  else
    status("live", "live");
}

// One line under the status while the history is in memory alone: lost at a restart.
function showHistoryInMemory(inMemory) {
  let note = document.getElementById("history-memory");
  if (!note && !inMemory) return;
  if (!note) {
    note = document.createElement("p");
    note.id = "history-memory";
    note.className = "status";
    note.dataset.state = "stale";
    note.textContent = "history in memory only: lost at a restart (no usable history_file)";
    document.getElementById("status").after(note);
  }
  note.hidden = !inMemory;
}

// The companion's clock now, s since the epoch, as the latest Date header (skew) says it.
function datedNow() {
  return skew === null ? 0 : Date.now() / 1000 + skew;
}

// data: an event. Its "now" is that of the daemon's last update, which stands still
// while the daemon is stopped: the Date header of /api/history says the companion's.
function show(data) {
  if (facts && data.now < facts.now) return;
  facts = data;
  received = Date.now();
  companionNow = Math.max(data.now, datedNow());
  document.getElementById("device").textContent = data.device;
  document.title = data.device;
  showHistoryInMemory(data.history_in_memory);
  data.meters.forEach((m, i) => {
    const c = card(i);
    c.name.textContent = m.name;
    c.gpio.textContent = "GPIO " + m.gpio;
    c.root.dataset.present = m.present;
    showFlags(c, m, { ...data, now: companionNow });
    c.rateUnit.textContent = data.rate_unit;
    c.totalUnit.textContent = data.volume_unit;
    for (const u of [c.todayUnit, c.yesterdayUnit, c.weekUnit, c.monthUnit]) u.textContent = data.volume_unit;
    if (!m.present) {
      c.rate.textContent = "no reading";
      return;
    }
    c.rate.textContent = shown(m.rate);
    c.total.textContent = shown(m.total);
    c.today.textContent = shown(m.today);
    c.yesterday.textContent = shown(m.yesterday);
    c.week.textContent = shown(m.week);
    c.month.textContent = shown(m.month);
    c.updated.textContent = clock(m.updated, true);
  });
  showAge();
  document.getElementById("today-note").textContent = data.today_from === "midnight"
    ? "Today: since midnight (" + new Date(data.today_since * 1000).toLocaleDateString() + ")."
    : "Today: since the history began at " + new Date(data.today_since * 1000).toLocaleDateString() + " "
      + clock(data.today_since) + ".";
  showSums(data);
  if (history && data.minute !== history.minute) loadHistory();
  else data.meters.forEach((m, i) => drawChart(i));
}

// With several meters: today, yesterday, this week and this month across them all.
function showSums(data) {
  const box = document.getElementById("sums");
  const present = data.meters.filter((m) => m.present);
  box.hidden = data.meters.length < 2;
  if (box.hidden) return;
  for (const key of ["today", "yesterday", "week", "month"]) {
    document.getElementById("sum-" + key).textContent = shown(present.reduce((a, m) => a + m[key], 0));
    document.getElementById("sum-" + key + "-unit").textContent = data.volume_unit;
  }
}

// One bar chart (name: "days" or "months"): values (null: none), each bar's label
// (labels) and, under the bars where ticks has one, a short one; a line marks the peak.
// A bar's value shows in the chart's readout on a tap, a click or a hover (and with the
// arrow keys), and in its title.
function drawBars(name, values, labels, ticks, unit) {
  const chart = document.getElementById(name + "-chart");
  while (chart.firstChild) chart.removeChild(chart.firstChild);
  const n = values.length;
  chart.setAttribute("viewBox", "0 0 " + n * 10 + " 110");
  const top = Math.max(...values.map((v) => v || 0), 0);
  values.forEach((v, k) => {
    const h = top > 0 ? ((v || 0) / top) * 95 : 0;
    const bar = svg("rect", { class: "bar", x: k * 10 + 1, y: (100 - h).toFixed(2), width: 8, height: h.toFixed(2) }, chart);
    svg("title", {}, bar).textContent = labels[k] + ": " + shown(v) + " " + unit;
  });
  if (top > 0) svg("line", { class: "peak", x1: 0, y1: 5, x2: n * 10, y2: 5 }, chart);
  svg("line", { class: "axis", x1: 0, y1: 100, x2: n * 10, y2: 100 }, chart);
  chart.setAttribute("aria-label", "peak " + shown(top) + " " + unit);
  const row = document.getElementById(name + "-ticks");
  while (row.firstChild) row.removeChild(row.firstChild);
  row.style.gridTemplateColumns = "repeat(" + n + ", minmax(0, 1fr))";
  ticks.forEach((t, k) => {
    if (!t) return;
    const span = element("span", "", row);
    span.style.gridColumn = k + 1;
    span.textContent = t;
  });
  bars[name] = { values, labels, unit, chosen: bars[name] ? bars[name].chosen : null };
  if (bars[name].chosen !== null) choose(name, Math.min(bars[name].chosen, n - 1));
}

const bars = {}; // "days", "months": what drawBars drew, and the bar chosen (null: none)

// Bar k of a chart in its readout, marked.
function choose(name, k) {
  const b = bars[name];
  if (!b || k < 0 || k >= b.values.length) return;
  b.chosen = k;
  const chart = document.getElementById(name + "-chart");
  chart.querySelectorAll("rect").forEach((r, i) => r.classList.toggle("chosen", i === k));
  document.getElementById(name + "-readout").textContent = b.labels[k] + ": " + shown(b.values[k]) + " " + b.unit;
}

// Taps, clicks and hovers choose the bar under them (by position: a bar of 0 has no
// height to touch); the arrow keys the next one.
for (const name of ["days", "months"]) {
  const chart = document.getElementById(name + "-chart");
  const at = (e) => {
    const box = chart.getBoundingClientRect(), b = bars[name];
    if (b && box.width > 0) choose(name, Math.floor(((e.clientX - box.left) / box.width) * b.values.length));
  };
  chart.addEventListener("pointerdown", at);
  chart.addEventListener("pointermove", at);
  chart.addEventListener("keydown", (e) => {
    const b = bars[name], step = { ArrowLeft: -1, ArrowRight: 1 }[e.key];
    if (!b || !step) return;
    choose(name, b.chosen === null ? b.values.length - 1 : Math.max(0, Math.min(b.values.length - 1, b.chosen + step)));
    e.preventDefault();
  });
}

function drawHistoryBars() {
  if (!history || !history.day_starts) return;
  const select = document.getElementById("bars-meter");
  const count = history.meters.length;
  document.getElementById("bars").hidden = count === 0;
  if (select.options.length !== count + (count > 1 ? 1 : 0)) {
    while (select.firstChild) select.removeChild(select.firstChild);
    if (count > 1) element("option", "", select).textContent = "All meters";
    history.meters.forEach((_, i) => {
      const o = element("option", "", select);
      o.value = String(i);
      o.textContent = (cards[i] && cards[i].name.textContent) || "Meter " + i;
    });
  }
  const chosen = select.value === "" || select.value === "All meters" ? null : Number(select.value);
  const sum = (key) => history[key === "days" ? "day_starts" : "month_starts"].map((_, k) =>
    history.meters.reduce((a, m, i) => (chosen === null || chosen === i ? a + (m[key][k] || 0) : a), 0));
  const unit = history.volume_unit;
  const date = (t, format) => new Date(t * 1000).toLocaleDateString([], format);
  const dayLabels = history.day_starts.map((t) => date(t, { weekday: "short", day: "numeric", month: "short" }));
  const monthLabels = history.month_starts.map((t) => date(t, { year: "numeric", month: "long" }));
  // Under the days a date a week apart, today's last; under the months each one's name.
  const last = history.day_starts.length - 1;
  const dayTicks = history.day_starts.map((t, k) => ((last - k) % 7 ? "" : date(t, { day: "numeric", month: "short" })));
  const monthTicks = history.month_starts.map((t) => date(t, { month: "short" }));
  const days = sum("days"), months = sum("months");
  drawBars("days", days, dayLabels, dayTicks, unit);
  drawBars("months", months, monthLabels, monthTicks, unit);
  document.getElementById("days-peak").textContent = "most in a day (dashed): " + shown(Math.max(...days)) + " " + unit;
  document.getElementById("months-peak").textContent = "most in a month (dashed): " + shown(Math.max(...months)) + " " + unit;
  document.getElementById("days-chart").dataset.values = days.join(" ");
  document.getElementById("months-chart").dataset.values = months.join(" ");
}

function status(state, text) {
  const s = document.getElementById("status");
  s.dataset.state = state;
  s.textContent = text;
}

async function loadHistory() {
  try {
    const answer = await fetch("api/history", { cache: "no-store" });
    if (!answer.ok) return;
    // The Date header is the companion's clock, to the second.
    const date = Date.parse(answer.headers.get("Date") || "") / 1000;
    if (isFinite(date)) {
      skew = date - Date.now() / 1000;
      companionNow = facts ? Math.max(companionNow + (Date.now() - received) / 1000, date) : date;
      received = Date.now();
      showAge();
    }
    history = await answer.json();
    history.meters.forEach((_, i) => drawChart(i));
    drawHistoryBars();
  } catch (e) {
    // The event stream says when the companion is gone.
  }
}

function connect() {
  const events = new EventSource("events");
  events.onopen = () => {
    status("live", "live");
    loadHistory();
  };
  events.onmessage = (e) => {
    status("live", "live");
    show(JSON.parse(e.data));
  };
  // The browser tries again by itself, after the retry the stream set (1 s).
  events.onerror = () => status("reconnecting", "reconnecting…");
}

// The daemon updates once a second: say so when its readings grow old, and keep the
// flags' times running between updates.
setInterval(() => {
  showAge();
  const now = companionNow + (Date.now() - received) / 1000;
  if (facts) facts.meters.forEach((m, i) => { if (cards[i]) showFlags(cards[i], m, { ...facts, now }); });
}, 1000);

document.getElementById("bars-meter").addEventListener("change", drawHistoryBars);
connect();
