/*
 * Turns a stream's extradata into Annex-B parameter-set units for a decoder, and pulls SEI user
 * data out of key frames. DecodeSpsPPs and DecodeHEVC_VpsSpsPPs branch on the first byte. A 1 is
 * read as a configuration record through RecordRange; anything else is searched for start codes.
 * Each chosen NAL unit gets a 4-byte start code from MakeUnit before the decoder's Decode runs
 * with a null frame and pts -1. GetH26xSeiInfo parses the first SEI message of a packet, and
 * StartSeiTask runs it on its own thread over a private copy.
 */
#include "decoder/param_sets.h"

#include <cstring>
#include <memory>
#include <vector>

#include "common/ffmpeg_diagnostics.h"
#include "tamrel_logger.h"

namespace {

// The limit handed to printData for every dump here.
constexpr int kDumpLimit = 100;
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
// Largest SEI payload accepted, UUID included; it also sizes the local payload buffer (512 - 16 +
// 1 for a trailing zero).
constexpr int kSeiPayloadMax = 512;
constexpr int kSeiUuidSize = 16;

// Bounded big-endian reader over a configuration record; reads past the end
// set `failed` and return 0.
struct RecordRange {
  const uint8_t* data;
  int size;
  int pos = 0;
  // Never cleared once set, so callers can read on and check it once at the end.
  bool failed = false;

  uint32_t U8() {
    if (pos + 1 > size) {
      failed = true;
      return 0;
    }
    return data[pos++];
  }
  uint32_t U16() {
    uint32_t hi = U8();
    // First byte high; example: 01 2C gives 300. A short read makes the missing byte 0 and sets
    // failed.
    return (hi << 8) | U8();
  }
  // Last of `count` length-prefixed units; `unit` is left empty for 0.
  void LastUnit(uint32_t count, const uint8_t** unit, int* unitSize) {
    *unit = nullptr;
    *unitSize = 0;
    // Each unit is a 16-bit length and then that many bytes, and earlier units are skipped.
    // Example: count 2 with lengths 10 and 4 leaves unit on the second, size 4, and pos past both.
    for (uint32_t i = 0; i < count && !failed; ++i) {
      int length = static_cast<int>(U16());
      // Comparing against the bytes left keeps unit inside the record; on failure pos stays before
      // the unit.
      if (failed || length > size - pos) {
        failed = true;
        return;
      }
      *unit = data + pos;
      *unitSize = length;
      pos += length;
    }
  }
};

std::vector<uint8_t> MakeUnit(const uint8_t* nal, int size) {
  // An absent or empty NAL gives a 4-byte unit holding only the start code.
  std::vector<uint8_t> unit(kStartCode, kStartCode + 4);
  if (nal && size > 0) unit.insert(unit.end(), nal, nal + size);
  return unit;
}

// Callers make sure 4 (or 3) bytes exist at p.
bool IsStartCode4(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1; }
bool IsStartCode3(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

}  // namespace

int DecodeSpsPPs(IQorDecoder* decoder, const uint8_t* config, int size) {
  static const char kFunc[] = "DecodeSpsPPs";
  if (!decoder || !config || size <= 0) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "parse sps pps failed");
    return -1;
  }
  printData(config, size, kDumpLimit);
  std::vector<uint8_t> spsUnit;
  std::vector<uint8_t> ppsUnit;
  if (config[0] == 1) {
    // AVC decoder configuration record.
    RecordRange record{config, size};
    // In avcC bytes 0 to 4 are version, profile, compatibility, level and the length-size byte;
    // the low 5 bits of byte 5 count the SPS units.
    record.pos = 5;
    uint32_t spsCount = record.U8() & 31;
    const uint8_t* sps;
    int spsSize;
    record.LastUnit(spsCount, &sps, &spsSize);
    // The PPS count is the whole byte right after the SPS units.
    uint32_t ppsCount = record.U8();
    const uint8_t* pps;
    int ppsSize;
    record.LastUnit(ppsCount, &pps, &ppsSize);
    // One check covers both reads: a short record at any point leaves failed set.
    if (record.failed) {
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "parse sps pps failed");
      printData(config, size, kDumpLimit);
      return -1;
    }
    spsUnit = MakeUnit(sps, spsSize);
    ppsUnit = MakeUnit(pps, ppsSize);
  } else {
    // Annex-B: start code, SPS, start code, PPS.
    int second = -1;
    int codeLength = 0;
    // Five bytes guarantee a header byte after a 4-byte code; the second-code search starts at 4,
    // past the first code.
    if (size >= 5 && (IsStartCode4(config) || IsStartCode3(config))) {
      // 4-byte codes are sought first, so a 00 00 00 01 is not matched one byte late as 00 00 01.
      for (int p = 4; p + 4 <= size; ++p) {
        if (IsStartCode4(config + p)) {
          second = p;
          codeLength = 4;
          break;
        }
      }
      if (second < 0) {
        for (int p = 4; p + 3 <= size; ++p) {
          if (IsStartCode3(config + p)) {
            second = p;
            codeLength = 3;
            break;
          }
        }
      }
    }
    if (second < 0) {
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "parse sps pps failed");
      printData(config, size, kDumpLimit);
      return -1;
    }
    int spsStart;
    // 7 is the H.264 SPS type. Example: 00 00 00 01 67 with 4-byte codes gives spsStart 4.
    if ((config[codeLength] & 31) == 7) {
      spsStart = codeLength;
    } else if (codeLength == 4) {
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "QOR_REC_ERR_INVALID_PARAMS");
      return -10;
    } else {
      spsStart = 4;  // a 4-byte start code first, 3-byte codes after it
    }
    int spsSize = second - spsStart;
    if (spsSize < 0) spsSize = 0;
    spsUnit = MakeUnit(config + spsStart, spsSize);
    // The PPS runs from after the second code to the end of the data, including any later units.
    ppsUnit = MakeUnit(config + second + codeLength, size - second - codeLength);
  }
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "sps :");
  printData(spsUnit.data(), static_cast<int>(spsUnit.size()), kDumpLimit);
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "pps :");
  printData(ppsUnit.data(), static_cast<int>(ppsUnit.size()), kDumpLimit);
  // The SPS call's result is not checked; only the PPS call's result is returned.
  decoder->Decode(nullptr, spsUnit.data(), static_cast<int>(spsUnit.size()), -1);
  int r = decoder->Decode(nullptr, ppsUnit.data(), static_cast<int>(ppsUnit.size()), -1);
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "DecodeSpsPPs() over");
  return r;
}

