# Shared by the carving and deep-scan benchmarks: the real media files they plant into a card image of
# random data, and the byte-exact count of what photorec gives back from that image. Source it.

# Makes one small file of each kind into DIR with ImageMagick and ffmpeg.
quill_bench_make_media() {  # DIR
    mkdir -p "$1"
    (
        cd "$1"
        local ff="ffmpeg -nostdin -v error -y"
        local video="-f lavfi -i testsrc=duration=4:size=320x240:rate=25"
        local tone="-f lavfi -i sine=duration=20:sample_rate=44100"
        local photo="convert -size 640x480 plasma:fractal -seed"
        $photo 1 -quality 90 photo1.jpg; $photo 2 -quality 75 photo2.jpg; $photo 3 photo3.png
        $photo 4 -colors 128 photo4.gif; $photo 5 BMP3:photo5.bmp; $photo 6 photo6.tif; $photo 7 photo7.psd
        $ff $video -pix_fmt yuv420p video1.mp4; $ff $video video2.mov; $ff $video video3.mkv
        $ff $video -c:v libvpx -b:v 400k -deadline realtime video4.webm; $ff $video video5.flv; $ff $video video6.avi
        $ff $video -c:v mpeg2video -f vob video7.mpg; $ff $video video8.ts; $ff $video video9.wmv
        $ff -f lavfi -i testsrc=duration=4:size=176x144:rate=15 -f lavfi -i sine=duration=4:sample_rate=8000 \
            -ac 1 -c:a aac -shortest video10.3gp
        $ff $tone -c:a libmp3lame song1.mp3; $ff $tone song2.wav; $ff $tone -c:a aac song3.m4a
        $ff $tone -c:a libvorbis song4.ogg; $ff $tone song5.wma
    )
}

# photorec's batch options for every file type over the whole space of an image without partitions:
#   photorec /log /d OUT/recup /cmd IMAGE "$quill_photorec_options"
quill_photorec_options=partition_none,options,keep_corrupted_file_no,fileopt,everything,enable,wholespace,search

# Prints how many of the planted files listed in MANIFEST ("sector size path" lines) photorec gave back
# into OUT byte for byte, in total and per extension.
quill_bench_photorec_exact() {  # MANIFEST OUT
    local manifest=$1 out=$2 exact=0 total=0 sector size path sum ext
    local -A kinds=()
    find "$out" -type f ! -name '*.log' -exec sha256sum {} + | awk '{print $1}' | sort -u > "$out.sums"
    while read -r sector size path; do
        total=$((total + 1))
        sum=$(sha256sum "$path" | awk '{print $1}')
        ext=${path##*.}
        if grep -qx "$sum" "$out.sums"; then exact=$((exact + 1)); kinds[$ext]=$(( ${kinds[$ext]:-0} + 1 )); fi
    done < "$manifest"
    echo "photorec byte-exact: $exact of $total"
    for ext in "${!kinds[@]}"; do echo "  .$ext ${kinds[$ext]}"; done | sort
}
