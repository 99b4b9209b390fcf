#include "reader/ff_reader.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include "common/ffmpeg_diagnostics.h"
#include "common/ffmpeg_input.h"
#include "common/live_describe.h"
#include "common/url_mask.h"
#include "core/components.h"
#include "core/url_kind.h"
#include "reader/h264_sps.h"
#include "tamrel_logger.h"

namespace {

constexpr int kFFmpegH264 = 27;   // AV_CODEC_ID_H264
constexpr int kFFmpegHevc = 173;  // AV_CODEC_ID_HEVC

using qor_common::FFmpegErrorText;

// A live FLV input is read ahead while it is described only until its first
// picture and, when its audio has not shown itself by then, for at most this
// much more: a publisher's first audio tag may follow its first picture.
constexpr int64_t kLateAudioMs = 300;

// The picture size a decoder gives for an H.264 SPS, by the player's parser.
bool H264SpsPictureSize(const uint8_t* sps, int length, int* width, int* height) {
  uint32_t w = 0, h = 0;
  if (length <= 0 || !GetH264SpsCroppedSize(sps, static_cast<uint32_t>(length), &w, &h)) return false;
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  return true;
}

// True when the packet's NAL units, up to its first slice, include an IDR
// slice. Looks at every 00 00 01 start code whose header byte lies inside
// the packet; parameter sets and SEI before the slice are passed over.
bool HasIdrBeforeFirstSlice(const uint8_t* data, int size, int codec) {
  for (int p = 2; p + 1 < size; ++p) {
    if (data[p - 2] != 0 || data[p - 1] != 0 || data[p] != 1) continue;
    uint8_t header = data[p + 1];
    if (codec == kFFmpegH264) {
      int type = header & 0x1F;
      if (type == 5) return true;
      if (type >= 1 && type <= 4) return false;  // a non-IDR slice or partition
    } else if (codec == kFFmpegHevc) {
      int type = (header >> 1) & 0x3F;
      if (type == 19 || type == 20) return true;
      if (type <= 21) return false;  // another slice type (CRA, trailing, ...)
    } else {
      return false;
    }
    p += 2;
  }
  return false;
}

// The frame rate an H.264 stream's SPS gives in its timing information, for
// an input described without the probe that would have measured it (RTSP);
// 30 when the SPS tells none, as for any stream without a frame rate.
double SpsFrameRate(const AVCodecParameters* pars) {
  int length = 0;
  const uint8_t* sps = pars->codec_id == AV_CODEC_ID_H264
                           ? qor_common::FindH264SpsInCodecData(pars->extradata, pars->extradata_size, &length)
                           : nullptr;
  uint32_t width = 0, height = 0, fps = 0;
  if (sps && length > 0 && ParseH264Sps(sps, static_cast<uint32_t>(length), &width, &height, &fps) == 1 && fps > 0 &&
      fps < 1000)
    return static_cast<double>(fps);
  return 30.0;
}

// Whether a file's header describes every video and audio stream as far as
// the player needs (codec, picture size, parameter sets and frame rate;
// sample rate, channels and, for AAC, its configuration): MP4/MOV and
// Matroska headers do. Then FFmpeg's probe, which decodes the first pictures
// on one thread (seconds at 8K), is not run.
bool HeaderDescribesStreams(const AVFormatContext* ctx) {
  const char* name = ctx->iformat ? ctx->iformat->name : "";
  if (!std::strstr(name, "mov") && !std::strstr(name, "matroska")) return false;
  bool video = false;
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVStream* stream = ctx->streams[i];
    const AVCodecParameters* pars = stream->codecpar;
    if (!pars || pars->codec_id == AV_CODEC_ID_NONE) return false;
    if (pars->codec_type == AVMEDIA_TYPE_VIDEO) {
      const AVRational rate = stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
      if (pars->width <= 0 || pars->height <= 0 || pars->extradata_size <= 0 || rate.num <= 0 || rate.den <= 0)
        return false;
      video = true;
    } else if (pars->codec_type == AVMEDIA_TYPE_AUDIO) {
      if (pars->sample_rate <= 0 || pars->ch_layout.nb_channels <= 0) return false;
      if (pars->codec_id == AV_CODEC_ID_AAC && pars->extradata_size <= 0) return false;
    }
  }
  return video;
}

}  // namespace

