// HEVC sequence parameter set reader: finds the SPS in Annex-B data and reads
// the picture size, profile and level without a decoder.
//
// Compiled into QorReceiver (its FFmpeg reader fills in a size FFmpeg did not
// report) and into Tidewire (its reader and dispatcher). Allocation-free; works
// in place over the caller's bytes, which must stay valid during the call. Any
// thread; no shared state.
#pragma once
#include <cstdint>

#include "common/nal_bit_reader.h"

// The picture a decoder outputs is the coded picture cut to the SPS's
// conformance window: an encoder that codes in blocks of 16 codes a 2280-row
// picture as 2288 rows and marks the last 8 as outside the picture. Sizes,
// textures and what the host is told are the picture's; the coded size is
// kept for diagnostics.
struct HEVC_SpsInfo {
  uint32_t width = 0;          // picture width: pic_width_in_luma_samples less the window
  uint32_t height = 0;         // picture height
  uint32_t profile_idc = 0;
  uint32_t level_idc = 0;
  uint32_t coded_width = 0;    // pic_width_in_luma_samples
  uint32_t coded_height = 0;   // pic_height_in_luma_samples
};

// The picture size of a coded size cut by conformance-window offsets (in
// chroma units of `chromaFormatIdc`, scaled as H.265 7.4.3.2 gives). A window
// that leaves no picture is ignored, as FFmpeg's decoder ignores it: the
// coded size stands.
void ApplyHEVC_ConformanceWindow(uint32_t chromaFormatIdc, bool separateColourPlanes, uint32_t left,
                                 uint32_t right, uint32_t top, uint32_t bottom, uint32_t* width, uint32_t* height);

// The first byte of the SPS NAL unit (its NAL header) found after a 4-byte
// start code 00 00 00 01 in `data`, or null. A later SPS replaces an earlier
// one. `length` gets the number of bytes from that pointer to the next 4-byte
// start code of a non-SPS unit, or 0 when none follows (callers then treat
// the SPS as not found). 3-byte start codes are not recognised. Data shorter
// than 6 bytes: null and 0.
const uint8_t* FindHEVC_Sps(const uint8_t* data, int size, int* length);

// Parses an SPS NAL unit (from its 2-byte NAL header on). False for fewer than
// 20 bytes, more than 7 sub-layers, sps_seq_parameter_set_id above 15,
// chroma_format_idc above 3, luma and chroma bit depths that differ, and for
// an SPS that ends before those fields. Fields are written as they are parsed
// (the sizes once the conformance window is read): a refusal leaves the ones
// not yet reached as the caller set them.
bool ParseHEVC_Sps(const uint8_t* sps, int length, HEVC_SpsInfo* info);

// ParseHEVC_Sps's result; on success the picture width and height are written.
bool GetHEVC_SpsSize(const uint8_t* sps, int length, int* width, int* height);
