#!/usr/bin/env bash
# Deep scan + recovery of a 1 GiB image of random data with 64 real media files planted at random
# sectors (one per 16 MiB), timed beside `cat` of the image and photorec on it, with the page cache
# warm; then the sweep of a 16 GiB sparse image (holes only) for the cost per GiB.
# deep_scan_bench drives the coordinator through the engine factory, as `quillmoor-cli recover` does,
# and checks every planted file.
#   bench/scan/run_deep_scan_bench.sh [build dir (default build/release)] [MiB (default 1024)] [sparse GiB (16)]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
mib=${2:-1024}
sparse=${3:-16}
bench=$build/bench/scan/deep_scan_bench
[ -x "$bench" ] || { echo "build deep_scan_bench first (cmake --build --preset release --target deep_scan_bench)"; exit 1; }
work=$(mktemp -d /tmp/quill-deep-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/home
source "$root/bench/planted_media.sh"
media=$work/media
quill_bench_make_media "$media"
# photorec writes its log into the current folder.
cd "$work"
image=$work/card.img
"$bench" make "$image" "$mib" "$media" "$work/manifest"
echo "image: $mib MiB, $(wc -l < "$work/manifest") planted files of $(ls "$media" | wc -l) kinds"

# Wall time, and CPU time (user + system), which tells more on a machine that other work shares.
timed() {  # label, command...
    local label=$1; shift
    /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" > "$work/stdout" 2>&1 || true
    read -r wall user system rss < "$work/time"
    cpu=$(echo "$user + $system" | bc -l)
    printf '%-34s wall %6.2f s  cpu %6.2f s  peak RSS %6d KiB\n' "$label" "$wall" "$cpu" "$rss"
    eval "${label%% *}Wall=$wall; ${label%% *}Cpu=$cpu"
}
cat "$image" > /dev/null
timed "cat of the image" sh -c "cat '$image' > /dev/null"
timed "quillmoor deep scan + recovery" "$bench" scan "$image" "$work/manifest" "$work/out"
grep -v '^  \.' "$work/stdout"
# The process also reads every planted file back to compare it; the scan and recovery alone are what
# a user waits for.
quillmoorScanWall=$(sed -n 's/.*, total \([0-9.]*\) s$/\1/p' "$work/stdout")
rm -rf "$work/out" "$work/home"
timed "plain 64 KiB sweep + recovery" "$bench" scan "$image" "$work/manifest" "$work/out" plain
grep -v '^  \.' "$work/stdout"
rm -rf "$work/out" "$work/home"

out=$work/photorec
mkdir -p "$out"
timed "photorec" photorec /log /d "$out/recup" /cmd "$image" "$quill_photorec_options"
echo "photorec: $(find "$out" -type f ! -name '*.log' | wc -l) files"
quill_bench_photorec_exact "$work/manifest" "$out"
ratio() { echo "$1 / $2" | bc -l | xargs printf '%.2f'; }
echo "quillmoor/cat: wall $(ratio "$quillmoorWall" "$catWall") (scan + recovery alone $(ratio "$quillmoorScanWall" "$catWall")), cpu $(ratio "$quillmoorCpu" "$catCpu")"
echo "quillmoor/photorec: wall $(ratio "$quillmoorWall" "$photorecWall") (scan + recovery alone $(ratio "$quillmoorScanWall" "$photorecWall")), cpu $(ratio "$quillmoorCpu" "$photorecCpu")"

rm -rf "$out" "$image"
"$bench" sparse "$work/sparse.img" "$sparse"
