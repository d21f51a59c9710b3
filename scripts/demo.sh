#!/usr/bin/env bash
# The built-in demo: recovers the deleted photos, audio and video of Debian's forensics sample FAT32
# disk (fs.vfat from forensics-samples-vfat: phone photos, audio and video, with the folders whose
# names end in "2" deleted) into ./recovered, then prints what was found.
#   QUILLMOOR_DEMO_OUT=dir   recover somewhere else than ./recovered
set -euo pipefail
here="$(pwd)"
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
source scripts/deps.sh
quillmoor_install_deps

cmake --preset release >/dev/null
cmake --build --preset release --target quillmoor-cli -j "$(nproc)"
cli="$repo/build/release/src/cli/quillmoor-cli"
[ -x "$cli" ] || cli="$(find "$repo/build/release" -name quillmoor-cli -type f -perm -u+x | head -n 1)"

sample=/usr/share/forensics-samples/fs.vfat.xz
work="$repo/build/demo"
mkdir -p "$work"
if [ ! -s "$work/fs.vfat" ]; then
    echo "Unpacking $sample"
    xz -dc "$sample" > "$work/fs.vfat.tmp"
    mv "$work/fs.vfat.tmp" "$work/fs.vfat"
fi
# The demo's scan logs stay beside its image instead of in your own work folder.
export XDG_DATA_HOME="$work/data"

out="${QUILLMOOR_DEMO_OUT:-$here/recovered}"
if [ -d "$out" ] && [ -n "$(ls -A "$out")" ]; then
    out="$out-$(date +%Y%m%d-%H%M%S)"
    echo "${QUILLMOOR_DEMO_OUT:-./recovered} is not empty; recovering into $out instead"
fi

echo
echo "== quillmoor-cli recover $work/fs.vfat --to $out --fresh"
status=0
"$cli" recover "$work/fs.vfat" --to "$out" --fresh || status=$?

echo
echo "== Found photos, audio and video (quillmoor-cli list, first 20)"
"$cli" list "$work/fs.vfat" --types photo,audio,video | head -n 21 || true

echo
echo "== Recovered files"
(cd "$out" && find . -type f -printf '%10s  %P\n' | sort -k2 | head -n 40) || true
echo
echo "Recovered into $out (exit status $status)"
exit "$status"
