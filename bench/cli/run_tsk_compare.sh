#!/usr/bin/env bash
# Recovery at scale, beside sleuthkit's tsk_recover: two 1 GiB volumes (NTFS made with mkntfs and
# filled through ntfs-3g, FAT32 made with mkfs.fat and filled with mtools), each holding 20,000 small
# files (1-20 KiB of .jpg/.png/.mp3/.txt) in 200 folders whose files share 50 names, every other file
# deleted. On each volume it times `quillmoor-cli recover IMAGE --to DIR --quick`, the same with
# --keep-paths, and `tsk_recover IMAGE DIR` (its default: deleted files only), counts the files and
# bytes each wrote and how many of them are byte-exact copies of the deleted files, and prints PASS
# when ours takes at most tsk_recover's wall time and recovers at least as many files and bytes.
# tsk_recover always recreates the folders, so its one run is the yardstick for both of ours.
#
# Timing: the image is read once into the page cache, then every command runs once untimed to warm
# up, then ROUNDS timed rounds (default 3) run the three commands back to back; the median wall and
# CPU times are shown. Every run of ours gets a fresh XDG_DATA_HOME, so its scan logs never pile up
# and it always scans the volume itself, as tsk_recover does. Each output folder is written, counted,
# deleted and synced before the next run starts.
#
# The images are kept in build/bench/tsk-compare-<version>/ (the version below names the recipe), so
# a rerun only times. NTFS is skipped, with a message, where FUSE mounts are not possible.
#   bench/cli/run_tsk_compare.sh [build dir (default build/release)]
#   ROUNDS=5 bench/cli/run_tsk_compare.sh
#   FOLDERS=1000 bench/cli/run_tsk_compare.sh   (100,000 files on 1.5 GiB volumes: the cost per file at scale)
set -euo pipefail
# Sorted hash lists are joined, and printf reads the decimal points bc writes.
export LC_ALL=C
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
cli=$build/src/cli/quillmoor-cli
rounds=${ROUNDS:-3}
folders=${FOLDERS:-200}
version=v1
cache=$root/build/bench/tsk-compare-$version-$folders
# 1 GiB, or 16 KiB a file when that is more.
volumeMib=$(( folders * 100 * 16 / 1024 > 1024 ? folders * 100 * 16 / 1024 : 1024 ))
[ -x "$cli" ] || { echo "build quillmoor-cli first (cmake --preset release && cmake --build --preset release --target quillmoor-cli)"; exit 1; }
if ! command -v tsk_recover > /dev/null; then
    # shellcheck source=scripts/deps.sh
    source "$root/scripts/deps.sh"
    quillmoor_install_packages sleuthkit
fi
for tool in mkntfs ntfs-3g mkfs.fat mcopy mdel python3 bc; do
    command -v "$tool" > /dev/null || { echo "missing $tool (scripts/deps.sh installs it)"; exit 1; }
