// Records the player's components exchange: frames, packets, stream
// descriptions, codec and decoder-type codes, the decoder configuration.
// All times are int64 microseconds.
#pragma once
#include <cstdint>
#include <mutex>

#include "platform/critical_section.h"

// The player's critical sections (recursive: an owner may take one again).
using QorCriticalSection = qor_platform::CriticalSection;

// Content of a QorFrame.
enum QorFrameFormat : int32_t {
  QOR_FRAME_YUV420P = 0,   // Y (w x h), then U, then V (w/2 x h/2 each), rows packed
  QOR_FRAME_RGBA = 1,      // 4 bytes per pixel
  QOR_FRAME_ANDROID = 2,   // no pixel data; never produced here
  QOR_FRAME_NV12 = 3,      // Y, then interleaved U/V of w x h/2 bytes
  QOR_FRAME_PCM_S16 = 101  // 16-bit interleaved PCM, made by the audio decode thread
};

struct AVFrame;

// The colour matrix of a picture's YUV (the stream's own tag; BT.601 where
// the stream tells none).
enum QorColorMatrix : int32_t { QOR_COLOR_BT601 = 0, QOR_COLOR_BT709 = 1 };

// One decoded picture or block of audio. Owned by whoever holds the pointer
// (a frame queue, the decode thread between taking and queueing it, the
// render side while it shows it). DeleteFrame frees `data`, the reference
// and the record; `data2` belongs to the audio decode thread that set it.
struct QorFrame {
  int32_t format = 0;
  int32_t width = 0;
  int32_t height = 0;
  uint8_t* data = nullptr;
  int32_t size = 0;
  uint8_t* data2 = nullptr;
  int32_t size2 = 0;
  int64_t pts = 0;
  int64_t variablepts = 0;
  // Video: the decoder's own picture held by reference instead of copied
  // into `data` (its planes at their own row strides); null when the picture
  // is in `data`. Only a frame whose `takesReference` is set is given one
  // (the video decode thread's pool frames, for the FFmpeg decoder): whoever
  // needs the packed layout packs it (PackFrame).
  AVFrame* reference = nullptr;
  bool takesReference = false;
  // `data` points into the reference (a picture the decoder laid out packed)
  // rather than at a buffer of the frame's own.
  bool dataInReference = false;
  int32_t colorMatrix = QOR_COLOR_BT601;  // QorColorMatrix of the picture
  bool fullRange = false;                 // YUV of 0-255 (JPEG) rather than 16-235
};

// A frame of `format` (0, 1 or 3) with its pixel buffer: (w x h x 3) / 2
// bytes for 0 and 3, w x h x 4 for 1. Null for any other format, for a
// negative size, for a buffer that would not fit `size` (int32), or when
// memory runs out.
QorFrame* AllocFrame(int format, int width, int height);
// The same record without its pixel buffer (data null, size 0), for frames
// that take the decoder's picture by reference; PackFrame makes the buffer
// when the packed layout is asked for.
QorFrame* AllocFrameRecord(int format, int width, int height);
void DeleteFrame(QorFrame* frame);
// Lets go of the decoder's picture a frame holds, if any (a frame going back
// to the free pool: the decoder may reuse its buffer).
void ReleaseFrameReference(QorFrame* frame);
// Puts a picture held by reference into `data` in the packed layout of the
// frame's format: where the decoder laid its planes out packed already,
// `data` points into the picture (no copy; the reference stays); otherwise
// the planes are copied into the frame's own buffer (made when missing) and
// the reference goes. 0 (also when there was nothing to pack); -1 without
// memory.
int PackFrame(QorFrame* frame);
// A copy of the frame (a slow-motion repeat): a second reference to the same
// decoder picture, or a copy of `data`. Null without memory.
QorFrame* CopyFrame(const QorFrame* frame);

// A picture as the texture renderers take it: its planes (Y, U, V or Y, UV)
// at their own row strides, and its colour.
struct QorPicture {
  int32_t format = 0;  // QorFrameFormat: 0 planar, 3 NV12, 1 RGBA
  int32_t width = 0;
  int32_t height = 0;
  const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  int32_t strides[3] = {0, 0, 0};
  int32_t colorMatrix = QOR_COLOR_BT601;
  bool fullRange = false;
};
// The picture of a packed buffer in the decoders' frame layout (rows at the
// width; planar chroma planes (width/2) x (height/2) after Y, NV12's UV plane
// after Y); BT.601, limited range.
QorPicture PackedPicture(const uint8_t* data, int format, int width, int height);
// The picture a frame holds (its reference, or its packed `data`).
QorPicture FramePicture(const QorFrame* frame);

struct AVPacket;

