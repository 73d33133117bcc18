#!/usr/bin/env bash
# Start-up time and idle cost of the real application, measured in one run
# beside a bare GTK + WebKitGTK window showing the same page (bench/bare).
#
#   bash bench/startup.sh [build-dir] [runs]
#
# Reports, for both: the median time from process start to the page painted
# (the page's heading text appears in the window), and their ratio; for the
# application: the idle memory (proportional set size of the application and
# all its child processes: web, network and reader processes) and the CPU it
# uses over 20 s of idling.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-7}
[[ -x $build/tarrow && -x $build/bench/bare_webview && -d dist ]] || { echo "build first (cmake --build $build)"; exit 1; }

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
sleep 1
export DISPLAY=$display

# Seconds from start to painted for one command whose window has this title.
measure() {
  local title=$1; shift
  local home="$work/home-$RANDOM"
  mkdir -p "$home"
  local start end id
  start=$(date +%s.%N)
  HOME=$home "$@" >/dev/null 2>&1 &
  local pid=$!
  while :; do
    id=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n1 || true)
    if [[ -n $id ]]; then
      # The heading is light text (#f5f7fb) on the dark page: painted once
      # the heading area holds both near-white and dark pixels. Brightness
      # alone is not enough: a window whose page is not painted yet shows
      # the light GTK theme background (#f6f5f4) all over. The test runs in
      # awk, since a Python start-up per poll (up to half a second) would
      # make the polling far coarser than the times it measures.
      read -r max min < <(import -window "$id" -crop 320x90+10+40 -format '%[fx:maxima] %[fx:minima]\n' info: \
        2>/dev/null || echo 0 1) || true
      if awk -v max="${max:-0}" -v min="${min:-1}" 'BEGIN { exit !(max > 0.85 && min < 0.3) }'; then break; fi
    fi
    if (( $(date +%s) - ${start%.*} > 30 )); then echo "timeout" >&2; break; fi
    sleep 0.02
  done
  end=$(date +%s.%N)
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
  python3 -c "print($end - $start)"
}

app_times=(); bare_times=()
for ((i = 0; i < runs; i++)); do
  app_times+=("$(measure Tarrow "$build/tarrow")")
  bare_times+=("$(measure Bare "$build/bench/bare_webview" "$PWD/dist")")
done

# Idle cost of the application: PSS of its process tree, CPU over 20 s.
home="$work/home-idle"; mkdir -p "$home"
HOME=$home "$build/tarrow" >/dev/null 2>&1 &
app=$!
sleep 8
read -r pss cpu <<<"$(python3 - "$app" <<'PY'
import os, sys, time
root = int(sys.argv[1])
def tree(pid):
    out = [pid]
    try:
        for t in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{t}/children") as f:
                for c in f.read().split():
                    out += tree(int(c))
    except OSError:
        pass
    return out
def pss_kib(pids):
    total = 0
    for p in pids:
        try:
            for line in open(f"/proc/{p}/smaps_rollup"):
                if line.startswith("Pss:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total
def cpu_ticks(pids):
    total = 0
    for p in pids:
        try:
            fields = open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total
pids = tree(root)
c0 = cpu_ticks(pids); t0 = time.time()
time.sleep(20)
pids = tree(root)
c1 = cpu_ticks(pids); t1 = time.time()
hz = os.sysconf("SC_CLK_TCK")
print(pss_kib(pids), 100.0 * (c1 - c0) / hz / (t1 - t0))
PY
)"
kill "$app" 2>/dev/null || true

python3 - "$pss" "$cpu" "${app_times[*]}" "${bare_times[*]}" <<'PY'
import statistics, sys
pss, cpu = int(sys.argv[1]), float(sys.argv[2])
app = [float(x) for x in sys.argv[3].split()]
bare = [float(x) for x in sys.argv[4].split()]
ma, mb = statistics.median(app), statistics.median(bare)
print(f"start to page painted, median of {len(app)}: application {ma*1000:.0f} ms, bare web view {mb*1000:.0f} ms, ratio {ma/mb:.2f}")
print(f"idle: {pss/1024:.0f} MiB PSS (application and its child processes), CPU {cpu:.2f} % of one core over 20 s")
PY
