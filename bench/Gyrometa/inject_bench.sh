#!/usr/bin/env bash
# Times gyrometa on a generated file of at least 1 GiB:
#   in-place road (moov last) beside `ffmpeg -i f -c copy` remuxing the same file,
#   sibling road (moov first) beside `cp` of the same file,
#   sibling road on a fragmented file (one fragment per frame, every fragment's
#   base offset and index entry moved) beside `cp` of the same file.
# Prints wall time and peak resident memory of each run.
# usage: inject_bench.sh <qor_samplehost> <work folder> [frames]
set -eu
host=$1 work=$2 frames=${3:-260}
mkdir -p "$work"
last="$work/big_moov_last.mov"
first="$work/big_moov_first.mov"
if [ ! -f "$last" ]; then
  # 1920x1080 raw 4:2:2 frames are 4 MiB each: 260 frames make about 1 GiB.
  ffmpeg -nostdin -y -hide_banner -loglevel error -f lavfi -i "testsrc2=size=1920x1080:rate=30" \
    -frames:v "$frames" -c:v rawvideo -pix_fmt uyvy422 "$last.tmp.mov"
  mv "$last.tmp.mov" "$last"
fi
frag="$work/big_fragmented.mov"
if [ ! -f "$first" ]; then
  ffmpeg -nostdin -y -hide_banner -loglevel error -i "$last" -c copy -movflags +faststart "$first.tmp.mov"
  mv "$first.tmp.mov" "$first"
fi
measure() {  # label, command...
  local label=$1; shift
  sync
  /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" > /dev/null 2>&1 || echo "($label exited non-zero)"
  read -r secs kib < "$work/time.txt"
  printf '%-34s %8.3f s  %8.1f MiB\n' "$label" "$secs" "$(echo "$kib / 1024" | bc -l)"
}
if [ ! -f "$frag" ]; then
  ffmpeg -nostdin -y -hide_banner -loglevel error -i "$last" -c copy -f mov -movflags frag_keyframe+empty_moov "$frag.tmp.mov"
  mv "$frag.tmp.mov" "$frag"
fi
printf 'file size: %s bytes\n' "$(stat -c %s "$last")"
measure "gyrometa in place (moov last)" "$host" gyrometa inject "$last" --stitch A1,B2 --first-frame 1
measure "ffmpeg -c copy remux" ffmpeg -nostdin -y -loglevel error -i "$last" -c copy "$work/remux.mov"
rm -f "$work/remux.mov"
cp "$first" "$work/sibling.mov"
measure "gyrometa sibling (moov first)" "$host" gyrometa inject "$work/sibling.mov" --stitch A1,B2
measure "cp of the same file" cp "$first" "$work/copy.mov"
rm -f "$work/copy.mov"
measure "cp + sync of the same file" sh -c "cp \"\$0\" \"\$1\" && sync \"\$1\"" "$first" "$work/copy.mov"
rm -f "$work/sibling.mov" "$work/copy.mov"
cp "$frag" "$work/sibling.mov"
measure "gyrometa sibling (fragmented)" "$host" gyrometa inject "$work/sibling.mov" --stitch A1,B2
measure "cp + sync of the fragmented file" sh -c "cp \"\$0\" \"\$1\" && sync \"\$1\"" "$frag" "$work/copy.mov"
rm -f "$work/sibling.mov" "$work/copy.mov"
