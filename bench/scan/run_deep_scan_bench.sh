#!/usr/bin/env bash
# Deep scan + recovery of a 1 GiB image of random data with 64 real media files planted at random
# sectors (one per 16 MiB), timed beside `cat` of the image and photorec on it, with the page cache
# warm; then the sweep of a 16 GiB sparse image (holes only) for the cost per GiB.
# The command line does not run a deep scan yet: deep_scan_bench drives the coordinator through the
# engine factory as `quillmoor-cli recover IMAGE --to OUT` will.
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
media=$work/media
mkdir -p "$media"
cd "$media"
ff="ffmpeg -nostdin -v error -y"
video="-f lavfi -i testsrc=duration=4:size=320x240:rate=25"
tone="-f lavfi -i sine=duration=20:sample_rate=44100"
photo="convert -size 640x480 plasma:fractal -seed"
$photo 1 -quality 90 photo1.jpg; $photo 2 -quality 75 photo2.jpg; $photo 3 photo3.png
$photo 4 -colors 128 photo4.gif; $photo 5 BMP3:photo5.bmp; $photo 6 photo6.tif; $photo 7 photo7.psd
$ff $video -pix_fmt yuv420p video1.mp4; $ff $video video2.mov; $ff $video video3.mkv
$ff $video video5.flv; $ff $video video6.avi
$ff $video -c:v mpeg2video -f vob video7.mpg; $ff $video video9.wmv
$ff $tone -c:a libmp3lame song1.mp3; $ff $tone song2.wav; $ff $tone -c:a libvorbis song4.ogg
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
timed "photorec" photorec /log /d "$out/recup" /cmd "$image" partition_none,options,keep_corrupted_file_no,fileopt,everything,enable,wholespace,search
echo "photorec: $(find "$out" -type f ! -name '*.log' | wc -l) files"
find "$out" -type f ! -name '*.log' -exec sha256sum {} + | awk '{print $1}' | sort -u > "$work/photorec.sums"
exact=0; total=0
while read -r sector size path; do
    total=$((total + 1))
    sum=$(sha256sum "$path" | awk '{print $1}')
    if grep -qx "$sum" "$work/photorec.sums"; then exact=$((exact + 1)); fi
done < "$work/manifest"
echo "photorec byte-exact: $exact of $total"
ratio() { echo "$1 / $2" | bc -l | xargs printf '%.2f'; }
echo "quillmoor/cat: wall $(ratio "$quillmoorWall" "$catWall") (scan + recovery alone $(ratio "$quillmoorScanWall" "$catWall")), cpu $(ratio "$quillmoorCpu" "$catCpu")"
echo "quillmoor/photorec: wall $(ratio "$quillmoorWall" "$photorecWall") (scan + recovery alone $(ratio "$quillmoorScanWall" "$photorecWall")), cpu $(ratio "$quillmoorCpu" "$photorecCpu")"

rm -rf "$out" "$image"
"$bench" sparse "$work/sparse.img" "$sparse"
