/*
 * Allocates, converts, copies and frees the player's frame and packet records, and maps decoder
 * ids to FFmpeg codec ids. A frame either owns a packed buffer in data or holds an FFmpeg
 * reference whose planes are read in place. PackFrame turns the second kind into the first; when
 * the reference's layout already is packed it borrows that buffer, and dataInReference marks this
 * so DeleteFrame does not delete[] memory the reference owns. A packet likewise owns its buffer
 * after Fill or points into a reference after FillReference, and DeletePacket frees whichever it
 * has. Fill and FillReference run under the packet's own lock.
 */
#include "core/qor_records.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/frame.h>
}

#include "tamrel_logger.h"

namespace {

// Bytes of a packed frame of this format and size; -1 for another format or
// a size whose buffer would not fit an int32.
int64_t PackedBytes(int format, int width, int height) {
  if (width < 0 || height < 0) return -1;
  const int64_t pixels = static_cast<int64_t>(width) * height;  // at most 2^62: no overflow
  int64_t bytes;
  switch (format) {
    case QOR_FRAME_YUV420P:
    case QOR_FRAME_NV12:
      // Full-size luma plus two quarter-size chroma planes: 1920x1080 gives 2,073,600 × 3 / 2 =
      // 3,110,400 bytes.
      bytes = pixels * 3 / 2;
      break;
    case QOR_FRAME_RGBA:
      bytes = pixels * 4;
      break;
    default:
      return -1;
  }
  return bytes > INT32_MAX ? -1 : bytes;
}

void CopyRows(uint8_t* dst, size_t dstPitch, const uint8_t* src, ptrdiff_t srcPitch, size_t cols, int rows) {
  if (rows <= 0 || cols == 0 || !src) return;
  // When both pitches equal the row width, the rows are contiguous on both sides and one memcpy
  // moves the whole plane.
  if (static_cast<ptrdiff_t>(cols) == srcPitch && cols == dstPitch) {
    std::memcpy(dst, src, cols * static_cast<size_t>(rows));
    return;
  }
  for (int r = 0; r < rows; ++r) std::memcpy(dst + r * dstPitch, src + r * srcPitch, cols);
}

}  // namespace

QorFrame* AllocFrameRecord(int format, int width, int height) {
  // Rejects formats and sizes that PackFrame could not pack later, even though no buffer is made
  // here.
  if (PackedBytes(format, width, height) < 0) return nullptr;
  QorFrame* frame = new (std::nothrow) QorFrame;
  if (!frame) return nullptr;
  frame->format = format;
  frame->width = width;
  frame->height = height;
  return frame;
}

QorFrame* AllocFrame(int format, int width, int height) {
  const int64_t bytes = PackedBytes(format, width, height);
  QorFrame* frame = AllocFrameRecord(format, width, height);
  if (!frame) return nullptr;
  // A zero-pixel frame still gets a one-byte buffer so data is non-null, while size stays 0.
  frame->data = new (std::nothrow) uint8_t[bytes > 0 ? bytes : 1];
  if (!frame->data) {
    delete frame;
    return nullptr;
  }
  frame->size = static_cast<int32_t>(bytes);
  return frame;
}

namespace {
// The frame's data pointed into its reference: it goes with it.
void ForgetBorrowedData(QorFrame* frame) {
  if (!frame->dataInReference) return;
  frame->data = nullptr;
  frame->size = 0;
  frame->dataInReference = false;
}
}  // namespace

void ReleaseFrameReference(QorFrame* frame) {
  if (!frame) return;
  // A borrowed pointer is cleared before the unref, so data cannot be left pointing into released
  // planes; an owned buffer is kept.
  ForgetBorrowedData(frame);
  if (frame->reference) av_frame_unref(frame->reference);
}

void DeleteFrame(QorFrame* frame) {
  if (!frame) return;
  // This must come before delete[]: data may point into the reference's buffer, which
  // av_frame_free releases.
  ForgetBorrowedData(frame);
  av_frame_free(&frame->reference);
  delete[] frame->data;
  delete frame;
}