IQorReader* CreateFFReader() { return new CQorFFReader(); }

bool MakeOpenOptions(const char* url, int timeoutSeconds, std::string* textToOpen, AVDictionary** options) {
  bool forceRtsp = false;
  *textToOpen = url ? url : "";
  const QorUrlKind kind = ClassifyUrl(url);
  const std::string micros = std::to_string(static_cast<long long>(timeoutSeconds) * 1000000);
  if (kind.scheme == QOR_SCHEME_RTMP) {
    // FFmpeg's own RTMP client: the socket time-out and live mode are
    // options (not URL suffixes); its "timeout" option would mean listen.
    av_dict_set(options, "rw_timeout", micros.c_str(), 0);
    av_dict_set(options, "rtmp_live", "live", 0);
    av_dict_set(options, "analyzeduration", "2000000", 0);
  } else if (kind.scheme == QOR_SCHEME_RTSP) {
    forceRtsp = true;
    av_dict_set(options, "analyzeduration", "5000000", 0);
    av_dict_set(options, "timeout", micros.c_str(), 0);  // socket time-out in microseconds
  }
  if (kind.https) qor_common::AddTlsVerifyOptions(options);
  av_dict_set(options, "buffer_size", "409600", 0);
  av_dict_set(options, "probesize", "4096000", 0);
  return forceRtsp;
}

CQorFFReader::CQorFFReader() = default;

CQorFFReader::~CQorFFReader() {
  // The owner calls Close first; this only makes sure nothing is left.
  CloseInput();
}

int CQorFFReader::InterruptCallback(void* reader) { return static_cast<CQorFFReader*>(reader)->Timeout(); }

int CQorFFReader::Interrupt() {
  m_interrupted = true;
  return 0;
}

int CQorFFReader::Timeout() {
  if (m_interrupted.load()) {
    if (!m_stopLogged) {
      m_stopLogged = true;
      TAMREL_LOG(TAMREL_LOG_INFO, "CQorFFReader::Timeout", "interrupted: the player is stopping");
    }
    return 1;
  }
  int64_t elapsed = 0;
  if (!m_clock.Expired(m_nTimeout, &elapsed)) return 0;
  m_timedOut = true;
  TAMREL_LOG(TAMREL_LOG_INFO, "CQorFFReader::Timeout", "cost time:%d, timeout:%d", static_cast<int>(elapsed),
             m_nTimeout);
  return 1;
}

void CQorFFReader::ReadDisplaySize(int* width, int* height) const {
  *width = -1;
  *height = -1;
  if (!m_pFormatCtx) return;
  const AVDictionaryEntry* w = av_dict_get(m_pFormatCtx->metadata, "displayWidth", nullptr, 0);
  *width = qor_common::MetadataInt(w);
  // The first "displayHeight" after the "displayWidth" entry, else any: an
  // update of the metadata mid-stream may reorder the two entries.
  const AVDictionaryEntry* h = av_dict_get(m_pFormatCtx->metadata, "displayHeight", w, 0);
  if (!h && w) h = av_dict_get(m_pFormatCtx->metadata, "displayHeight", nullptr, 0);
  *height = qor_common::MetadataInt(h);
}

bool CQorFFReader::IsLiveInput(const char* url) {
  const QorUrlKind kind = ClassifyUrl(url);
  return kind.player == QorPlayerKind::kLive &&
         (kind.scheme == QOR_SCHEME_RTMP || kind.scheme == QOR_SCHEME_RTSP || kind.scheme == QOR_SCHEME_HTTP);
}

