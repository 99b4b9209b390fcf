// Compressed packets of a clip made by the ffmpeg command line, read with
// libavformat, as the readers would hand them to the decoders; and the
// decoded output of the ffmpeg command line for the same clip, the oracle.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "stream/nalu_info.h"

namespace twtest {

struct Packets {
  std::vector<uint8_t> extradata;  // codec extradata of the stream (AudioSpecificConfig for AAC)
  std::vector<NaluInfo> items;     // pts in ms; type 0 for video, -5 for audio
  int width = 0, height = 0;
  int sampleRate = 0, channels = 0;
};

// Every packet of the first stream of `kind` ("video" or "audio") in `path`.
// Video from MPEG-TS or raw files is Annex B as it comes.
Packets Demux(const std::string& path, const std::string& kind);

NaluPtr Copy(const NaluInfo& item);

// The NAL units of Annex-B bytes, without their start codes.
std::vector<std::vector<uint8_t>> SplitNals(const std::vector<uint8_t>& bytes);

// The parameter sets of a clip as a camera configuration: each NAL unit of
// the first packet that is a parameter set, after 00 00 00 01.
std::vector<uint8_t> ParameterSetConfig(const std::string& path, bool hevc);

// ffmpeg -i path <args> -f <format> -: the raw bytes.
std::string FfmpegRaw(const std::string& path, const std::vector<std::string>& args);

// The floats of an f32le byte string.
std::vector<float> Floats(const std::string& bytes);

// Of `values` interleaved in `channels` channels: the power of one channel,
// the loudest channel, and the zero crossings per second of one channel when
// the values play at `rate` (twice a tone's frequency).
double ChannelPower(const std::vector<float>& values, int channels, int channel);
int LoudestChannel(const std::vector<float>& values, int channels);
double CrossingsPerSecond(const std::vector<float>& values, int channels, int channel, int rate);

}  // namespace twtest
