// H.264 sequence parameter set parser of the player core: coded picture size
// and a whole-number frame rate, for the raw TCP camera reader, whose stream
// carries no other description. Any thread; no shared state.
#pragma once
#include <cstdint>

// `data` is the SPS NAL unit from its 1-byte NAL header on (no start code);
// the caller's bytes are not changed (emulation prevention is removed on a
// private copy). Returns 1 when parsed: width = macroblock columns x 16,
// height = frame height in macroblocks x 16 (map units doubled for field-coded
// streams; no cropping), fps = time_scale / (2 x num_units_in_tick) truncated,
// 0 without VUI timing. Returns 0 for a NAL type other than 7 and for an SPS
// that ends before the fields it needs; width and height are then untouched,
// fps is 0.
int ParseH264Sps(const uint8_t* data, uint32_t length, uint32_t* width, uint32_t* height, uint32_t* fps);

// The picture size a decoder delivers for this SPS: the coded size less the
// frame-cropping window (1920 x 1080 for a stream coded as 1920 x 1088).
// Same input and result as ParseH264Sps; a window that would leave no
// picture is ignored.
int GetH264SpsCroppedSize(const uint8_t* data, uint32_t length, uint32_t* width, uint32_t* height);

// se(v) at *bitPosition (bits from the first byte, most significant first);
// moves the position past the code. 0 -> 0, 1 -> 1, 2 -> -1, 3 -> 2, 4 -> -2.
int32_t ReadSignedExpGolomb(const uint8_t* data, uint32_t length, uint32_t* bitPosition);
