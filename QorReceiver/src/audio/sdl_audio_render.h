// CQorSDLAudioRender: 16-bit interleaved PCM played through SDL2's pull
// callback.
//
// Threads: Init and Close run on the receive thread, Render on the audio
// decode thread, the pull callback on SDL's own audio thread. The ring has
// one writer (Render: the write position and the bytes it announces) and one
// reader (the callback: the read position); each publishes its position with
// release ordering after its copy, and the other side reads it with acquire
// ordering, so no lock is taken on the ring. The callback notes what it took
// (bytes and time) under m_takenLock, a leaf held for a few stores, which the
// player's render thread reads for its audio clock (HeardBytes), and wakes a
// Render waiting for room (m_roomCond, waited on under m_takenLock).
//
// Process-wide: SDL's audio subsystem is brought up by the first output made
// and shut down by the last one destroyed (a count under one lock), so one
// player's teardown never pulls the subsystem from under another. SDL's
// single device belongs to the output whose open succeeded; an output that
// could not open it never pauses or closes it.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/component_interfaces.h"

// Ring of bytes with one byte always left free (equal positions: empty).
struct QorAudioRing {
  std::unique_ptr<uint8_t[]> data;
  int32_t capacity = 0;
  std::atomic<int32_t> readPos{0};   // written by the pull callback only
  std::atomic<int32_t> writePos{0};  // written by Render only

  int32_t Free() const;
  int32_t Filled() const;
  // Copies `size` bytes in when they fit whole; false otherwise.
  bool Write(const uint8_t* bytes, int32_t size);
  // Copies `size` bytes out when that many are queued; false otherwise
  // (nothing is taken).
  bool Read(uint8_t* out, int32_t size);
};

class CQorSDLAudioRender : public IQorAudioRender {
 public:
  CQorSDLAudioRender();   // brings up SDL's audio subsystem (counted)
  ~CQorSDLAudioRender() override;  // lets it go (counted)
  CQorSDLAudioRender(const CQorSDLAudioRender&) = delete;
  CQorSDLAudioRender& operator=(const CQorSDLAudioRender&) = delete;

  // Makes the ring and opens and starts the device. 0 also when the device
  // cannot open: Render then paces at each block's duration and drops it.
  int Init(int samplerate, int channels, int bits) override;
  // Queues one block whole, waiting for room up to RenderWaitUs; 0 (a block
  // still without room then is dropped, with a rate-limited warning).
  int Render(const uint8_t* pcm, int size) override;
  int Close() override;

  // Bytes per sample frame times sample rate: the output's byte rate (0
  // before Init).
  int BytesPerSecond() const { return m_bytesPerSecond; }
  bool DeviceOpen() const { return m_deviceOpen; }
  const QorAudioRing* Ring() const { return m_ring.get(); }

  // Ring size for a format: 100 ms of audio, but never less than four SDL
  // callback periods, so that large blocks (AC3, MP3 at low rates) fit.
  static int32_t RingCapacity(int samplerate, int channels, int bits);
  // How long Render waits for room before it drops a block: 110 ms, or three
  // device periods when the device pulls less often than that (1024 samples
  // at 8 kHz are 128 ms). A shorter wait drops blocks that a working device
  // would have taken, and the decode thread, no longer held back, runs ahead
  // of the sound.
  static int64_t RenderWaitUs(int samplerate);
  // The byte being heard, `nowUs` on the monotonic clock: the bytes taken by
  // the device before its last period, plus what of that period has played
  // since it was taken (a period starts playing when the device takes it).
  static int64_t HeardAt(int64_t takenBytes, int64_t lastPeriodBytes, int64_t lastTakeUs, int64_t nowUs,
                         int64_t bytesPerSecond);

  int64_t QueuedBytes() override;
  int64_t HeardBytes() override;

 private:
  static void PullCallback(void* userdata, uint8_t* stream, int len);

  std::unique_ptr<QorAudioRing> m_ring;
  // Written by Render only: bytes queued since Init.
  std::atomic<int64_t> m_queuedBytes{0};
  // What the device has taken, written by the pull callback and read by the
  // player's render thread: the three values change together.
  std::mutex m_takenLock;
  std::condition_variable m_roomCond;  // the callback took a period
  int64_t m_takenBytes = 0;       // whole periods taken from the ring
  int64_t m_lastPeriodBytes = 0;  // the last of them
  int64_t m_lastTakeUs = 0;       // when it was taken
  int64_t m_renderWaitUs = 0;
  bool m_subsystemUp = false;
  bool m_deviceOpen = false;  // this output owns SDL's single device
  int m_bytesPerSecond = 0;
  int m_dropWarnings = 0;  // rate limit of the drop warning
};
