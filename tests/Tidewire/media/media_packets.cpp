/*
 * Test helpers that turn media files into packets and measure decoded sound. Demux reads one video
 * or audio stream with libavformat and copies each of its packets into an item with a millisecond
 * time. ParameterSetConfig runs Demux, splits the first video packet with SplitNals and keeps only
 * the parameter sets. FfmpegRaw runs the ffmpeg command and returns its standard output, which
 * Floats reads as native floats and the last three helpers measure as interleaved channels.
 */
#include "media_packets.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <cstring>

#include "qortest/process.h"

namespace twtest {

Packets Demux(const std::string& path, const std::string& kind) {
  Packets out;
  AVFormatContext* input = nullptr;
  if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) {
    ADD_FAILURE() << "cannot open " << path;
    return out;
  }
  // Its result is not checked; the call reads packets ahead so that codecpar holds sizes and
  // extradata that some containers only give from the stream itself.
  avformat_find_stream_info(input, nullptr);
  AVMediaType type = kind == "video" ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
  int stream = av_find_best_stream(input, type, -1, -1, nullptr, 0);
  if (stream < 0) {
    ADD_FAILURE() << "no " << kind << " stream in " << path;
    avformat_close_input(&input);
    return out;
  }
  AVCodecParameters* par = input->streams[stream]->codecpar;
  out.extradata.assign(par->extradata, par->extradata + par->extradata_size);
  out.width = par->width;
  out.height = par->height;
  out.sampleRate = par->sample_rate;
  out.channels = par->ch_layout.nb_channels;
  AVRational tb = input->streams[stream]->time_base;
  AVPacket* pkt = av_packet_alloc();
  int frame = 0;
  while (av_read_frame(input, pkt) >= 0) {
    if (pkt->stream_index == stream) {
      // Falls back to dts, and to 0 ms when neither is set; e.g. pts 90000 in a 1/90000 time base
      // becomes 1000 ms.
      int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
      int64_t ms = ts == AV_NOPTS_VALUE ? 0 : av_rescale_q(ts, tb, AVRational{1, 1000});
      bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
      // Video items get type 0 and frame numbers counting from 1; audio items get type -5 and
      // frame 0.
      out.items.emplace_back(type == AVMEDIA_TYPE_VIDEO ? 0 : -5, type == AVMEDIA_TYPE_VIDEO ? ++frame : 0, key,
                             pkt->data, pkt->size, ms, 0);
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&input);
  return out;
}

std::vector<uint8_t> ParameterSetConfig(const std::string& path, bool hevc) {
  twtest::Packets clip = twtest::Demux(path, "video");
  std::vector<uint8_t> config;
  if (clip.items.empty()) return config;
  for (const auto& nal : twtest::SplitNals(clip.items[0].data)) {
    // H.264 keeps the NAL type in the low five bits (0x67 gives 7), HEVC in the six bits after the
    // first (0x42 gives 33); 7 and 8, and 32 to 34, are the parameter-set types.
    int type = hevc ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
    bool parameterSet = hevc ? type >= 32 && type <= 34 : type == 7 || type == 8;
    if (!parameterSet) continue;
    config.insert(config.end(), {0, 0, 0, 1});
    config.insert(config.end(), nal.begin(), nal.end());
  }
  return config;
}

NaluPtr Copy(const NaluInfo& item) {
  return std::make_unique<NaluInfo>(item.type, item.frameIndex, item.isKeyFrame, item.data.data(),
                                    static_cast<int32_t>(item.data.size()), item.pts, item.codecId);
}

std::vector<std::vector<uint8_t>> SplitNals(const std::vector<uint8_t>& bytes) {
  std::vector<size_t> starts;
  // A four-byte code 00 00 00 01 is found at its last three bytes; the extra skip of 2 moves past
  // the 01.
  for (size_t p = 0; p + 3 <= bytes.size(); ++p) {
    if (bytes[p] == 0 && bytes[p + 1] == 0 && bytes[p + 2] == 1) {
      starts.push_back(p + 3);
      p += 2;
    }
  }
  std::vector<std::vector<uint8_t>> nals;
  for (size_t i = 0; i < starts.size(); ++i) {
    // Ending at the next code's first byte and trimming zeros drops both the leading zero of a
    // four-byte code and any zero padding; a NAL left empty is not kept.
    size_t end = i + 1 < starts.size() ? starts[i + 1] - 3 : bytes.size();
    while (end > starts[i] && bytes[end - 1] == 0) --end;
    if (end > starts[i]) nals.emplace_back(bytes.begin() + static_cast<long>(starts[i]), bytes.begin() + static_cast<long>(end));
  }
  return nals;
}

std::string FfmpegRaw(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", path};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("-");
  qortest::RunOptions options;
  options.timeoutMs = 600000;  // a bound for a stuck machine; large pictures decode slowly under load
  qortest::RunResult run = qortest::Run(argv, options);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  return run.out;
}

std::vector<float> Floats(const std::string& bytes) {
  // Up to three trailing bytes that make no whole float are ignored.
  std::vector<float> values(bytes.size() / 4);
  if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

double ChannelPower(const std::vector<float>& values, int channels, int channel) {
  const size_t frames = values.size() / channels;
  double sum = 0;
  for (size_t k = 0; k < frames; ++k) sum += values[k * channels + channel] * values[k * channels + channel];
  // Mean square of one channel; a buffer with no whole frame gives 0, and channels must be above
  // zero.
  return frames > 0 ? sum / frames : 0;
}

int LoudestChannel(const std::vector<float>& values, int channels) {
  int loudest = 0;
  // On equal power the lower channel stays.
  for (int c = 1; c < channels; ++c)
    if (ChannelPower(values, channels, c) > ChannelPower(values, channels, loudest)) loudest = c;
  return loudest;
}

double CrossingsPerSecond(const std::vector<float>& values, int channels, int channel, int rate) {
  const size_t frames = values.size() / channels;
  int crossings = 0;
  for (size_t k = 1; k < frames; ++k)
    if ((values[(k - 1) * channels + channel] < 0) != (values[k * channels + channel] < 0)) ++crossings;
  // Sign changes over frames - 1 intervals, scaled to one second: 200 changes in 4801 frames at
  // 48000 Hz give 2000, twice the frequency of a pure tone.
  return frames > 1 ? crossings * static_cast<double>(rate) / static_cast<double>(frames - 1) : 0;
}

}  // namespace twtest
