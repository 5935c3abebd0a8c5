#!/usr/bin/env bash
# The modes of what `make install` installs, the way CPack stages the package
# (DESTDIR, prefix /usr), under the most open umask: folders 0755, the
# programs in bin 0755, every other file 0644, and nothing else (no links),
# whatever the umask of whoever installs or packs.
#
#   modes_test.sh <build folder>
set -euo pipefail
BUILD=$1
WORK=$(mktemp -d /tmp/tamsell-modes-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
failed=0
fail() { echo "modes: $*" >&2; failed=1; }

(umask 000 && DESTDIR=$WORK/root cmake --install "$BUILD" --prefix /usr >"$WORK/install.log" 2>&1) \
  || { cat "$WORK/install.log" >&2; echo "modes: cmake --install failed" >&2; exit 1; }

# Not passing for want of files: the ones made at install time are there too.
for file in usr/bin/tamsell usr/bin/tamsellctl usr/share/applications/com.tamsell.app.desktop \
  usr/share/metainfo/com.tamsell.app.metainfo.xml usr/share/doc/tamsell/changelog.gz; do
  [ -f "$WORK/root/$file" ] || fail "the install has no /$file"
done
while read -r mode type path; do
  case "$type:$path" in
    d:*) want=755 ;;
    f:usr/bin/*) want=755 ;;
    f:*) want=644 ;;
    *) fail "/$path is neither a file nor a folder (type $type)"; continue ;;
  esac
  [ "$mode" = "$want" ] || fail "/$path has mode $mode, not $want"
done < <(cd "$WORK/root" && find . -mindepth 1 -printf '%m %y %P\n')

[ "$failed" = 0 ] && echo "modes: folders 0755, programs 0755, files 0644 under umask 000"
exit "$failed"
