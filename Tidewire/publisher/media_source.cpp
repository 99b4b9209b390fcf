/*
 * Turns whole files of coded media into the units the publisher sends. An HEVC Annex B stream
 * becomes access units plus its first parameter sets, and an ADTS stream becomes raw AAC frames
 * plus a two-byte AudioSpecificConfig. Both splitters clear their output first and return false
 * when nothing usable came out. The file also builds the ffmpeg argument lists that produce such
 * fixtures.
 */
#include "media_source.h"

#include <cstdio>

namespace tidewire_pub {
namespace {

// Indexed by the ADTS header's 4-bit sampling-frequency index. Indexes 13 to 15 have no entry
// here.
constexpr int kSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                  22050, 16000, 12000, 11025, 8000,  7350};

// Reads 64 KiB chunks until fread returns 0. A file that cannot be opened, or is empty, gives
// false.
bool ReadAll(const std::string& path, Bytes* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  uint8_t buffer[65536];
  size_t n;
  out->clear();
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out->insert(out->end(), buffer, buffer + n);
  std::fclose(f);
  return !out->empty();
}

struct Nal {
  size_t begin;  // first byte after the start code
  size_t end;
};

// Each 00 00 01 closes the previous unit there and opens one after it; the last unit runs to the
// end of the data. A zero just before the hit is trimmed as part of a 4-byte start code, unless it
// is the unit's own first byte. For 00 00 00 01 40 01 00 00 00 01 42 the units are [4,6) and
// [10,11).
std::vector<Nal> FindNals(const Bytes& data) {
  std::vector<Nal> nals;
  size_t i = 0;
  const size_t n = data.size();
  while (i + 3 <= n) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (!nals.empty()) {
        size_t end = i;
        if (end > nals.back().begin && data[end - 1] == 0) --end;  // a 4-byte start code's leading zero
        nals.back().end = end;
      }
      nals.push_back({i + 3, n});
      i += 3;
    } else {
      ++i;
    }
  }
  return nals;
}

}  // namespace

// The type is taken from bits 1 to 6 of the first byte. A slice whose third byte has its top bit
// set is a picture's first slice. VPS, SPS, PPS, AUD (32 to 35), prefix SEI (39) or a first slice
// open a new unit, but only once the current unit holds a slice, so these units travel with the
// picture after them. Units shorter than 2 bytes are skipped, and 3-byte start codes become 4-byte
// ones.
bool SplitHevc(const Bytes& annexB, HevcStream* out) {
  out->units.clear();
  out->parameterSets.clear();
  AccessUnit current;
  bool currentHasSlice = false;
  bool haveVps = false, haveSps = false, havePps = false;
  for (const Nal& nal : FindNals(annexB)) {
    if (nal.end < nal.begin + 2) continue;
    const int type = (annexB[nal.begin] >> 1) & 0x3F;
    const bool slice = type <= 31;
    const bool firstSlice = slice && nal.end > nal.begin + 2 && (annexB[nal.begin + 2] & 0x80) != 0;
    const bool opensUnit = (type >= 32 && type <= 35) || type == 39 || firstSlice;
    if (opensUnit && currentHasSlice) {
      out->units.push_back(std::move(current));
      current = AccessUnit();
      currentHasSlice = false;
    }
    const Bytes startCode = {0, 0, 0, 1};
    current.bytes.insert(current.bytes.end(), startCode.begin(), startCode.end());
    current.bytes.insert(current.bytes.end(), annexB.begin() + static_cast<long>(nal.begin),
                         annexB.begin() + static_cast<long>(nal.end));
    if (slice) {
      currentHasSlice = true;
      // IRAP types 16 to 21 make the whole unit key.
      if (type >= 16 && type <= 21) current.key = true;
    }
    // Only the first VPS, SPS and PPS are copied into parameterSets. Every parameter set also
    // stays in its access unit.
    bool* seen = type == 32 ? &haveVps : type == 33 ? &haveSps : type == 34 ? &havePps : nullptr;
    if (seen && !*seen) {
      *seen = true;
      out->parameterSets.insert(out->parameterSets.end(), startCode.begin(), startCode.end());
      out->parameterSets.insert(out->parameterSets.end(), annexB.begin() + static_cast<long>(nal.begin),
                                annexB.begin() + static_cast<long>(nal.end));
    }
  }
  // A trailing unit without a slice, such as parameter sets alone, is discarded.
  if (currentHasSlice) out->units.push_back(std::move(current));
  return !out->units.empty();
}

