#!/usr/bin/env bash
# Carving sweep over a 1 GiB image of random data with 64 real media files planted at random sectors
# (one per 16 MiB): MiB/s beside `cat` of the same image, peak memory, and how many planted files come
# back byte-exact, beside photorec on the same image.
#   bench/engines/carving/run_carving_bench.sh [build dir (default build/release)] [MiB (default 1024)]
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
mib=${2:-1024}
bench=$build/bench/engines/carving/carving_sweep_bench
[ -x "$bench" ] || { echo "build carving_sweep_bench first (cmake --build --preset release --target carving_sweep_bench)"; exit 1; }
work=$(mktemp -d /tmp/quill-carving-bench.XXXXXX)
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
$ff $video -c:v libvpx -b:v 400k -deadline realtime video4.webm; $ff $video video5.flv; $ff $video video6.avi
$ff $video -c:v mpeg2video -f vob video7.mpg; $ff $video video8.ts; $ff $video video9.wmv
$ff -f lavfi -i testsrc=duration=4:size=176x144:rate=15 -f lavfi -i sine=duration=4:sample_rate=8000 -ac 1 -c:a aac -shortest video10.3gp
$ff $tone -c:a libmp3lame song1.mp3; $ff $tone song2.wav; $ff $tone -c:a aac song3.m4a
$ff $tone -c:a libvorbis song4.ogg; $ff $tone song5.wma
cd "$work"
image=$work/card.img
"$bench" make "$image" "$mib" "$media" "$work/manifest"
echo "image: $mib MiB, $(wc -l < "$work/manifest") planted files of $(ls "$media" | wc -l) kinds"

cat "$image" > /dev/null
start=$(date +%s.%N); cat "$image" > /dev/null; end=$(date +%s.%N)
echo "cat: $(echo "$mib / ($end - $start)" | bc -l | xargs printf '%.0f') MiB/s (page cache warm)"

/usr/bin/time -f "quillmoor peak RSS %M KiB, %e s" "$bench" sweep "$image" "$work/manifest"

out=$work/photorec
mkdir -p "$out"
start=$(date +%s.%N)
photorec /log /d "$out/recup" /cmd "$image" partition_none,options,keep_corrupted_file_no,fileopt,everything,enable,wholespace,search > /dev/null 2>&1 || true
end=$(date +%s.%N)
echo "photorec: $(echo "$mib / ($end - $start)" | bc -l | xargs printf '%.1f') MiB/s, $(find "$out" -type f ! -name '*.log' | wc -l) files"
find "$out" -type f ! -name '*.log' -exec sha256sum {} + | awk '{print $1}' | sort -u > "$work/photorec.sums"
exact=0; total=0
declare -A kinds
while read -r sector size path; do
    total=$((total + 1))
    sum=$(sha256sum "$path" | awk '{print $1}')
    ext=${path##*.}
    if grep -qx "$sum" "$work/photorec.sums"; then exact=$((exact + 1)); kinds[$ext]=$(( ${kinds[$ext]:-0} + 1 )); fi
done < "$work/manifest"
echo "photorec byte-exact: $exact of $total"
for k in "${!kinds[@]}"; do echo "  .$k ${kinds[$k]}"; done | sort