// One demultiplexed packet. Made by the demux loops, consumed by the decode
// threads, freed by them or by a queue clean-up. Its bytes are either a
// buffer of its own (Fill) or FFmpeg's packet buffer that the reader read
// them into, held by reference (FillReference); either way `data` and
// `size` say where they are, and the packet frees what it holds.
struct QorPacket {
  uint32_t state = 1;        // 1 when created, 0 once filled
  int32_t streamIndex = -1;  // reader's stream index
  uint32_t keyFrame = 0;
  int64_t pts = 0;
  int32_t size = 0;
  int32_t capacity = 0;  // payload size recorded when the buffer last grew
  uint8_t* data = nullptr;
  QorCriticalSection lock;  // taken by Fill and FillReference only
  // Set by FillReference: `data` points into this reference (the packet's
  // own buffer is then freed, capacity 0).
  AVPacket* reference = nullptr;
};

QorPacket* CreatePacket();
// Frees the payload and the record; null is ignored.
void DeletePacket(QorPacket* packet);

// Copies `size` bytes into the packet under its own lock. The buffer grows to
// size + 100 bytes when size + 100 is above the recorded capacity (which then
// becomes size) and is reused otherwise. Returns 0; -10 for a null packet, a
// negative size, null data with a positive size, or a size whose buffer
// would not fit an int32; -1 when memory runs out (the packet is left empty).
int Fill(QorPacket* packet, int streamIndex, const uint8_t* data, int size, bool keyFrame, int64_t pts);
// The reader's hand-over without a copy: the packet takes a reference to
// `source`'s buffer (av_packet_ref; a source that holds no reference-counted
// buffer is copied by it) and points `data` into it. Returns 0; -10 for a
// null packet or source; -1 when memory runs out (the packet is left empty).
int FillReference(QorPacket* packet, int streamIndex, const AVPacket* source, bool keyFrame, int64_t pts);

// One stream as a reader describes it; copied whole into the player.
constexpr int kStreamExtradataMax = 200;
struct QorStreamInfo {
  uint32_t type = 0;     // 1 video, 2 audio, 0 counted but not described
  uint32_t codecId = 0;  // QorDecoderID; all bits set when the codec has none
  int64_t totalDuration = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  double fps = 0.0;
  uint32_t channels = 0;
  uint32_t samplerate = 0;
  uint32_t bits = 0;
  int32_t extradataSize = 0;  // at most kStreamExtradataMax
  uint8_t extradata[kStreamExtradataMax] = {};
};

enum QorStreamType : uint32_t { QOR_STREAM_NONE = 0, QOR_STREAM_VIDEO = 1, QOR_STREAM_AUDIO = 2 };

// The system's codec codes, handed to the host by the codec-id exports.
enum QorDecoderID : int32_t {
  QOR_DECODER_ID_H264 = 0,
  QOR_DECODER_ID_HEVC = 1,
  QOR_DECODER_ID_AAC = 100,
  QOR_DECODER_ID_MP3 = 101,
  QOR_DECODER_ID_AC3 = 102
};

// FFmpeg codec id of a QorDecoderID, 0 (and an ERROR line naming the decoder,
// or the encoder when forEncoder) for a code outside the table.
int GetFFmpegCodecID(int decoderId, bool forEncoder = false);
// QorDecoderID of an FFmpeg codec id, -1 (and an ERROR line) outside the table.
int GetDecoderIDByFFmpegCodecID(int ffmpegCodecId);

// Decoder types: the factory's codes, names and the frame format each
// decoder delivers.
enum QorDecoderType : int32_t {
  QOR_DECODER_TYPE_FFMPEG = 0,
  QOR_DECODER_TYPE_INTEL = 1,
  QOR_DECODER_TYPE_NVIDIA = 2,
  QOR_DECODER_TYPE_ANDROID_SURFACE = 3,
  QOR_DECODER_TYPE_IOS_HARDWARE = 4
};
struct QorDecoderTypeInfo {
  int type;
  const char* name;
  int outputFormat;
};
constexpr int kDecoderTypeCount = 5;
extern const QorDecoderTypeInfo kDecoderTypes[kDecoderTypeCount];

// What Init of a decoder or of the encoder is given. Video configurations use
// width, height and fps, audio ones channels, samplerate, bits and (encoder
// only) bitRate; the unused group stays 0. The caller owns `extradata`; Init
// copies it.
struct QorDecoderConfig {
  uint32_t streamType = 0;  // 1 video, 2 audio
  uint32_t codecId = 0;     // QorDecoderID
  uint32_t width = 0;
  uint32_t height = 0;
  double fps = 0.0;
  uint32_t channels = 0;
  uint32_t samplerate = 0;
  uint32_t bits = 0;
  uint32_t bitRate = 0;
  uint32_t format = 0;  // QorFrameFormat the component must deliver
  const uint8_t* extradata = nullptr;
  int32_t extradataSize = 0;
  // Video of a live input: each picture leaves the decoder with the packet
  // that completes it (no frame-thread delay). 0 for files.
  uint32_t lowDelay = 0;
};
