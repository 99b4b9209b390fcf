#include "reader/ff_reader.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include "common/ffmpeg_diagnostics.h"
#include "common/hevc_sps.h"
#include "common/url_mask.h"
#include "core/components.h"
#include "core/url_kind.h"
#include "tamrel_logger.h"

#define READER_LOG(level, func, fmt, ...) tamrel_logger_log((level), "[%s,%d]" fmt, func, __LINE__, ##__VA_ARGS__)

namespace {

constexpr int kFFmpegH264 = 27;   // AV_CODEC_ID_H264
constexpr int kFFmpegHevc = 173;  // AV_CODEC_ID_HEVC
// A size read from an SPS is used only inside this range (the largest HEVC
// level allows 16888 luma samples on a side).
constexpr int kMaxPictureSide = 16888;
constexpr const char* kSystemCaFile = "/etc/ssl/certs/ca-certificates.crt";

// The camera's live stream opens its video codec data with these bytes; it
// is for the live-stream plug-in, not for this player.
constexpr uint8_t kZerinLiveSignature[27] = {0x01, 0x42, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x13, 0x67,
                                             0x42, 0x00, 0x1F, 0xDA, 0x00, 0xE4, 0x01, 0x1F, 0xF9,
                                             0x50, 0x00, 0x00, 0x00, 0x01, 0x68, 0xCE, 0x0D, 0x88};

int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

std::string ErrorText(int code) {
  char text[1024];
  av_strerror(code, text, sizeof text);
  return text;
}

// Decimal value of a metadata entry, or -1.
int MetadataInt(const AVDictionaryEntry* entry) {
  if (!entry || !entry->value) return -1;
  return std::atoi(entry->value);
}

bool TlsVerifyWanted() {
  const char* setting = std::getenv("QOR_TLS_VERIFY");
  return !(setting && std::strcmp(setting, "0") == 0);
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
  if (kind.https && TlsVerifyWanted()) {
    av_dict_set(options, "tls_verify", "1", 0);
    av_dict_set(options, "ca_file", kSystemCaFile, 0);
  }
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
      READER_LOG(TAMREL_LOG_INFO, "CQorFFReader::Timeout", "interrupted: the player is stopping");
    }
    return 1;
  }
  if (!m_bCheckTimeout) return 0;
  int64_t elapsed = NowSeconds() - m_lastTime;
  if (elapsed < m_nTimeout) return 0;
  READER_LOG(TAMREL_LOG_INFO, "CQorFFReader::Timeout", "cost time:%d, timeout:%d", static_cast<int>(elapsed),
             m_nTimeout);
  return 1;
}

void CQorFFReader::ReadDisplaySize(int* width, int* height) const {
  *width = -1;
  *height = -1;
  if (!m_pFormatCtx) return;
  const AVDictionaryEntry* w = av_dict_get(m_pFormatCtx->metadata, "displayWidth", nullptr, 0);
  *width = MetadataInt(w);
  // The first "displayHeight" after the "displayWidth" entry, else any: an
  // update of the metadata mid-stream may reorder the two entries.
  const AVDictionaryEntry* h = av_dict_get(m_pFormatCtx->metadata, "displayHeight", w, 0);
  if (!h && w) h = av_dict_get(m_pFormatCtx->metadata, "displayHeight", nullptr, 0);
  *height = MetadataInt(h);
}

void CQorFFReader::CloseInput() {
  if (m_bsf) av_bsf_free(&m_bsf);
  if (m_pFormatCtx) avformat_close_input(&m_pFormatCtx);
  if (m_packet) av_packet_free(&m_packet);
  if (m_filteredPacket) av_packet_free(&m_filteredPacket);
}

