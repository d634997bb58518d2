#!/usr/bin/env bash
# Screenshots of the real program, signed in, on a private X server:
#
#   scripts/screenshot.sh [program] [folder]
#
# program: the zephra binary (default build/bin/zephra, else build-test/bin/zephra);
# folder:  where the PNGs go (default shots/). Settings from the environment:
#   ZEPHRA_SHOT_SCREEN=WxH         the screen size (default 1920x1080 times
#                                  the scale factor, so the window has its
#                                  first size at any scale)
#   ZEPHRA_SHOT_COMPOSITOR=1       run xcompmgr (translucent windows blend)
#   QT_SCALE_FACTOR=2              passed on to the program; the points
#                                  clicked are scaled by it
#
# The program runs with a HOME and a runtime folder of its own, the HOME
# holding a saved sign-in ("tester", a token that stays valid for a day, no
# refresh token), in a network namespace of its own (the endpoint's fixed
# port is its own beside a Zephra running here) where the build's back-end
# port (a loopback one, as the test settings give) is answered by
# scripts/shot_backend.py: it knows
# no account record (the window shows the saved user at once) and answers
# one chat turn. The script takes: the window after sign-in ("signed-in"),
# after New Chat ("new-chat"), the account menu with its first entry
# highlighted ("account-menu") and its first submenu ("account-submenu"),
# the Advanced submenu with the pointer resting on "Streamer mode" and its
# tooltip ("streamer-tooltip"), the filter menu ("filter-menu"), the
# conversation's item menu ("item-menu"), the input's mode menu
# ("mode-menu"), Rec's menu ("rec-menu"), the keyboard focus on every Tab
# stop of the new conversation from the input round to it ("focus-mode",
# "focus-rec", "focus-image", "focus-send", "focus-gear", "focus-new-chat",
# "focus-filter", "focus-list", "focus-input"), the recording bar at the
# top of the screen while a recording runs ("recording-bar"), while the
# turn's GUI script runs with the window moved under the panel's corner,
# the checklist panel and the strip ("checklist-panel"), and after the
# turn the focus on its messages, a Backtab from the input
# ("focus-messages"). The points
# clicked are those of the first window size (1100x750) at scale 1, times
# the scale factor. Open each PNG and compare it with what the window
# should show.
set -euo pipefail
cd "$(dirname "$0")/.."

PROGRAM="${1:-}"
if [ -z "$PROGRAM" ]; then
  if [ -x build/bin/zephra ]; then PROGRAM=build/bin/zephra; else PROGRAM=build-test/bin/zephra; fi
fi
OUT="${2:-shots}"
SCALE="${QT_SCALE_FACTOR:-1}"
# A length of the first window at scale 1, in screen pixels.
px() { awk -v v="$1" -v f="$SCALE" 'BEGIN { printf "%d", v * f + 0.5 }'; }
SCREEN_SIZE="${ZEPHRA_SHOT_SCREEN:-$(px 1920)x$(px 1080)}"
mkdir -p "$OUT"
OUT="$(cd "$OUT" && pwd)"
PROGRAM="$(cd "$(dirname "$PROGRAM")" && pwd)/$(basename "$PROGRAM")"

for tool in Xvfb xdotool python3 unshare ip; do
  command -v "$tool" >/dev/null || { echo "screenshot.sh needs $tool" >&2; exit 1; }
done

WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${ZEPHRA_SHOT_KEEP:-}" ] && cp "$WORK/program.log" "$OUT/program.log"
  rm -rf "$WORK"
}
trap cleanup EXIT

# A free display number.
N=90
while [ -e "/tmp/.X$N-lock" ] || [ -e "/tmp/.X11-unix/X$N" ]; do N=$((N + 1)); done
Xvfb ":$N" -screen 0 "${SCREEN_SIZE}x24" -nolisten tcp -noreset >/dev/null 2>&1 &
PIDS+=($!)
export DISPLAY=":$N"
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
if [ "${ZEPHRA_SHOT_COMPOSITOR:-0}" = 1 ]; then
  command -v xcompmgr >/dev/null || { echo "screenshot.sh needs xcompmgr" >&2; exit 1; }
  xcompmgr >/dev/null 2>&1 &
  PIDS+=($!)
  sleep 0.5
fi

# The saved sign-in: an unsigned token whose "exp" lies a day ahead.
export HOME="$WORK/home"
mkdir -p "$HOME/.zephra"
python3 - "$HOME/.zephra/session.json" <<'EOF'
import base64, json, sys, time
def part(v):
    return base64.urlsafe_b64encode(json.dumps(v).encode()).decode().rstrip("=")
token = ".".join([part({"alg": "none", "typ": "JWT"}),
                  part({"sub": "u-1", "preferred_username": "tester", "exp": int(time.time()) + 86400}), "x"])
