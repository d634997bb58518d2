#!/usr/bin/env bash
# Screenshots of the real program, signed in, on a private X server:
#
#   scripts/screenshot.sh [program] [folder]
#
# program: the zephra binary (default build/bin/zephra, else build-test/bin/zephra);
# folder:  where the PNGs go (default shots/). Settings from the environment:
#   ZEPHRA_SHOT_SCREEN=1920x1080   the screen size
#   ZEPHRA_SHOT_COMPOSITOR=1       run xcompmgr (translucent windows blend)
#   QT_SCALE_FACTOR=2              passed on to the program
#
# The program runs with a HOME of its own holding a saved sign-in ("tester",
# a token that stays valid for a day, no refresh token). The back end it was
# built for is not asked to answer: the window shows the saved user's chat
# view at once. The script takes: the window after sign-in ("signed-in"),
# after New Chat ("new-chat"), the account menu with its first entry
# highlighted ("account-menu") and its first submenu ("account-submenu"),
# the filter menu ("filter-menu"), the conversation's item menu
# ("item-menu"), the input's mode menu ("mode-menu") and Rec's menu
# ("rec-menu"). The points clicked are those of the first window size
# (1100x750) at scale 1. Open each PNG and compare it with what the window should show.
set -euo pipefail
cd "$(dirname "$0")/.."

PROGRAM="${1:-}"
if [ -z "$PROGRAM" ]; then
  if [ -x build/bin/zephra ]; then PROGRAM=build/bin/zephra; else PROGRAM=build-test/bin/zephra; fi
fi
OUT="${2:-shots}"
SCREEN="${ZEPHRA_SHOT_SCREEN:-1920x1080}"
mkdir -p "$OUT"
OUT="$(cd "$OUT" && pwd)"
PROGRAM="$(cd "$(dirname "$PROGRAM")" && pwd)/$(basename "$PROGRAM")"

for tool in Xvfb xdotool python3; do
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
Xvfb ":$N" -screen 0 "${SCREEN}x24" -nolisten tcp -noreset >/dev/null 2>&1 &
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
                  part({"sub": "u-1", "name": "tester", "exp": int(time.time()) + 86400}), "x"])
with open(sys.argv[1], "w") as f:
    json.dump({"username": "tester", "user_id": "u-1", "access_token": token}, f)
EOF

export USER=zephra-shot QT_QPA_PLATFORM=xcb
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
"$PROGRAM" >"$WORK/program.log" 2>&1 &
PIDS+=($!)

WIN="$(xdotool search --sync --onlyvisible --name '^Zephra' | head -1)"
shot() {
  sleep "${2:-1}"
  python3 scripts/x_screenshot.py "$OUT/$1.png"
  echo "$OUT/$1.png"
}
# Window-relative points of the sidebar: New Chat, the filter button, the
# settings button, the first conversation.
eval "$(xdotool getwindowgeometry --shell "$WIN")"
click() {
  xdotool mousemove "$((X + $1))" "$((Y + $2))" click "${3:-1}"
}
shot signed-in 2
click 135 71
shot new-chat
click 247 25
sleep 1
xdotool mousemove "$((X + 200))" "$((Y + 62))"
shot account-menu
xdotool key Right
shot account-submenu
xdotool key Escape Escape
click 244 108
sleep 1
xdotool mousemove "$((X + 220))" "$((Y + 140))"
shot filter-menu
xdotool key Escape
click 120 150 3
sleep 1
xdotool mousemove "$((X + 150))" "$((Y + 165))"
shot item-menu
xdotool key Escape
click 422 413
sleep 1
xdotool mousemove "$((X + 460))" "$((Y + 380))"
shot mode-menu
xdotool key Escape
click 518 413 3
sleep 1
shot rec-menu
xdotool key Escape
