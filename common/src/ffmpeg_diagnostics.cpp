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
  TAMREL_LOG(TAMREL_LOG_INFO, "ffp_log_callback", "ff_log:%s", masked.c_str());
}

void ffp_log_put_back() {
  t_askingWhoLogs = true;
  t_answered = false;
  av_log(nullptr, AV_LOG_TRACE, "%s", "");
  t_askingWhoLogs = false;
  if (t_answered) av_log_set_callback(av_log_default_callback);
}

void printData(const uint8_t* data, int size, int limit) {
  TAMREL_LOG(TAMREL_LOG_INFO, "printData", ">--------------------data----------------------\n");
  TAMREL_LOG(TAMREL_LOG_INFO, "printData", "data_size = %d \n", size);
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
  TAMREL_LOG(TAMREL_LOG_INFO, "printData", "%s", text.data());
  TAMREL_LOG(TAMREL_LOG_INFO, "printData", "--------------------data----------------------<\n");
}

void PrintAVCodecParameters(const AVCodecParameters* par) {
  static const char kFunc[] = "PrintAVCodecParameters";
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "----------------------------AVCodecParameters-------------------------start");
  if (!par) {
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "----------------------------AVCodecParameters-------------------------end");
    return;
  }
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "codec_type = %d", static_cast<int>(par->codec_type));
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "codec_id = %d", static_cast<int>(par->codec_id));
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "codec_tag = %u", par->codec_tag);
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "bit_rate = %lld", static_cast<long long>(par->bit_rate));
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "bits_per_coded_sample = %d", par->bits_per_coded_sample);
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "bits_per_raw_sample = %d", par->bits_per_raw_sample);
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "profile = %d", par->profile);
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "level = %d", par->level);
  switch (par->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "format = %d", par->format);
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "width = %d", par->width);
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "height = %d", par->height);
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "field_order = %d", static_cast<int>(par->field_order));
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "color_range = %d", static_cast<int>(par->color_range));
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "color_primaries = %d", static_cast<int>(par->color_primaries));
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "color_trc = %d", static_cast<int>(par->color_trc));
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "color_space = %d", static_cast<int>(par->color_space));
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "chroma_location = %d", static_cast<int>(par->chroma_location));
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "sample_aspect_ratio.num = %d", par->sample_aspect_ratio.num);
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "sample_aspect_ratio.den = %d", par->sample_aspect_ratio.den);
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "video_delay = %d", par->video_delay);
      break;
    case AVMEDIA_TYPE_AUDIO:
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "format = %d", par->format);
      // FFmpeg 5.1 keeps the layout in ch_layout; the mask is the value a
      // native-order layout carries (0 for unspecified or custom orders).
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "channel_layout = %u",
                 static_cast<unsigned>(par->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? par->ch_layout.u.mask : 0));
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "channels = %d", par->ch_layout.nb_channels);
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "sample_rate = %d", par->sample_rate);
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "block_align = %d", par->block_align);
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "frame_size = %d", par->frame_size);
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "initial_padding = %d", par->initial_padding);
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "trailing_padding = %d", par->trailing_padding);
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "seek_preroll = %d", par->seek_preroll);
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "width = %d", par->width);
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "height = %d", par->height);
      break;
    default:
      break;
  }
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "extradata:");
  printData(par->extradata, par->extradata_size, 200);
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "----------------------------AVCodecParameters-------------------------end");
}