bool LoadHevcFile(const std::string& path, HevcStream* out) {
  Bytes data;
  return ReadAll(path, &data) && SplitHevc(data, out);
}

bool SplitAdts(const Bytes& adts, AacStream* out) {
  out->frames.clear();
  size_t p = 0;
  // A header without the 0xFFF sync, or a frame length shorter than its header or running past the
  // data, fails the whole stream. Fewer than 7 trailing bytes are ignored. A protection_absent bit
  // of 0 means a 2-byte CRC, hence a 9-byte header, and the 13-bit length includes the header.
  while (p + 7 <= adts.size()) {
    const uint8_t* h = adts.data() + p;
    if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) return false;
    const bool crc = (h[1] & 0x01) == 0;
    const int profile = (h[2] >> 6) & 0x03;
    const int rateIndex = (h[2] >> 2) & 0x0F;
    const int channels = ((h[2] & 0x01) << 2) | (h[3] >> 6);
    const size_t frameLength = (size_t{h[3] & 0x03u} << 11) | (size_t{h[4]} << 3) | (h[5] >> 5);
    const size_t headerLength = crc ? 9 : 7;
    if (frameLength < headerLength || p + frameLength > adts.size()) return false;
    // Taken from the first header only: object type is profile + 1, then the rate index and the
    // channels. Profile 1, index 3 and 2 channels give 0x11 0x90.
    if (out->audioSpecificConfig.empty()) {
      const int objectType = profile + 1;
      out->audioSpecificConfig = {static_cast<uint8_t>((objectType << 3) | (rateIndex >> 1)),
                                  static_cast<uint8_t>(((rateIndex & 1) << 7) | (channels << 3))};
      out->sampleRate = rateIndex < 13 ? kSampleRates[rateIndex] : 0;
      out->channels = channels;
    }
    out->frames.emplace_back(h + headerLength, h + frameLength);
    p += frameLength;
  }
  return !out->frames.empty();
}

bool LoadAdtsFile(const std::string& path, AacStream* out) {
  Bytes data;
  return ReadAll(path, &data) && SplitAdts(data, out);
}

// pattern & 3 wraps any value, negatives included, into the four sources.
std::vector<std::string> HevcFixtureArgs(int pattern, int width, int height, int fps, int frames, int keyInterval) {
  static const char* kSources[4] = {"testsrc2", "smptehdbars", "rgbtestsrc", "testsrc"};
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::string source =
      std::string(kSources[pattern & 3]) + "=size=" + size + ":rate=" + std::to_string(fps);
  const std::string params = "keyint=" + std::to_string(keyInterval) + ":min-keyint=" + std::to_string(keyInterval) +
                             ":scenecut=0:bframes=0:info=0:log-level=error";
  return {"-f", "lavfi", "-i", source, "-frames:v", std::to_string(frames), "-pix_fmt", "yuv420p", "-c:v", "libx265",
          "-preset", "ultrafast", "-x265-params", params, "-f", "hevc"};
}

// std::to_string prints six decimals, so 2.5 seconds becomes duration=2.500000.
std::vector<std::string> AacFixtureArgs(double seconds) {
  return {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds), "-ac", "2",
          "-c:a", "aac", "-b:a", "128k", "-f", "adts"};
}

}  // namespace tidewire_pub
