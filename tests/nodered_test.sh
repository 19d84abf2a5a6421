#!/usr/bin/env bash
# The Node-RED recipe of doc/integrations.md, run for real: Node-RED from npm, headless on
# 127.0.0.1, loads the flow printed on that page, imported as the editor's Import does
# (into a tab), while flowmeters-sim publishes two meters into /var/lib/morvane/flowmeters
# (a private tmpfs, as the service's RAM file system). The flow's output is also written
# to a file, and a catch node records any error. Checks that the flow saw every update of
# the rate and litre-total files, in order, each a number; that the totals only grew, to
# exactly the litres fed; and that Node-RED logged no warning or error.
#
# usage: tests/nodered_test.sh [BUILD_DIR]   (default: build)
# needs: node and npm (Node-RED is installed from npm's registry once, into the cache),
#        python3, unshare from util-linux. Without npm it says so and skips.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
version=${NODERED_VERSION:-4.1.18}
seconds=${NODERED_SECONDS:-20}
since() { awk -v from="$1" -v now="$(date +%s.%N)" 'BEGIN { printf "%.1f", now - from }'; }

if [ -z "${NODERED_TEST_INSIDE:-}" ]; then
  if ! command -v npm >/dev/null || ! command -v node >/dev/null; then
    echo "nodered-test: skipped: node and npm are not installed (Debian: nodejs npm)"
    exit 0
  fi
  started=$(date +%s.%N)
  # Keyed by Node-RED's version and node's major version, which its modules were set up for.
  red=$(
    # shellcheck source=tests/cache.sh
    . "$top/tests/cache.sh"
    cache_open node-red "$version-node$(node -p 'process.versions.node.split(".")[0]')" \
      node_modules/node-red/red.js node_modules/node-red/red.js
    echo "nodered-test: installing node-red@$version from npm into the cache" >&2
    npm install --prefix "$scratch/entry" --no-save --no-audit --no-fund --omit=dev --loglevel=error \
      "node-red@$version" >&2
    cache_land node_modules/node-red/red.js
  )
  echo "nodered-test: node-red@$version ready in $(since "$started") s: $red"
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  user=()
  [ "$(id -u)" -eq 0 ] || user=(--map-root-user)
  NODERED_TEST_INSIDE=1 NODERED_RED=$red NODERED_TMP=$tmp NODERED_SECONDS=$seconds \
    unshare "${user[@]}" --mount --propagation private "$0" "$build"
  exit
fi

# Inside the private mount namespace: the data directory where the recipe looks for it.
data=/var/lib/morvane/flowmeters
mount -t tmpfs tmpfs /var/lib
mkdir -p "$data" "$NODERED_TMP/work" "$NODERED_TMP/red"
work=$NODERED_TMP/work
cd "$work"
# The shipped settings (litres, litres per hour), two meters, with the update trace.
sed -e "s/^totalFlowMeters   = '0'/totalFlowMeters   = '2'/" -e "s/^debug             = '0'/debug             = '1'/" \
  "$top/packaging/settings.txt" >settings.txt
grep -q "^totalFlowMeters   = '2'" settings.txt && grep -q "^debug             = '1'" settings.txt

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
seen=$work/seen.jsonl
python3 - "$top/doc/integrations.md" "$seen" >"$NODERED_TMP/red/flows.json" <<'PY'
import json, re, sys
page, seen = sys.argv[1], sys.argv[2]
text = open(page, encoding="utf-8").read()
section = text[text.index("### Node-RED"):]
flow = json.loads(re.search(r"```json\n(.*?)\n```", section, re.S).group(1))
# Import puts the nodes into the open tab; the test's own nodes record what the flow
# passes to its debug node, and every error any node raises.
tab = {"id": "test_tab", "type": "tab", "label": "flowmeters"}
record = {"id": "test_record", "type": "function", "name": "record", "outputs": 1, "wires": [["test_file"]],
          "func": "const e = msg.error;\n"
                  "return {payload: JSON.stringify(e ? {error: String(e.message), source: e.source && e.source.name}\n"
                  "  : {topic: msg.topic, value: msg.payload, kind: typeof msg.payload, at: Date.now()})};"}
catch = {"id": "test_catch", "type": "catch", "name": "errors", "scope": None, "uncaught": False,
         "wires": [["test_record"]]}
out = {"id": "test_file", "type": "file", "name": "seen", "filename": seen, "filenameType": "str",
       "appendNewline": True, "createDir": False, "overwriteFile": "false", "encoding": "none", "wires": [[]]}
debug = [n for n in flow if n["type"] == "debug"]
assert len(debug) == 1, "the flow has one debug node"
for n in flow:
    if debug[0]["id"] in sum(n.get("wires", []), []):
        n["wires"][0].append("test_record")
nodes = flow + [record, catch, out]
for n in nodes:
    n["z"] = tab["id"]
json.dump([tab] + nodes, sys.stdout, indent=1)
PY
cat >"$NODERED_TMP/red/settings.js" <<JS
module.exports = {
    uiHost: "127.0.0.1",
    uiPort: $port,
    flowFile: "flows.json",
    credentialSecret: false,
    disableEditor: true,
    externalModules: { autoInstall: false, palette: { allowInstall: false } },
    diagnostics: { enabled: false },
    telemetry: { enabled: false },
    logging: { console: { level: "info", metrics: false, audit: false } },
};
JS