int DecodeHEVC_VpsSpsPPs(IQorDecoder* decoder, const uint8_t* config, int size) {
  static const char kFunc[] = "DecodeHEVC_VpsSpsPPs";
  if (!decoder || !config || size <= 0) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "no find hevc of flag");
    return -1;
  }
  printData(config, size, kDumpLimit);
  std::vector<uint8_t> vps, sps, pps;  // NAL units without start codes
  if (config[0] == 1) {
    // HEVC decoder configuration record at fixed places: the first array's
    // unit count ends at byte 25, its units start at 26.
    RecordRange record{config, size};
    // Bytes 24 and 25 are read as one value, masked to its low 5 bits; byte 23 is passed over.
    record.pos = 24;
    const uint8_t* unit;
    int unitSize;
    uint32_t count = record.U16() & 31;
    record.LastUnit(count, &unit, &unitSize);
    // A failed read or a count of 0 leaves the unit empty, and reading goes on to the single check
    // below.
    if (!record.failed && unit) vps.assign(unit, unit + unitSize);
    // The arrays are taken as VPS, SPS and PPS in that order; their type bytes are read past, not
    // compared.
    record.U8();  // array type
    count = record.U16();
    record.LastUnit(count, &unit, &unitSize);
    if (!record.failed && unit) sps.assign(unit, unit + unitSize);
    record.U8();
    count = record.U16();
    record.LastUnit(count, &unit, &unitSize);
    if (!record.failed && unit) pps.assign(unit, unit + unitSize);
    if (record.failed) {
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "hevc decoder configuration record is truncated");
      return -1;
    }
  } else {
    int codes[3];
    int found = 0;
    // p += 2 plus the loop's ++p resumes after the code's 01. A leading 00 00 00 01 matches at its
    // second byte.
    for (int p = 0; p + 3 <= size && found < 3; ++p) {
      if (IsStartCode3(config + p)) {
        codes[found++] = p;
        p += 2;
      }
    }
    if (found < 3) {
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "no find hevc of flag");
      return -1;
    }
    // A unit ends where the next start code begins; a 00 in front of that
    // 00 00 01 belongs to a 4-byte start code.
    auto unitEnd = [&](int next) { return next > 0 && config[next - 1] == 0 ? next - 1 : next; };
    const int begins[3] = {codes[0] + 3, codes[1] + 3, codes[2] + 3};
    const int ends[3] = {unitEnd(codes[1]), unitEnd(codes[2]), size};
    const int expected[3] = {64, 66, 68};  // (header & 126): VPS 32, SPS 33, PPS 34
    std::vector<uint8_t>* units[3] = {&vps, &sps, &pps};
    for (int k = 0; k < 3; ++k) {
      int length = ends[k] - begins[k];
      // Adjacent codes give an empty unit, which MakeUnit turns into a bare start code.
      if (length <= 0) continue;
      // Example: header 0x42 & 126 is 66, an SPS; the mask drops the low bit, which is not part of
      // the type.
      if ((config[begins[k]] & 126) == expected[k]) {
        units[k]->assign(config + begins[k], config + ends[k]);
      } else {
        // A unit of the wrong type keeps its length but holds zeros.
        units[k]->assign(static_cast<size_t>(length), 0);
      }
    }
  }
  std::vector<uint8_t> vpsUnit = MakeUnit(vps.data(), static_cast<int>(vps.size()));
  std::vector<uint8_t> spsUnit = MakeUnit(sps.data(), static_cast<int>(sps.size()));
  std::vector<uint8_t> ppsUnit = MakeUnit(pps.data(), static_cast<int>(pps.size()));
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "vps :");
  printData(vpsUnit.data(), static_cast<int>(vpsUnit.size()), kDumpLimit);
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "sps :");
  printData(spsUnit.data(), static_cast<int>(spsUnit.size()), kDumpLimit);
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "pps :");
  printData(ppsUnit.data(), static_cast<int>(ppsUnit.size()), kDumpLimit);
  std::vector<uint8_t> joined;
  joined.reserve(vpsUnit.size() + spsUnit.size() + ppsUnit.size());
  joined.insert(joined.end(), vpsUnit.begin(), vpsUnit.end());
  joined.insert(joined.end(), spsUnit.begin(), spsUnit.end());
  joined.insert(joined.end(), ppsUnit.begin(), ppsUnit.end());
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "vpsspspps :");
  printData(joined.data(), static_cast<int>(joined.size()), kDumpLimit);
  int r = decoder->Decode(nullptr, joined.data(), static_cast<int>(joined.size()), -1);
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "DecodeHEVC_VpsSpsPPs() over");
  return r;
}