QorPicture PackedPicture(const uint8_t* data, int format, int width, int height) {
  QorPicture picture;
  picture.format = format;
  picture.width = width;
  picture.height = height;
  if (!data) return picture;
  const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
  picture.planes[0] = data;
  picture.strides[0] = format == QOR_FRAME_RGBA ? width * 4 : width;
  if (format == QOR_FRAME_YUV420P) {
    picture.planes[1] = data + luma;
    // Chroma planes follow luma back to back. At 1920x1080, U starts at 2,073,600 and V at
    // 2,073,600 + 960 × 540 = 2,592,000, each with stride 960.
    picture.planes[2] = data + luma + static_cast<size_t>(width / 2) * static_cast<size_t>(height / 2);
    picture.strides[1] = picture.strides[2] = width / 2;
  } else if (format == QOR_FRAME_NV12) {
    picture.planes[1] = data + luma;
    picture.strides[1] = width;
  }
  return picture;
}

QorPicture FramePicture(const QorFrame* frame) {
  QorPicture picture;
  if (!frame) return picture;
  // A reference with planes wins over the packed buffer; its strides are the decoder's and may be
  // wider than the picture.
  if (frame->reference && frame->reference->data[0]) {
    picture.format = frame->format;
    picture.width = frame->width;
    picture.height = frame->height;
    for (int i = 0; i < 3; ++i) {
      picture.planes[i] = frame->reference->data[i];
      picture.strides[i] = frame->reference->linesize[i];
    }
  } else {
    picture = PackedPicture(frame->data, frame->format, frame->width, frame->height);
  }
  picture.colorMatrix = frame->colorMatrix;
  picture.fullRange = frame->fullRange;
  return picture;
}

int PackFrame(QorFrame* frame) {
  // Returns 0 with nothing to do when there is no reference with planes or data already borrows
  // it. Returns -1 for an unpackable format or a failed allocation.
  if (!frame || !frame->reference || !frame->reference->data[0] || frame->dataInReference) return 0;
  const int64_t bytes = PackedBytes(frame->format, frame->width, frame->height);
  if (bytes < 0) return -1;
  // Planes the decoder laid out packed: handed on as they are.
  const QorPicture held = FramePicture(frame);
  const QorPicture packed = PackedPicture(held.planes[0], frame->format, frame->width, frame->height);
  // Only YUV420P is checked for a packed layout: each decoder plane must sit at the packed offset
  // from plane 0 and have the packed stride.
  bool inPlace = frame->format == QOR_FRAME_YUV420P;
  for (int p = 0; p < 3 && inPlace; ++p)
    inPlace = held.planes[p] == packed.planes[p] && held.strides[p] == packed.strides[p];
  if (inPlace) {
    delete[] frame->data;
    frame->data = frame->reference->data[0];
    frame->size = static_cast<int32_t>(bytes);
    frame->dataInReference = true;
    return 0;
  }
  // An owned buffer of at least the packed size is reused; otherwise it is replaced.
  if (!frame->data || frame->size < bytes) {
    delete[] frame->data;
    frame->data = new (std::nothrow) uint8_t[bytes > 0 ? bytes : 1];
    frame->size = frame->data ? static_cast<int32_t>(bytes) : 0;
    if (!frame->data) return -1;
  }
  // The reference is still held here, so from reads the decoder's planes and strides.
  const QorPicture from = FramePicture(frame);
  const QorPicture to = PackedPicture(frame->data, frame->format, frame->width, frame->height);
  const int w = frame->width, h = frame->height;
  if (frame->format == QOR_FRAME_YUV420P) {
    CopyRows(const_cast<uint8_t*>(to.planes[0]), static_cast<size_t>(w), from.planes[0], from.strides[0],
             static_cast<size_t>(w), h);
    for (int p = 1; p < 3; ++p)
      CopyRows(const_cast<uint8_t*>(to.planes[p]), static_cast<size_t>(w / 2), from.planes[p], from.strides[p],
               static_cast<size_t>(w / 2), h / 2);
  } else if (frame->format == QOR_FRAME_NV12) {
    CopyRows(const_cast<uint8_t*>(to.planes[0]), static_cast<size_t>(w), from.planes[0], from.strides[0],
             static_cast<size_t>(w), h);
    CopyRows(const_cast<uint8_t*>(to.planes[1]), static_cast<size_t>(w), from.planes[1], from.strides[1],
             static_cast<size_t>(w), h / 2);
  } else {
    CopyRows(frame->data, static_cast<size_t>(w) * 4, from.planes[0], from.strides[0], static_cast<size_t>(w) * 4, h);
  }
  // With the reference emptied, FramePicture and CopyFrame fall back to the packed data.
  av_frame_unref(frame->reference);
  return 0;
}

