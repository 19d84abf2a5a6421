// Debian's chromium, headless, on the companion's page while the daemon (flowmeters-sim)
// runs: the numbers shown are the daemon's files, they follow a new reading within 2 s,
// the meters' names and the leak rules' flags in words show (meter 1, a drip, with the
// average rate of its continuous flow), every time of day in one format of the
// browser's locale (en-US, and en-GB on a second page), the chart has points, the
// daily and monthly bars are the seeded history's sums (FLOWMETERS_PAGE_HISTORY:
// {"days": [29 days before today], "months": [11 months before this one]}, litres across
// the meters), labelled under the bars, a bar's value shows on a tap and on a hover,
// the page comes back after the companion restarts, and once the daemon has
// stopped a page loaded then counts the readings' age from their own time. The companion
// is started and restarted here; the daemon and its pulses are the caller's, who stops
// the daemon when the file $FLOWMETERS_STOP_DAEMON appears. With FLOWMETERS_PAGE_UNITS
// ("L/h L": the rate's and the volume's), every card shows those units. The screenshot
// is of the phone-sized window, scrolled to the top, with a flag of meter 0 in it.
// usage: node page_test.cjs EXPORT_BINARY CONFIG URL DATA_DIR METERS SCREENSHOT LOG_STEM
// Prints one "figure: ..." line per measurement; exits 1 with "FAILED: ..." lines.
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const net = require("net");
const { spawn } = require("child_process");
const puppeteer = require(process.env.FLOWMETERS_PUPPETEER || "puppeteer-core");

const [exportBinary, config, url, dataDir, meterText, screenshot, logStem] = process.argv.slice(2);
const meters = Number(meterText);
let failed = false;
const fail = (what) => { console.log("FAILED: " + what); failed = true; };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let companion = null;
let starts = 0;
function startCompanion() {
  starts += 1;
  const out = fs.openSync(logStem + starts + ".out", "w");
  const err = fs.openSync(logStem + starts + ".err", "w");
  companion = spawn(exportBinary, [config], { stdio: ["ignore", out, err] });
}
// Resolves once the companion accepts connections, so that the page's first load is
// not refused (a refused load is a failed request, which counts as a page error).
async function listening(limit) {
  const { hostname, port } = new URL(url);
  for (const until = Date.now() + limit; Date.now() < until; await sleep(50)) {
    const up = await new Promise((resolve) => {
      const socket = net.connect(Number(port), hostname);
      socket.once("connect", () => { socket.destroy(); resolve(true); });
      socket.once("error", () => resolve(false));
    });
    if (up) return;
  }
  throw new Error("the companion did not listen on " + url + " within " + limit + " ms");
}
function stopCompanion() {
  return new Promise((resolve) => {
    companion.once("exit", resolve);
    companion.kill("SIGTERM");
  });
}

const file = (stem, i) => fs.readFileSync(path.join(dataDir, stem + "_" + i + ".txt"), "utf8");
// The daemon's files as numbers: the rate and the total in the published unit.
const daemonReading = (i) => ({ rate: Number(file("flowRate", i)), total: Number(file("totalFlow", i)) });

// The page's numbers as shown, with the tolerance their digits leave.
async function shown(page, i) {
  return page.evaluate((i) => {
    const read = (id) => {
      const text = document.getElementById(id).textContent;
      const decimals = text.includes(".") ? text.length - text.indexOf(".") - 1 : 0;
      return { value: Number(text), tolerance: 0.5 * Math.pow(10, -decimals) + 1e-9, text };
    };
    return { rate: read("rate-" + i), total: read("total-" + i) };
  }, i);
}

const agrees = (s, r) => Math.abs(s.rate.value - r.rate) <= s.rate.tolerance + 1e-6 * Math.abs(r.rate)
  && Math.abs(s.total.value - r.total) <= s.total.tolerance + 1e-6 * Math.abs(r.total);

// Waits for the daemon's next update of meter i's total; then how long the page takes
// to show it, in ms (Infinity past the limit).
async function followOne(page, i, limit) {
  const before = file("totalFlow", i);
  const until = Date.now() + 3000;
  while (file("totalFlow", i) === before && Date.now() < until) await sleep(10);
  const reading = daemonReading(i);
  const changed = Date.now();
  while (Date.now() - changed < limit) {
    const s = await shown(page, i);
    if (Math.abs(s.total.value - reading.total) <= s.total.tolerance + 1e-6 * Math.abs(reading.total))
      return Date.now() - changed;
    await sleep(20);
  }
  return Infinity;
}

