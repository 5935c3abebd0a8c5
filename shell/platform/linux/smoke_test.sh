#!/usr/bin/env bash
# The application on a virtual desktop (Xvfb, a private session bus and a
# notification server): its tray menu is on the bus and opens the main window,
# a second copy hands over and exits, a friend's new version becomes a desktop
# notification, and a screenshot is kept.
#
#   smoke_test.sh <tamsell> <tamsellctl> <repository> <artifacts folder>
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  for tool in xvfb-run dbus-run-session xdotool gdbus dbus-monitor import node; do
    command -v "$tool" >/dev/null || { echo "smoke test: $tool is missing (scripts/install-deps installs it)" >&2; exit 1; }
  done
  exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$0" --inside "$@"
fi
shift
APP=$1 CTL=$2 REPO=$3 ARTIFACTS=$4
mkdir -p "$ARTIFACTS"
# shellcheck source=session.sh
. "$(dirname "$0")/session.sh"
fail() {
  echo "smoke test: $*" >&2
  echo "--- application output" >&2; cat "$WORK/app.out" >&2 || true
  echo "--- application log" >&2; tail -n 40 "$WORK/bo/data/tamsell.log" >&2 || true
  exit 1
}
# A step that fails outside a check still says where, with the application's output.
trap 'fail "the step at line $LINENO failed"' ERR
# GTK, fontconfig and WebKit keep memory until exit on purpose.
export ASAN_OPTIONS=detect_leaks=0
# A notification server, and a group server with two members: Ann shares a
# farm, Bo plays it.
/usr/lib/notification-daemon/notification-daemon >/dev/null 2>&1 &
PIDS+=($!)
wait_for 20 gdbus call --session --dest org.freedesktop.DBus --object-path / \
  --method org.freedesktop.DBus.GetNameOwner org.freedesktop.Notifications || fail "no notification server"

start_group_server "$REPO" || fail "the group server didn't start: $(cat "$WORK/server.err")"
FARM=Coop_123456789
member "$CTL" Ann "$WORK/ann"
member "$CTL" Bo "$WORK/bo"
cp -r "$REPO/testdata/stardew/$FARM" "$WORK/ann/saves/"
TAMSELL_HOME="$WORK/ann/data" "$CTL" sync upload "$FARM" >/dev/null || fail "Ann couldn't share the farm"
TAMSELL_HOME="$WORK/bo/data" "$CTL" sync farmer "$FARM" 222 >/dev/null
TAMSELL_HOME="$WORK/bo/data" "$CTL" sync download "$FARM" >/dev/null || fail "Bo couldn't take the farm"

# Bo's application, in the tray.
export TAMSELL_HOME="$WORK/bo/data"
"$APP" >"$WORK/app.out" 2>&1 &
PIDS+=($!)
APP_PID=$!
owner() {
  gdbus call --session --dest org.freedesktop.DBus --object-path / \
    --method org.freedesktop.DBus.GetNameOwner com.tamsell.app.qa | sed -E "s/^\('(.*)',\)$/\1/"
}
wait_for 60 owner || fail "the application never took its name on the session bus"
BUS=$(owner)
MENU=/org/ayatana/NotificationItem/tamsell/Menu
wait_for 30 gdbus call --session --dest "$BUS" --object-path $MENU --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' \
  || fail "the tray menu isn't on the bus"
LAYOUT=$(gdbus call --session --dest "$BUS" --object-path $MENU --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]')
for label in "Show Panel" "Open Tamsell" "Settings…" "Check for Updates…" "Quit Tamsell"; do
  grep -qF "'label': <'$label'>" <<<"$LAYOUT" || fail "the tray menu has no \"$label\": $LAYOUT"
done
visible() { xdotool search --onlyvisible --name '^Tamsell$' >/dev/null; }
sleep 1
visible && fail "an onboarded user's main window opened by itself"

# "Open Tamsell" from the tray's menu shows the main window.
OPEN_ID=$(grep -oE "\(([0-9]+), \{'label': <'Open Tamsell'>" <<<"$LAYOUT" | grep -oE '^\([0-9]+' | tr -d '(')
gdbus call --session --dest "$BUS" --object-path $MENU --method com.canonical.dbusmenu.Event -- \
  "$OPEN_ID" clicked '<int32 0>' 0 >/dev/null
wait_for 30 visible || fail "\"Open Tamsell\" didn't show the main window"

# A second copy hands over to the running one (which shows its main window)
# and exits.
timeout 30 "$APP" >"$WORK/second.out" 2>&1 || fail "the second copy didn't exit cleanly: $(cat "$WORK/second.out")"
wait_for 30 grep -q "a second copy was started; showing the main window" "$TAMSELL_HOME/tamsell.log" \
  || fail "the running copy never heard of the second one"
visible || fail "the main window isn't showing"
kill -0 "$APP_PID" || fail "the first copy is gone"

# Ann plays on: Bo's desktop hears of it.
dbus-monitor --session "interface='org.freedesktop.Notifications',member='Notify'" >"$WORK/notify.log" 2>&1 &
PIDS+=($!)
sleep 4  # Bo's first listing and live session
sed -i 's#<dayOfMonth>14</dayOfMonth>#<dayOfMonth>15</dayOfMonth>#' "$WORK/ann/saves/$FARM/$FARM"
TAMSELL_HOME="$WORK/ann/data" "$CTL" sync upload "$FARM" >/dev/null || fail "Ann's new day wasn't uploaded"
wait_for 60 grep -q "Ann saved Tamsell Acres" "$WORK/notify.log" || fail "no notification reached the server: $(cat "$WORK/notify.log")"

sleep 1
import -window root "$ARTIFACTS/desktop-smoke.png"
echo "smoke test: tray menu, main window, hand-over and notification all right; screenshot in $ARTIFACTS/desktop-smoke.png"