int CQorFFReader::Open(const char* url, int timeoutSeconds) {
  static const char kFunc[] = "CQorFFReader::Open";
  if (!url) return -2;
  CloseInput();  // a reopen without Close releases the earlier input
  m_lastTime = NowSeconds();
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
  READER_LOG(TAMREL_LOG_INFO, kFunc, "open input url: %s, timeout=%d \n", qor_common::MaskUrls(text).c_str(),
             m_nTimeout);
  m_bCheckTimeout = true;

  int r = avformat_open_input(&ctx, text.c_str(), format, &options);
  av_dict_free(&options);
  if (r < 0) {
    // avformat_open_input freed the context.
    READER_LOG(TAMREL_LOG_ERROR, kFunc, "avformat_open_input() fail! err = %d, %s\n", r, ErrorText(r).c_str());
    return -2;
  }
  READER_LOG(TAMREL_LOG_INFO, kFunc, "using input format:%s, %s", ctx->iformat->name,
             ctx->iformat->long_name ? ctx->iformat->long_name : "");
  READER_LOG(TAMREL_LOG_INFO, kFunc, "find stream info");
  r = avformat_find_stream_info(ctx, nullptr);
  READER_LOG(TAMREL_LOG_INFO, kFunc, "find stream info over");
  if (r < 0) {
    READER_LOG(TAMREL_LOG_ERROR, kFunc, "can't find stream information. err = %d, %s\n", r, ErrorText(r).c_str());
    avformat_close_input(&ctx);
    return -1;
  }
  av_dump_format(ctx, 0, text.c_str(), 0);
  m_pFormatCtx = ctx;
  ReadDisplaySize(&m_nDisplayWidth, &m_nDisplayHeight);

  QorStreamInfo* videoRecord = nullptr;
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    AVStream* stream = ctx->streams[i];
    AVCodecParameters* pars = stream->codecpar;
    if (!pars) {
      READER_LOG(TAMREL_LOG_INFO, kFunc, "pars is NULL");
      continue;
    }
    if (m_nStreamCount >= kMaxStreams) {
      READER_LOG(TAMREL_LOG_WARNING, kFunc, "stream %u and later are not described: only %d records", i,
                 kMaxStreams);
      break;
    }
    if (pars->codec_type != AVMEDIA_TYPE_VIDEO && pars->codec_type != AVMEDIA_TYPE_AUDIO) {
      READER_LOG(TAMREL_LOG_INFO, kFunc, "pars->codec_type isn't video and audio");
      ++m_nStreamCount;
      continue;
    }
    PrintAVCodecParameters(pars);
    QorStreamInfo& record = m_streamInfo[m_nStreamCount];
    ++m_nStreamCount;
    READER_LOG(TAMREL_LOG_INFO, kFunc, "123333 :%d %d m_nStreamCount:%d", static_cast<int>(ctx->nb_streams),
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
      READER_LOG(TAMREL_LOG_INFO, kFunc, "totalDuration = %lld pars->codec_type:%d",
                 static_cast<long long>(record.totalDuration), pars->codec_type);
    }
    READER_LOG(TAMREL_LOG_INFO, kFunc, "nb_streams = %d, pars->codec_type = %d", static_cast<int>(i),
               pars->codec_type);

    if (pars->codec_type == AVMEDIA_TYPE_VIDEO) {
      if (m_rememberedVideoCodec == -1) {
        m_rememberedVideoCodec = codecId;
      } else if (m_rememberedVideoCodec != codecId) {
        READER_LOG(TAMREL_LOG_WARNING, kFunc, "video coding change");
        result = -19;
        break;
      }
      if (m_rememberedVideoBitRate == 0) {
        m_rememberedVideoBitRate = pars->bit_rate;
      } else if (m_rememberedVideoBitRate != pars->bit_rate) {
        READER_LOG(TAMREL_LOG_WARNING, kFunc, "video bitrate change");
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
      READER_LOG(TAMREL_LOG_INFO, kFunc, "m_nVideoStreamIndex = %d", m_nVideoStreamIndex);
      if (pars->codec_id == kFFmpegHevc && (pars->width <= 0 || pars->height <= 0)) {
        int length = 0;
        const uint8_t* sps = FindHEVC_Sps(pars->extradata, pars->extradata_size, &length);
        int w = 0, h = 0;
        if (sps && length >= 1 && GetHEVC_SpsSize(sps, length, &w, &h) && w > 0 && h > 0 &&
            w <= kMaxPictureSide && h <= kMaxPictureSide) {
          pars->width = w;
          pars->height = h;
        }
      }
      if (pars->extradata && pars->extradata_size >= static_cast<int>(sizeof kZerinLiveSignature) &&
          std::memcmp(pars->extradata, kZerinLiveSignature, sizeof kZerinLiveSignature) == 0) {
        READER_LOG(TAMREL_LOG_ERROR, kFunc, "nonsupport zerinlive8k");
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
      record.fps = rate.num >= 1 && rate.den >= 1 ? static_cast<double>(rate.num) / rate.den : 30.0;
      READER_LOG(TAMREL_LOG_INFO, kFunc, "video info: id=%d, width=%d, height=%d, fps=%.3f", codecId,
                 static_cast<int>(record.width), static_cast<int>(record.height), record.fps);
    } else {
      READER_LOG(TAMREL_LOG_INFO, kFunc, "AudioStreamIndex = %d", static_cast<int>(i));
      record.type = QOR_STREAM_AUDIO;
      if (m_nAudioStreamIndex < 0) m_nAudioStreamIndex = static_cast<int>(i);
      record.channels = static_cast<uint32_t>(pars->ch_layout.nb_channels > 0 ? pars->ch_layout.nb_channels : 0);
      record.samplerate = static_cast<uint32_t>(pars->sample_rate > 0 ? pars->sample_rate : 0);
      record.bits = 16;
      READER_LOG(TAMREL_LOG_INFO, kFunc, "audio info: channels=%d, samplerate=%d", static_cast<int>(record.channels),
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
      READER_LOG(TAMREL_LOG_INFO, kFunc, "parameters extradata_size=%d", pars->extradata_size);
      printData(record.extradata, record.extradataSize);
    }
  }

  if (videoRecord && videoRecord->extradataSize == 0) {
    READER_LOG(TAMREL_LOG_ERROR, kFunc, "video extradata is null");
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
    READER_LOG(TAMREL_LOG_ERROR, kFunc, "av_bsf_get_by_name() %s failed", filterName);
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
      READER_LOG(TAMREL_LOG_WARNING, kFunc, "%s init failed: packets pass unfiltered", filterName);
      av_bsf_free(&m_bsf);
    }
  }
  return result;
}

int CQorFFReader::Read(QorPacket* packet) {
  static const char kFunc[] = "CQorFFReader::Read";
  if (!packet) return -10;
  if (!m_pFormatCtx || !m_packet) return -11;
  m_lastTime = NowSeconds();
  while (true) {
    int r = av_read_frame(m_pFormatCtx, m_packet);
    if (r < 0) {
      av_packet_unref(m_packet);
      if (r == AVERROR_EOF) {
        READER_LOG(TAMREL_LOG_ERROR, kFunc, "server has stopped");
        return -9;
      }
      READER_LOG(TAMREL_LOG_ERROR, kFunc, "can't read packet,err=%d", r);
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
      int fill = Fill(packet, index, m_packet->data, m_packet->size, (m_packet->flags & AV_PKT_FLAG_KEY) != 0, pts);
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
        READER_LOG(TAMREL_LOG_WARNING, kFunc, "bitstream filter gave no packet: %d", got);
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
        READER_LOG(TAMREL_LOG_WARNING, kFunc, "display size changed: %dx%d -> %dx%d", m_nDisplayWidth,
                   m_nDisplayHeight, width, height);
        av_packet_unref(m_filteredPacket);
        return -18;
      }
    }
    if (m_filteredPacket->flags != 0 &&
        !HasIdrBeforeFirstSlice(m_filteredPacket->data, m_filteredPacket->size, m_videoCodec)) {
      m_filteredPacket->flags = 0;
    }
    int fill = Fill(packet, m_filteredPacket->stream_index, m_filteredPacket->data, m_filteredPacket->size,
                    m_filteredPacket->flags != 0, pts);
    return fill < 0 ? -11 : 0;
  }
}

int CQorFFReader::Seek(int64_t positionUs) {
  static const char kFunc[] = "CQorFFReader::Seek";
  if (!m_pFormatCtx) return -13;
  // A seek may read (TS, MKV): its own time-out starts now, not at the last
  // read, which may lie long before (a pause, the end of play).
  m_lastTime = NowSeconds();
  int streamIndex = m_nVideoStreamIndex;
  int64_t target = positionUs;
  if (streamIndex >= 0) {
    AVStream* video = m_pFormatCtx->streams[streamIndex];
    target = av_rescale(positionUs, video->time_base.den, static_cast<int64_t>(video->time_base.num) * 1000000);
    if (video->start_time != AV_NOPTS_VALUE) target += video->start_time;
  }
  READER_LOG(TAMREL_LOG_INFO, kFunc, "position = %lld, seekTime = %lld", static_cast<long long>(positionUs),
             static_cast<long long>(target));
  int r = av_seek_frame(m_pFormatCtx, streamIndex, target, AVSEEK_FLAG_BACKWARD);
  if (r < 0) {
    READER_LOG(TAMREL_LOG_ERROR, kFunc, "can't find stream information. err = %d, %s\n", r, ErrorText(r).c_str());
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
