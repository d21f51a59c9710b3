#!/usr/bin/env bash
# The built-in demo, in two parts:
#  1. recovers the deleted photos, audio and video of Debian's forensics sample FAT32 disk (fs.vfat
#     from forensics-samples-vfat: phone photos, audio and video, with the folders whose names end
#     in "2" deleted) into ./recovered/fs.vfat, then prints what was found;
#  2. builds a 64 MiB memory card whose FAT32 was quick-formatted over an NTFS that held photos in
#     named folders (mkntfs + ntfs-3g, then mkfs.fat + mtools, with a few FAT files deleted and two
#     media files left in raw free space), deep-scans it and recovers into ./recovered/card the old
#     NTFS photos under their names and folders, the deleted FAT files and the carved files.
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
started=$SECONDS

# ---------------------------------------------------------------------------------------------------
# 1. Debian's sample disk

echo
echo "== quillmoor-cli recover $work/fs.vfat --to $out/fs.vfat --fresh"
status=0
"$cli" recover "$work/fs.vfat" --to "$out/fs.vfat" --fresh || status=$?

echo
echo "== Found photos, audio and video (quillmoor-cli list, first 20)"
"$cli" list "$work/fs.vfat" --types photo,audio,video | head -n 21 || true

echo
echo "== Recovered files"
(cd "$out/fs.vfat" && find . -type f -printf '%10s  %P\n' | sort -k2 | head -n 40) || true
echo
echo "Recovered into $out/fs.vfat (exit status $status)"

# ---------------------------------------------------------------------------------------------------
# 2. A memory card that was NTFS, then quick-formatted FAT32

card_dir="$work/card"
card="$card_dir/card.img"
mnt="$card_dir/mnt"
ntfs_pid=""
unmount_card() {
    if mountpoint -q "$mnt" 2>/dev/null; then
        fusermount -u "$mnt" 2>/dev/null || umount "$mnt" 2>/dev/null || true
    fi
    # ntfs-3g writes the last of its changes after the unmount returns.
    if [ -n "$ntfs_pid" ]; then
        wait "$ntfs_pid" 2>/dev/null || true
        ntfs_pid=""
    fi
}
trap unmount_card EXIT
unmount_card
rm -rf --one-file-system "$card_dir"
mkdir -p "$card_dir/old" "$card_dir/new" "$mnt"

echo
echo "== Building a 64 MiB memory card: first NTFS with photos, then quick-formatted FAT32 over it"
truncate -s 64M "$card"
mkntfs -F -Q -q -L PHOTOS "$card" >/dev/null 2>&1

# The photos of the old NTFS, each path as it was on the card.
old_photos=("DCIM/100CANON/IMG_0001.JPG" "DCIM/100CANON/IMG_0002.JPG" "Holiday 2025/Beach/Sunset.jpg"
            "Holiday 2025/Beach/Dunes.jpg" "Family/Grandma.png")
seed=1
for photo in "${old_photos[@]}"; do
    mkdir -p "$card_dir/old/$(dirname "$photo")"
    case "$photo" in
        *.png) convert -size 360x240 "gradient:#2050a0-#f0c040" -fill white -draw "circle 180,120 180,40" \
                   "$card_dir/old/$photo" ;;
        *) convert -seed "$seed" -size 640x480 plasma:fractal -quality 90 "$card_dir/old/$photo" ;;
    esac
    seed=$((seed + 1))
done
# Hundreds of small catalogue files came first. mkntfs puts the file record table ($MFT) 16 KiB into
# the volume, and a FAT32 format clears everything before its data area (here the first MiB): the
# records of these first files are lost, those of the photos written after them lie beyond and survive.
sidecars=1200
for i in $(seq 1 "$sidecars"); do
    printf 'catalogue entry %d\n' "$i" > "$card_dir/old/IMG_$i.xmp"
done

mounted=0
if command -v ntfs-3g >/dev/null && [ -e /dev/fuse ]; then
    ntfs-3g -o no_detach "$card" "$mnt" >/dev/null 2>&1 &
    ntfs_pid=$!
    for _ in $(seq 1 100); do
        if mountpoint -q "$mnt"; then mounted=1; break; fi
        kill -0 "$ntfs_pid" 2>/dev/null || break
        sleep 0.1
    done
fi
if [ "$mounted" -eq 1 ]; then
    mkdir -p "$mnt/Library/Catalogue"
    cp "$card_dir"/old/IMG_*.xmp "$mnt/Library/Catalogue/"
    for photo in "${old_photos[@]}"; do
        mkdir -p "$mnt/$(dirname "$photo")"
        cp "$card_dir/old/$photo" "$mnt/$photo"
    done
    sync
    unmount_card
    echo "NTFS (mkntfs, then ntfs-3g): $sidecars catalogue files in Library/Catalogue, then the photos:"
