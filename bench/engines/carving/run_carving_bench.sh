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
source "$root/bench/planted_media.sh"
media=$work/media
quill_bench_make_media "$media"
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
(cd "$work" && photorec /log /d "$out/recup" /cmd "$image" "$quill_photorec_options" > /dev/null 2>&1) || true
end=$(date +%s.%N)
echo "photorec: $(echo "$mib / ($end - $start)" | bc -l | xargs printf '%.1f') MiB/s, $(find "$out" -type f ! -name '*.log' | wc -l) files"
quill_bench_photorec_exact "$work/manifest" "$out"
