# Shared by the desktop smoke test and the idle benchmark (sourced, not run):
# a scratch folder cleaned up at exit with every process started into PIDS, a
# waiting helper, a local group server, and members joined to it.

WORK=$(mktemp -d /tmp/tamsell-desktop-XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# wait_for SECONDS COMMAND...: until the command succeeds; false when the time is up.
wait_for() {
  local n=$(( $1 * 10 )); shift
  for _ in $(seq "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

# start_group_server REPO: the group server on workerd; sets URL, and the token
# in $WORK/token (never on a command line of ours that lingers).
start_group_server() {
  local token
  token=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
  printf '%s' "$token" >"$WORK/token"
  node "$1/worker/serve.mjs" --port 0 --persist "$WORK/server" --token "$token" >"$WORK/server.out" 2>"$WORK/server.err" &
  PIDS+=($!)
  wait_for 60 grep -q listening "$WORK/server.out" || return 1
  URL=$(sed -n 's/^listening on //p' "$WORK/server.out")
}

# member CTL NAME FOLDER [GAMES JSON]: a data folder (onboarded, Stardew Valley
# saves in FOLDER/saves unless GAMES says otherwise) joined to the group at URL.
member() {
  local ctl=$1 name=$2 folder=$3
  local games=${4:-"{\"stardew\": {\"enabled\": true, \"savesDir\": \"$folder/saves\", \"launchViaSteam\": false}}"}
  mkdir -p "$folder/data" "$folder/saves"
  cat >"$folder/data/config.json" <<JSON
{"configVersion": 2, "userName": "$name", "onboarded": true, "launchAtLogin": false, "games": $games}
JSON
  TAMSELL_HOME="$folder/data" "$ctl" group add "$URL" "$WORK/token" >/dev/null
}
