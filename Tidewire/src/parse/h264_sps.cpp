#include "parse/h264_sps.h"

#include <cstdint>
#include <vector>

#include "common/nal_bit_reader.h"

namespace tidewire {
namespace {

// A valid SPS carries at most 255 offset_for_ref_frame values; a larger count
// comes from a corrupt unit, and reading on would only produce zeros.
constexpr uint32_t kMaxRefFramesInPocCycle = 255;

// This parser's reading rules over the common bit reader (which reads the
// unit with emulation prevention already removed): a field that would run
// past the end reads as 0 as a whole and leaves the reader at its end; ue(v)
// counts leading zeros up to a 1 bit, the end, or 32.
class SpsBits {
 public:
  explicit SpsBits(const std::vector<uint8_t>& rbsp)
      : m_reader(rbsp.data(), static_cast<int32_t>(rbsp.size()), false) {}

  bool AtEnd() const { return m_reader.AtEnd(); }

  uint32_t Bits(int n) {
    if (static_cast<uint64_t>(n) > m_reader.BitsLeft()) {
      m_reader.SeekToBit(UINT64_MAX);
      return 0;
    }
    return m_reader.ReadBits(n);
  }

  bool Flag() { return Bits(1) != 0; }

  uint32_t UE() {
    int zeros = 0;
    while (zeros < 32 && !AtEnd() && Bits(1) == 0) ++zeros;
    if (zeros == 32) return Bits(32);
    return ((1u << zeros) - 1u) + (zeros > 0 ? Bits(zeros) : 0u);
  }

  int32_t SE() { return NalBitReader::SignedExpGolomb(UE()); }

 private:
  NalBitReader m_reader;
};

bool HasChromaFormatFields(uint32_t profileIdc) {
  switch (profileIdc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

void SkipScalingList(SpsBits& bits, int size) {
  int32_t lastScale = 8;
  int32_t nextScale = 8;
  for (int j = 0; j < size; ++j) {
    if (nextScale != 0) {
      // delta_scale is -128..127 in a valid unit; wider values stay defined.
      int64_t delta = bits.SE();
      nextScale = static_cast<int32_t>(((lastScale + delta + 256) % 256 + 256) % 256);
      if (nextScale == 0) break;
    }
    lastScale = nextScale;
  }
}

}  // namespace

int ParseH264Sps(const uint8_t* data, int size, H264SpsInfo* info) {
  if (!data || !info || size <= 0) return 0;
  // Emulation prevention removed on a copy of the parser's own: every 03
  // after two 00 bytes, the count of zeros starting again after it, so
  // 00 00 03 00 03 becomes 00 00 00 03.
  std::vector<uint8_t> rbsp = RemoveEmulationPrevention(data, size);
  SpsBits bits(rbsp);

  bits.Bits(1);  // forbidden_zero_bit
  bits.Bits(2);  // nal_ref_idc
  if (bits.Bits(5) != 7) return 0;

  H264SpsInfo out = *info;  // fps survives when the VUI has no timing
  out.profile = bits.Bits(8);
  bits.Bits(8);  // six constraint flags, two reserved bits
  out.level = bits.Bits(8);
  bits.UE();  // seq_parameter_set_id

  uint32_t chromaFormatIdc = 1;
  if (HasChromaFormatFields(out.profile)) {
    chromaFormatIdc = bits.UE();
    if (chromaFormatIdc == 3) bits.Flag();  // separate_colour_plane_flag
    bits.UE();                              // bit_depth_luma_minus8
    bits.UE();                              // bit_depth_chroma_minus8
    bits.Flag();                            // qpprime_y_zero_transform_bypass_flag
    if (bits.Flag()) {                      // seq_scaling_matrix_present_flag
      int lists = chromaFormatIdc == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        if (bits.Flag()) SkipScalingList(bits, i < 6 ? 16 : 64);
      }
    }
  }

  bits.UE();  // log2_max_frame_num_minus4
  uint32_t pocType = bits.UE();
  if (pocType == 0) {
    bits.UE();  // log2_max_pic_order_cnt_lsb_minus4
  } else if (pocType == 1) {
    bits.Flag();  // delta_pic_order_always_zero_flag
    bits.SE();    // offset_for_non_ref_pic
    bits.SE();    // offset_for_top_to_bottom_field
    uint32_t cycle = bits.UE();
    if (cycle > kMaxRefFramesInPocCycle) cycle = kMaxRefFramesInPocCycle;
    for (uint32_t i = 0; i < cycle && !bits.AtEnd(); ++i) bits.SE();
  }

  bits.UE();    // max_num_ref_frames
  bits.Flag();  // gaps_in_frame_num_value_allowed_flag
  uint32_t widthMbsMinus1 = bits.UE();
  uint32_t heightMapUnitsMinus1 = bits.UE();
  uint32_t frameMbsOnly = bits.Bits(1);
  out.width = (widthMbsMinus1 + 1) * 16;
  out.height = (2 - frameMbsOnly) * (heightMapUnitsMinus1 + 1) * 16;
  if (!frameMbsOnly) bits.Flag();  // mb_adaptive_frame_field_flag
  bits.Flag();                     // direct_8x8_inference_flag

  if (bits.Flag()) {  // frame_cropping_flag
    uint32_t left = bits.UE();
    uint32_t right = bits.UE();
    uint32_t top = bits.UE();
    uint32_t bottom = bits.UE();
    uint32_t cropX = 1;
    uint32_t cropY = 2 - frameMbsOnly;
    if (chromaFormatIdc == 1) {
      cropX = 2;
      cropY = 2 * (2 - frameMbsOnly);
    } else if (chromaFormatIdc == 2) {
      cropX = 2;
    }
    out.width -= cropX * (left + right);
    out.height -= cropY * (top + bottom);
  }

  if (bits.Flag()) {    // vui_parameters_present_flag
    if (bits.Flag()) {  // aspect_ratio_info_present_flag
      if (bits.Bits(8) == 255) {
        bits.Bits(16);  // sar_width
        bits.Bits(16);  // sar_height
      }
    }
    if (bits.Flag()) bits.Flag();  // overscan_info_present_flag, overscan_appropriate_flag
    if (bits.Flag()) {             // video_signal_type_present_flag
      bits.Bits(3);                // video_format
      bits.Flag();                 // video_full_range_flag
      if (bits.Flag()) bits.Bits(24);  // colour_primaries, transfer_characteristics, matrix_coefficients
    }
    if (bits.Flag()) {  // chroma_loc_info_present_flag
      bits.UE();
      bits.UE();
    }
    if (bits.Flag()) {  // timing_info_present_flag
      uint32_t unitsInTick = bits.Bits(32);
      uint32_t timeScale = bits.Bits(32);
      bool fixedFrameRate = bits.Flag();
      if (unitsInTick != 0) {
        float rate = static_cast<float>(timeScale) / static_cast<float>(unitsInTick);
        // A rate of 2^32 or more (a tiny tick) saturates instead of overflowing.
        uint32_t fps = rate >= 4294967296.0f ? UINT32_MAX : static_cast<uint32_t>(rate);
        out.fps = fixedFrameRate ? fps / 2 : fps;
      }
    }
  }

  *info = out;
  return 1;
}

}  // namespace tidewire
