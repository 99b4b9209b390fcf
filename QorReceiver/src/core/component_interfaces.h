// The exchangeable components a player is assembled from: reader, video and
// audio decoders, AAC encoder, audio output, host-texture renderer; their
// shared bases; and the factories that make decoders and encoders by type.
//
// Objects made here are owned by the player, which calls Close and then
// deletes them when it closes.
#pragma once
#include <cstdint>
#include <vector>

#include "core/qor_records.h"

// Demultiplexes one input into QorPackets.
class IQorReader {
 public:
  virtual ~IQorReader() = default;
  // Opens the input and fills the stream records; negative on failure.
  virtual int Open(const char* url, int timeoutSeconds) = 0;
  // Streams counted by Open, described or not.
  virtual int GetStreamCount() = 0;
  // Copies record `index` into out: 0, or -10 for an index outside the records.
  virtual int GetStreamInfo(QorStreamInfo* out, int index) = 0;
  // Fills `packet` (through Fill) with the next packet of a described stream:
  // 0, or QOR_READ_AFTER_GAP; -9 end of input or nothing at this time; -11
  // read failure; -18 video display size changed; -10 null packet; other
  // negative reader failures.
  virtual int Read(QorPacket* packet) = 0;
  // 0 on success.
  virtual int Seek(int64_t positionUs) = 0;
  // Releases the input; 0.
  virtual int Close() = 0;
  // Any thread (the player's Stop, or a worker that ends the play): makes a
  // blocked Open, Read or Seek, and every later one, return soon with a
  // failure instead of waiting for the time-out. For good: the owner is
  // stopping. Readers without such waits keep the default.
  virtual int Interrupt() { return 0; }
};

// Read's result for a packet filled after input the reader had to leave out
// (the camera's message too large to take): what follows may refer to what
// is missing, so the video restarts at its next key frame, as after a drop.
constexpr int QOR_READ_AFTER_GAP = 1;
// Read's and Open's failures that the live player tells apart: the end of
// the input (a server or publisher that stopped), a read that failed or
// timed out, and an input that is another stream than it was (display size,
// video bit rate or codec).
constexpr int QOR_READ_END_OF_INPUT = -9;
constexpr int QOR_READ_FAILED = -11;
constexpr int QOR_READ_STREAM_CHANGED = -18;
constexpr int QOR_READ_CODEC_CHANGED = -19;

// A reader raises a smaller time-out to this many seconds.
constexpr int kMinReaderTimeoutSeconds = 10;

// What both readers share: the time-out, the URL and up to 8 stream records.
class CQorReaderBase : public IQorReader {
 public:
  static constexpr int kMaxStreams = 8;
  static constexpr int kUrlSize = 260;

  int GetStreamCount() override;
  int GetStreamInfo(QorStreamInfo* out, int index) override;
  // Not every reader can seek: logs a warning and returns 0.
  int Seek(int64_t positionUs) override;

 protected:
  int m_nTimeout = 5;  // seconds; Open stores the value it is given
  char m_url[kUrlSize] = {};
  int m_nStreamCount = 0;  // never above kMaxStreams
  QorStreamInfo m_streamInfo[kMaxStreams];
};

// Result codes of IQorDecoder::Decode as the player reads them. Every
// decoder returns these names; other negative values are failures (FFmpeg's
// codes passed through).
enum : int {
  QOR_DECODE_PICTURE = 0,    // a picture was written, the packet was taken
  QOR_DECODE_NOT_TAKEN = 1,  // with a packet: no picture, the packet was not taken (offered again)
  QOR_DECODE_EMPTY = 1,      // drain: the decoder holds nothing more; reset after a seek: done
  QOR_DECODE_NEED_MORE = 2,  // packet taken, no picture yet (drain: none ready yet, call again)
  // The decoder gave output before and now cannot go on: counted as decoded
  // (the first-frame report may still come), the packet stays queued, and the
  // video decode thread stops the player with this code. The value is the
  // player's contract with every decoder, the run-time-loaded vidaccel
  // library included, so it stays -12 although FFmpeg's out-of-memory code
  // (passed through by CFFmpegDecoder) has the same value: either way the
  // player stops with -12.
  QOR_DECODE_OUTPUT_FAILED = -12,
  QOR_DECODE_PICTURE_KEEP = -1008  // picture written, packet not taken: offer it again
};

// The picture description ParseStreamInfo fills.
struct QorVideoStreamDesc {
  int32_t width = 0;
  int32_t height = 0;
  double fps = 0.0;
  uint32_t format = 0;
};

// Which pictures a video decoder leaves out while the player is far behind.
enum class QorDecodeSkip { kNone, kNonReference };

