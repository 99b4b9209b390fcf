// HEVC decoder configuration record (hvcC) to Annex-B parameter sets, for
// the FFmpeg decoder's extradata. Any thread; no shared state.
#pragma once
#include <cstdint>

// Converts an hvcC record into VPS, SPS and PPS Annex-B units (each behind
// 00 00 00 01), the last unit of each of the first three arrays, taken by
// position. False for a null out, a first byte other than 1, a record whose
// arrays run past `size`, or a result that does not fit `capacity` bytes.
bool FixHEVC_VpsSpsPPs(const uint8_t* hvcc, int size, uint8_t* out, int capacity, int* outLength);
