// Temporary: the stream item as the decoders use it, until the plug-in's own
// item header is merged in.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

struct NaluInfo {
  NaluInfo(int32_t type_, int32_t frameIndex_, bool isKeyFrame_, const uint8_t* bytes, int32_t size, int64_t pts_,
           uint8_t codecId_)
      : type(type_), frameIndex(frameIndex_), isKeyFrame(isKeyFrame_), pts(pts_), codecId(codecId_) {
    if (bytes && size > 0) data.assign(bytes, bytes + size);
  }
  int32_t type;
  int32_t frameIndex;
  bool isKeyFrame;
  int64_t pts;
  uint8_t codecId;
  std::vector<uint8_t> data;
};
