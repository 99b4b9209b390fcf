/*
 * Opens an input through FFmpeg's demuxer, describes its video and audio streams into fixed
 * records, and then hands packets to a batch handler one at a time. Open builds options with
 * MakeFFReaderOptions and installs InterruptCallback, so every blocking FFmpeg call polls Timeout.
 * It then tries OpenQuickly before avformat_find_stream_info, runs DescribeStream on each stream,
 * and sets up an mp4toannexb filter for H.264 or HEVC video. When a video stream's extradata
 * carries the camera's signature, Open releases the input and answers kFFOpenZerinLive. Read
 * returns after a single handler call, and ReleaseInput is the one teardown that Open's failures,
 * Read's failures and Close all share.
 */
#include "reader/ff_reader.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include "common/ffmpeg_diagnostics.h"
#include "common/ffmpeg_input.h"
#include "common/live_describe.h"
#include "common/url_mask.h"
#include "parse/h264_sps.h"
#include "reader/camera_format.h"
#include "reader/library_hooks.h"
#include "tamrel_logger.h"

namespace {

// Open raises any smaller time-out to this value, so each open and each read gets at least 10 s.
constexpr int kMinTimeoutSeconds = 10;
constexpr int kFFmpegH264 = 27;   // AV_CODEC_ID_H264
constexpr int kFFmpegHevc = 173;  // AV_CODEC_ID_HEVC
// Only m_url is cut to this many characters; the full URL is still what FFmpeg opens.
constexpr int kUrlMax = 259;
// Describing a live FLV input from its own codec data: packets are read until
// the first video packet, or until audio alone spans this much (the stream
// then has no video, as far as the old probe's 5 s could tell either), or
// this many packets.
constexpr int64_t kPreReadAudioOnlyMs = 5000;
constexpr int kPreReadMaxPackets = 2000;
// The camera's extended sequence header inside the extradata: after the 27
// signature bytes, the entry count (1 byte), entry 0's 2-byte length at 28
// and its bytes from 30 (sub-stream count, 3 bytes, configuration from 34),
// then entry 1's length and bytes (the extra information).
constexpr int kZerinEntry0LengthAt = 28;
// With these offsets the configuration starts at byte 34 (30 + 4), right after the 3-byte
// sub-stream count.
constexpr int kZerinEntry0At = 30;
constexpr int kZerinConfigInEntry = 4;

using qor_common::FFmpegErrorText;

// Callers must have two readable bytes at p; for example, bytes 01 02 give 258.
uint32_t Be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }

// The picture size of an H.264 SPS by the plug-in's own parser.
bool H264SpsPictureSize(const uint8_t* sps, int length, int* width, int* height) {
  tidewire::H264SpsInfo info;
  if (!tidewire::ParseH264Sps(sps, length, &info)) return false;
  *width = static_cast<int>(info.width);
  *height = static_cast<int>(info.height);
  return true;
}

}  // namespace

// The URL kinds are found by substring search anywhere in the URL. The rtmp and rtsp branches
// exclude each other, and the https check is made on its own. The text to open is always the URL
// unchanged, and only rtsp returns true.
bool MakeFFReaderOptions(const std::string& url, int timeoutSeconds, std::string* textToOpen,
                         AVDictionary** options) {
  static const char kFunc[] = "FFReader::Open";
  bool forceRtsp = false;
  *textToOpen = url;
  // The time-out is widened to 64 bits before it is scaled, so 10 s becomes the string "10000000".
  const std::string micros = std::to_string(static_cast<long long>(timeoutSeconds) * 1000000);
  if (url.find("rtmp://") != std::string::npos) {
    // FFmpeg's own RTMP client takes the socket time-out and live mode as
    // options; its "timeout" option would make it listen.
    av_dict_set(options, "rw_timeout", micros.c_str(), 0);
    av_dict_set(options, "rtmp_live", "live", 0);
  } else if (url.find("rtsp://") != std::string::npos) {
    forceRtsp = true;
    av_dict_set(options, "timeout", micros.c_str(), 0);  // socket time-out in microseconds
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "connect timeout %s", micros.c_str());
  }
  if (url.find("https://") != std::string::npos) qor_common::AddTlsVerifyOptions(options);
  // These four options are added for every URL. The caller owns the dictionary and frees it; Open
  // does that right after avformat_open_input.
  av_dict_set(options, "max_delay", "5000000", 0);
  av_dict_set(options, "analyzeduration", "5000000", 0);
  av_dict_set(options, "buffer_size", "40960000", 0);
  av_dict_set(options, "probesize", "40960000", 0);
  return forceRtsp;
}