void CQorFFReader::FreePreRead() {
  for (AVPacket* packet : m_preRead) av_packet_free(&packet);
  m_preRead.clear();
}

void CQorFFReader::CloseInput() {
  FreePreRead();
  if (m_bsf) av_bsf_free(&m_bsf);
  if (m_pFormatCtx) avformat_close_input(&m_pFormatCtx);
  if (m_packet) av_packet_free(&m_packet);
  if (m_filteredPacket) av_packet_free(&m_filteredPacket);
}

int CQorFFReader::Open(const char* url, int timeoutSeconds) {
  static const char kFunc[] = "CQorFFReader::Open";
  if (!url) return -2;
  CloseInput();  // a reopen without Close releases the earlier input
  m_clock.Restart();
  m_nTimeout = timeoutSeconds < kMinReaderTimeoutSeconds ? kMinReaderTimeoutSeconds : timeoutSeconds;
  std::strncpy(m_url, url, kUrlSize - 1);
  m_url[kUrlSize - 1] = '\0';
  m_nStreamCount = 0;
  for (QorStreamInfo& info : m_streamInfo) info = QorStreamInfo();
  m_nVideoStreamIndex = -1;
  m_nAudioStreamIndex = -1;
  int result = 0;

  AVFormatContext* ctx = avformat_alloc_context();
  if (!ctx) return -2;
  std::string text;
  AVDictionary* options = nullptr;
  bool forceRtsp = MakeOpenOptions(url, m_nTimeout, &text, &options);
  const AVInputFormat* format = forceRtsp ? av_find_input_format("rtsp") : nullptr;

  ctx->interrupt_callback.callback = InterruptCallback;
  ctx->interrupt_callback.opaque = this;
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "open input url: %s, timeout=%d \n", qor_common::MaskUrls(text).c_str(),
             m_nTimeout);
  m_clock.Arm();

  int r = avformat_open_input(&ctx, text.c_str(), format, &options);
  av_dict_free(&options);
  if (r < 0) {
    // avformat_open_input freed the context.
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "avformat_open_input() fail! err = %d, %s\n",
               r, FFmpegErrorText(r).c_str());
    return -2;
  }
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "using input format:%s, %s", ctx->iformat->name,
             ctx->iformat->long_name ? ctx->iformat->long_name : "");
  const QorUrlKind kind = ClassifyUrl(url);
  bool described = false;
  if (IsLiveInput(url)) {
    qor_common::LiveDescribeLimits limits;
    limits.lateAudioMs = kLateAudioMs;
    described = qor_common::DescribeLiveInput(ctx, &m_preRead, H264SpsPictureSize, limits);
    // RTMP and RTSP are live whatever they claim; an input over HTTP may be a
    // recording played from its start (a finished playlist), so its probe
    // keeps what it read.
    if (!described && (kind.scheme == QOR_SCHEME_RTMP || kind.scheme == QOR_SCHEME_RTSP)) {
      // The probe reads on from the live edge and keeps nothing it read
      // (what it would keep is the backlog this avoids); what was read ahead
      // lies before it and goes too. Video starts at the next key frame.
      FreePreRead();
      ctx->flags |= AVFMT_FLAG_NOBUFFER;
    }
  }
  if (!described && !IsLiveInput(url) && HeaderDescribesStreams(ctx)) {
    described = true;
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "streams described by the file's header: no probe");
  }
  if (!described) {
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "find stream info");
    r = avformat_find_stream_info(ctx, nullptr);
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "find stream info over");
    if (r < 0) {
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "can't find stream information. err = %d, %s\n",
                 r, FFmpegErrorText(r).c_str());
      FreePreRead();
      avformat_close_input(&ctx);
      return -1;
    }
  }
  av_dump_format(ctx, 0, text.c_str(), 0);
  m_pFormatCtx = ctx;
  ReadDisplaySize(&m_nDisplayWidth, &m_nDisplayHeight);

  QorStreamInfo* videoRecord = nullptr;
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    AVStream* stream = ctx->streams[i];
    AVCodecParameters* pars = stream->codecpar;
    if (!pars) {
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "pars is NULL");
      continue;
    }
    if (m_nStreamCount >= kMaxStreams) {
      TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "stream %u and later are not described: only %d records", i, kMaxStreams);
      break;
    }
    if (pars->codec_type != AVMEDIA_TYPE_VIDEO && pars->codec_type != AVMEDIA_TYPE_AUDIO) {
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "pars->codec_type isn't video and audio");
      ++m_nStreamCount;
      continue;
    }
    PrintAVCodecParameters(pars);
    QorStreamInfo& record = m_streamInfo[m_nStreamCount];
    ++m_nStreamCount;
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "123333 :%d %d m_nStreamCount:%d", static_cast<int>(ctx->nb_streams),
               static_cast<int>(i), m_nStreamCount);
    record = QorStreamInfo();
    int codecId = GetDecoderIDByFFmpegCodecID(pars->codec_id);
    if (codecId == -1) {
      // Counted, undescribed (type 0); the player finds no usable stream in it.
      record.codecId = static_cast<uint32_t>(-1);
      continue;
    }
    record.codecId = static_cast<uint32_t>(codecId);
    if (stream->duration > 0) {
      record.totalDuration = av_rescale_q(stream->duration, stream->time_base, AVRational{1, 1000000});
    } else if (ctx->duration > 0) {
      // Some inputs know only the whole input's duration (a finished HLS
      // playlist, FLV metadata); it is in microseconds already.
      record.totalDuration = ctx->duration;
    }
    if (record.totalDuration > 0) {
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "totalDuration = %lld pars->codec_type:%d",
                 static_cast<long long>(record.totalDuration), pars->codec_type);
    }
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "nb_streams = %d, pars->codec_type = %d", static_cast<int>(i), pars->codec_type);

    if (pars->codec_type == AVMEDIA_TYPE_VIDEO) {
      if (m_rememberedVideoCodec == -1) {
        m_rememberedVideoCodec = codecId;
      } else if (m_rememberedVideoCodec != codecId) {
        TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "video coding change");
        result = -19;
        break;
      }
      if (m_rememberedVideoBitRate == 0) {
        m_rememberedVideoBitRate = pars->bit_rate;
      } else if (m_rememberedVideoBitRate != pars->bit_rate) {
        TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "video bitrate change");
        result = -18;
        break;
      }
      record.type = QOR_STREAM_VIDEO;
      // The first video stream is the one read, as the player describes it.
      if (m_nVideoStreamIndex < 0) {
        m_nVideoStreamIndex = static_cast<int>(i);
        m_videoCodec = pars->codec_id;
        videoRecord = &record;
      }
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "m_nVideoStreamIndex = %d", m_nVideoStreamIndex);
      if (pars->codec_id == kFFmpegHevc && (pars->width <= 0 || pars->height <= 0)) {
        qor_common::HevcPictureSize(pars->extradata, pars->extradata_size, &pars->width, &pars->height);
      }
      if (qor_common::HasZerinLiveSignature(pars->extradata, pars->extradata_size)) {
        TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "nonsupport zerinlive8k");
        m_pFormatCtx = nullptr;
        avformat_close_input(&ctx);
        m_nStreamCount = 0;
        m_nVideoStreamIndex = -1;
        m_nAudioStreamIndex = -1;
        return -1;
      }
      record.width = static_cast<uint32_t>(pars->width > 0 ? pars->width : 0);
      record.height = static_cast<uint32_t>(pars->height > 0 ? pars->height : 0);
      AVRational rate = stream->avg_frame_rate;
      record.fps = rate.num >= 1 && rate.den >= 1 ? static_cast<double>(rate.num) / rate.den : SpsFrameRate(pars);
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "video info: id=%d, width=%d, height=%d, fps=%.3f", codecId,
                 static_cast<int>(record.width), static_cast<int>(record.height), record.fps);
    } else {
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "AudioStreamIndex = %d", static_cast<int>(i));
      record.type = QOR_STREAM_AUDIO;
      if (m_nAudioStreamIndex < 0) m_nAudioStreamIndex = static_cast<int>(i);
      record.channels = static_cast<uint32_t>(pars->ch_layout.nb_channels > 0 ? pars->ch_layout.nb_channels : 0);
      record.samplerate = static_cast<uint32_t>(pars->sample_rate > 0 ? pars->sample_rate : 0);
      record.bits = 16;
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "audio info: channels=%d, samplerate=%d", static_cast<int>(record.channels),
                 static_cast<int>(record.samplerate));
    }

    if (pars->extradata && pars->extradata_size > 0) {
      const uint8_t* bytes = pars->extradata;
      int size = pars->extradata_size;
      bool complete = record.type == QOR_STREAM_VIDEO && size >= 3 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1;
      if (complete) {
        // A 3-byte start code becomes a 4-byte one; the record still holds
        // at most kStreamExtradataMax bytes.
        int copied = size < kStreamExtradataMax - 1 ? size : kStreamExtradataMax - 1;
        record.extradata[0] = 0;
        std::memcpy(record.extradata + 1, bytes, static_cast<size_t>(copied));
        record.extradataSize = copied + 1;
      } else {
        int copied = size < kStreamExtradataMax ? size : kStreamExtradataMax;
        std::memcpy(record.extradata, bytes, static_cast<size_t>(copied));
        record.extradataSize = copied;
      }
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "parameters extradata_size=%d", pars->extradata_size);
      printData(record.extradata, record.extradataSize);
    }
  }

  if (videoRecord && videoRecord->extradataSize == 0) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "video extradata is null");
    CloseInput();
    m_nStreamCount = 0;
    m_nVideoStreamIndex = -1;
    m_nAudioStreamIndex = -1;
    return -5;
  }

  m_packet = av_packet_alloc();
  m_filteredPacket = av_packet_alloc();
  if (!m_packet || !m_filteredPacket) {
    CloseInput();
    return -1;
  }
  if (m_nVideoStreamIndex < 0) return result;

  const char* filterName = videoRecord->codecId == QOR_DECODER_ID_H264 ? "h264_mp4toannexb" : "hevc_mp4toannexb";
  const AVBitStreamFilter* filter = av_bsf_get_by_name(filterName);
  if (!filter) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "av_bsf_get_by_name() %s failed", filterName);
    CloseInput();
    m_nStreamCount = 0;
    m_nVideoStreamIndex = -1;
    m_nAudioStreamIndex = -1;
    return -1;
  }
  if (av_bsf_alloc(filter, &m_bsf) >= 0) {
    AVStream* video = m_pFormatCtx->streams[m_nVideoStreamIndex];
    avcodec_parameters_copy(m_bsf->par_in, video->codecpar);
    m_bsf->time_base_in = video->time_base;
    if (av_bsf_init(m_bsf) < 0) {
      TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "%s init failed: packets pass unfiltered", filterName);
      av_bsf_free(&m_bsf);
    }
  }
  return result;
}