class IQorDecoder {
 public:
  virtual ~IQorDecoder() = default;
  // 0 or positive on success; negative: the caller closes and deletes it.
  virtual int Init(const QorDecoderConfig* config) = 0;
  // Feeds one packet; see the QOR_DECODE_* codes. Positive values other than
  // 2 mean the packet was not taken. data null and size 0 drains: 0 one
  // picture written, 2 none ready yet, 1 empty. pts -1 marks the end of the
  // input; a non-negative pts with the drain marks a reset after a seek.
  // Other negative values are failures (FFmpeg's codes passed through).
  virtual int Decode(QorFrame* out, const uint8_t* data, int size, int64_t pts) = 0;
  // Clears the run flag; called by Stop right after the state became stopped.
  virtual int Interrupt() = 0;
  // Releases codec resources and the extradata copy; 0.
  virtual int Close() = 0;
  virtual int ParseStreamInfo(QorVideoStreamDesc* out, const uint8_t* data, int size) = 0;
  // Video decode thread, between Decode calls: leave out the pictures that
  // `skip` names from the next packet on. 0, or -1 for a decoder that cannot
  // (the hardware adapters decode every picture).
  virtual int SetSkip(QorDecodeSkip /*skip*/) { return -1; }
};

// Keeps a copy of the configuration and of its extradata.
class CQorBaseDecoder : public IQorDecoder {
 public:
  ~CQorBaseDecoder() override = default;
  int Init(const QorDecoderConfig* config) override;
  int Interrupt() override;
  int Close() override;
  int ParseStreamInfo(QorVideoStreamDesc* out, const uint8_t* data, int size) override;

 protected:
  QorDecoderConfig m_config;  // extradata points into m_extradata (or null)
  std::vector<uint8_t> m_extradata;
  bool m_running = false;
};

// The pts that marks the end of the input in a call without data.
constexpr int64_t QOR_END_OF_INPUT_PTS = -1;

class IQorEncoder {
 public:
  virtual ~IQorEncoder() = default;
  virtual int Init(const QorDecoderConfig* config) = 0;
  // Encodes one block of 16-bit interleaved PCM into frame->data2/size2/pts.
  // Null frame: 1. Non-audio configuration: 0, nothing done. Null pcm:
  // collects what the encoder still holds; with pts QOR_END_OF_INPUT_PTS it
  // first encodes everything held back (the end of the input).
  virtual int Encode(QorFrame* frame, const uint8_t* pcm, int size, int64_t pts) = 0;
  virtual int Interrupt() = 0;
  virtual int Close() = 0;
};

class CQorBaseEncoder : public IQorEncoder {
 public:
  ~CQorBaseEncoder() override = default;
  int Init(const QorDecoderConfig* config) override;
  int Interrupt() override;
  int Close() override;

 protected:
  QorDecoderConfig m_config;
  std::vector<uint8_t> m_extradata;
  bool m_running = false;
};

class IQorAudioRender {
 public:
  virtual ~IQorAudioRender() = default;
  // Opens the output; 0 or negative.
  virtual int Init(int samplerate, int channels, int bits) = 0;
  // Queues 16-bit interleaved PCM; 0.
  virtual int Render(const uint8_t* pcm, int size) = 0;
  virtual int Close() = 0;
  // For the player's audio clock: bytes queued by Render since Init, and
  // the byte being heard now (bytes the device has taken, less what of its
  // current period it has not played yet). -1 when the output cannot tell
  // (no device).
  virtual int64_t QueuedBytes() { return -1; }
  virtual int64_t HeardBytes() { return -1; }
};

class IQorVideoRender {
 public:
  virtual ~IQorVideoRender() = default;
  // -1 on this platform.
  virtual int GetAndroidGLES2_TextureID() = 0;
  // Binds the host texture; 0 or negative.
  virtual int Init(void* texture, int rendererType, int width, int height) = 0;
  // Converts and uploads one picture of the Init size in the decoders'
  // packed layout (BT.601, limited range); 0 on success.
  virtual int Draw(const uint8_t* data, int format) = 0;
  // The same for a picture at its own row strides and colour (a decoder's
  // picture held by reference); its size must be the Init size (-1 else).
  virtual int DrawPicture(const QorPicture& picture) = 0;
  virtual int Close() = 0;
};

class CDecoderFactory {
 public:
  // An uninitialised decoder of `type` (0 FFmpeg, 1 Intel, 2 NVIDIA), or null
  // (3, 4, others, or a decoder this build does not carry). Types below 5 are
  // logged by name.
  static IQorDecoder* CreateDecoderByType(int type);
};

class CEncoderFactory {
 public:
  // Type 0: the FFmpeg AAC encoder; null for any other type.
  static IQorEncoder* CreateEncoderByType(int type);
};