FFReader::FFReader() { tidewire::ForwardFFmpegLog(); }

FFReader::~FFReader() { Close(); }

// Static trampoline for FFmpeg; the opaque pointer is the reader, set in Open.
int FFReader::InterruptCallback(void* reader) { return static_cast<FFReader*>(reader)->Timeout(); }

// The checks run in a fixed order: the run flag, then the abandon check. The wait hook runs only
// when neither of them stops the call, and the clock is checked last. A return of 1 makes FFmpeg
// abandon the blocking call.
int FFReader::Timeout() {
  if (m_running && !m_running->load(std::memory_order_relaxed)) return 1;
  if (m_abandon && m_abandon()) return 1;
  if (m_waitHook) m_waitHook();
  int64_t elapsed = 0;
  // Returns 0, so FFmpeg keeps waiting, until the clock reports m_nTimeout seconds as expired.
  if (!m_clock.Expired(m_nTimeout, &elapsed)) return 0;
  TAMREL_LOG(TAMREL_LOG_INFO, "FFReader::Timeout", "cost time:%d, timeout:%d", static_cast<int>(elapsed), m_nTimeout);
  return 1;
}

// m_bOpen is cleared first, so Read refuses at once. Each free is guarded, and the FFmpeg free
// functions null their pointers, so a second call does nothing. Stream indices and records are
// left as they are.
void FFReader::ReleaseInput() {
  m_bOpen = false;
  for (AVPacket* packet : m_preRead) av_packet_free(&packet);
  m_preRead.clear();
  if (m_bsf) av_bsf_free(&m_bsf);
  if (m_formatCtx) avformat_close_input(&m_formatCtx);
  if (m_packet) av_packet_free(&m_packet);
  if (m_filteredPacket) av_packet_free(&m_filteredPacket);
}

// Gives -1 for both values when no context is open; otherwise they come from the container's
// displayWidth and displayHeight metadata.
void FFReader::ReadDisplaySize(int* width, int* height) const {
  *width = -1;
  *height = -1;
  if (!m_formatCtx) return;
  *width = qor_common::MetadataInt(av_dict_get(m_formatCtx->metadata, "displayWidth", nullptr, 0));
  *height = qor_common::MetadataInt(av_dict_get(m_formatCtx->metadata, "displayHeight", nullptr, 0));
}

