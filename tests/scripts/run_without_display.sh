#!/usr/bin/env bash
# A newcomer's first run on a machine without a display: `scripts/run` starts
# the application under a virtual X server and says how to reach it. The
# command it prints is run as it stands: the hotkey then brings the hidden main
# window back. The screen holds the site window, and SIGTERM to the
# application ends it and its X server.
set -euo pipefail
cd "$(dirname "$0")/../.."

work=$(mktemp -d)
log=$work/run.log
mkdir -p "$work/home"
session=
cleanup() {
  if [[ -n $session ]]; then pkill -KILL -s "$session" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "run without a display: $*" >&2
  echo "--- scripts/run said:" >&2
  grep -v '^\[' "$log" >&2 || true
  exit 1
}

# Waits up to $1 seconds for the command in the rest of the arguments to succeed.
wait_for() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.2
  done
}

env -u DISPLAY -u WAYLAND_DISPLAY -u XAUTHORITY HOME="$work/home" setsid bash scripts/run >"$log" 2>&1 </dev/null &
session=$!

wait_for 600 grep -q '^Press the hotkey there with: ' "$log" || fail "no line saying how to press the hotkey"
grep -q '^No display: running under Xvfb on display :[0-9]* (screen [0-9]*x[0-9]*), authority file /' "$log" ||
  fail "no line naming the display and the authority file"
press=$(sed -n 's/^Press the hotkey there with: //p' "$log")
[[ $press == DISPLAY=*' 'XAUTHORITY=*' xdotool key ctrl+shift+e' ]] || fail "unexpected command: $press"
read -r display_setting authority_setting _ <<<"$press"
x() { env "$display_setting" "$authority_setting" "$@"; }

read -r width height < <(x xdotool getdisplaygeometry)
((width >= 1400 && height >= 900)) || fail "a ${width}x${height} screen cuts off the 1400x900 site window"

main_visible() { [[ -n $(x xdotool search --onlyvisible --name '^Tarrow$' 2>/dev/null) ]]; }
wait_for 120 main_visible || fail "the main window never showed"
app=$(pgrep -s "$session" -x tarrow) || fail "no tarrow process"
x xdotool windowunmap --sync "$(x xdotool search --onlyvisible --name '^Tarrow$')"
main_visible && fail "the main window did not hide"
# Nothing outside the X server tells when the application's key grab is in
# place (the end-to-end tests watch it through RECORD, which needs the server
# from its start), and a press before it reaches no one: the printed command
# is run once a second until the main window is back. Each press acts alike
# (no game runs: main comes to the front), so a late one changes nothing.
press_and_look() {
  bash -c "$press"
  wait_for 1 main_visible
}
wait_for 120 press_and_look || fail "the printed command did not bring the main window back"

kill -TERM "$app"
wait_for 60 bash -c "! pgrep -s $session >/dev/null" || fail "SIGTERM did not end the application and its X server"
session=
echo "run without a display: passed"
