/*
 * Copies each read unit's payload into a new owned item appended to a batch, and keeps one
 * process-wide frame counter that every camera reader advances through the same atomic.
 */
#include "stream/nalu_info.h"

#include <atomic>

namespace {
std::atomic<uint32_t> g_frameCounter{0};
}

NaluInfo::NaluInfo(int32_t type, int32_t frameIndex, bool isKeyFrame, const uint8_t* bytes, int32_t size,
                   int64_t pts, uint8_t codecId)
    : type(type), frameIndex(frameIndex), isKeyFrame(isKeyFrame), pts(pts), codecId(codecId) {
  if (bytes && size > 0) data.assign(bytes, bytes + size);
}

void AddNalu(NaluBatch& batch, int32_t type, int32_t frameIndex, bool isKeyFrame, const uint8_t* bytes,
             int32_t size, int64_t pts, uint8_t codecId) {
  batch.push_back(std::make_unique<NaluInfo>(type, frameIndex, isKeyFrame, bytes, size, pts, codecId));
}

int32_t NextZerinFrameNumber() {
  uint32_t current = g_frameCounter.load(std::memory_order_relaxed);
  uint32_t next;
  // When the exchange fails, compare_exchange_weak reloads current, so next is recomputed from the
  // value another thread stored; from 0xFFFFFFFF, next wraps to 0 and is bumped to 1.
  do {
    next = current + 1;
    if (next == 0) next = 1;
  } while (!g_frameCounter.compare_exchange_weak(current, next, std::memory_order_relaxed));
  return static_cast<int32_t>(next);
}

int32_t CurrentZerinFrameNumber() { return static_cast<int32_t>(g_frameCounter.load(std::memory_order_relaxed)); }

void SetZerinFrameNumberForTest(int32_t value) {
  g_frameCounter.store(static_cast<uint32_t>(value), std::memory_order_relaxed);
}