// Fills record i from stream i's codec parameters (a video or audio stream):
// 0, or -19 / -18 for a second video stream with another codec or bit rate.
int FFReader::DescribeStream(unsigned i) {
  static const char kFunc[] = "FFReader::Open";
  // The record is reset before it is filled, so describing a stream again (as Read does for late
  // audio) leaves no stale fields.
  AVStream* stream = m_formatCtx->streams[i];
  AVCodecParameters* pars = stream->codecpar;
  PrintAVCodecParameters(pars);
  FFStreamInfo& record = m_streams[i];
  record = FFStreamInfo();
  record.id = pars->codec_id;
  // The duration is turned into microseconds; for example, 90000 ticks at a time base of 1/90000
  // give 1000000.
  if (stream->duration > 0) {
    record.totalDuration = av_rescale_q(stream->duration, stream->time_base, AVRational{1, 1000000});
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "totalDuration = %lld", static_cast<long long>(record.totalDuration));
  }
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "nb_streams = %d, pars->codec_type = %d", static_cast<int>(i),
             static_cast<int>(pars->codec_type));
  const uint8_t* extradata = pars->extradata;
  const int extradataSize = extradata ? pars->extradata_size : 0;

  if (pars->codec_type == AVMEDIA_TYPE_VIDEO) {
    // The first video stream fixes the codec for all later ones. A bit rate of 0 is not compared
    // at all.
    if (m_videoCodec == 0) {
      m_videoCodec = pars->codec_id;
    } else if (m_videoCodec != static_cast<int32_t>(pars->codec_id)) {
      TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "video coding change");
      return -19;
    }
    if (pars->bit_rate != 0) {
      if (m_videoBitRate == 0) {
        m_videoBitRate = pars->bit_rate;
      } else if (m_videoBitRate != pars->bit_rate) {
        TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "video bitrate change");
        return -18;
      }
    }
    record.type = 0;
    m_nVideoStreamIndex = static_cast<int>(i);
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "m_nVideoStreamIndex = %d", m_nVideoStreamIndex);
    // When FFmpeg gave an HEVC stream no size, the size is taken from its extradata instead.
    if (pars->codec_id == kFFmpegHevc && (pars->width <= 0 || pars->height <= 0)) {
      qor_common::HevcPictureSize(extradata, extradataSize, &pars->width, &pars->height);
    }
    // For the camera's stream, the codec is forced to HEVC, fps is fixed at 24, and the size comes
    // from the extradata, whatever FFmpeg reported.
    if (qor_common::HasZerinLiveSignature(extradata, extradataSize)) {
      m_bZerinLive = true;
      record.id = kFFmpegHevc;
      m_videoCodec = kFFmpegHevc;
      record.fps = 24;
      qor_common::HevcPictureSize(extradata, extradataSize, &record.width, &record.height);
      // Entry 1 of the extended sequence header: the extra information.
      if (extradataSize >= kZerinEntry0At) {
        // The size check above guarantees that bytes 28 and 29 exist. Example: an entry 0 length
        // of 40 puts entry 1's length at 70 and its bytes from 72. The copy is then clamped to the
        // remaining extradata and to kZerinExtraInfoMax.
        const int entry0Length = static_cast<int>(Be16(extradata + kZerinEntry0LengthAt));
        const int entry1LengthAt = kZerinEntry0At + entry0Length;
        if (entry1LengthAt + 2 <= extradataSize) {
          int length = static_cast<int>(Be16(extradata + entry1LengthAt));
          length = std::min({length, extradataSize - entry1LengthAt - 2, kZerinExtraInfoMax});
          std::memcpy(m_extraInfo, extradata + entry1LengthAt + 2, static_cast<size_t>(length));
          m_extraInfoSize = length;
        }
      }
    } else {
      record.width = pars->width;
      record.height = pars->height;
      AVRational rate = stream->avg_frame_rate;
      // Integer division: 30000/1001 gives 29, and a missing or invalid rate gives 30.
      record.fps = rate.num >= 1 && rate.den >= 1 ? rate.num / rate.den : 30;
    }
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "video info: id=%d, width=%d, height=%d, fps=%d", record.id, record.width,
               record.height, record.fps);
  } else {
    // Every non-video stream that reaches this point is recorded as audio. Open and Read pass only
    // audio here.
    record.type = 1;
    m_nAudioStreamIndex = static_cast<int>(i);
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "m_nAudioStreamIndex = %d", m_nAudioStreamIndex);
    record.channels = pars->ch_layout.nb_channels;
    record.samplerate = pars->sample_rate;
    // The value is fixed at 16 whatever the sample format is.
    record.bits = 16;
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "audio info: channels=%d, samplerate=%d", record.channels, record.samplerate);
  }

  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "nb_streams[%d] pars->extradata = %p, pars->extradata_size = %d",
             static_cast<int>(i), static_cast<const void*>(extradata), extradataSize);
  if (extradataSize > 0) {
    if (record.type == 0 && m_bZerinLive) {
      // The camera's configuration: entry 0 from its byte 4, never past
      // entry 0 or the extradata.
      int size = 0;
      if (extradataSize >= kZerinEntry0At) {
        const int entry0Length = static_cast<int>(Be16(extradata + kZerinEntry0LengthAt));
        const int configAt = kZerinEntry0At + kZerinConfigInEntry;
        // Example: an entry 0 length of 20 with 100 bytes of extradata gives min(16, 66, 200) = 16
        // bytes, copied from byte 34. An entry 0 length below 4 gives a negative size, which is
        // clamped to 0.
        size = std::min({entry0Length - kZerinConfigInEntry, extradataSize - configAt, kFFStreamExtradataMax});
        if (size < 0) size = 0;
        if (size > 0) std::memcpy(record.extradata, extradata + configAt, static_cast<size_t>(size));
      }
      record.extradata_size = size;
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "(ZerinLive8k)parameters extradata_size = %d", record.extradata_size);
    } else {
      // Other streams keep at most the first 200 bytes, so longer extradata is truncated.
      record.extradata_size = std::min(extradataSize, kFFStreamExtradataMax);
      std::memcpy(record.extradata, extradata, static_cast<size_t>(record.extradata_size));
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "nb_streams[%d] parameters extradata_size = %d, pInfo->extradata_size = %d",
                 static_cast<int>(i), extradataSize, record.extradata_size);
      printData(record.extradata, record.extradata_size);
    }
  }
  return 0;
}

