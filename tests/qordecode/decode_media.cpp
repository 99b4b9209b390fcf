/*
 * Builds the media the decoder tests share. Clips are encoded by the ffmpeg command line through
 * qortest::MediaFixture. ReadAnnexB turns a clip's video into Annex-B packets with libavformat and
 * a bitstream filter. ParseFrameMd5 reads ffmpeg's framemd5 output into per-frame pts and MD5, and
 * Diff reports the first mismatch between two such lists. ReadAnnexB and ParseFrameMd5 both give
 * pts in microseconds, so their results compare directly with each other and with decoder output.
 */
#include "decode_media.h"

#include <cstdio>
#include <sstream>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/md5.h>
}

#include "qortest/fixtures.h"
#include "qortest/process.h"

namespace qdtest {

namespace {

// The lavfi testsrc2 source runs at 25 fps, so a 3-second clip gives 75 frames, the count the
// tests assert.
std::vector<std::string> Source(const std::string& size, int seconds) {
  return {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25", "-t", std::to_string(seconds)};
}

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The H.264 options ask for three B-frames and a key frame every 25 frames. x265 gets the same
// through its params, with its log cut to errors.
const std::vector<std::string> kX264 = {"-c:v", "libx264", "-bf", "3", "-g", "25", "-pix_fmt", "yuv420p", "-an"};
const std::vector<std::string> kX265 = {"-c:v", "libx265", "-x265-params", "bframes=3:keyint=25:log-level=error",
                                        "-pix_fmt", "yuv420p", "-an"};

}  // namespace

Clip H264BFrames() {
  // The third field is the codec code: 0 for H.264, 1 for HEVC.
  return {"h264_bframes", qortest::MediaFixture("qordecode_h264_bframes.mp4", Join(Source("320x240", 3), kX264)), 0,
          320, 240};
}

Clip HevcBFrames() {
  return {"hevc_bframes", qortest::MediaFixture("qordecode_hevc_bframes.mp4", Join(Source("320x240", 3), kX265)), 1,
          320, 240};
}

Clip H264Cropped() {
  return {"h264_640x360", qortest::MediaFixture("qordecode_h264_640x360.mp4", Join(Source("640x360", 2), kX264)), 0,
          640, 360};
}

Clip HevcCropped() {
  return {"hevc_640x360", qortest::MediaFixture("qordecode_hevc_640x360.mp4", Join(Source("640x360", 2), kX265)), 1,
          640, 360};
}

Clip H264Long() {
  return {"h264_long",
          qortest::MediaFixture("qordecode_h264_long.mp4",
                                Join(Source("160x120", 8), {"-c:v", "libx264", "-bf", "2", "-g", "10", "-pix_fmt",
                                                            "yuv420p", "-an"})),
          0, 160, 120};
}

std::vector<Packet> ReadAnnexB(const std::string& path) {
  std::vector<Packet> out;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return out;
  AVBSFContext* bsf = nullptr;
  AVPacket* pkt = av_packet_alloc();
  int index = -1;
  if (avformat_find_stream_info(fmt, nullptr) >= 0) index = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index >= 0) {
    AVStream* st = fmt->streams[index];
    // Any codec that is not HEVC goes through the H.264 filter.
    const char* filter = st->codecpar->codec_id == AV_CODEC_ID_HEVC ? "hevc_mp4toannexb" : "h264_mp4toannexb";
    if (av_bsf_alloc(av_bsf_get_by_name(filter), &bsf) >= 0) {
      avcodec_parameters_copy(bsf->par_in, st->codecpar);
      bsf->time_base_in = st->time_base;
      // If the filter fails to initialise, bsf is null, so the read loop never runs and the result
      // stays empty.
      if (av_bsf_init(bsf) < 0) av_bsf_free(&bsf);
    }
    // Takes each packet the filter has ready and rescales its pts to microseconds; for example,
    // pts 512 in a 1/12800 time base becomes 40000.
    auto drain = [&]() {
      while (av_bsf_receive_packet(bsf, pkt) == 0) {
        Packet p;
        p.data.assign(pkt->data, pkt->data + pkt->size);
        p.ptsUs = av_rescale_q(pkt->pts, st->time_base, AVRational{1, 1000000});
        p.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        out.push_back(std::move(p));
        av_packet_unref(pkt);
      }
    };
    while (bsf && av_read_frame(fmt, pkt) >= 0) {
      if (pkt->stream_index == index) {
        if (av_bsf_send_packet(bsf, pkt) < 0) av_packet_unref(pkt);
        drain();
      }
      // Packets of other streams are released here as well.
      av_packet_unref(pkt);
    }
    if (bsf) {
      // A null packet marks the end of the stream, so the filter hands over whatever it still
      // holds.
      av_bsf_send_packet(bsf, nullptr);
      drain();
    }
  }
  av_bsf_free(&bsf);
  av_packet_free(&pkt);
  avformat_close_input(&fmt);
  return out;
}

std::vector<FrameSum> FfmpegFrameMd5(const std::string& path, const std::string& pixFmt) {
  // With passthrough, each decoded frame gives exactly one line, and no frames are duplicated or
  // dropped to reach a constant rate. A nonzero exit gives an empty list.
  qortest::RunResult r = qortest::Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", path, "-map", "0:v:0",
                                       "-fps_mode", "passthrough", "-pix_fmt", pixFmt, "-f", "framemd5", "-"});
  if (r.exitCode != 0) return {};
  return ParseFrameMd5(r.out);
}

std::vector<FrameSum> ParseFrameMd5(const std::string& text) {
  std::vector<FrameSum> out;
  std::istringstream in(text);
  std::string line;
  long long num = 1, den = 1;
  while (std::getline(in, line)) {
    // The header sets stream 0's time base. Without a header it stays 1/1. With 1/25, pts 3
    // becomes 3*1*1000000/25 = 120000 µs.
    if (line.rfind("#tb 0:", 0) == 0) {
      std::sscanf(line.c_str(), "#tb 0: %lld/%lld", &num, &den);
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    int stream = 0;
    long long pts = 0, dts = 0, duration = 0, size = 0;
    char md5[64] = {};
    // A line without all six fields is skipped.
    if (std::sscanf(line.c_str(), "%d, %lld, %lld, %lld, %lld, %63s", &stream, &pts, &dts, &duration, &size, md5) != 6)
      continue;
    if (stream == 0) out.push_back({pts * num * 1000000 / den, md5});
  }
  return out;
}

std::string Md5Hex(const uint8_t* data, size_t size) {
  uint8_t sum[16];
  av_md5_sum(sum, data, size);
  char hex[33];
  // Each snprintf writes two digits plus a NUL, which the next byte overwrites. Only the 32 digits
  // are kept.
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", sum[i]);
  return std::string(hex, 32);
}

std::string Diff(const std::vector<FrameSum>& expected, const std::vector<FrameSum>& actual) {
  std::ostringstream s;
  // Entries are compared only up to the shorter list, and the first difference is returned.
  // Otherwise a count mismatch is reported, and equal lists give "".
  size_t n = std::min(expected.size(), actual.size());
  for (size_t i = 0; i < n; ++i) {
    if (!(expected[i] == actual[i])) {
      s << "frame " << i << ": expected pts " << expected[i].ptsUs << " " << expected[i].md5 << ", got pts "
        << actual[i].ptsUs << " " << actual[i].md5;
      return s.str();
    }
  }
  if (expected.size() != actual.size()) s << "expected " << expected.size() << " frames, got " << actual.size();
  return s.str();
}

}  // namespace qdtest
