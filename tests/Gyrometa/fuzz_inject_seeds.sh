#!/usr/bin/env bash
# Seeds of the injection road: a small clip with a video track and an audio
# track (the second, as the timestamp repair wants it), once with moov last
# (rewritten in place) and once with moov first (a sibling file). Four
# seconds of 8 kHz sound make stts tables of more than 32 samples.
#   fuzz_inject_seeds.sh <folder>
set -eu
out=$1
common=(-v error -y -f lavfi -i testsrc2=size=16x16:rate=2 -f lavfi -i sine=frequency=440:sample_rate=8000
        -t 4.2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -b:a 16k)
ffmpeg "${common[@]}" "$out/av_moov_last.mp4"
ffmpeg "${common[@]}" -movflags +faststart "$out/av_moov_first.mp4"
