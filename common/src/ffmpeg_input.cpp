#include "common/ffmpeg_input.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include "common/hevc_sps.h"

namespace qor_common {

bool HasZerinLiveSignature(const uint8_t* data, int size) {
  return data && size >= static_cast<int>(sizeof kZerinLiveSignature) &&
         std::memcmp(data, kZerinLiveSignature, sizeof kZerinLiveSignature) == 0;
}

bool HevcPictureSize(const uint8_t* data, int size, int* width, int* height) {
  int length = 0;
  const uint8_t* sps = FindHEVC_Sps(data, size, &length);
  int w = 0, h = 0;
  if (!sps || length < 1 || !GetHEVC_SpsSize(sps, length, &w, &h)) return false;
  if (w <= 0 || h <= 0 || w > kMaxPictureSide || h > kMaxPictureSide) return false;
  *width = w;
  *height = h;
  return true;
}

int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

bool InterruptClock::Expired(int timeoutSeconds, int64_t now, int64_t* elapsed) const {
  if (!m_bCheckTimeout) return false;
  const int64_t spent = now - m_lastTime;
  if (elapsed) *elapsed = spent;
  return spent >= timeoutSeconds;
}

std::string FFmpegErrorText(int code) {
  char text[1024];
  av_strerror(code, text, sizeof text);
  return text;
}

int MetadataInt(const AVDictionaryEntry* entry) { return entry && entry->value ? std::atoi(entry->value) : -1; }

bool TlsVerifyWanted() {
  const char* setting = std::getenv("QOR_TLS_VERIFY");
  return !(setting && std::strcmp(setting, "0") == 0);
}

void AddTlsVerifyOptions(AVDictionary** options) {
  if (!TlsVerifyWanted()) return;
  av_dict_set(options, "tls_verify", "1", 0);
  av_dict_set(options, "ca_file", kSystemCaFile, 0);
}

}  // namespace qor_common