// Every time of day in the page's text ("4:07 PM", "16:07", "16:07:09").
async function timesOf(page) {
  return page.evaluate(() => document.body.innerText.match(/\d{1,2}:\d\d(:\d\d)?(\s?[AP]M)?/g) || []);
}

async function otherLocale(browser, want) {
  const page = await browser.newPage();
  try {
    const cdp = await page.target().createCDPSession();
    await cdp.send("Emulation.setLocaleOverride", { locale: "en-GB" });
    await page.setViewport({ width: 420, height: 900, hasTouch: true, isMobile: true });
    await page.goto(url, { waitUntil: "load", timeout: 15000 });
    await page.waitForFunction(() => document.querySelector('#flags-0 li[data-rule="continuous_flow"]')
      && document.getElementById("days-chart").dataset.values, { timeout: 10000 })
      .catch(() => fail("the en-GB page did not show its flags and bars"));
    const times = await timesOf(page);
    console.log("figure: times shown (en-GB): " + times.join(", "));
    if (!times.length || times.some((t) => !/^([01]\d|2[0-3]):[0-5]\d(:[0-5]\d)?$/.test(t)))
      fail("times in more than one format (en-GB): " + times.join(", "));
    // Labels under the bars: a date a week apart under the days, today's last, and every
    // month's name, none overlapping another, all under their chart.
    const ticks = await page.evaluate(() => ["days", "months"].map((name) => {
      const chart = document.getElementById(name + "-chart").getBoundingClientRect();
      const spans = [...document.querySelectorAll("#" + name + "-ticks span")];
      const boxes = spans.map((s) => s.getBoundingClientRect());
      return { texts: spans.map((s) => s.textContent),
               overlap: boxes.some((b, k) => k > 0 && b.left < boxes[k - 1].right),
               outside: boxes.some((b) => b.left < chart.left - 1 || b.right > chart.right + 1 || b.top < chart.bottom - 1) };
    }));
    console.log("figure: under the days: " + ticks[0].texts.join(", ") + "; under the months: " + ticks[1].texts.join(", "));
    const today = new Date().toLocaleDateString("en-GB", { day: "numeric", month: "short" });
    if (ticks[0].texts.length < 4 || ticks[0].texts[ticks[0].texts.length - 1] !== today || ticks[1].texts.length !== 12
        || ticks.some((t) => t.overlap || t.outside || t.texts.some((x) => !x)))
      fail("the bars' labels: " + JSON.stringify(ticks));
    if (!want) return;
    // A tap on day bar 10, a hover on month bar 3: the readout names the bar and its value.
    const perLitre = await page.evaluate(() => facts.meters[0].total / facts.meters[0].litres);
    const centre = (name, k) => page.evaluate((name, k) => {
      const chart = document.getElementById(name + "-chart");
      chart.scrollIntoView({ block: "center" });
      const box = chart.getBoundingClientRect();
      return [box.left + ((k + 0.5) / chart.querySelectorAll("rect").length) * box.width, box.top + 0.9 * box.height];
    }, name, k);
    const readout = (name) => page.evaluate((name) => document.getElementById(name + "-readout").textContent, name);
    const [dx, dy] = await centre("days", 10);
    await page.touchscreen.tap(dx, dy);
    const tapped = await readout("days");
    const day = new Date();
    day.setDate(day.getDate() - (want.days.length - 10));
    const [mx, my] = await centre("months", 3);
    await page.mouse.move(mx, my);
    const hovered = await readout("months");
    const month = new Date();
    month.setDate(1);
    month.setMonth(month.getMonth() - (want.months.length - 3));
    console.log(`figure: a tap on day bar 10 reads "${tapped}", a hover on month bar 3 "${hovered}"`);
    const says = (text, words, litres) => {
      const m = /: (\d+)\.?(\d*) L$/.exec(text);
      const tolerance = 0.5 * Math.pow(10, -(m ? m[2].length : 0)) + 1e-6 * litres;
      return words.every((w) => text.includes(w)) && m && Math.abs(Number(m[1] + "." + m[2]) - litres * perLitre) <= tolerance;
    };
    if (!says(tapped, [day.toLocaleDateString("en-GB", { day: "numeric", month: "short" })], want.days[10]))
      fail(`the tapped day bar reads "${tapped}", the history says ${want.days[10]} L on ${day.toDateString()}`);
    if (!says(hovered, [month.toLocaleDateString("en-GB", { month: "long" }), String(month.getFullYear())], want.months[3]))
      fail(`the month bar under the pointer reads "${hovered}", the history says ${want.months[3]} L in ${month.toDateString()}`);
  } finally {
    await page.close();
  }
}

