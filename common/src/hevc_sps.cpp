#include "common/hevc_sps.h"

namespace {
constexpr int kHevcSpsNalType = 33;
constexpr int kMinSpsLength = 20;
constexpr int kMaxSubLayersMinus1 = 6;  // the flag arrays below hold 6 entries
}  // namespace

const uint8_t* FindHEVC_Sps(const uint8_t* data, int size, int* length) {
  if (length) *length = 0;
  if (!data || size < 6) return nullptr;
  const uint8_t* sps = nullptr;
  // p + 4 (the NAL header) stays inside the data: p < size - 5.
  for (int p = 0; p < size - 5; ++p) {
    if (data[p] != 0 || data[p + 1] != 0 || data[p + 2] != 0 || data[p + 3] != 1) continue;
    int type = (data[p + 4] & 0x7F) >> 1;
    if (type == kHevcSpsNalType) {
      sps = data + p + 4;
    } else if (sps) {
      if (length) *length = static_cast<int>(data + p - sps);
      return sps;
    }
  }
  return sps;
}

bool ParseHEVC_Sps(const uint8_t* sps, int length, HEVC_SpsInfo* info) {
  if (!sps || !info || length < kMinSpsLength) return false;
  NalBitReader reader(sps + 2, length - 2);  // after the 2-byte NAL unit header

  reader.ReadBits(4);  // sps_video_parameter_set_id
  uint32_t maxSubLayersMinus1 = reader.ReadBits(3);
  if (maxSubLayersMinus1 > kMaxSubLayersMinus1) return false;
  reader.ReadBits(1);  // sps_temporal_id_nesting_flag

  // profile_tier_level(1, sps_max_sub_layers_minus1)
  reader.ReadBits(2);  // general_profile_space
  reader.ReadBits(1);  // general_tier_flag
  info->profile_idc = reader.ReadBits(5);
  reader.ReadBits(32);  // general_profile_compatibility_flag[32]
  reader.ReadBits(4);   // progressive, interlaced, non-packed, frame-only
  reader.ReadBits(43);  // constraint flags and reserved bits
  reader.ReadBits(1);   // general_inbld_flag / reserved
  info->level_idc = reader.ReadBits(8);
  bool profilePresent[kMaxSubLayersMinus1] = {};
  bool levelPresent[kMaxSubLayersMinus1] = {};
  for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    profilePresent[i] = reader.ReadBit() != 0;
    levelPresent[i] = reader.ReadBit() != 0;
  }
  if (maxSubLayersMinus1 > 0) {
    for (uint32_t i = maxSubLayersMinus1; i < 8; ++i) reader.ReadBits(2);  // reserved_zero_2bits
  }
  for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    if (profilePresent[i]) reader.ReadBits(88);
    if (levelPresent[i]) reader.ReadBits(8);
  }

  uint32_t spsId = reader.ReadUE();
  if (reader.overrun || spsId > 15) return false;
  uint32_t chromaFormatIdc = reader.ReadUE();
  if (reader.overrun || chromaFormatIdc > 3) return false;
  bool separateColourPlanes = chromaFormatIdc == 3 && reader.ReadBit() != 0;

  uint32_t codedWidth = reader.ReadUE();
  uint32_t codedHeight = reader.ReadUE();
  uint32_t window[4] = {0, 0, 0, 0};  // left, right, top, bottom
  if (reader.ReadBit()) {             // conformance_window_flag
    for (uint32_t& offset : window) offset = reader.ReadUE();
  }
  if (reader.overrun) return false;
  uint32_t width = codedWidth, height = codedHeight;
  ApplyHEVC_ConformanceWindow(chromaFormatIdc, separateColourPlanes, window[0], window[1], window[2], window[3],
                              &width, &height);
  info->coded_width = codedWidth;
  info->coded_height = codedHeight;
  info->width = width;
  info->height = height;

  uint32_t bitDepthLumaMinus8 = reader.ReadUE();
  uint32_t bitDepthChromaMinus8 = reader.ReadUE();
  if (reader.overrun) return false;
  return bitDepthLumaMinus8 == bitDepthChromaMinus8;
}

void ApplyHEVC_ConformanceWindow(uint32_t chromaFormatIdc, bool separateColourPlanes, uint32_t left,
                                 uint32_t right, uint32_t top, uint32_t bottom, uint32_t* width, uint32_t* height) {
  // SubWidthC and SubHeightC: 4:2:0 halves both, 4:2:2 the width only;
  // monochrome, 4:4:4 and separately coded planes count in luma samples.
  const bool chroma = !separateColourPlanes && (chromaFormatIdc == 1 || chromaFormatIdc == 2);
  const uint64_t subWidth = chroma ? 2 : 1;
  const uint64_t subHeight = chroma && chromaFormatIdc == 1 ? 2 : 1;
  const uint64_t cutX = subWidth * (uint64_t{left} + right);
  const uint64_t cutY = subHeight * (uint64_t{top} + bottom);
  if (cutX >= *width || cutY >= *height) return;
  *width -= static_cast<uint32_t>(cutX);
  *height -= static_cast<uint32_t>(cutY);
}

bool GetHEVC_SpsSize(const uint8_t* sps, int length, int* width, int* height) {
  HEVC_SpsInfo info;
  if (!ParseHEVC_Sps(sps, length, &info)) return false;
  if (width) *width = static_cast<int>(info.width);
  if (height) *height = static_cast<int>(info.height);
  return true;
}