// Live FLV (rtmp, HTTP-FLV) and RTSP inputs are described from their own
// codec data instead of FFmpeg's probe (common/live_describe.h): FLV is read
// only up to its first video packet (the camera's dummy header, or the
// video's parameter sets, come with it), and everything read is handed out
// by Read first; audio that begins later is described when it comes. False
// when the codec data does not tell enough: the probe runs as before.
bool FFReader::OpenQuickly() {
  qor_common::LiveDescribeLimits limits;
  limits.audioOnlyMs = kPreReadAudioOnlyMs;
  limits.maxPackets = kPreReadMaxPackets;
  return qor_common::DescribeLiveInput(m_formatCtx, &m_preRead, H264SpsPictureSize, limits);
}

int FFReader::Open(const char* url, int timeoutSeconds) {
  static const char kFunc[] = "FFReader::Open";
  // The previous input is dropped and all state is reset before the URL is checked, so even a
  // failed Open leaves no stale records.
  ReleaseInput();
  m_clock.Restart();
  if (timeoutSeconds < kMinTimeoutSeconds) timeoutSeconds = kMinTimeoutSeconds;
  m_bZerinLive = false;
  m_bLive = false;
  m_nTimeout = timeoutSeconds;
  m_clock.m_bCheckTimeout = false;
  m_nDisplayWidth = -1;
  m_nDisplayHeight = -1;
  m_videoBitRate = 0;
  m_videoCodec = 0;
  m_nVideoStreamIndex = -1;
  m_nAudioStreamIndex = -1;
  m_nStreamCount = 0;
  m_extraInfoSize = 0;
  for (FFStreamInfo& record : m_streams) record = FFStreamInfo();
  if (!url) return -2;
  m_url.assign(url, std::min(std::strlen(url), static_cast<size_t>(kUrlMax)));

  std::string text;
  AVDictionary* options = nullptr;
  // The option dictionary is built from the full URL.
  const bool forceRtsp = MakeFFReaderOptions(url, m_nTimeout, &text, &options);
  const AVInputFormat* format = forceRtsp ? av_find_input_format("rtsp") : nullptr;
  AVFormatContext* ctx = avformat_alloc_context();
  if (!ctx) {
    av_dict_free(&options);
    return -2;
  }
  // The callback is installed before avformat_open_input, so the connection itself already polls
  // Timeout.
  ctx->interrupt_callback.callback = InterruptCallback;
  ctx->interrupt_callback.opaque = this;
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "open input url: %s, timeout=%d \n", qor_common::MaskUrls(text).c_str(),
             m_nTimeout);
  m_clock.Arm();
  int r = avformat_open_input(&ctx, text.c_str(), format, &options);
  av_dict_free(&options);
  // A failed open returns -2 without releasing anything, because m_formatCtx was never set.
  if (r < 0) {
    // avformat_open_input freed the context.
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "avformat_open_input() fail! err = %d, %s\n",
               r, FFmpegErrorText(r).c_str());
    return -2;
  }
  m_formatCtx = ctx;
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "using input format:%s, %s", ctx->iformat->name,
             ctx->iformat->long_name ? ctx->iformat->long_name : "");
  // Full probing runs only when the quick description fails.
  if (!OpenQuickly()) {
    r = avformat_find_stream_info(ctx, nullptr);
    if (r < 0) {
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "can't find stream information. err = %d, %s\n",
                 r, FFmpegErrorText(r).c_str());
      ReleaseInput();
      return -1;
    }
  }
  // The display size is taken once here; Read compares key frames against it.
  ReadDisplaySize(&m_nDisplayWidth, &m_nDisplayHeight);

  int result = 0;
  // Streams past kFFMaxStreams get no record. Streams that are neither video nor audio are counted
  // but not described. The first error from DescribeStream stops the loop, and result keeps its
  // code.
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVCodecParameters* pars = ctx->streams[i]->codecpar;
    if (i >= static_cast<unsigned>(kFFMaxStreams)) {
      TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "stream %u and later are not described: only %d records", i, kFFMaxStreams);
      break;
    }
    if (pars->codec_type != AVMEDIA_TYPE_VIDEO && pars->codec_type != AVMEDIA_TYPE_AUDIO) {
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "pars->codec_type isn't video and audio%d",
                 static_cast<int>(pars->codec_type));
      ++m_nStreamCount;
      continue;
    }
    result = DescribeStream(i);
    if (result < 0) break;
    ++m_nStreamCount;
  }

  // The packets are allocated even after an error; ReleaseInput frees them in every case.
  m_packet = av_packet_alloc();
  m_filteredPacket = av_packet_alloc();
  // A failed allocation gives -1 unless an earlier error code is already held.
  if (!m_packet || !m_filteredPacket) result = result < 0 ? result : -1;
  if (result == 0 && m_nVideoStreamIndex >= 0) {
    const FFStreamInfo& video = m_streams[m_nVideoStreamIndex];
    // The filter is chosen from the record's id, which is HEVC for the camera's stream. Any other
    // codec gets no filter, and with m_bsf null, Read then skips every video packet.
    const char* filterName = video.id == kFFmpegH264   ? "h264_mp4toannexb"
                             : video.id == kFFmpegHevc ? "hevc_mp4toannexb"
                                                       : nullptr;
    if (filterName) {
      const AVBitStreamFilter* filter = av_bsf_get_by_name(filterName);
      // The lookup comes before the camera check, so a missing filter fails the camera's stream
      // too.
      if (!filter) {
        TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "av_bsf_get_by_name() %s failed", filterName);
        ReleaseInput();
        return -1;
      }
      // The camera's stream is read by RtmpReader: its filter is never used.
      if (!m_bZerinLive) {
        AVStream* stream = ctx->streams[m_nVideoStreamIndex];
        // The comma expression sets time_base_in before av_bsf_init runs. The short-circuit stops
        // at the first failing step, and a half-built m_bsf is freed by ReleaseInput.
        if (av_bsf_alloc(filter, &m_bsf) < 0 || avcodec_parameters_copy(m_bsf->par_in, stream->codecpar) < 0 ||
            (m_bsf->time_base_in = stream->time_base, av_bsf_init(m_bsf) < 0)) {
          TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "%s could not be initialised", filterName);
          result = -1;
        }
      }
    }
  }
  // This check comes before result, so 98 is returned even when a later stream produced an error.
  if (m_bZerinLive) {
    ReleaseInput();
    return kFFOpenZerinLive;
  }
  if (result < 0) {
    ReleaseInput();
    return result;
  }
  // rtmp and rtsp are live; so is an input that cannot seek and does not
  // know its duration (HTTP-FLV, a live playlist). Files seek.
  const bool seekable = ctx->pb && (ctx->pb->seekable & AVIO_SEEKABLE_NORMAL);
  // For example, HTTP-FLV cannot seek and has no duration, so it counts as live. An unseekable
  // input with a known positive duration does not.
  m_bLive = text.find("rtmp://") != std::string::npos || text.find("rtsp://") != std::string::npos ||
            (!seekable && (ctx->duration == AV_NOPTS_VALUE || ctx->duration <= 0));
  m_bOpen = true;
  return 0;
}