int CQorFFReader::Read(QorPacket* packet) {
  static const char kFunc[] = "CQorFFReader::Read";
  if (!packet) return -10;
  if (!m_pFormatCtx || !m_packet) return -11;
  m_clock.Restart();
  m_timedOut = false;
  while (true) {
    // What was read while the input was described comes first, in order.
    int r = qor_common::ReadNextPacket(m_pFormatCtx, &m_preRead, m_packet);
    if (r < 0) {
      av_packet_unref(m_packet);
      if (r == AVERROR_EOF && !m_timedOut) {
        TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "server has stopped");
        return -9;
      }
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "can't read packet,err=%d", r);
      return -11;
    }
    const int index = m_packet->stream_index;
    if (index != m_nVideoStreamIndex && index != m_nAudioStreamIndex) {
      av_packet_unref(m_packet);
      continue;
    }
    AVStream* stream = m_pFormatCtx->streams[index];
    int64_t ts = m_packet->pts != AV_NOPTS_VALUE ? m_packet->pts : m_packet->dts;
    int64_t pts = ts == AV_NOPTS_VALUE ? 0 : av_rescale_q(ts, stream->time_base, AVRational{1, 1000000});

    if (index != m_nVideoStreamIndex) {
      int fill = FillReference(packet, index, m_packet, (m_packet->flags & AV_PKT_FLAG_KEY) != 0, pts);
      av_packet_unref(m_packet);
      return fill < 0 ? -11 : 0;
    }

    av_packet_unref(m_filteredPacket);
    if (m_bsf) {
      int sent = av_bsf_send_packet(m_bsf, m_packet);
      int got = sent < 0 ? sent : av_bsf_receive_packet(m_bsf, m_filteredPacket);
      if (sent < 0) av_packet_unref(m_packet);
      if (got < 0 || m_filteredPacket->size <= 0) {
        // The filter refused the packet (or holds it): nothing to deliver.
        TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "bitstream filter gave no packet: %d", got);
        av_packet_unref(m_filteredPacket);
        continue;
      }
    } else {
      av_packet_move_ref(m_filteredPacket, m_packet);
    }

    if (m_filteredPacket->flags == AV_PKT_FLAG_KEY && m_nDisplayWidth != -1 && m_nDisplayHeight != -1) {
      int width, height;
      ReadDisplaySize(&width, &height);
      if (width != -1 && height != -1 && (width != m_nDisplayWidth || height != m_nDisplayHeight)) {
        TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "display size changed: %dx%d -> %dx%d", m_nDisplayWidth, m_nDisplayHeight,
                   width, height);
        av_packet_unref(m_filteredPacket);
        return -18;
      }
    }
    if (m_filteredPacket->flags != 0 &&
        !HasIdrBeforeFirstSlice(m_filteredPacket->data, m_filteredPacket->size, m_videoCodec)) {
      m_filteredPacket->flags = 0;
    }
    int fill = FillReference(packet, m_filteredPacket->stream_index, m_filteredPacket, m_filteredPacket->flags != 0, pts);
    return fill < 0 ? -11 : 0;
  }
}