async function main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "flowmeters-chromium-"));
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile, "--window-size=420,900"];
  if (process.getuid() === 0) args.push("--no-sandbox"); // chromium refuses root otherwise
  const browser = await puppeteer.launch({ executablePath: "/usr/bin/chromium", args, headless: true,
                                           userDataDir: profile, defaultViewport: { width: 420, height: 900 } });
  try {
    startCompanion();
    const page = await browser.newPage();
    // Bytes on the wire of every request that finished, headers included.
    const cdp = await page.target().createCDPSession();
    await cdp.send("Emulation.setLocaleOverride", { locale: "en-US" });
    // The cold load as the browser counts it: every request's encodedDataLength once
    // finished (headers included), and the event stream's head and its chunks up to its
    // first event, whose lengths Chromium gives one chunk late (with the next one).
    await cdp.send("Network.enable");
    const loads = new Map();
    const load = (id) => loads.get(id) || loads.set(id, { head: 0, chunks: [], before: null, bytes: null }).get(id);
    cdp.on("Network.responseReceived", (e) => { load(e.requestId).head = e.response.encodedDataLength || 0; });
    cdp.on("Network.dataReceived", (e) => { load(e.requestId).chunks.push(e.encodedDataLength); });
    cdp.on("Network.eventSourceMessageReceived", (e) => {
      const r = load(e.requestId);
      if (r.before === null) r.before = r.chunks.length;
    });
    cdp.on("Network.loadingFinished", (e) => { load(e.requestId).bytes = e.encodedDataLength; });
    const wire = () => [...loads.values()].reduce((a, r) => a + (r.bytes !== null ? r.bytes
      : r.before !== null ? r.head + r.chunks.slice(0, r.before + 1).reduce((x, y) => x + y, 0) : 0), 0);
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
    page.on("requestfailed", (r) => { if (!r.url().endsWith("/events")) errors.push("request failed: " + r.url()); });
    await listening(10000);
    await page.goto(url, { waitUntil: "load", timeout: 15000 });
    await page.waitForFunction((n) => {
      for (let i = 0; i < n; ++i) { const e = document.getElementById("total-" + i); if (!e || !e.textContent || e.textContent === "–") return false; }
      return document.getElementById("status").dataset.state === "live";
    }, { timeout: 15000 }, meters); // set-up: a loaded machine may be slow here

    // 1: the numbers shown are the daemon's files (read before and after the page, as
    // the daemon writes once a second), within the 2 s the page has to follow them.
    for (let i = 0; i < meters; ++i) {
      let ok = false, s, r1, r2;
      for (const until = Date.now() + 2000; !ok && Date.now() < until; await sleep(50)) {
        r1 = daemonReading(i);
        s = await shown(page, i);
        r2 = daemonReading(i);
        ok = agrees(s, r1) || agrees(s, r2);
      }
      if (!ok) fail(`meter ${i}: page shows rate ${s.rate.text} total ${s.total.text}, files say ${JSON.stringify(r2)}`);
      else console.log(`figure: meter ${i} shows rate ${s.rate.text} and total ${s.total.text}, files ${r2.rate} and ${r2.total}`);
    }
    // The units of the settings, on every card.
    if (process.env.FLOWMETERS_PAGE_UNITS) {
      const [rateUnit, volumeUnit] = process.env.FLOWMETERS_PAGE_UNITS.split(" ");
      const units = await page.evaluate((n) => [...Array(n).keys()].map((i) => [
        document.querySelector("#meter-" + i + " .rate .unit").textContent,
        document.getElementById("total-" + i).nextElementSibling.textContent]), meters);
      console.log("figure: units shown " + units.map((u) => u.join(" and ")).join(", "));
      units.forEach(([r, v], i) => {
        if (r !== rateUnit || v !== volumeUnit) fail(`meter ${i} shows its rate in ${r} and total in ${v}, not ${rateUnit} and ${volumeUnit}`);
      });
    }
    // The names from meters.conf, "Meter N" without one.
    const names = await page.evaluate((n) => [...Array(n).keys()].map((i) =>
      document.querySelector("#meter-" + i + " h2 span").textContent), meters);
    console.log("figure: meter names shown " + names.join(", "));
    if (names[0] !== "Garden" || (meters > 1 && names[1] !== "Meter 1")) fail("names shown: " + names.join(", "));
    // The leak rules fire on meter 0 (short periods in the config): each in words.
    const time = "\\d{1,2}:\\d\\d\\s[AP]M";
    const patterns = {
      continuous_flow: new RegExp("^continuous flow for \\d+ (s|min): a leak\\?on average [\\d.]+ L/h, [\\d.]+ L so far; "
                                  + "no pause longer than 3 s since " + time + "$"),
      large_draw: new RegExp("^large draw: [\\d.]+ L in one draw: a hose left on, a burst pipe\\?above 1\\.000 L, "
                             + "drawing since " + time + "$"),
      night_use: new RegExp("^night use: [\\d.]+ L between 12:00\\sAM and 12:00\\sAM: a leak\\?more than 0\\.500 L, "
                            + "flagged at " + time + "$"),
    };
    const flags = await page.waitForFunction((rules) => {
      const found = {};
      for (const li of document.querySelectorAll("#flags-0 li")) found[li.dataset.rule] = li.textContent;
      return rules.every((r) => found[r]) && found;
    }, { timeout: 20000 }, Object.keys(patterns)).then((h) => h.jsonValue()).catch(() => null);
    if (!flags) fail("the flags did not all show on meter 0");
    else for (const [rule, pattern] of Object.entries(patterns)) {
      console.log("figure: flag " + rule + ": " + flags[rule]);
      if (!pattern.test(flags[rule])) fail("flag " + rule + " reads: " + flags[rule]);
    }

    // Meter 1 drips: its continuous flow's average rate is the daemon's, from its total
    // over 10 s (within a third: the pulses come every 2 s), whatever its rate now says.
    const dripStart = { total: daemonReading(1).total, at: Date.now() };
    await sleep(10000);
    const drip = (daemonReading(1).total - dripStart.total) / ((Date.now() - dripStart.at) / 3600000);
    const dripFlag = await page.evaluate(() => {
      const li = document.querySelector('#flags-1 li[data-rule="continuous_flow"]');
      return li ? [li.textContent, document.getElementById("rate-1").textContent] : null;
    });
    const average = dripFlag && /on average ([\d.]+) L\/h, ([\d.]+) L so far/.exec(dripFlag[0]);
    console.log(`figure: a drip of ${drip.toFixed(3)} L/h (its total over 10 s), rate shown ${dripFlag && dripFlag[1]} L/h, `
                + `its flag: ${dripFlag && dripFlag[0]}`);
    if (!average || !(Number(average[2]) > 0) || !(Math.abs(Number(average[1]) - drip) <= drip / 3))
      fail("the drip's flag does not give its average rate and volume: " + (dripFlag && dripFlag[0]));
    // Every time of day in the one format of the locale: en-US, 12 h, hours not padded.
    const timesUs = await timesOf(page);
    console.log("figure: times shown (en-US): " + timesUs.join(", "));
    if (!timesUs.length || timesUs.some((t) => !/^([1-9]|1[0-2]):[0-5]\d(:[0-5]\d)?\s[AP]M$/.test(t)))
      fail("times in more than one format (en-US): " + timesUs.join(", "));

    // 2: a new reading is on the page within 2 s, several times over.
    const latencies = [];
    for (let k = 0; k < 5; ++k) latencies.push(await followOne(page, 0, 2000));
    const worst = Math.max(...latencies);
    console.log("figure: page followed 5 new readings in " + latencies.join(", ") + " ms");
    if (!(worst < 2000)) fail("a new reading took more than 2 s to show: " + latencies.join(", "));
    // 3: the chart has points.
    const points = await page.evaluate((n) => {
      const counts = [];
      for (let i = 0; i < n; ++i) {
        const p = document.querySelector("#chart-" + i + " polyline").getAttribute("points").trim();
        counts.push(p ? p.split(/\s+/).length : 0);
      }
      return counts;
    }, meters);
    console.log("figure: chart points per meter " + points.join(", "));
    if (points.some((c) => c < 1)) fail("a chart has no points: " + points.join(", "));
    console.log("figure: cold load " + wire() + " bytes received, headers included (the page's files, /api/history, "
                + "the event stream's first event)");
    // 5: the bars are the seeded history's local days and months, in the published unit.
    if (process.env.FLOWMETERS_PAGE_HISTORY) {
      const want = JSON.parse(process.env.FLOWMETERS_PAGE_HISTORY);
      await page.waitForFunction(() => document.getElementById("days-chart").dataset.values, { timeout: 10000 })
        .catch(() => fail("the daily bars were not drawn"));
      const got = await page.evaluate(() => ({
        days: document.getElementById("days-chart").dataset.values.split(" ").map(Number),
        months: document.getElementById("months-chart").dataset.values.split(" ").map(Number),
        yesterday: Number(document.getElementById("sum-yesterday").textContent),
        perLitre: facts.meters[0].total / facts.meters[0].litres,
      }));
      const near = (a, b) => Math.abs(a - b) <= 1e-6 * Math.max(1, Math.abs(b));
      want.days.forEach((litres, k) => {
        if (!near(got.days[k], litres * got.perLitre)) fail(`day bar ${k}: ${got.days[k]}, history says ${litres * got.perLitre}`);
      });
      want.months.forEach((litres, k) => {
        if (!near(got.months[k], litres * got.perLitre)) fail(`month bar ${k}: ${got.months[k]}, history says ${litres * got.perLitre}`);
      });
      const yesterday = want.days[want.days.length - 1] * got.perLitre;
      if (Math.abs(got.yesterday - yesterday) > 0.01 * Math.max(1, yesterday))
        fail(`yesterday across the meters shows ${got.yesterday}, history says ${yesterday}`);
      console.log(`figure: ${want.days.length} day bars and ${want.months.length} month bars agree with the seeded history`);
    }
    // A second page in en-GB (24 h), on a touch screen: its times in that one format, the
    // bars labelled under them, and a bar's value on a tap and on a hover.
    await otherLocale(browser, process.env.FLOWMETERS_PAGE_HISTORY && JSON.parse(process.env.FLOWMETERS_PAGE_HISTORY));

    // For the README's picture: a while of history first (FLOWMETERS_PAGE_SECONDS).
    await sleep(1000 * Number(process.env.FLOWMETERS_PAGE_SECONDS || 0));
    // What a phone shows at first: the top of the page, a flag of meter 0 whole in it.
    await page.evaluate(() => window.scrollTo(0, 0));
    const flagInView = await page.evaluate(() => {
      const li = document.querySelector("#flags-0 li");
      const box = li && li.getBoundingClientRect();
      return box ? box.top >= 0 && box.bottom <= window.innerHeight && li.textContent : "";
    });
    if (!flagInView) fail("no flag of meter 0 in the screenshot's window");
    else console.log("figure: screenshot with the flag: " + flagInView);
    await page.screenshot({ path: screenshot });

    // 4: the companion restarts; the page says so, then follows the readings again.
    // (The browser logs each refused reconnect: errors count until here.)
    if (errors.length) fail("page errors: " + errors.join("; "));
    await stopCompanion();
    await page.waitForFunction(() => document.getElementById("status").dataset.state === "reconnecting",
                               { timeout: 5000 }).catch(() => fail("the page did not say it lost the companion"));
    const down = Date.now();
    startCompanion();
    await page.waitForFunction(() => document.getElementById("status").dataset.state === "live", { timeout: 10000 })
      .catch(() => fail("the page did not reconnect"));
    const back = Date.now() - down;
    const after = await followOne(page, 0, 2000);
    console.log(`figure: page live again ${back} ms after the companion restarted; next reading shown in ${after} ms`);
    if (!(after < 2000)) fail("after the restart a new reading took more than 2 s to show");

    // 5: the daemon stops. Once its readings are past 10 s old, a page loaded then says
    // how old they are at once: counted from the readings' time, not from the load.
    if (process.env.FLOWMETERS_STOP_DAEMON) {
      fs.writeFileSync(process.env.FLOWMETERS_STOP_DAEMON, "");
      const stoppedAt = Date.now();
      await sleep(13000);
      const fresh = await browser.newPage();
      await fresh.goto(url, { waitUntil: "load", timeout: 15000 });
      const said = await fresh.waitForFunction(() => {
        const s = document.getElementById("status");
        return s.dataset.state === "stale" && s.textContent;
      }, { timeout: 5000 }).then((h) => h.jsonValue()).catch(() => null);
      const age = said && /^readings (\d+) s old: the daemon is not updating$/.exec(said);
      console.log("figure: a page loaded " + Math.round((Date.now() - stoppedAt) / 1000) + " s after the daemon stopped says: " + said);
      if (!age || Number(age[1]) < 11) fail("the fresh page does not count the readings' age: " + said);
      const old = await page.evaluate(() => document.getElementById("status").textContent);
      if (!/^readings \d+ s old/.test(old)) fail("the open page says: " + old);
      await fresh.close();
    }
    await stopCompanion();
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
    if (companion && companion.exitCode === null) companion.kill("SIGKILL");
  }
}

main().then(() => process.exit(failed ? 1 : 0), (e) => { console.log("FAILED: " + (e && e.stack || e)); process.exit(1); });
