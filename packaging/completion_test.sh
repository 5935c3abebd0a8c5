#!/usr/bin/env bash
# tamsellctl's bash completion against a tamsellctl: command words at each
# level (and nothing from the descriptions), a command's options, nothing
# where only arguments remain.
#
#   completion_test.sh <repository> <tamsellctl>
set -uo pipefail
SRC=$1
WORK=$(mktemp -d /tmp/tamsell-completion-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
# The completion runs the program being completed for its help: here a stand-in
# answering with the real tamsellctl's help, asked once (a sanitizer build
# takes a second to start).
"$2" --help >"$WORK/help" || { echo "completion: $2 --help failed" >&2; exit 1; }
CTL=$WORK/tamsellctl
printf '#!/bin/sh\n[ "$1" = --help ] && exec cat "%s"\nexit 1\n' "$WORK/help" >"$CTL"
chmod +x "$CTL"
# shellcheck source=../tools/tamsellctl/completion.bash
. "$SRC/tools/tamsellctl/completion.bash"
failed=0

# complete LINE: what the completion offers for LINE, the cursor at its end.
complete_line() {
  read -ra COMP_WORDS <<<"$1"
  COMP_WORDS[0]=$CTL
  [[ $1 == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  _tamsellctl
  echo "${COMPREPLY[*]}"
}

while IFS='|' read -r line want; do
  got=$(complete_line "$line")
  [ "$got" = "$want" ] || { echo "completion: \"$line\" offers \"$got\", wanted \"$want\"" >&2; failed=1; }
done <<'CASES'
tamsellctl |archive character config discord games group history invite restore stardew sync terraria valheim world
tamsellctl gr|group
tamsellctl group |add elsewhere hello setup upgrade
tamsellctl sync d|download
tamsellctl --|--help --version
tamsellctl sync upload Farm_1 --|--force
tamsellctl sync farmer Farm_1 --|--host --none
tamsellctl restore Farm_1 3 --f|--for-everyone
tamsellctl group setup token.txt --|--mode
tamsellctl config show |
tamsellctl discord toggle |
tamsellctl frobnicate |
CASES

[ "$failed" = 0 ] && echo "completion: command words, options and arguments all right"
exit "$failed"
