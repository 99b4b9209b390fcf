// CFFmpegDecoder: the software decoder of the player core. Video (H.264,
// HEVC) into packed planar YUV 4:2:0 frames (format 0), audio (AAC, MP3, AC3)
// through the resampler into 16-bit interleaved PCM (format 101).
//
// One thread at a time: the video decoder is used by the video decode thread
// and, under the player's m_videoDecoderMutex, by the receive thread; the
// audio decoder by the audio decode thread. No lock of its own; FFmpeg's
// decoding threads (frame threads as many as the machine has cores for a
// file, 4 slice threads for a live input) live inside the codec context.
//
// A video frame record that takes a reference (QorFrame::takesReference) is
// given the decoded picture itself, not a copy: its planes stay in FFmpeg's
// buffer, held until the frame lets go of it.
#pragma once
#include <cstdint>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "core/component_interfaces.h"

// How the video decoder uses its threads. Frame threads (for files)
// decode several pictures at once and hold a picture back per extra thread;
// a file takes FFmpeg's own count (threadCount 0: one per core and one
// more, at most 16), so a 5.7K or 8K file decodes as fast as the machine
// allows. A live input (QorDecoderConfig::lowDelay) takes 4 slice threads,
// which split one picture and hand it out with the packet that completes it
// (no frame-thread delay). FFmpeg's FF_THREAD_* values.
struct QorVideoThreading {
  int threadCount;
  int threadType;
};
QorVideoThreading VideoThreadingFor(bool lowDelay);

// Whether planar 4:2:0 pictures of this size are decoded straight into the
// frame record's packed layout (Y, then U, then V, rows at the width), from
// a buffer pool of the decoder's own: widths of a multiple of 128 and
// heights of a multiple of 32 (the 360-degree sizes 3840x1920, 5760x2880,
// 7680x3840 among them).
bool PackedPlanesFit(int width, int height);

struct AVBufferPool;

struct AVCodecContext;
struct AVPacket;
struct AVFrame;
struct SwrContext;

class CFFmpegDecoder : public CQorBaseDecoder {
 public:
  CFFmpegDecoder() = default;
  ~CFFmpegDecoder() override;
  CFFmpegDecoder(const CFFmpegDecoder&) = delete;
  CFFmpegDecoder& operator=(const CFFmpegDecoder&) = delete;

  // 0; -1 no FFmpeg decoder for the codec; -2 an hvcC record that cannot be
  // converted; FFmpeg's negative code when the codec or the resampler fails.
  int Init(const QorDecoderConfig* config) override;
  // out null: 1, nothing consumed. Video: 0 picture written (packet taken);
  // 2 packet taken (or dropped as invalid data), no picture; 1 packet not
  // taken, no picture; drain (data null): 0 picture, 2 none ready yet, 1
  // empty; -1 when the picture's format is not what out asks for (only
  // planar 4:2:0 8-bit into format 0); an empty packet (size 0): 2. Audio: 0
  // (out holds the last PCM block the packet produced, or is left as it
  // was; at most the configured channels x samplerate x 2 bytes, always in
  // the configured channel count and rate, 16-bit, whatever layout, rate or
  // sample format the stream changes to on the way). Other FFmpeg failures:
  // their negative code.
  int Decode(QorFrame* out, const uint8_t* data, int size, int64_t pts) override;
  int Close() override;
  // Video: skips the pictures no other picture refers to from the next
  // packet on (kNonReference) or decodes every picture again (kNone).
  int SetSkip(QorDecodeSkip skip) override;
  // Decodes one packet to learn the picture size. `data` must come from
  // av_malloc with FFmpeg's input padding; the decoder takes it over.
  int ParseStreamInfo(QorVideoStreamDesc* out, const uint8_t* data, int size) override;

  // The audio half of Decode; packet null collects what the decoder holds.
  int DecodeAudio(QorFrame* out, AVPacket* packet);

  // The buffers of pictures decoded in the packed layout, and their size
  // (read by FFmpeg's decoding threads through the codec context).
  struct PackedPool {
    AVBufferPool* pool = nullptr;
    int width = 0;
    int height = 0;
  };

 private:
  int WritePicture(QorFrame* out);
  void Release();
  // (Re)makes the resampler from the given input to the output format; 0 or
  // FFmpeg's code (the previous resampler is kept then).
  int MakeResampler(const AVChannelLayout* inLayout, int inFormat, int inRate);

  AVCodecContext* m_pCodecCtx = nullptr;
  PackedPool m_packed;  // video: the buffers of PackedPlanesFit pictures
  AVPacket* m_packet = nullptr;
  AVFrame* m_frame = nullptr;
  SwrContext* m_resampler = nullptr;
  int m_resampleBufferSize = 0;  // one second of output
  uint8_t* m_resampleBuffer = nullptr;
  // Audio handed out: fixed by Init for the decoder's life (the player's
  // output was opened with it): the configured channel count and rate.
  AVChannelLayout m_outLayout = {};
  int m_outRate = 0;
  // The input the resampler was made for; a frame that differs remakes it.
  AVChannelLayout m_inLayout = {};
  int m_inFormat = -1;
  int m_inRate = 0;
  bool m_drainStarted = false;  // end of input sent, no packet since
};