done
mkdir -p "$cache"
work=$(mktemp -d /tmp/quill-tsk-bench.XXXXXX)
mnt=""
cleanup() {
    if [ -n "$mnt" ] && mountpoint -q "$mnt"; then fusermount -u "$mnt" 2>/dev/null || umount "$mnt" || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
export MTOOLS_SKIP_CHECK=1
# Recreated empty before every run.
export XDG_DATA_HOME=$work/home

# The file tree: 100 files in each folder tree/<year>/<event>/, named <name>.<ext>, and manifest lines "path<TAB>size<TAB>sha256" with
# every other file (in manifest order) listed in deleted.txt. Contents are random after each kind's
# real header, so no two files are alike.
make_tree() {  # folder, folder count
    python3 - "$1" "$2" << 'EOF'
import hashlib, os, random, struct, sys, zlib
out = sys.argv[1]
folders = int(sys.argv[2])
rng = random.Random(20261212)
prefixes = ["IMG_", "DSC_", "track", "note", "scan"]
names = [f"{prefixes[k % 5]}{k:04d}" for k in range(50)]
exts = ["jpg", "png", "mp3", "txt"]
words = "the of and photo holiday beach lake garden birthday concert recording notes list music".split()

def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

def content(ext, size):
    if ext == "jpg":
        head = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"
        return head + rng.randbytes(size - len(head) - 2) + b"\xff\xd9"
    if ext == "png":
        head = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", 64, 64, 8, 2, 0, 0, 0))
        tail = png_chunk(b"IEND", b"")
        body = rng.randbytes(size - len(head) - len(tail) - 12)
        return head + png_chunk(b"IDAT", body) + tail
    if ext == "mp3":
        head = b"ID3\x03\x00\x00\x00\x00\x00\x00\xff\xfb\x90\x64"
        return head + rng.randbytes(size - len(head))
    text = []
    length = 0
    while length < size:
        line = " ".join(rng.choice(words) for _ in range(rng.randint(3, 12))) + f" {rng.getrandbits(48):x}\n"
        text.append(line)
        length += len(line)
    return "".join(text).encode()[:size]

manifest = []
for d in range(folders):
    folder = f"{2015 + d // 20}/event_{d % 20:02d}"
    os.makedirs(os.path.join(out, "tree", folder), exist_ok=True)
    for i in range(100):
        k = i % 50
        ext = exts[(d + k + 2 * (i // 50)) % 4]
        rel = f"{folder}/{names[k]}.{ext}"
        data = content(ext, rng.randint(1024, 20 * 1024))
        with open(os.path.join(out, "tree", rel), "wb") as f:
            f.write(data)
        manifest.append((rel, len(data), hashlib.sha256(data).hexdigest()))
with open(os.path.join(out, "manifest.txt"), "w") as m, open(os.path.join(out, "deleted.txt"), "w") as dl:
    for n, (rel, size, digest) in enumerate(manifest):
        m.write(f"{rel}\t{size}\t{digest}\n")
        if n % 2 == 1:
            dl.write(f"{rel}\t{size}\t{digest}\n")
EOF
}

if [ ! -f "$cache/manifest.txt" ]; then
    echo "making the file tree ($((folders * 100)) files)"
    rm -rf "$cache/tree"
    make_tree "$cache" "$folders"
fi

if [ ! -f "$cache/fat32.img" ]; then
    echo "making the FAT32 volume"
    rm -f "$work/fat32.img"
    mkfs.fat -F 32 -C -n QMBENCH "$work/fat32.img" $((volumeMib * 1024)) > /dev/null
    (cd "$cache/tree" && mcopy -s -i "$work/fat32.img" ./* ::/)
    cut -f1 "$cache/deleted.txt" | sed 's|^|::/|' | tr '\n' '\0' | xargs -0 -n 1000 mdel -i "$work/fat32.img"
    mv "$work/fat32.img" "$cache/fat32.img"
fi

ntfs=yes
if [ ! -f "$cache/ntfs.img" ]; then
    echo "making the NTFS volume"
    rm -f "$work/ntfs.img"
    truncate -s "${volumeMib}M" "$work/ntfs.img"
    mkntfs -Q -F -L QMBENCH "$work/ntfs.img" > /dev/null 2>&1
    mnt=$work/mnt
    mkdir -p "$mnt"
    if [ -e /dev/fuse ] && ntfs-3g "$work/ntfs.img" "$mnt" 2> "$work/fuse.err"; then
        cp -r "$cache/tree/." "$mnt/"
        (cd "$mnt" && cut -f1 "$cache/deleted.txt" | tr '\n' '\0' | xargs -0 rm -f)
        fusermount -u "$mnt" 2>/dev/null || umount "$mnt"
        mv "$work/ntfs.img" "$cache/ntfs.img"
    else
        echo "NTFS skipped: ntfs-3g cannot mount here (FUSE unusable: $(head -c 200 "$work/fuse.err" | tr '\n' ' '))"
        ntfs=no
    fi
    rm -f "$work/ntfs.img"
fi

# Hashes of the deleted files, to tell byte-exact copies from files written with someone else's data.
cut -f3 "$cache/deleted.txt" | sort -u > "$work/deleted.sums"
deletedFiles=$(wc -l < "$cache/deleted.txt")
deletedBytes=$(awk -F'\t' '{s += $2} END {print s}' "$cache/deleted.txt")

# Runs one command with its output into $work/out and leaves "wall cpu files bytes exact" in $work/result.
run_one() {  # label, command...
    local label=$1; shift
    rm -rf "${work:?}/out" "${work:?}/home"
    mkdir -p "$work/home"
    sync
    local TIMEFORMAT='%R %U %S' status=0
    { time "$@" > "$work/stdout" 2>&1 || status=$?; } 2> "$work/time"
    if [ "$status" -ne 0 ]; then echo "$label failed:"; tail -5 "$work/stdout"; fi
    local wall user system files bytes exact
    mkdir -p "$work/out"
    read -r wall user system < "$work/time"
    files=$(find "$work/out" -type f | wc -l)
    bytes=$(find "$work/out" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
    exact=$(find "$work/out" -type f -print0 | xargs -0 -r sha256sum | awk '{print $1}' | sort \
            | join - "$work/deleted.sums" | wc -l)
    echo "$wall $(echo "$user + $system" | bc -l) $files $bytes $exact" > "$work/result"
    rm -rf "${work:?}/out" "${work:?}/home"
    sync
}

# The three commands compared, by number; they write into $work/out.
tool() {  # number, image
    case $1 in
        0) "$cli" recover "$2" --to "$work/out" --quick ;;
        1) "$cli" recover "$2" --to "$work/out" --quick --keep-paths ;;
        2) tsk_recover "$2" "$work/out" ;;
    esac
}

median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

pass=yes
compare_volume() {  # name, image
    local name=$1 image=$2
    cat "$image" > /dev/null
    local -a labels=("quillmoor --quick" "quillmoor --quick --keep-paths" "tsk_recover")
    local n r
    for n in 0 1 2; do
        run_one "${labels[$n]}" tool "$n" "$image"
        : > "$work/walls.$n"; : > "$work/cpus.$n"
    done
    for ((r = 0; r < rounds; r++)); do
        for n in 0 1 2; do
            run_one "${labels[$n]}" tool "$n" "$image"
            read -r wall cpu files bytes exact < "$work/result"
            echo "$wall" >> "$work/walls.$n"
            echo "$cpu" >> "$work/cpus.$n"
            echo "$files $bytes $exact" > "$work/counts.$n"
        done
    done
    local -a walls files bytes exacts cpus
    for n in 0 1 2; do
        walls[n]=$(median < "$work/walls.$n")
        cpus[n]=$(median < "$work/cpus.$n")
        read -r "files[n]" "bytes[n]" "exacts[n]" < "$work/counts.$n"
    done
    echo
    echo "$name: $deletedFiles deleted files of $deletedBytes bytes; median of $rounds (wall times: $(paste -sd/ "$work/walls.0") | $(paste -sd/ "$work/walls.1") | $(paste -sd/ "$work/walls.2") s)"
    printf '  %-32s %8s %8s %7s %11s %12s\n' "" "wall s" "cpu s" "files" "bytes" "byte-exact"
    for n in 0 1 2; do
        printf '  %-32s %8.2f %8.2f %7d %11d %12d\n' "${labels[$n]}" "${walls[n]}" "${cpus[n]}" "${files[n]}" "${bytes[n]}" "${exacts[n]}"
    done
    for n in 0 1; do
        local verdict=PASS
        if [ "$(echo "${walls[n]} > ${walls[2]}" | bc -l)" = 1 ] || [ "${files[n]}" -lt "${files[2]}" ] ||
            [ "${bytes[n]}" -lt "${bytes[2]}" ]; then
            verdict=FAIL
            pass=no
        fi
        printf '  %-32s %s (time %.2fx of tsk_recover)\n' "${labels[$n]}" "$verdict" "$(echo "${walls[n]} / ${walls[2]}" | bc -l)"
    done
}

echo "quillmoor-cli: $cli"
echo "tsk_recover: $(tsk_recover -V 2>&1 | head -1)"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
compare_volume FAT32 "$cache/fat32.img"
if [ "$ntfs" = yes ]; then compare_volume NTFS "$cache/ntfs.img"; fi
echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$pass" = yes ]; then echo "all PASS"; else echo "some FAIL"; exit 1; fi