else
    # A driver that never got the mount ready is ours to stop.
    if [ -n "$ntfs_pid" ]; then kill "$ntfs_pid" 2>/dev/null || true; fi
    unmount_card
    # Without FUSE, ntfscp writes the same files into the NTFS root folder (it cannot make folders).
    echo "ntfs-3g cannot mount the image here (no FUSE): ntfscp puts the files into the NTFS root folder instead"
    for i in $(seq 1 "$sidecars"); do ntfscp -q "$card" "$card_dir/old/IMG_$i.xmp" "/IMG_$i.xmp"; done
    for i in "${!old_photos[@]}"; do
        flat="$(basename "${old_photos[$i]}")"
        ntfscp -q "$card" "$card_dir/old/${old_photos[$i]}" "/$flat"
        mkdir -p "$card_dir/old/flat" && cp "$card_dir/old/${old_photos[$i]}" "$card_dir/old/flat/$flat"
        old_photos[$i]="flat/$flat"
    done
    echo "NTFS (mkntfs, then ntfscp): $sidecars catalogue files, then the photos:"
fi
for photo in "${old_photos[@]}"; do echo "    ${photo#flat/}"; done

# The quick format: a new boot sector, empty FATs and an empty root folder; the rest stays as it was.
mkfs.fat -F 32 -n CARD "$card" >/dev/null
export MTOOLS_SKIP_CHECK=1
convert -seed 11 -size 320x240 plasma:fractal -quality 85 "$card_dir/new/DSC00001.JPG"
convert -seed 12 -size 320x240 plasma:fractal -quality 85 "$card_dir/new/DSC00002.JPG"
convert -size 200x200 xc:orange -fill white -draw "circle 100,100 100,20" "$card_dir/new/Logo.png"
ffmpeg -loglevel error -y -f lavfi -i "sine=frequency=440:duration=2" -c:a libmp3lame -b:a 64k \
    "$card_dir/new/Voice memo.mp3"
printf 'milk, bread, film\n' > "$card_dir/new/notes.txt"
mmd -i "$card" ::/DCIM ::/DCIM/101MSDCF
mcopy -i "$card" "$card_dir/new/DSC00001.JPG" "$card_dir/new/DSC00002.JPG" ::/DCIM/101MSDCF/
mcopy -i "$card" "$card_dir/new/Logo.png" "$card_dir/new/Voice memo.mp3" "$card_dir/new/notes.txt" ::/
mdel -i "$card" ::/DCIM/101MSDCF/DSC00002.JPG ::/Logo.png "::/Voice memo.mp3"
echo "FAT32 (mkfs.fat, then mtools): DCIM/101MSDCF/DSC00001.JPG, DSC00002.JPG, Logo.png, Voice memo.mp3, notes.txt"
echo "    deleted again: DCIM/101MSDCF/DSC00002.JPG, Logo.png, Voice memo.mp3"

# Two media files in free space that no file system names: only carving finds them.
convert -seed 21 -size 480x360 plasma:fractal -quality 90 "$card_dir/new/lost-photo.jpg"
ffmpeg -loglevel error -y -f lavfi -i "testsrc=duration=2:size=320x240:rate=15" -pix_fmt yuv420p \
    "$card_dir/new/lost-clip.mp4"
dd if="$card_dir/new/lost-photo.jpg" of="$card" bs=512 seek=40960 conv=notrunc status=none
dd if="$card_dir/new/lost-clip.mp4" of="$card" bs=512 seek=61440 conv=notrunc status=none
echo "Raw free space (dd): lost-photo.jpg at sector 40960, lost-clip.mp4 at sector 61440"

echo
echo "== quillmoor-cli scan $card --fresh   (the deep scan is the default)"
card_status=0
"$cli" scan "$card" --fresh || card_status=$?

echo
echo "== Found photos, audio and video (quillmoor-cli list): ORIGIN says which engine found each"
"$cli" list "$card" --types photo,audio,video || card_status=$?

echo
echo "== quillmoor-cli recover $card --types photo,audio,video --keep-paths --to $out/card"
"$cli" recover "$card" --types photo,audio,video --keep-paths --to "$out/card" || card_status=$?

# What came back, by content: each original file against the recovered files.
declare -A recovered=()
while IFS= read -r -d '' file; do
    recovered["$(sha256sum < "$file" | cut -d' ' -f1)"]="${file#"$out/card/"}"
done < <(find "$out/card" -type f -print0 2>/dev/null)
intact=0
missing=0
report() {
    local where="$1" name="$2" file="$3" hash
    hash="$(sha256sum < "$file" | cut -d' ' -f1)"
    if [ -n "${recovered[$hash]:-}" ]; then
        printf '  %-9s %-38s -> %s\n' "$where" "$name" "${recovered[$hash]}"
        intact=$((intact + 1))
    else
        printf '  %-9s %-38s -> NOT RECOVERED\n' "$where" "$name"
        missing=$((missing + 1))
    fi
}
echo
echo "== The card's lost files and what they came back as (byte for byte, by SHA-256)"
for photo in "${old_photos[@]}"; do report "old NTFS" "${photo#flat/}" "$card_dir/old/$photo"; done
for name in DCIM/101MSDCF/DSC00002.JPG Logo.png "Voice memo.mp3"; do
    report "FAT32" "$name (deleted)" "$card_dir/new/$(basename "$name")"
done
report "raw" "lost-photo.jpg" "$card_dir/new/lost-photo.jpg"
report "raw" "lost-clip.mp4" "$card_dir/new/lost-clip.mp4"
echo "$intact of $((intact + missing)) lost files recovered intact into $out/card (exit status $card_status)"
echo "The demo took $((SECONDS - started)) s after the build."

[ "$status" -ne 0 ] && exit "$status"
exit "$card_status"
