// H.264 sequence parameter set parser of the plug-in: the picture size after
// cropping (which becomes the size of the sub-stream decoders and their
// textures), profile, level and the VUI frame rate.
//
// Called on the read thread by the camera-path dispatch; keeps no state, so
// any thread may call it. The caller's bytes are never changed.
#pragma once
#include <cstdint>

namespace tidewire {

struct H264SpsInfo {
  uint32_t profile = 0;  // profile_idc
  uint32_t level = 0;    // level_idc
  uint32_t width = 0;    // luma samples after cropping
  uint32_t height = 0;
  uint32_t fps = 0;      // written only when the VUI carries usable timing
};

// `data` starts with the SPS NAL header byte (0x67), no start code. Returns 1
// when the bytes were parsed as an SPS, 0 for a null pointer, a count of 0 or
// less, or a NAL type other than 7 (the record is then left untouched).
//
// A unit that ends early still parses: every field read after the end reads
// as 0. Width and height use 32-bit unsigned arithmetic as the syntax gives
// them, so a nonsensical crop wraps; callers validate the size before using
// it. fps = time_scale / num_units_in_tick in single precision, truncated,
// halved when fixed_frame_rate_flag is set; a zero tick leaves fps alone.
int ParseH264Sps(const uint8_t* data, int size, H264SpsInfo* info);

}  // namespace tidewire
