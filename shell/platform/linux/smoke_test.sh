#!/usr/bin/env bash
# The application on a virtual desktop (Xvfb, a private session bus, stand-ins
# for the notification server, the desktop portal and a tray host, and the
# accessibility bus to work the pages), three times over:
#
# 1. No tray host, the desktop dark: the main window shows at start, the page
#    is dark in "system" mode, follows the mode and the desktop's change live,
#    the tray icon is drawn for a dark panel and then a light one, and Quit in
#    the window's user menu ends the process.
# 2. A tray host: nothing shows at start, the tray menu is on the bus,
#    "Settings…" opens the main window at Settings, "Check for Updates…" says
#    how to update, a second copy hands over, and the tray's Quit ends it.
# 3. A tray host, freshly started: a friend's new version becomes a
#    notification, and clicking it opens the main window at that world.
#
# Screenshots (dark and light) are kept in the artifacts folder.
#
#   smoke_test.sh <tamsell> <tamsellctl> <repository> <artifacts folder>
set -euo pipefail

PY=/usr/bin/python3
if [ "${1:-}" != "--inside" ]; then
  for tool in xvfb-run dbus-run-session xdotool gdbus import convert node $PY; do
    command -v "$tool" >/dev/null || { echo "smoke test: $tool is missing (scripts/install-deps installs it)" >&2; exit 1; }
  done
  $PY -c 'import gi; gi.require_version("Atspi", "2.0"); from gi.repository import Atspi, Gio' 2>/dev/null \
    || { echo "smoke test: python3-gi with AT-SPI is missing (scripts/install-deps installs it)" >&2; exit 1; }
  exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$0" --inside "$@"
fi
shift
APP=$1 CTL=$2 REPO=$3 ARTIFACTS=$4
HERE=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$ARTIFACTS"
# shellcheck source=session.sh
. "$HERE/session.sh"
fail() {
  echo "smoke test: $*" >&2
  echo "--- application output" >&2; cat "$WORK/app.out" >&2 || true
  echo "--- application log" >&2; tail -n 40 "$WORK/bo/data/tamsell.log" >&2 || true
  echo "--- desktop services" >&2; cat "$WORK/desktop.log" >&2 || true
  import -window root "$ARTIFACTS/desktop-smoke-failed.png" 2>/dev/null || true
  exit 1
}
# A step that fails outside a check still says where, with the application's output.
trap 'fail "the step at line $LINENO failed"' ERR
# GTK, fontconfig and WebKit keep memory until exit on purpose.
export ASAN_OPTIONS=detect_leaks=0

# The desktop's services, the desktop dark; no tray host yet.
$PY "$HERE/fake_desktop.py" "$WORK/desktop.log" 1 2>>"$WORK/desktop.log" &
PIDS+=($!)
has_owner() {
  gdbus call --session --dest org.freedesktop.DBus --object-path / --method org.freedesktop.DBus.GetNameOwner "$1"
}
wait_for 20 has_owner com.tamsell.SmokeFakes || fail "the desktop's stand-ins didn't start"
fakes() { gdbus call --session --dest com.tamsell.SmokeFakes --object-path / --method "com.tamsell.SmokeFakes.$1" -- "${@:2}" >/dev/null; }

# A group server with two members: Ann shares a farm, Bo plays it.
start_group_server "$REPO" || fail "the group server didn't start: $(cat "$WORK/server.err")"
FARM=Coop_123456789
member "$CTL" Ann "$WORK/ann"
member "$CTL" Bo "$WORK/bo"
cp -r "$REPO/testdata/stardew/$FARM" "$WORK/ann/saves/"
TAMSELL_HOME="$WORK/ann/data" "$CTL" sync upload "$FARM" >/dev/null || fail "Ann couldn't share the farm"
TAMSELL_HOME="$WORK/bo/data" "$CTL" sync farmer "$FARM" 222 >/dev/null
TAMSELL_HOME="$WORK/bo/data" "$CTL" sync download "$FARM" >/dev/null || fail "Bo couldn't take the farm"

