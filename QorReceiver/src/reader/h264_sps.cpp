#include "reader/h264_sps.h"

#include <cstddef>
#include <vector>

#include "common/nal_bit_reader.h"

namespace {

// Profiles whose SPS carries chroma_format_idc, bit depths and scaling lists.
bool HasChromaFields(uint32_t profileIdc) {
  switch (profileIdc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135: case 144:
      return true;
    default:
      return false;
  }
}

void SkipScalingList(NalBitReader& bits, int size) {
  int32_t last = 8;
  int32_t next = 8;
  for (int j = 0; j < size && !bits.overrun; ++j) {
    if (next != 0) {
      // delta_scale is -128..127 in a valid stream; any value stays defined.
      int64_t delta = bits.ReadSE();
      next = static_cast<int32_t>(((last + delta) % 256 + 256) % 256);
    }
    if (next != 0) last = next;
  }
}

}  // namespace

int32_t ReadSignedExpGolomb(const uint8_t* data, uint32_t length, uint32_t* bitPosition) {
  if (!data || !bitPosition) return 0;
  // Past the end: 0, and the position stays where it is.
  if (*bitPosition >= static_cast<uint64_t>(length) * 8) return 0;
  NalBitReader bits(data, static_cast<int32_t>(length), false);
  bits.SeekToBit(*bitPosition);
  const int32_t value = bits.ReadSE();
  *bitPosition = static_cast<uint32_t>(bits.BitPosition());
  return value;
}

namespace {

// What the parse reads beyond the coded size: the cropping window and the
// fields that give its units.
struct SpsFields {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  uint32_t chromaArrayType = 1;  // 4:2:0 unless the SPS says otherwise
  uint32_t frameMbsOnly = 1;
  uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
};

int ParseSpsFields(const uint8_t* data, uint32_t length, SpsFields* out) {
  if (!data || length < 1) return 0;

  // Emulation prevention removed on a private copy: a 03 after two 00 bytes
  // of the copy as it stands is dropped, and the byte that moves into its
  // place is not examined.
  std::vector<uint8_t> rbsp(data, data + length);
  for (std::size_t i = 2; i < rbsp.size(); ++i) {
    if (rbsp[i] == 0x03 && rbsp[i - 1] == 0 && rbsp[i - 2] == 0) rbsp.erase(rbsp.begin() + static_cast<long>(i));
  }
  if ((rbsp[0] & 0x1F) != 7) return 0;
  if (rbsp.size() < 4) return 0;

  // The copy is an RBSP already: read as it stands.
  NalBitReader bits(rbsp.data(), static_cast<int32_t>(rbsp.size()), false);
  bits.ReadBits(32);  // the NAL header, profile_idc, constraint flags, level_idc
  uint32_t profileIdc = rbsp[1];
  bits.ReadUE();  // seq_parameter_set_id
  if (HasChromaFields(profileIdc)) {
    uint32_t chromaFormatIdc = bits.ReadUE();
    out->chromaArrayType = chromaFormatIdc;
    if (chromaFormatIdc == 3 && bits.ReadBit()) out->chromaArrayType = 0;  // separate_colour_plane_flag
    bits.ReadUE();                             // bit_depth_luma_minus8
    bits.ReadUE();                             // bit_depth_chroma_minus8
    bits.ReadBit();                            // qpprime_y_zero_transform_bypass_flag
    if (bits.ReadBit()) {                      // seq_scaling_matrix_present_flag
      int lists = chromaFormatIdc != 3 ? 8 : 12;
      for (int i = 0; i < lists && !bits.overrun; ++i) {
        if (bits.ReadBit()) SkipScalingList(bits, i < 6 ? 16 : 64);
      }
    }
  }
  bits.ReadUE();  // log2_max_frame_num_minus4
  uint32_t pocType = bits.ReadUE();
  if (pocType == 0) {
    bits.ReadUE();  // log2_max_pic_order_cnt_lsb_minus4
  } else if (pocType == 1) {
    bits.ReadBit();  // delta_pic_order_always_zero_flag
    bits.ReadSE();   // offset_for_non_ref_pic
    bits.ReadSE();   // offset_for_top_to_bottom_field
    uint32_t cycle = bits.ReadUE();
    for (uint32_t i = 0; i < cycle && !bits.overrun; ++i) bits.ReadSE();
  }
  bits.ReadUE();   // max_num_ref_frames
  bits.ReadBit();  // gaps_in_frame_num_value_allowed_flag
  uint64_t widthMbs = static_cast<uint64_t>(bits.ReadUE()) + 1;
  uint64_t heightMapUnits = static_cast<uint64_t>(bits.ReadUE()) + 1;
  uint32_t frameMbsOnly = bits.ReadBit();
  if (!frameMbsOnly) bits.ReadBit();  // mb_adaptive_frame_field_flag
  if (bits.overrun) return 0;
  // A field-coded stream counts its map units in field macroblock rows.
  uint64_t w = widthMbs * 16;
  uint64_t h = heightMapUnits * 16 * (frameMbsOnly ? 1 : 2);
  if (w > UINT32_MAX || h > UINT32_MAX) return 0;
  out->width = static_cast<uint32_t>(w);
  out->height = static_cast<uint32_t>(h);
  out->frameMbsOnly = frameMbsOnly;

  bits.ReadBit();        // direct_8x8_inference_flag
  if (bits.ReadBit()) {  // frame_cropping_flag
    out->cropLeft = bits.ReadUE();
    out->cropRight = bits.ReadUE();
    out->cropTop = bits.ReadUE();
    out->cropBottom = bits.ReadUE();
    if (bits.overrun) out->cropLeft = out->cropRight = out->cropTop = out->cropBottom = 0;
  }
  if (!bits.ReadBit() || bits.overrun) return 1;  // vui_parameters_present_flag
  if (bits.ReadBit()) {                           // aspect_ratio_info_present_flag
    if (bits.ReadBits(8) == 255) bits.ReadBits(32);   // Extended_SAR: sar_width, sar_height
  }
  if (bits.ReadBit()) bits.ReadBit();  // overscan_info_present_flag, overscan_appropriate_flag
  if (bits.ReadBit()) {            // video_signal_type_present_flag
    bits.ReadBits(4);              // video_format, video_full_range_flag
    if (bits.ReadBit()) bits.ReadBits(24);  // colour description
  }
  if (bits.ReadBit()) {  // chroma_loc_info_present_flag
    bits.ReadUE();
    bits.ReadUE();
  }
  if (!bits.ReadBit()) return 1;  // timing_info_present_flag
  uint32_t unitsInTick = bits.ReadBits(32);
  uint32_t timeScale = bits.ReadBits(32);
  if (bits.overrun || unitsInTick == 0) return 1;
  out->fps = static_cast<uint32_t>(static_cast<uint64_t>(timeScale) / (2ull * unitsInTick));
  return 1;
}

}  // namespace