int FFReader::Read(int* byteCount, NaluBatchHandler handler) {
  static const char kFunc[] = "FFReader::Read";
  // A released reader (after end of input, a failure or a camera answer) always gets
  // kFFReadFailed.
  if (!m_bOpen || !m_formatCtx || !m_packet) return kFFReadFailed;
  // The clock is restarted so that the time-out bounds each Read separately rather than the whole
  // session.
  m_clock.Restart();
  while (true) {
    int r = qor_common::ReadNextPacket(m_formatCtx, &m_preRead, m_packet);
    if (r < 0) {
      av_packet_unref(m_packet);
      // Any other error, including an interrupt from Timeout, becomes kFFReadFailed. Both paths
      // release the input.
      if (r == AVERROR_EOF) {
        TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "server has stopped");
        ReleaseInput();
        return kFFReadEnd;
      }
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "can't read packet");
      ReleaseInput();
      return kFFReadFailed;
    }
    const int index = m_packet->stream_index;
    // Only the first audio stream to appear is described this way, since DescribeStream sets
    // m_nAudioStreamIndex. Its return value is ignored, and the index must lie within the record
    // array.
    if (m_nAudioStreamIndex < 0 && index < kFFMaxStreams && index != m_nVideoStreamIndex &&
        m_formatCtx->streams[index]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      // A live FLV input's audio that began after its first video packet.
      qor_common::CompleteFromCodecData(m_formatCtx->streams[index], H264SpsPictureSize);
      DescribeStream(static_cast<unsigned>(index));
    }
    // Only video with a working filter, and the chosen audio stream, go on; every other packet is
    // dropped and the loop reads again.
    if ((index != m_nVideoStreamIndex || !m_bsf) && index != m_nAudioStreamIndex) {
      av_packet_unref(m_packet);
      continue;
    }
    const AVStream* stream = m_formatCtx->streams[index];
    int64_t ts = m_packet->pts != AV_NOPTS_VALUE ? m_packet->pts : m_packet->dts;
    // The pts falls back to the dts, then to 0, and is turned into milliseconds. Example: 180000
    // at 1/90000 gives 2000000 µs, which is 2000 ms.
    const int64_t pts = ts == AV_NOPTS_VALUE ? 0 : av_rescale_q(ts, stream->time_base, AVRational{1, 1000000}) / 1000;

    if (index == m_nAudioStreamIndex) {
      if (m_packet->size <= 0) {
        av_packet_unref(m_packet);
        continue;
      }
      NaluBatch batch;
      // AddNalu gets m_packet's data pointer, and the packet is unreferenced only after the
      // handler returns.
      AddNalu(batch, AUDIO_DATA, 0, false, m_packet->data, m_packet->size, pts, 0);
      const int size = m_packet->size;
      handler(pts, batch);
      *byteCount = size;
      av_packet_unref(m_packet);
      return 0;
    }

    // This drops the previous Read's output, which stays referenced until this point or until
    // ReleaseInput.
    av_packet_unref(m_filteredPacket);
    // On success the filter takes the packet's reference; the unref that follows covers a refused
    // packet.
    const int sent = av_bsf_send_packet(m_bsf, m_packet);
    av_packet_unref(m_packet);
    // Only one output packet is received for each packet sent.
    const int got = sent < 0 ? sent : av_bsf_receive_packet(m_bsf, m_filteredPacket);
    if (got < 0 || m_filteredPacket->size <= 0) {
      // The filter holds the packet back or refused it: nothing to hand on
      // for it, and the stream goes on.
      if (got != AVERROR(EAGAIN)) TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "bitstream filter gave no packet: %d", got);
      av_packet_unref(m_filteredPacket);
      continue;
    }
    const bool key = (m_filteredPacket->flags & AV_PKT_FLAG_KEY) != 0;
    // The check runs only on key frames, and only when Open found a display size.
    if (key && m_nDisplayWidth != -1 && m_nDisplayHeight != -1) {
      int width, height;
      ReadDisplaySize(&width, &height);
      if (width != -1 && height != -1 && (width != m_nDisplayWidth || height != m_nDisplayHeight)) {
        TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "display size changed: %dx%d -> %dx%d", m_nDisplayWidth, m_nDisplayHeight,
                   width, height);
        av_packet_unref(m_filteredPacket);
        // The packet is dropped, but the input stays open; the caller decides what happens next.
        return kFFReadDisplayChanged;
      }
    }
    NaluBatch batch;
    AddNalu(batch, 0, 1, key, m_filteredPacket->data, m_filteredPacket->size, pts, 0);
    const int size = m_filteredPacket->size;
    handler(pts, batch);
    *byteCount = size;
    return 0;
  }
}

