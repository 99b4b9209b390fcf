#include "core/qor_records.h"

#include <climits>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/packet.h>
}

#include "tamrel_logger.h"

QorFrame* AllocFrame(int format, int width, int height) {
  if (width < 0 || height < 0) return nullptr;
  int64_t pixels = static_cast<int64_t>(width) * height;  // at most 2^62: no overflow
  int64_t bytes;
  switch (format) {
    case QOR_FRAME_YUV420P:
    case QOR_FRAME_NV12:
      bytes = pixels * 3 / 2;
      break;
    case QOR_FRAME_RGBA:
      bytes = pixels * 4;
      break;
    default:
      return nullptr;
  }
  if (bytes > INT32_MAX) return nullptr;
  QorFrame* frame = new (std::nothrow) QorFrame;
  if (!frame) return nullptr;
  frame->data = new (std::nothrow) uint8_t[bytes > 0 ? bytes : 1];
  if (!frame->data) {
    delete frame;
    return nullptr;
  }
  frame->format = format;
  frame->width = width;
  frame->height = height;
  frame->size = static_cast<int32_t>(bytes);
  return frame;
}

void DeleteFrame(QorFrame* frame) {
  if (!frame) return;
  delete[] frame->data;
  delete frame;
}

QorPacket* CreatePacket() { return new (std::nothrow) QorPacket; }

namespace {
// Lets go of the reference a packet holds, if any (its data then pointed
// into it). The caller holds the packet's lock or owns it alone.
void DropReference(QorPacket* packet) {
  if (!packet->reference) return;
  av_packet_free(&packet->reference);
  packet->data = nullptr;
  packet->size = 0;
}
}  // namespace

void DeletePacket(QorPacket* packet) {
  if (!packet) return;
  if (packet->reference) {
    DropReference(packet);
  } else {
    delete[] packet->data;
  }
  delete packet;
}

int Fill(QorPacket* packet, int streamIndex, const uint8_t* data, int size, bool keyFrame, int64_t pts) {
  if (!packet || size < 0 || (size > 0 && !data) || size > INT32_MAX - 100) return -10;
  std::lock_guard<QorCriticalSection> lock(packet->lock);
  packet->state = 0;
  DropReference(packet);
  if (size + 100 > packet->capacity) {
    delete[] packet->data;
    packet->data = new (std::nothrow) uint8_t[size + 100];
    if (!packet->data) {
      packet->capacity = 0;
      packet->size = 0;
      return -1;
    }
    packet->capacity = size;
  }
  if (size > 0) std::memcpy(packet->data, data, size);
  packet->streamIndex = streamIndex;
  packet->size = size;
  packet->keyFrame = keyFrame ? 1 : 0;
  packet->pts = pts;
  return 0;
}

int FillReference(QorPacket* packet, int streamIndex, const AVPacket* source, bool keyFrame, int64_t pts) {
  if (!packet || !source || source->size < 0) return -10;
  std::lock_guard<QorCriticalSection> lock(packet->lock);
  packet->state = 0;
  if (!packet->reference) {
    // The packet's own buffer goes; a later Fill makes a new one.
    delete[] packet->data;
    packet->data = nullptr;
    packet->capacity = 0;
    packet->reference = av_packet_alloc();
  } else {
    av_packet_unref(packet->reference);
  }
  if (!packet->reference || av_packet_ref(packet->reference, source) < 0) {
    if (packet->reference) av_packet_free(&packet->reference);
    packet->data = nullptr;
    packet->size = 0;
    return -1;
  }
  packet->data = packet->reference->data;
  packet->size = packet->reference->size;
  packet->streamIndex = streamIndex;
  packet->keyFrame = keyFrame ? 1 : 0;
  packet->pts = pts;
  return 0;
}

namespace {
struct CodecRow {
  int decoderId;
  int ffmpegId;
};
// FFmpeg ids: AV_CODEC_ID_H264, _HEVC, _AAC, _MP3, _AC3.
constexpr CodecRow kCodecTable[] = {{0, 27}, {1, 173}, {100, 86018}, {101, 86017}, {102, 86019}};
}  // namespace

const QorDecoderTypeInfo kDecoderTypes[kDecoderTypeCount] = {
    {0, "QOR_DECODER_TYPE_FFMPEG", QOR_FRAME_YUV420P},
    {1, "QOR_DECODER_TYPE_INTEL", QOR_FRAME_NV12},
    {2, "QOR_DECODER_TYPE_NVIDIA", QOR_FRAME_NV12},
    {3, "QOR_DECODER_TYPE_ANDROID_SURFACE", QOR_FRAME_ANDROID},
    {4, "QOR_DECODER_TYPE_IOS_HARDWARE", QOR_FRAME_YUV420P},
};

int GetFFmpegCodecID(int decoderId, bool forEncoder) {
  for (const CodecRow& row : kCodecTable) {
    if (row.decoderId == decoderId) return row.ffmpegId;
  }
  if (forEncoder) {
    TAMREL_LOG(TAMREL_LOG_ERROR, "GetFFmpegCodecID", "can't support encoder id: %d", decoderId);
  } else {
    TAMREL_LOG(TAMREL_LOG_ERROR, "GetFFmpegCodecID", "can't support decoder id: %d", decoderId);
  }
  return 0;
}

int GetDecoderIDByFFmpegCodecID(int ffmpegCodecId) {
  for (const CodecRow& row : kCodecTable) {
    if (row.ffmpegId == ffmpegCodecId) return row.decoderId;
  }
  TAMREL_LOG(TAMREL_LOG_ERROR, "GetDecoderIDByFFmpegCodecID", "can't support ffmpeg codec id: %d", ffmpegCodecId);
  return -1;
}
