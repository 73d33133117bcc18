#!/usr/bin/env bash
# Load on the website bridge: one wrk connection at a time (the bridge serves
# one connection at a time and closes each after its reply), 10 s per route.
#
#   bash bench/bridge_load.sh [build-dir] [seconds]
#
# Routes measured: a BridgePayload post (acknowledged and emitted), the site
# ping (POST /site/ping) and the pending-import hand-over (GET
# /site/get-import, nothing pending). For each: requests per second, the
# 99th-percentile latency, and the failed requests (socket errors and non-2xx
# replies), which must be zero.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-10}
server=$build/bench/bridge_standalone
[[ -x $server ]] || { echo "build first: cmake --build $build --target bridge_standalone" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$server" 0 >"$work/out" 2>"$work/err" &
server_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^Tarrow bridge listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/out")
  [[ -n $port ]] && break
  sleep 0.05
done
[[ -n $port ]] || { echo "the bridge did not start:" >&2; cat "$work/err" >&2; exit 1; }

# One Lua script for every route: method, path and body from the environment;
# done() prints one summary line of its own.
cat >"$work/route.lua" <<'LUA'
wrk.method = os.getenv("METHOD")
wrk.path = os.getenv("ROUTE")
local body = os.getenv("BODY")
if body ~= nil and body ~= "" then
  wrk.body = body
  wrk.headers["Content-Type"] = "application/json"
end
done = function(summary, latency, requests)
  local e = summary.errors
  local failed = e.connect + e.read + e.write + e.timeout + e.status
  io.write(string.format("RESULT %.0f %.1f %d %d\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(99), failed, summary.requests))
end
LUA

payload='{"character":"Ironclad","act":2,"selectedCards":["Bash","Strike","Strike","Defend","Defend"],"selectedRelics":["Burning Blood"],"rewardChoices":["Clothesline","Anger","Cleave"],"rewardScreenActive":true}'

status=0
printf '%-28s %12s %12s %8s %10s\n' route "requests/s" "p99 (us)" failed requests
run() {
  local name=$1 method=$2 route=$3 body=${4:-}
  local line
  line=$(METHOD=$method ROUTE=$route BODY=$body \
    wrk -t1 -c1 -d"${seconds}s" --latency -s "$work/route.lua" "http://127.0.0.1:$port" | grep '^RESULT')
  read -r _ rps p99 failed total <<<"$line"
  printf '%-28s %12s %12s %8s %10s\n' "$name" "$rps" "$p99" "$failed" "$total"
  [[ $failed == 0 ]] || status=1
}
run "POST payload" POST / "$payload"
run "POST /site/ping" POST /site/ping
run "GET /site/get-import" GET /site/get-import

if [[ -s $work/err ]]; then
  echo "the bridge printed on standard error:" >&2
  sort "$work/err" | uniq -c >&2
  status=1
fi
exit $status
