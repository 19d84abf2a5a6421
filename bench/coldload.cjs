// The page's cold load as a browser counts it: Debian's chromium, headless, a new
// profile (no cache), opens URL and waits until the page shows every meter's total and
// has drawn its history. Counted from the DevTools protocol's Network events: every
// request's encodedDataLength at loadingFinished (what came over the connection for it,
// response headers included), and for the event stream its head and the data until its
// first event. Chromium gives a chunk's encodedDataLength with the stream's next chunk,
// so the count waits for the event after the first: once the page is loaded this prints
// "loaded" and the caller makes the daemon's next update. Then one JSON line:
// {"total": bytes, "requests": [{url, bytes}]}.
// usage: node coldload.cjs URL METERS
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const puppeteer = require(process.env.FLOWMETERS_PUPPETEER || "puppeteer-core");

const [url, meterText] = process.argv.slice(2);
const meters = Number(meterText);

async function main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "flowmeters-coldload-"));
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile, "--window-size=420,900"];
  if (process.getuid() === 0) args.push("--no-sandbox");
  const browser = await puppeteer.launch({ executablePath: "/usr/bin/chromium", args, headless: true,
                                           userDataDir: profile, defaultViewport: { width: 420, height: 900 } });
  try {
    const page = await browser.newPage();
    const cdp = await page.target().createCDPSession();
    await cdp.send("Network.enable");
    // requestId: its URL, the head's bytes, each chunk's encodedDataLength, the chunks
    // that came before its first event (a stream's), and bytes once finished.
    const requests = new Map();
    const entry = (id) => requests.get(id)
      || requests.set(id, { url: "", head: 0, chunks: [], before: null, bytes: null }).get(id);
    cdp.on("Network.requestWillBeSent", (e) => { entry(e.requestId).url = e.request.url; });
    cdp.on("Network.responseReceived", (e) => { entry(e.requestId).head = e.response.encodedDataLength || 0; });
    cdp.on("Network.dataReceived", (e) => { entry(e.requestId).chunks.push(e.encodedDataLength); });
    cdp.on("Network.eventSourceMessageReceived", (e) => {
      const r = entry(e.requestId);
      if (r.before === null) r.before = r.chunks.length;
    });
    cdp.on("Network.loadingFinished", (e) => { entry(e.requestId).bytes = e.encodedDataLength; });
    // A stream's first event in bytes: its head and its chunks up to the first event,
    // their lengths given one chunk late; null until that one has come.
    const streamed = (r) => (r.before !== null && r.chunks.length > r.before
      ? r.head + r.chunks.slice(0, r.before + 1).reduce((a, b) => a + b, 0) : null);
    await page.goto(url, { waitUntil: "load", timeout: 30000 });
    await page.waitForFunction((n) => {
      for (let i = 0; i < n; ++i) {
        const e = document.getElementById("total-" + i);
        if (!e || !e.textContent || e.textContent === "–") return false;
      }
      return document.getElementById("days-chart").dataset.values
        && document.querySelector("#chart-0 polyline").getAttribute("points");
    }, { timeout: 30000 }, meters);
    console.log("loaded");
    const streams = () => [...requests.values()].filter((r) => r.before !== null);
    for (const until = Date.now() + 30000; streams().some((r) => streamed(r) === null); ) {
      if (Date.now() > until) throw new Error("no event after the first within 30 s");
      await new Promise((r) => setTimeout(r, 50));
    }
    const list = [...requests.values()].filter((r) => r.bytes !== null || r.before !== null)
      .map((r) => ({ url: r.url.replace(url, "/"), bytes: r.bytes !== null ? r.bytes : streamed(r) }));
    console.log(JSON.stringify({ total: list.reduce((a, r) => a + r.bytes, 0), requests: list }));
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (e) => { console.error("coldload: " + (e && e.stack || e)); process.exit(1); });