int GetH26xSeiInfo(const uint8_t* data, int size, int codecId, QorSeiInfoCallback callback, void* userData,
                   int sdkObject) {
  static const char kFunc[] = "GetH26xSeiInfo";
  // Fewer than 3 bytes cannot hold a start code.
  if (!data || size < 3) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "Don't find sei frame. codeId:%d", codecId);
    return -1;
  }
  int message = -1;
  // i is the last byte of a 00 00 01 start code; the NAL header follows it.
  for (int i = 2; i + 1 < size; ++i) {
    if (data[i - 2] != 0 || data[i - 1] != 0 || data[i] != 1) continue;
    uint8_t header = data[i + 1];
    if (codecId == 0) {
      // The low 5 bits of the one-byte H.264 header are the type; 6 is SEI.
      if ((header & 31) == 6) {
        TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "get sei frame:%d", header & 31);
        message = i + 2;
        break;
      }
    } else if (((header >> 1) & 63) == 39) {
      TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "nul_type:%d", (header >> 1) & 63);
      message = i + 3;  // after the 2-byte NAL header
      break;
    }
  }
  // message reaches size when the NAL header ends the data.
  if (message < 0 || message >= size) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "Don't find sei frame. codeId:%d", codecId);
    return -1;
  }
  int p = message;
  // Only the first message's type is checked, as one byte: a type written with FF extension bytes
  // never equals 5.
  if (data[p++] != 5) {
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "find sei frame,sei_type isn't 0x05");
    return -1;
  }
  // payloadSize: each FF byte counts 255, and so does the first other byte's value.
  int payloadSize = 0;
  // Example: FF 0A gives 255 + 10 = 265. The 512 check runs after each byte, so a long FF run
  // stops early.
  while (true) {
    if (p >= size) {
      TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "sei payload size runs past the packet");
      return -1;
    }
    uint8_t b = data[p++];
    payloadSize += b;
    if (payloadSize > kSeiPayloadMax) {
      TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "sei frame lenth exceeds 512");
      return -1;
    }
    if (b != 0xFF) break;
  }
  // The payload must hold the 16-byte UUID and lie wholly within the data after the size bytes.
  if (payloadSize < kSeiUuidSize || payloadSize > size - p) {
    TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "sei payload size %d does not fit the message", payloadSize);
    return -1;
  }
  int userSize = payloadSize - kSeiUuidSize;
  uint8_t payload[kSeiPayloadMax - kSeiUuidSize + 1];
  // The UUID is skipped; a userSize of 0 copies nothing.
  if (userSize > 0) std::memcpy(payload, data + p + kSeiUuidSize, static_cast<size_t>(userSize));
  // The zero byte is not counted in the size given to the callback.
  payload[userSize] = 0;
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "GetH26xSeiInfo seiInfo:%.*s seiLenth:%d", userSize,
             reinterpret_cast<const char*>(payload), payloadSize);
  // 0 is returned whether or not a callback is set.
  if (callback) callback(userData, sdkObject, payload, userSize);
  return 0;
}

std::future<int> StartSeiTask(const uint8_t* data, int size, int codecId, QorSeiInfoCallback callback,
                              void* userData, int sdkObject) {
  // The lambda shares this copy, so the bytes live until the task ends, whatever happens to data.
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  if (data && size > 0) bytes->assign(data, data + size);
  return std::async(std::launch::async, [bytes, codecId, callback, userData, sdkObject] {
    return GetH26xSeiInfo(bytes->data(), static_cast<int>(bytes->size()), codecId, callback, userData, sdkObject);
  });
}
