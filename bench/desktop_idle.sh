#!/usr/bin/env bash
# The windowed application at rest: onboarded, three games on, 50 worlds, one
# group on a local group server, in the tray (a stand-in tray host on the
# session bus), first with its windows hidden, then with the main window open
# on the worlds list. Each time, after a 20 s warm-up, it measures over 60 s
# the CPU time of all its processes (web processes included) as a share of one
# core, and their resident memory.
#
#   desktop_idle.sh <build folder> [warm-up seconds] [measured seconds]
#   (IDLE_OPEN_ONLY=1: the open window only; IDLE_HOLD=N: keep it running N
#   seconds more afterwards, to look at its processes)
set -euo pipefail
if [ "${1:-}" != "--inside" ]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$0" --inside "$@"
fi
shift
BUILD=$1 WARM=${2:-20} SPAN=${3:-60}
REPO=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../shell/platform/linux/session.sh
. "$REPO/shell/platform/linux/session.sh"
start_group_server "$REPO" || { echo "the group server didn't start"; exit 1; }
# A tray host: without one the main window would show at start.
/usr/bin/python3 "$REPO/shell/platform/linux/fake_desktop.py" "$WORK/desktop.log" 0 tray 2>>"$WORK/desktop.log" &
PIDS+=($!)
wait_for 20 gdbus call --session --dest org.freedesktop.DBus --object-path / \
  --method org.freedesktop.DBus.GetNameOwner org.kde.StatusNotifierWatcher || { echo "no tray host"; exit 1; }

for i in $(seq -w 1 50); do
  farm="Idle_1000000$i"
  mkdir -p "$WORK/ann/saves/$farm"
  cp "$REPO/testdata/stardew/Coop_123456789/Coop_123456789" "$WORK/ann/saves/$farm/$farm"
  cp "$REPO/testdata/stardew/Coop_123456789/SaveGameInfo" "$WORK/ann/saves/$farm/SaveGameInfo"
done
mkdir -p "$WORK/terraria" "$WORK/valheim/worlds_local"
member "$BUILD/tools/tamsellctl" Ann "$WORK/ann" "{\"stardew\": {\"enabled\": true, \"savesDir\": \"$WORK/ann/saves\", \"launchViaSteam\": false},
  \"terraria\": {\"enabled\": true, \"savesDir\": \"$WORK/terraria\", \"launchViaSteam\": false},
  \"valheim\": {\"enabled\": true, \"savesDir\": \"$WORK/valheim\", \"launchViaSteam\": false}}"
DATA=$WORK/ann/data

TAMSELL_HOME=$DATA "$BUILD/shell/tamsell" >"$WORK/app.out" 2>&1 &
APP=$!
PIDS+=($APP)

# The application and every process below it (web processes, if any).
tree() {
  local pids=($1) i=0
  while [ $i -lt ${#pids[@]} ]; do
    for c in $(cat /proc/"${pids[$i]}"/task/*/children 2>/dev/null); do pids+=("$c"); done
    i=$((i + 1))
  done
  echo "${pids[@]}"
}
ticks() {  # utime + stime of the tree, in clock ticks
  local sum=0
  for p in $(tree "$APP"); do
    read -r -a f <"/proc/$p/stat" 2>/dev/null || continue
    sum=$((sum + f[13] + f[14]))
  done
  echo $sum
}
# kB summed over the tree: VmRSS (each process's resident memory, the
# libraries they share counted in each) or Pss (shared pages counted once).
mem() {  # field file
  local sum=0
  for p in $(tree "$APP"); do
    kb=$(awk -v f="$1:" '$1 == f {print $2}' "/proc/$p/$2" 2>/dev/null || echo 0)
    sum=$((sum + ${kb:-0}))
  done
  echo $sum
}
HZ=$(getconf CLK_TCK)
# Measures the tree over SPAN seconds after WARM seconds and prints the figures
# under a title, against the goals given.
measure() {  # title cpu-goal memory-goal (MB, or - for none)
  sleep "$WARM"
  kill -0 $APP || { echo "the application stopped: $(cat "$WORK/app.out")"; exit 1; }
  local t0 s0 t1 s1 procs
  t0=$(ticks)
  s0=$(date +%s.%N)
  sleep "$SPAN"
  t1=$(ticks)
  s1=$(date +%s.%N)
  procs=$(tree "$APP" | wc -w)
  awk -v t=$((t1 - t0)) -v hz="$HZ" -v a="$s0" -v b="$s1" -v kb="$(mem VmRSS status)" -v pss="$(mem Pss smaps_rollup)" -v n="$procs" \
      -v title="$1" -v cgoal="$2" -v mgoal="$3" 'BEGIN {
    cpu = 100 * t / hz / (b - a)
    printf "%s, %.0f s measured:\n", title, b - a
    printf "  CPU of its %d process(es): %.2f %% of one core (goal %s %%)\n", n, cpu, cgoal
    printf "  resident memory of its processes: %.1f MB%s\n", kb / 1024, mgoal == "-" ? "" : " (goal " mgoal " MB)"
    printf "  proportional (shared library pages counted once): %.1f MB\n", pss / 1024
  }'
  for p in $(tree "$APP"); do
    printf "    %-22s %6d kB\n" "$(tr -d '\n' <"/proc/$p/comm" 2>/dev/null)" \
      "$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)"
  done
}

# IDLE_OPEN_ONLY=1 skips the first measurement (when working on the window's cost).
if [ -n "${IDLE_OPEN_ONLY:-}" ]; then
  sleep "$WARM"  # the first copy is up before the second starts
else
  measure "idle desktop application (50 worlds, 3 games, 1 group, windows hidden)" 0.5 -
fi

# Launched again, the running copy shows its main window on the worlds list;
# the page then rests there.
TAMSELL_HOME=$DATA timeout 30 "$BUILD/shell/tamsell" >>"$WORK/second.out" 2>&1 || true
measure "the same with the main window open on the worlds list" 0.3 350
[ -z "${IDLE_HOLD:-}" ] || sleep "$IDLE_HOLD"
