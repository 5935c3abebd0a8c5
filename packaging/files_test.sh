#!/usr/bin/env bash
# The desktop integration files as they are installed: the AppStream metainfo
# passes appstreamcli's validation and names the desktop entry, the desktop
# entry passes desktop-file-validate, and every hicolor icon is the size of
# the folder it goes into.
#
#   files_test.sh <repository>
set -euo pipefail
SRC=$1
LINUX=$SRC/shell/platform/linux
WORK=$(mktemp -d /tmp/tamsell-files-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
for tool in appstreamcli desktop-file-validate python3; do
  command -v "$tool" >/dev/null || { echo "files: $tool is missing (scripts/install-deps installs it)" >&2; exit 1; }
done
failed=0
fail() { echo "files: $*" >&2; failed=1; }

# As the install step fills them in.
sed -e 's/@VERSION@/1.5.1+git12.0123456789/' -e 's/@DATE@/2026-01-31/' \
  "$LINUX/com.tamsell.app.metainfo.xml.in" >"$WORK/com.tamsell.app.metainfo.xml"
sed -e 's#@EXEC@#"/usr/bin/tamsell"#' "$LINUX/com.tamsell.app.desktop.in" >"$WORK/com.tamsell.app.desktop"

out=$(appstreamcli validate --no-net --pedantic "$WORK/com.tamsell.app.metainfo.xml" 2>&1) \
  || fail "appstreamcli doesn't accept the metainfo: $out"
grep -qE '^(W|E|I): ' <<<"$out" && fail "appstreamcli has remarks on the metainfo: $out"
grep -qF '<launchable type="desktop-id">com.tamsell.app.desktop</launchable>' "$WORK/com.tamsell.app.metainfo.xml" \
  || fail "the metainfo doesn't launch com.tamsell.app.desktop"
grep -qF '<id>com.tamsell.app</id>' "$WORK/com.tamsell.app.metainfo.xml" || fail "the metainfo's ID isn't com.tamsell.app"
out=$(desktop-file-validate "$WORK/com.tamsell.app.desktop" 2>&1) || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate has remarks: $out"

# Each icon's own size (the PNG header) against its folder's.
icon=$(sed -n 's/^Icon=//p' "$LINUX/com.tamsell.app.desktop.in")
sizes=$(python3 - "$SRC/shell/icons" "$icon" <<'PY'
import struct, sys, pathlib
root, name = pathlib.Path(sys.argv[1]), sys.argv[2]
for png in sorted(root.glob(f"hicolor/*/{name}.png")) + [root / f"{name}.png"]:
    head = png.read_bytes()[:24]
    w, h = struct.unpack(">II", head[16:24])
    print(png.parent.name if png.parent.name != "icons" else "256x256", f"{w}x{h}")
PY
)
want="16x16 22x22 24x24 32x32 48x48 64x64 128x128 256x256"
got=$(awk '{print $1}' <<<"$sizes" | sort -t x -n | tr '\n' ' ')
[ "$got" = "$want " ] || fail "the icon sizes are \"$got\", wanted \"$want\""
while read -r folder actual; do
  [ "$folder" = "$actual" ] || fail "the icon for $folder is $actual"
done <<<"$sizes"

[ "$failed" = 0 ] && echo "files: metainfo, desktop entry and icon sizes all right"
exit "$failed"
