/* The stamp the live latency bench's publisher draws into each picture: the
 * wall-clock milliseconds of the picture's making (counted from the bench's
 * base time) as kQorStampBits blocks of 8 x 16 luma pixels in the top rows,
 * least significant bit first, bright (235) for 1 and dark (16) for 0. Read
 * by the bench from the player's video callback and by the hook from
 * ffplay's texture uploads, so both players are timed by the same mark. */
#pragma once
#include <stdint.h>

#define QOR_STAMP_BITS 28
#define QOR_STAMP_BLOCK 8
#define QOR_STAMP_ROWS 16

/* `luma` is the top-left luma sample, `pitch` bytes a row, `step` bytes a
 * pixel. Samples each block in its middle. */
static inline long long QorReadStamp(const uint8_t* luma, int pitch, int step) {
  long long value = 0;
  const uint8_t* row = luma + (long)pitch * (QOR_STAMP_ROWS / 2);
  for (int bit = 0; bit < QOR_STAMP_BITS; ++bit) {
    if (row[(long)(bit * QOR_STAMP_BLOCK + QOR_STAMP_BLOCK / 2) * step] > 128) value |= 1LL << bit;
  }
  return value;
}
