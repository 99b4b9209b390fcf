#!/usr/bin/env bash
# Seeds of the live input description: FLV streams as a publisher sends them
# (H.264 and AAC, each alone, with and without the metadata tag), and the
# codec data of H.264 and HEVC in Annex-B form.
#   live_describe_seeds.sh <folder>
set -eu
out=$1
video=(-f lavfi -i testsrc2=size=64x64:rate=5)
audio=(-f lavfi -i sine=frequency=440:sample_rate=8000)
x264=(-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 5)
ffmpeg -v error -y "${video[@]}" "${audio[@]}" -t 1 "${x264[@]}" -c:a aac -b:a 8k -f flv "$out/h264_aac.flv"
ffmpeg -v error -y "${video[@]}" -t 1 "${x264[@]}" -flvflags no_metadata -f flv "$out/h264_no_metadata.flv"
ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t 0.5 -ac 1 -c:a aac -b:a 16k \
  -flvflags no_metadata -f flv "$out/aac_mono_48k.flv"
ffmpeg -v error -y "${video[@]}" -frames:v 1 "${x264[@]}" -f h264 "$out/h264_annexb"
ffmpeg -v error -y "${video[@]}" -frames:v 1 -c:v libx265 -x265-params log-level=none -pix_fmt yuv420p \
  -f hevc "$out/hevc_annexb"
