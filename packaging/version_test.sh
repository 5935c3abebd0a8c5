#!/usr/bin/env bash
# The version scheme (cmake/version.cmake) on real repositories: no git, no
# release tag, changes not committed, release tags (and ones that aren't), a
# shallow clone. Every version must be a valid Debian version, and newer
# sources must sort after older ones.
#
#   version_test.sh <repository>
set -euo pipefail
SRC=$1
WORK=$(mktemp -d /tmp/tamsell-version-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
# git as on a fresh machine: no user configuration, a fixed identity.
export HOME=$WORK GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=Ann GIT_AUTHOR_EMAIL=ann@example.com \
  GIT_COMMITTER_NAME=Ann GIT_COMMITTER_EMAIL=ann@example.com
failed=0

version_of() {
  cmake -DSOURCE_DIR="$1" -DBASE_VERSION=1.5.1 -DOUTPUT_DIR="$WORK/out" -P "$SRC/cmake/version.cmake"
  cat "$WORK/out/version.txt"
}
# check NAME ACTUAL EXPECTED: exact, and a valid Debian version.
check() {
  if [ "$2" != "$3" ]; then
    echo "version: $1: got \"$2\", wanted \"$3\"" >&2; failed=1
  elif ! dpkg --validate-version "$2" 2>/dev/null; then
    echo "version: $1: \"$2\" isn't a valid Debian version" >&2; failed=1
  fi
}
older() {  # older NAME A B: A sorts before B
  dpkg --compare-versions "$2" lt "$3" || { echo "version: $1: \"$2\" doesn't sort before \"$3\"" >&2; failed=1; }
}
commit() { echo "$1" >>"$REPO/save.txt"; git -C "$REPO" add save.txt; git -C "$REPO" commit -qm "$1"; }
head_hash() { git -C "$REPO" rev-parse --short=10 HEAD; }

# Not a git checkout: the project's own version.
mkdir "$WORK/tarball"
check "no git" "$(version_of "$WORK/tarball")" "1.5.1"

# No release tag: the commit count and the commit.
REPO=$WORK/repo
git init -q "$REPO"
commit one; commit two; commit three
untagged=$(version_of "$REPO")
check "no tag" "$untagged" "1.5.1+git3.$(head_hash)"
# The generated files are rewritten only when the version changes (a build
# doesn't recompile or relink for nothing).
touch -d '2001-01-01' "$WORK/out/version.cpp" "$WORK/out/version.cmake"
version_of "$REPO" >/dev/null
[ -z "$(find "$WORK/out" -name 'version.c*' -newermt '2001-01-02')" ] \
  || { echo "version: an unchanged version rewrote its files" >&2; failed=1; }
grep -qF "return \"$untagged\";" "$WORK/out/version.cpp" || { echo "version: version.cpp doesn't carry $untagged" >&2; failed=1; }
grep -qE '^set\(TAMSELL_VERSION_EPOCH "[0-9]+"\)$' "$WORK/out/version.cmake" \
  || { echo "version: no commit time in version.cmake" >&2; failed=1; }

# Changes that aren't committed are said; a file git doesn't track isn't one.
echo extra >"$REPO/notes.txt"
check "untracked file" "$(version_of "$REPO")" "$untagged"
echo change >>"$REPO/save.txt"
check "uncommitted change" "$(version_of "$REPO")" "$untagged.dirty"
git -C "$REPO" checkout -q save.txt

# A shallow clone can't count its commits: 0, sorting below a full clone's.
git clone -q --depth 1 "file://$REPO" "$WORK/shallow"
check "shallow clone" "$(version_of "$WORK/shallow")" "1.5.1+git0.$(head_hash)"
older "shallow below full" "$(version_of "$WORK/shallow")" "$untagged"

# A release tag: its version on the tagged commit, then the commits after it.
git -C "$REPO" tag -a v1.6.0 -m "1.6.0"
check "on the tag" "$(version_of "$REPO")" "1.6.0"
older "untagged before the release" "$untagged" "1.6.0"
commit four; commit five
git -C "$REPO" tag nightly  # not a release tag
after=$(version_of "$REPO")
check "after the tag" "$after" "1.6.0+git2.$(head_hash)"
older "release before what follows it" "1.6.0" "$after"
# A release candidate sorts before its release.
git -C "$REPO" tag v1.7.0-rc1
check "release candidate" "$(version_of "$REPO")" "1.7.0~rc1"
older "candidate before release" "1.7.0~rc1" "1.7.0"
older "candidate after earlier work" "$after" "1.7.0~rc1"

[ "$failed" = 0 ] && echo "version: no git, no tag, dirty, shallow, tags and candidates all right"
exit "$failed"