export TAMSELL_HOME="$WORK/bo/data"
LOG=$TAMSELL_HOME/tamsell.log
MENU=/org/ayatana/NotificationItem/tamsell/Menu
ITEM=/org/ayatana/NotificationItem/tamsell
owner() {
  gdbus call --session --dest org.freedesktop.DBus --object-path / \
    --method org.freedesktop.DBus.GetNameOwner com.tamsell.app.qa | sed -E "s/^\('(.*)',\)$/\1/"
}
# Bo's application; sets APP_PID, BUS (its name on the session bus) and MARK
# (where this run's lines start in the log).
start_app() {
  MARK=0
  if [ -f "$LOG" ]; then MARK=$(wc -l <"$LOG"); fi
  "$APP" >"$WORK/app.out" 2>&1 &
  APP_PID=$!
  PIDS+=($APP_PID)
  wait_for 60 owner || fail "the application never took its name on the session bus"
  BUS=$(owner)
  wait_for 30 gdbus call --session --dest "$BUS" --object-path $MENU --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' \
    || fail "the tray menu isn't on the bus"
}
ended() { ! kill -0 "$APP_PID" 2>/dev/null; }
logged() { tail -n +$((MARK + 1)) "$LOG" | grep -q "$1"; }
menu_click() {  # a tray menu item by its label
  local layout id
  layout=$(gdbus call --session --dest "$BUS" --object-path $MENU --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]')
  id=$(grep -oE "\(([0-9]+), \{'label': <'$1'>" <<<"$layout" | grep -oE '^\([0-9]+' | tr -d '(')
  [ -n "$id" ] || fail "the tray menu has no \"$1\": $layout"
  gdbus call --session --dest "$BUS" --object-path $MENU --method com.canonical.dbusmenu.Event -- \
    "$id" clicked '<int32 0>' 0 >/dev/null
}
visible() { xdotool search --onlyvisible --name '^Tamsell$' >/dev/null; }
atspi() { $PY "$HERE/atspi_driver.py" "$@"; }
# The page's colour in the main window's lower right corner (its canvas):
# "dark" or "light".
page_tone() {
  local win geo x y rgb
  win=$(xdotool search --onlyvisible --name '^Tamsell$' | head -n 1)
  geo=$(xdotool getwindowgeometry --shell "$win")
  x=$(sed -n 's/^X=//p' <<<"$geo") y=$(sed -n 's/^Y=//p' <<<"$geo")
  rgb=$(import -window root -crop "1x1+$((x + 940))+$((y + 660))" -depth 8 txt:- | grep -oE '#[0-9A-F]{6}' | head -n 1)
  [ $((16#${rgb:1:2} + 16#${rgb:3:2} + 16#${rgb:5:2})) -lt 384 ] && echo dark || echo light
}
tone_is() { [ "$(page_tone)" = "$1" ]; }
# The tray icon the indicator shows: its name, and its file.
icon_name() {
  gdbus call --session --dest "$BUS" --object-path $ITEM --method org.freedesktop.DBus.Properties.Get \
    org.kde.StatusNotifierItem IconName | grep -oE "tamsell-tray-[a-z]+-[0-9]"
}
icon_is() { [ "$(icon_name)" = "$1" ]; }
icon_file() {
  local dir
  dir=$(gdbus call --session --dest "$BUS" --object-path $ITEM --method org.freedesktop.DBus.Properties.Get \
    org.kde.StatusNotifierItem IconThemePath | grep -oE "'[^']+'" | tr -d "'")
  echo "$dir/$(icon_name).png"
}
# The lowest brightness (0-255) of the icon's opaque glyph pixels, away from
# the badge's corner.
glyph_min() {
  convert "$1" -depth 8 txt:- | awk -F'[(),: ]+' '
    /^[0-9]/ { x = $1; y = $2; r = $3; g = $4; b = $5; a = $6
               if (a > 200 && !(x >= 17 && y <= 15)) { v = (r + g + b) / 3; n++; if (min == "" || v < min) min = v } }
    END { if (n < 20) print -1; else print int(min) }'
}

# ---- 1. no tray host ----------------------------------------------------------------------------
start_app
wait_for 30 visible || fail "with no tray host the main window didn't show at start"
# The window's class is the one the installed desktop entry names (StartupWMClass).
xdotool search --onlyvisible --class '^Tamsell$' >/dev/null || fail "the main window's class isn't Tamsell"
wait_for 30 logged "tray host: none" || fail "the application didn't notice there's no tray host"
atspi find heading "Farms" || fail "the main window's page never showed the farms"
wait_for 30 tone_is dark || fail "the desktop is dark but the page in \"system\" mode isn't"
wait_for 10 icon_is tamsell-tray-dark-0 || fail "the tray icon isn't the one for a dark panel: $(icon_name)"
min=$(glyph_min "$(icon_file)")
[ "$min" -ge 200 ] || fail "the tray icon for a dark panel has a dark glyph (brightness $min)"
import -window root "$ARTIFACTS/desktop-no-tray-dark.png"

# The appearance setting: "light" forces light, "system" is the desktop's again.
atspi press "push button" "Settings" || fail "no Settings section in the sidebar"
atspi press "radio button" "Light" || fail "no Light mode in Settings"
wait_for 10 tone_is light || fail "\"light\" didn't make the page light"
atspi press "radio button" "System" || fail "no System mode in Settings"
wait_for 10 tone_is dark || fail "back in \"system\" mode the page didn't follow the dark desktop"
# The desktop turns light: the page and the tray icon follow at once.
fakes SetColorScheme 2
wait_for 10 tone_is light || fail "the page didn't follow the desktop turning light"
wait_for 10 icon_is tamsell-tray-light-0 || fail "the tray icon didn't follow the panel turning light: $(icon_name)"
min=$(glyph_min "$(icon_file)")
[ "$min" -ge 0 ] && [ "$min" -le 60 ] || fail "the tray icon for a light panel isn't dark (brightness $min)"
import -window root "$ARTIFACTS/desktop-no-tray-light.png"

# Quit from the window's user menu.
atspi press "*" "Your menu" || fail "no user menu at the foot of the sidebar"
atspi find "menu item" "Quit Tamsell" 10 || fail "the user menu has no \"Quit Tamsell\""
import -window root "$ARTIFACTS/desktop-user-menu.png"
atspi press "menu item" "Quit Tamsell" || fail "the user menu has no \"Quit Tamsell\""
wait_for 30 ended || fail "\"Quit Tamsell\" in the window didn't end the application"

# ---- 2. a tray host -----------------------------------------------------------------------------
fakes SetTrayHost true
start_app
LAYOUT=$(gdbus call --session --dest "$BUS" --object-path $MENU --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]')
for label in "Show Panel" "Open Tamsell" "Settings…" "Check for Updates…" "Quit Tamsell"; do
  grep -qF "'label': <'$label'>" <<<"$LAYOUT" || fail "the tray menu has no \"$label\": $LAYOUT"
done
wait_for 10 grep -q "tray item registered" "$WORK/desktop.log" || fail "the tray icon never reached the tray host"
sleep 1
visible && fail "an onboarded user's main window opened by itself with a tray host"

# "Settings…" on a freshly started application opens the window at Settings.
menu_click "Settings…"
wait_for 30 visible || fail "\"Settings…\" didn't show the main window"
atspi find heading "Settings" || fail "\"Settings…\" opened the main window somewhere else"
logged "main window: page #/settings" || fail "the main window's page never went to Settings"

# "Check for Updates…" says how this copy is updated: one from the build
# folder, or one the package installed.
ADVICE="This copy was built from source; update it with git pull and make run."
if grep -qxF "$(realpath "$APP")" /var/lib/dpkg/info/tamsell.list 2>/dev/null; then
  ADVICE="This copy was installed from a package; update it by installing a newer Tamsell package."
fi
menu_click "Check for Updates…"
wait_for 20 xdotool search --onlyvisible --name '^Check for Updates$' || fail "\"Check for Updates…\" showed nothing"
atspi find label "$ADVICE" 5 || fail "the update dialog doesn't say \"$ADVICE\""
import -window root "$ARTIFACTS/desktop-updates.png"
atspi press "push button" "OK" || fail "the update dialog has no OK"
wait_for 10 bash -c "! xdotool search --onlyvisible --name '^Check for Updates$'" || fail "OK didn't close the update dialog"

# A second copy hands over to the running one (which shows its main window)
# and exits.
timeout 30 "$APP" >"$WORK/second.out" 2>&1 || fail "the second copy didn't exit cleanly: $(cat "$WORK/second.out")"
wait_for 30 logged "a second copy was started; showing the main window" \
  || fail "the running copy never heard of the second one"
visible || fail "the main window isn't showing"
kill -0 "$APP_PID" || fail "the first copy is gone"
menu_click "Quit Tamsell"
wait_for 30 ended || fail "the tray's \"Quit Tamsell\" didn't end the application"

# ---- 3. a notification opens its world ----------------------------------------------------------
start_app
# Bo's first listing (changes after it are notified) and live session.
wait_for 60 logged "listed; its changes are notified from now on" || fail "Bo's group was never listed"
wait_for 60 logged "live session connected" || fail "Bo's live session never connected"
sed -i 's#<dayOfMonth>14</dayOfMonth>#<dayOfMonth>15</dayOfMonth>#' "$WORK/ann/saves/$FARM/$FARM"
TAMSELL_HOME="$WORK/ann/data" "$CTL" sync upload "$FARM" >/dev/null || fail "Ann's new day wasn't uploaded"
wait_for 60 grep -q "Ann saved Tamsell Acres" "$WORK/desktop.log" || fail "no notification reached the server"
NOTE=$(grep -m1 "Ann saved Tamsell Acres" "$WORK/desktop.log" | awk '{print $2}')
grep -m1 "Ann saved Tamsell Acres" "$WORK/desktop.log" | grep -q "actions default," || fail "the notification has no default action"
visible && fail "the main window showed before the notification was clicked"
fakes Click "$NOTE" default
wait_for 30 visible || fail "clicking the notification didn't show the main window"
atspi find heading "Tamsell Acres Farm" || fail "clicking the notification opened the main window somewhere else"
logged "main window: page #/farm/$FARM" || fail "the main window's page never went to the world"
sleep 1
import -window root "$ARTIFACTS/desktop-smoke.png"
echo "smoke test: no tray host, theme, tray icons, tray menu, update dialog, hand-over and notification all right;" \
  "screenshots in $ARTIFACTS"