with open(sys.argv[1], "w") as f:
    json.dump({"username": "tester", "user_id": "u-1", "access_token": token}, f)
EOF

# The back end the program was built for: its port, when it is a loopback
# address (the test settings' 127.0.0.1:9); the turn needs it.
CACHE="$(dirname "$PROGRAM")/../CMakeCache.txt"
API="$(sed -n 's/^ZEPHRA_API_BASE_URL:[A-Z]*=//p' "$CACHE" 2>/dev/null || true)"
PORT="$(printf '%s' "$API" | sed -n 's|^http://127\.0\.0\.1:\([0-9]*\)$|\1|p')"

export USER=zephra-shot QT_QPA_PLATFORM=xcb
# Apart from a Zephra of this user running here: a runtime folder of its own
# (the instance socket lives there) and no session bus (the desktop's tray,
# keyring and portal are not the shot's).
export XDG_RUNTIME_DIR="$WORK/run" DBUS_SESSION_BUS_ADDRESS="unix:path=$WORK/no-bus"
mkdir -m 700 "$XDG_RUNTIME_DIR"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
# A network namespace of its own (a user namespace too when not root): its
# loopback is the program's and the fake back end's alone.
NS=(unshare --net)
[ "$(id -u)" -eq 0 ] || NS=(unshare --net --map-root-user)
"${NS[@]}" bash -c '
  ip link set lo up
  if [ -n "$1" ]; then python3 scripts/shot_backend.py "$1" 2>"$3/backend.log" & fi
  exec "$2"' shot "$PORT" "$PROGRAM" "$WORK" >"$WORK/program.log" 2>&1 &
PIDS+=($!)

WIN="$(xdotool search --sync --onlyvisible --name '^Zephra' | head -1)"
shot() {
  sleep "${2:-1}"
  python3 scripts/x_screenshot.py "$OUT/$1.png"
  echo "$OUT/$1.png"
}
# Window-relative points of the first window at scale 1 (New Chat, the
# sidebar's buttons, the first conversation, the input's pills), scaled.
eval "$(xdotool getwindowgeometry --shell "$WIN")"
move() { xdotool mousemove "$((X + $(px "$1")))" "$((Y + $(px "$2")))"; }
click() { move "$1" "$2"; xdotool click "${3:-1}"; }
shot signed-in 2
click 135 71
shot new-chat
click 247 25
sleep 1
move 200 62
shot account-menu
xdotool key Right
shot account-submenu
# Advanced (the third entry) and its first entry, Streamer mode, under the
# pointer until its tooltip shows.
xdotool key Left Down Down Right
sleep 1
move 330 115
sleep 0.3
move 332 116
shot streamer-tooltip 2
xdotool key Escape Escape Escape
click 244 108
sleep 1
move 220 140
shot filter-menu
xdotool key Escape
click 120 150 3
sleep 1
move 150 165
shot item-menu
xdotool key Escape
click 422 413
sleep 1
move 460 380
shot mode-menu
xdotool key Escape
click 518 413 3
sleep 1
shot rec-menu
xdotool key Escape
# Keyboard focus: from the input Tab goes round the window's controls and
# back to the input (the mode pill shows in a new conversation; its empty
# message area is hidden).
move 700 700
click 600 360
for stop in mode rec image send gear new-chat filter list input; do
  xdotool key Tab
  shot "focus-$stop"
done

# A recording from Rec: the bar at the top centre of the screen, then its
# cancel button (24 px wide, 8 px from the bar's right end; the bar is 220
# by 44, 16 px below the top).
if [ -n "$PORT" ]; then
  click 518 413
  shot recording-bar 2
  SW="${SCREEN_SIZE%x*}"
  xdotool mousemove "$((SW / 2 + $(px 90)))" "$(px 38)" click 1
  sleep 1
fi

# The turn: the window moves to the bottom-right corner, under the
# checklist panel, and the GUI script's pauses keep the panel up.
if [ -n "$PORT" ]; then
  SW="${SCREEN_SIZE%x*}"
  SH="${SCREEN_SIZE#*x}"
  xdotool windowmove "$WIN" "$((SW - WIDTH - 1))" "$((SH - HEIGHT - 1))"
  sleep 1
  eval "$(xdotool getwindowgeometry --shell "$WIN")"
  click 600 360
  xdotool type --delay 20 "switch the language"
  xdotool key Return
  shot checklist-panel 4
  # The turn ends with the focus in the input; before it lie the messages.
  sleep 8
  xdotool key shift+Tab
  shot focus-messages
else
  echo "the program's back end is not on a loopback port ($API): no checklist panel shot" >&2
fi