int CQorFFReader::Seek(int64_t positionUs) {
  static const char kFunc[] = "CQorFFReader::Seek";
  if (!m_pFormatCtx) return -13;
  // A seek may read (TS, MKV): its own time-out starts now, not at the last
  // read, which may lie long before (a pause, the end of play).
  m_clock.Restart();
  int streamIndex = m_nVideoStreamIndex;
  int64_t target = positionUs;
  if (streamIndex >= 0) {
    AVStream* video = m_pFormatCtx->streams[streamIndex];
    target = av_rescale(positionUs, video->time_base.den, static_cast<int64_t>(video->time_base.num) * 1000000);
    if (video->start_time != AV_NOPTS_VALUE) target += video->start_time;
  }
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "position = %lld, seekTime = %lld", static_cast<long long>(positionUs),
             static_cast<long long>(target));
  int r = av_seek_frame(m_pFormatCtx, streamIndex, target, AVSEEK_FLAG_BACKWARD);
  if (r < 0) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "can't find stream information. err = %d, %s\n",
               r, FFmpegErrorText(r).c_str());
    return -13;
  }
  return 0;
}

int CQorFFReader::Close() {
  CloseInput();
  m_nStreamCount = 0;
  m_nVideoStreamIndex = -1;
  return 0;
}