log=$work/node-red.log
node "$NODERED_RED" --settings "$NODERED_TMP/red/settings.js" --userDir "$NODERED_TMP/red" >"$log" 2>&1 &
red=$!
daemon=
trap 'kill $red ${daemon:-} 2>/dev/null || true' EXIT
began=$(date +%s.%N)
for _ in $(seq 600); do
  grep -q "Started flows" "$log" && break
  kill -0 $red 2>/dev/null || { cat "$log"; echo "nodered-test: FAIL: Node-RED ended"; exit 1; }
  sleep 0.1
done
grep -q "Started flows" "$log" || { cat "$log"; echo "nodered-test: FAIL: Node-RED did not start its flows"; exit 1; }
echo "nodered-test: Node-RED started its flows in $(since "$began") s"

# Meter 0 at 10 L/min (45 pulses/s), meter 1 at 2.5 L/min, all fed within the run:
# 4 and 1 litres in all.
ms=$(( (seconds - 4) * 1000 ))
printf '17 1080 %s\n27 270 %s\n' "$ms" "$ms" | "$build/flowmeters-sim" >"$work/trace" 2>"$work/daemon.err" &
daemon=$!
sleep "$seconds"
# Stop half a second after an update, so that the stop's own update comes well apart
# from it, as a stop does on its own.
updates=$(grep -c '^-\+$' "$work/trace" || true)
while [ "$(grep -c '^-\+$' "$work/trace" || true)" -eq "$updates" ]; do sleep 0.01; done
sleep 0.5
kill -TERM $daemon
status=0
wait $daemon || status=$?
daemon=
sleep 1 # the watch reports a change 200 ms after it
kill -TERM $red
wait $red || true

python3 - "$seen" "$work/trace" "$data" "$status" "$log" "$work/daemon.err" "$ms" <<'PY'
import json, math, re, statistics, sys
seen_file, trace, data, status, log, err, fed_ms = sys.argv[1:]
failures = []
def check(ok, what):
    if not ok:
        failures.append(what)
lines = [json.loads(l) for l in open(seen_file)]
errors = [l for l in lines if "error" in l]
seen = [l for l in lines if "error" not in l]
check(not errors, f"the flow raised errors: {errors[:5]}")
check(status == "0", f"the daemon's exit status was {status}")
check(open(err).read() == "", f"the daemon said: {open(err).read()!r}")
logged = open(log).read()
said = [l for l in logged[logged.index("Started flows"):].split("\n") if re.search(r"\[(warn|error)\]", l)]
check(not said, f"Node-RED logged, once its flows ran: {said[:5]}")
bad = [l for l in seen if l["kind"] != "number" or not math.isfinite(l["value"]) or l["value"] < 0]
check(not bad, f"values that are no number: {bad[:5]}")
check(all(re.fullmatch(r"(totalFlowS|flowRate)_[01]\.txt", l["topic"]) for l in seen),
      "topics other than the two meters' reading files")
# Every update of a meter writes both files; the start publishes them once before.
updates = sum(1 for l in open(trace) if re.fullmatch(r"-+\n", l))
by = {}
for l in seen:
    by.setdefault(l["topic"], []).append(l["value"])
litres = {0: 4.0, 1: 1.0}
rates = {m: litres[m] / (int(fed_ms) / 1000) * 3600 for m in litres}  # litres per hour
for kind in ("totalFlowS", "flowRate"):
    got = sum(len(by.get(f"{kind}_{m}.txt", [])) for m in litres)
    check(got == updates + len(litres), f"{kind}: {got} values seen for {updates} updates and 2 start-ups")
for m in litres:
    totals = by.get(f"totalFlowS_{m}.txt", [0])
    check(all(a <= b for a, b in zip(totals, totals[1:])), f"meter {m}'s total went down: {totals}")
    check(abs(totals[-1] - litres[m]) < 1e-6, f"meter {m}'s last total {totals[-1]}, fed {litres[m]} L")
    for kind in ("totalFlowS", "flowRate"):
        last = float(open(f"{data}/{kind}_{m}.txt").read())
        check(by.get(f"{kind}_{m}.txt", [None])[-1] == last, f"{kind}_{m}.txt holds {last}, the flow saw last "
              f"{by.get(f'{kind}_{m}.txt', [None])[-1]}")
    flowing = [r for r in by.get(f"flowRate_{m}.txt", []) if r > 0]
    check(flowing and abs(statistics.median(flowing) / rates[m] - 1) < 0.05 and max(flowing) < 1.1 * rates[m],
          f"meter {m}'s rates {flowing} are not about {rates[m]} L/h")
span = (seen[-1]["at"] - seen[0]["at"]) / 1000 if seen else 0
print(f"nodered-test: the flow saw {len(seen)} values for {2 * (updates + 2)} file updates "
      f"({updates} meter updates and 2 start-ups, 2 files each) in {span:.1f} s; "
      f"{len(errors)} errors; last totals {by.get('totalFlowS_0.txt', [None])[-1]} and "
      f"{by.get('totalFlowS_1.txt', [None])[-1]} L")
for f in failures:
    print(f"nodered-test: FAIL: {f}")
sys.exit(1 if failures else 0)
PY
echo "nodered-test: passed"
