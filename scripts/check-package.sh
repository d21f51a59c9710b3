#!/usr/bin/env bash
# Builds the Debian package, installs it with apt-get, checks the installed programs, manuals and shell
# completion as a user would meet them, then removes the package again.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
scripts/package.sh
deb=$(ls "$PWD"/build/package/quillmoor_*_amd64.deb | head -n 1)

work=$(mktemp -d)
cleanup() {
    DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq quillmoor > /dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb"
fail() { echo "package check FAILED: $*" >&2; exit 1; }

[ "$(command -v quillmoor-cli)" = /usr/bin/quillmoor-cli ] || fail "quillmoor-cli is not installed in /usr/bin"
quillmoor-cli --version | grep -q "^quillmoor-cli " || fail "quillmoor-cli --version"
man -w quillmoor-cli > /dev/null || fail "man -w quillmoor-cli"

# A small FAT32 card with one deleted photo, recovered by the installed program and compared by hash.
img="$work/card.img"
truncate -s 40M "$img"
mkfs.fat -F 32 -n CARD "$img" > /dev/null
convert -size 320x240 plasma: "$work/photo.jpg"
mcopy -i "$img" "$work/photo.jpg" ::/PHOTO.JPG
mdel -i "$img" ::/PHOTO.JPG
XDG_DATA_HOME="$work/data" quillmoor-cli recover "$img" --to "$work/out" --quick > "$work/recover.log" 2>&1 \
    || { cat "$work/recover.log"; fail "recovery of a small image"; }
recovered=$(find "$work/out" -type f -iname '*.jpg' | head -n 1)
[ -n "$recovered" ] || { cat "$work/recover.log"; fail "no photo recovered"; }
cmp -s "$recovered" "$work/photo.jpg" || fail "the recovered photo differs from the deleted one"

# The bash completion offers the commands.
completion=$(bash -c 'source /usr/share/bash-completion/bash_completion
    source /usr/share/bash-completion/completions/quillmoor-cli
    COMP_WORDS=(quillmoor-cli re); COMP_CWORD=1; COMP_LINE="quillmoor-cli re"; COMP_POINT=${#COMP_LINE}
    _quillmoor_cli quillmoor-cli re quillmoor-cli 2>/dev/null
    echo "${COMPREPLY[*]}"')
[ "$completion" = recover ] || fail "bash completion offered '$completion' for 're'"

[ -x /usr/bin/quillmoor ] || fail "the desktop program is not installed in /usr/bin"
man -w quillmoor > /dev/null || fail "man -w quillmoor"
for file in /usr/share/applications/org.quillmoor.Quillmoor.desktop \
            /usr/share/metainfo/org.quillmoor.Quillmoor.metainfo.xml \
            /usr/share/icons/hicolor/scalable/apps/org.quillmoor.Quillmoor.svg \
            /usr/share/polkit-1/actions/org.quillmoor.Quillmoor.policy \
            /usr/share/quillmoor/config.ini /usr/share/quillmoor/Languages/English.ini; do
    [ -f "$file" ] || fail "$file is not installed"
done
desktop-file-validate /usr/share/applications/org.quillmoor.Quillmoor.desktop || fail "the menu entry is not valid"
appstreamcli validate --no-net /usr/share/metainfo/org.quillmoor.Quillmoor.metainfo.xml > /dev/null \
    || fail "the AppStream data is not valid"
# The installed program starts under a virtual display and shows its main window.
cat > "$work/show.sh" <<'SHOW'
#!/bin/sh
HOME="$1" XDG_CONFIG_HOME="$1/config" XDG_DATA_HOME="$1/data" XDG_RUNTIME_DIR="$1" /usr/bin/quillmoor > "$1/app.log" 2>&1 &
pid=$!
shown=1
for i in $(seq 1 40); do
    sleep 0.5
    if xwininfo -root -tree 2> /dev/null | grep -q '"Free Quillmoor"'; then shown=0; break; fi
done
kill "$pid" 2> /dev/null
wait "$pid" 2> /dev/null
exit "$shown"
SHOW
chmod +x "$work/show.sh"
xvfb-run -a "$work/show.sh" "$work" || { cat "$work/app.log"; fail "the desktop program did not show its main window"; }
echo "package check: every check passed (install, --version, manuals, recovery by hash, completion, menu entry, AppStream, main window)"