QorFrame* CopyFrame(const QorFrame* frame) {
  if (!frame) return nullptr;
  QorFrame* copy = nullptr;
  // A referenced frame is copied by cloning its reference, which shares the decoder's buffers
  // instead of copying pixels. A packed frame gets a new buffer and a byte copy of the smaller of
  // the two sizes.
  if (frame->reference && frame->reference->data[0]) {
    copy = AllocFrameRecord(frame->format, frame->width, frame->height);
    if (!copy) return nullptr;
    copy->reference = av_frame_clone(frame->reference);
    if (!copy->reference) {
      DeleteFrame(copy);
      return nullptr;
    }
  } else {
    copy = AllocFrame(frame->format, frame->width, frame->height);
    if (!copy) return nullptr;
    if (copy->data && frame->data) std::memcpy(copy->data, frame->data, static_cast<size_t>(std::min(copy->size, frame->size)));
  }
  copy->takesReference = frame->takesReference;
  copy->colorMatrix = frame->colorMatrix;
  copy->fullRange = frame->fullRange;
  copy->pts = frame->pts;
  copy->variablepts = frame->variablepts;
  return copy;
}

QorPacket* CreatePacket() { return new (std::nothrow) QorPacket; }

namespace {
// Lets go of the reference a packet holds, if any (its data then pointed
// into it). The caller holds the packet's lock or owns it alone.
void DropReference(QorPacket* packet) {
  // data pointed into the reference, so it is cleared with it and never handed to delete[].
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
  // Returns -10 for bad arguments. The INT32_MAX - 100 bound keeps size + 100 from overflowing
  // int.
  if (!packet || size < 0 || (size > 0 && !data) || size > INT32_MAX - 100) return -10;
  std::lock_guard<QorCriticalSection> lock(packet->lock);
  packet->state = 0;
  // A packet last filled by reference drops it here. FillReference left capacity at 0, so the
  // check below makes a fresh owned buffer.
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
  // When switching from an owned buffer to a reference, the buffer is freed and capacity cleared.
  // A packet already holding a reference only unrefs it for reuse.
  if (!packet->reference) {
    // The packet's own buffer goes; a later Fill makes a new one.
    delete[] packet->data;
    packet->data = nullptr;
    packet->capacity = 0;
    packet->reference = av_packet_alloc();
  } else {
    av_packet_unref(packet->reference);
  }
  // On any failure the packet is left empty with no reference, so DeletePacket and a later Fill
  // find nothing to release.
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

// Each entry's id equals its index in the table, followed by its name and the frame format that
// decoder type hands out.
const QorDecoderTypeInfo kDecoderTypes[kDecoderTypeCount] = {
    {0, "QOR_DECODER_TYPE_FFMPEG", QOR_FRAME_YUV420P},
    {1, "QOR_DECODER_TYPE_INTEL", QOR_FRAME_NV12},
    {2, "QOR_DECODER_TYPE_NVIDIA", QOR_FRAME_NV12},
    {3, "QOR_DECODER_TYPE_ANDROID_SURFACE", QOR_FRAME_ANDROID},
    {4, "QOR_DECODER_TYPE_IOS_HARDWARE", QOR_FRAME_YUV420P},
};

// Returns the first row matching this decoder id; an unknown id is logged and gives 0. forEncoder
// only picks the log message.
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

// The reverse lookup; an unknown FFmpeg id is logged and gives -1.
int GetDecoderIDByFFmpegCodecID(int ffmpegCodecId) {
  for (const CodecRow& row : kCodecTable) {
    if (row.ffmpegId == ffmpegCodecId) return row.decoderId;
  }
  TAMREL_LOG(TAMREL_LOG_ERROR, "GetDecoderIDByFFmpegCodecID", "can't support ffmpeg codec id: %d", ffmpegCodecId);
  return -1;
}