// Indices are reset, but records stay until the next Open. The getters already refuse them because
// m_bOpen is false.
int FFReader::Close() {
  ReleaseInput();
  m_nStreamCount = 0;
  m_nVideoStreamIndex = -1;
  m_nAudioStreamIndex = -1;
  return 0;
}

const FFStreamInfo* FFReader::VideoRecord() const {
  if (!m_bOpen || m_nVideoStreamIndex < 0 || m_nVideoStreamIndex >= kFFMaxStreams) return nullptr;
  return &m_streams[m_nVideoStreamIndex];
}

const FFStreamInfo* FFReader::AudioRecord() const {
  if (!m_bOpen || m_nAudioStreamIndex < 0 || m_nAudioStreamIndex >= kFFMaxStreams) return nullptr;
  return &m_streams[m_nAudioStreamIndex];
}

int FFReader::GetVideoWidth() const { return VideoRecord() ? VideoRecord()->width : -1; }
int FFReader::GetVideoHeight() const { return VideoRecord() ? VideoRecord()->height : -1; }
int FFReader::GetVideoCodecId() const { return VideoRecord() ? VideoRecord()->id : -1; }
int FFReader::GetAudioChannels() const { return AudioRecord() ? AudioRecord()->channels : -1; }
int FFReader::GetAudioSampleRate() const { return AudioRecord() ? AudioRecord()->samplerate : -1; }
int FFReader::GetAudioCodecId() const { return AudioRecord() ? AudioRecord()->id : -1; }

