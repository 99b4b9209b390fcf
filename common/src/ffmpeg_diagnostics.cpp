#include "common/ffmpeg_diagnostics.h"

#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "common/url_mask.h"
#include "tamrel_logger.h"

namespace {

constexpr int kForwardBufferSize = 2048;

// FFmpeg's line formatter reads and updates this flag to know whether the
// next chunk of text starts a line (and so gets the component's name in
// front). FFmpeg may log from several threads at once; the lock keeps the
// read-format-update sequence whole so lines do not lose or double prefixes.
std::mutex g_prefixLock;
int g_printPrefix = 1;  // guarded by g_prefixLock

// Set on the thread of ffp_log_put_back while it asks FFmpeg which callback
// is installed; ffp_log_callback notes the question instead of logging it.
thread_local bool t_askingWhoLogs = false;
thread_local bool t_answered = false;

}  // namespace

void ffp_log_callback(void* component, int level, const char* format, va_list args) {
  if (t_askingWhoLogs) {
    t_answered = true;
    return;
  }
  if (level > av_log_get_level()) return;
  char line[kForwardBufferSize];
  line[0] = '\0';
  {
    std::lock_guard<std::mutex> lock(g_prefixLock);
    va_list copy;
    va_copy(copy, args);
    av_log_format_line2(component, level, format, copy, line, sizeof line, &g_printPrefix);
    va_end(copy);
  }
  std::string masked = qor_common::MaskUrls(line);
  tamrel_logger_log(TAMREL_LOG_INFO, "[%s,%d]ff_log:%s", "ffp_log_callback", __LINE__, masked.c_str());
}

void ffp_log_put_back() {
  t_askingWhoLogs = true;
  t_answered = false;
  av_log(nullptr, AV_LOG_TRACE, "%s", "");
  t_askingWhoLogs = false;
  if (t_answered) av_log_set_callback(av_log_default_callback);
}

void printData(const uint8_t* data, int size, int limit) {
  tamrel_logger_log(TAMREL_LOG_INFO, "[%s,%d]>--------------------data----------------------\n", "printData",
                    __LINE__);
  tamrel_logger_log(TAMREL_LOG_INFO, "[%s,%d]data_size = %d \n", "printData", __LINE__, size);
  int n = size;
  if (limit >= 0 && n > limit) n = limit;
  if (n < 0 || !data) n = 0;
  // 3 characters per byte plus the terminator.
  std::vector<char> text(3 * (static_cast<size_t>(n) + 1), '\0');
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < n; ++i) {
    text[3 * i] = kHex[data[i] >> 4];
    text[3 * i + 1] = kHex[data[i] & 0x0f];
    text[3 * i + 2] = ' ';
  }
  tamrel_logger_log(TAMREL_LOG_INFO, "[%s,%d]%s", "printData", __LINE__, text.data());
  tamrel_logger_log(TAMREL_LOG_INFO, "[%s,%d]--------------------data----------------------<\n", "printData",
                    __LINE__);
}

#define QOR_PAR_LOG(fmt, ...) \
  tamrel_logger_log(TAMREL_LOG_INFO, "[%s,%d]" fmt, "PrintAVCodecParameters", __LINE__, __VA_ARGS__)

void PrintAVCodecParameters(const AVCodecParameters* par) {
  QOR_PAR_LOG("%s", "----------------------------AVCodecParameters-------------------------start");
  if (!par) {
    QOR_PAR_LOG("%s", "----------------------------AVCodecParameters-------------------------end");
    return;
  }
  QOR_PAR_LOG("codec_type = %d", static_cast<int>(par->codec_type));
  QOR_PAR_LOG("codec_id = %d", static_cast<int>(par->codec_id));
  QOR_PAR_LOG("codec_tag = %u", par->codec_tag);
  QOR_PAR_LOG("bit_rate = %lld", static_cast<long long>(par->bit_rate));
  QOR_PAR_LOG("bits_per_coded_sample = %d", par->bits_per_coded_sample);
  QOR_PAR_LOG("bits_per_raw_sample = %d", par->bits_per_raw_sample);
  QOR_PAR_LOG("profile = %d", par->profile);
  QOR_PAR_LOG("level = %d", par->level);
  switch (par->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
      QOR_PAR_LOG("format = %d", par->format);
      QOR_PAR_LOG("width = %d", par->width);
      QOR_PAR_LOG("height = %d", par->height);
      QOR_PAR_LOG("field_order = %d", static_cast<int>(par->field_order));
      QOR_PAR_LOG("color_range = %d", static_cast<int>(par->color_range));
      QOR_PAR_LOG("color_primaries = %d", static_cast<int>(par->color_primaries));
      QOR_PAR_LOG("color_trc = %d", static_cast<int>(par->color_trc));
      QOR_PAR_LOG("color_space = %d", static_cast<int>(par->color_space));
      QOR_PAR_LOG("chroma_location = %d", static_cast<int>(par->chroma_location));
      QOR_PAR_LOG("sample_aspect_ratio.num = %d", par->sample_aspect_ratio.num);
      QOR_PAR_LOG("sample_aspect_ratio.den = %d", par->sample_aspect_ratio.den);
      QOR_PAR_LOG("video_delay = %d", par->video_delay);
      break;
    case AVMEDIA_TYPE_AUDIO:
      QOR_PAR_LOG("format = %d", par->format);
      // FFmpeg 5.1 keeps the layout in ch_layout; the mask is the value a
      // native-order layout carries (0 for unspecified or custom orders).
      QOR_PAR_LOG("channel_layout = %u",
                  static_cast<unsigned>(par->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? par->ch_layout.u.mask : 0));
      QOR_PAR_LOG("channels = %d", par->ch_layout.nb_channels);
      QOR_PAR_LOG("sample_rate = %d", par->sample_rate);
      QOR_PAR_LOG("block_align = %d", par->block_align);
      QOR_PAR_LOG("frame_size = %d", par->frame_size);
      QOR_PAR_LOG("initial_padding = %d", par->initial_padding);
      QOR_PAR_LOG("trailing_padding = %d", par->trailing_padding);
      QOR_PAR_LOG("seek_preroll = %d", par->seek_preroll);
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      QOR_PAR_LOG("width = %d", par->width);
      QOR_PAR_LOG("height = %d", par->height);
      break;
    default:
      break;
  }
  QOR_PAR_LOG("%s", "extradata:");
  printData(par->extradata, par->extradata_size, 200);
  QOR_PAR_LOG("%s", "----------------------------AVCodecParameters-------------------------end");
}