int ParseH264Sps(const uint8_t* data, uint32_t length, uint32_t* width, uint32_t* height, uint32_t* fps) {
  if (fps) *fps = 0;
  SpsFields fields;
  if (!ParseSpsFields(data, length, &fields)) return 0;
  if (width) *width = fields.width;
  if (height) *height = fields.height;
  if (fps) *fps = fields.fps;
  return 1;
}

int GetH264SpsCroppedSize(const uint8_t* data, uint32_t length, uint32_t* width, uint32_t* height) {
  SpsFields f;
  if (!ParseSpsFields(data, length, &f)) return 0;
  // Crop units (H.264 7.4.2.1.1): chroma subsampling, doubled vertically for
  // field-coded streams; monochrome and separate planes count in samples.
  uint64_t unitX = (f.chromaArrayType == 1 || f.chromaArrayType == 2) ? 2 : 1;
  uint64_t unitY = (f.chromaArrayType == 1 ? 2 : 1) * (f.frameMbsOnly ? 1 : 2);
  uint64_t cropW = unitX * (static_cast<uint64_t>(f.cropLeft) + f.cropRight);
  uint64_t cropH = unitY * (static_cast<uint64_t>(f.cropTop) + f.cropBottom);
  // A window that leaves nothing is ignored, as decoders do.
  uint32_t w = cropW < f.width ? static_cast<uint32_t>(f.width - cropW) : f.width;
  uint32_t h = cropH < f.height ? static_cast<uint32_t>(f.height - cropH) : f.height;
  if (width) *width = w;
  if (height) *height = h;
  return 1;
}