// For example, 00 00 01 67 … becomes 00 00 00 01 67 …; a 4-byte start code or avcC data is copied
// unchanged.
bool FFReader::GetVideoExtradata(std::vector<uint8_t>& out) const {
  const FFStreamInfo* video = VideoRecord();
  if (!video || video->extradata_size <= 0) return false;
  const uint8_t* bytes = video->extradata;
  const int size = video->extradata_size;
  out.clear();
  if (size >= 3 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1) out.push_back(0);
  out.insert(out.end(), bytes, bytes + size);
  return true;
}

bool FFReader::GetAudioExtradata(std::vector<uint8_t>& out) const {
  const FFStreamInfo* audio = AudioRecord();
  if (!audio || audio->extradata_size <= 0) return false;
  out.assign(audio->extradata, audio->extradata + audio->extradata_size);
  return true;
}

// m_bOpen is not checked, so the extra information survives Open's 98 answer and its release of
// the input, until the next Open clears it. *size is set only on success.
bool FFReader::GetZerinLiveExtraInfo(uint8_t* buffer, int* size) const {
  if (!buffer || !size || m_extraInfoSize <= 0) return false;
  std::memcpy(buffer, m_extraInfo, static_cast<size_t>(m_extraInfoSize));
  *size = m_extraInfoSize;
  return true;
}
