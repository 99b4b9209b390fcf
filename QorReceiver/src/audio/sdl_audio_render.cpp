/*
 * Plays 16-bit interleaved PCM through SDL's pull callback, with a lock-free one-writer,
 * one-reader ring between Render on the decode thread and PullCallback on SDL's audio thread. Init
 * sizes the ring from the format and installs it before it opens and unpauses the device, so the
 * callback always finds a ring. Close closes the device before it drops the ring. The callback
 * records each period it takes under m_takenLock and wakes a waiting Render, and HeardBytes turns
 * those records into the byte being heard. A count under g_sdlAudioLock keeps SDL's audio
 * subsystem up while any output that raised it is alive.
 */
#include "audio/sdl_audio_render.h"

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "core/components.h"
#include "platform/sleep.h"
#include "tamrel_logger.h"

namespace {

// Guards g_audioUsers and every open, pause and close of SDL's single device.
std::mutex g_sdlAudioLock;
int g_audioUsers = 0;  // outputs alive that brought the subsystem up

// SDL's period in sample frames; it also sets the ring's minimum size and the render wait.
constexpr int kSamplesPerCallback = 1024;
constexpr int64_t kMinRenderWaitUs = 110000;

// Logs the first warning of a kind and then every 50th, with the count.
bool ShouldWarn(int& counter) { return (counter++ % 50) == 0; }

}  // namespace

IQorAudioRender* CreateSDLAudioRender() { return new CQorSDLAudioRender(); }

int32_t QorAudioRing::Free() const {
  // The acquire load pairs with Read's release store, so the reader's copy out has finished before
  // the writer reuses those bytes.
  int32_t r = readPos.load(std::memory_order_acquire);
  int32_t w = writePos.load(std::memory_order_relaxed);
  // One byte stays unused so that equal positions mean empty: with capacity 10, r 3 and w 8, free
  // is (3-8-1+10)%10 = 4 and filled is 5, together 9.
  return (r - w - 1 + capacity) % capacity;
}

int32_t QorAudioRing::Filled() const {
  int32_t r = readPos.load(std::memory_order_relaxed);
  // The acquire load pairs with Write's release store, so every byte counted here has already been
  // copied in.
  int32_t w = writePos.load(std::memory_order_acquire);
  return (w - r + capacity) % capacity;
}

bool QorAudioRing::Write(const uint8_t* bytes, int32_t size) {
  if (capacity <= 0 || size < 0 || Free() < size) return false;
  int32_t w = writePos.load(std::memory_order_relaxed);
  // The copy splits at the end of the buffer: with w 8, size 4 and capacity 10, 2 bytes go to
  // offset 8 and 2 to offset 0, and writePos ends at 2.
  int32_t first = std::min(size, capacity - w);
  std::memcpy(data.get() + w, bytes, static_cast<size_t>(first));
  if (size > first) std::memcpy(data.get(), bytes + first, static_cast<size_t>(size - first));
  // Published only after both copies, so the callback never reads bytes that are still being
  // written.
  writePos.store((w + size) % capacity, std::memory_order_release);
  return true;
}

bool QorAudioRing::Read(uint8_t* out, int32_t size) {
  // All or nothing: with fewer than size bytes queued nothing is taken, so a short ring gives a
  // whole silent period rather than a partial one.
  if (capacity <= 0 || size < 0 || Filled() < size) return false;
  int32_t r = readPos.load(std::memory_order_relaxed);
  int32_t first = std::min(size, capacity - r);
  std::memcpy(out, data.get() + r, static_cast<size_t>(first));
  if (size > first) std::memcpy(out + first, data.get(), static_cast<size_t>(size - first));
  readPos.store((r + size) % capacity, std::memory_order_release);
  return true;
}

CQorSDLAudioRender::CQorSDLAudioRender() {
  std::lock_guard<std::mutex> lock(g_sdlAudioLock);
  // Only the first output raises the subsystem; if that fails, m_subsystemUp stays false and the
  // count is not taken, so the destructor gives nothing back.
  if (g_audioUsers == 0 && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    TAMREL_LOG(TAMREL_LOG_ERROR, "CQorSDLAudioRender::CQorSDLAudioRender", "init sdl audio failed[%s]",
              SDL_GetError());
    return;
  }
  ++g_audioUsers;
  m_subsystemUp = true;
}

CQorSDLAudioRender::~CQorSDLAudioRender() {
  // Close comes first, so the device has stopped before the subsystem can go down.
  Close();
  {
    std::lock_guard<std::mutex> lock(g_sdlAudioLock);
    if (m_subsystemUp && --g_audioUsers == 0) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }
  // SDL keeps per-thread state (its error text) for the player's receive
  // thread, which is not one of SDL's own threads and would leak it on exit.
  SDL_TLSCleanup();
}

int32_t CQorSDLAudioRender::RingCapacity(int samplerate, int channels, int bits) {
  if (samplerate <= 0 || channels <= 0 || bits <= 0) return 0;
  // This is bits/8 bytes per sample over ten: at 48 kHz stereo 16-bit it is 48000*2*16/80 = 19200
  // against four periods of 16384, so 19200; at 8 kHz mono the four periods (8192) beat 1600. The
  // result is capped at 64 MiB.
  int64_t hundredMs = static_cast<int64_t>(samplerate) * channels * bits / 80;
  int64_t periods = static_cast<int64_t>(4) * kSamplesPerCallback * channels * (bits / 8);
  int64_t capacity = std::max(hundredMs, periods);
  return static_cast<int32_t>(std::min<int64_t>(capacity, 64 * 1024 * 1024));
}

int64_t CQorSDLAudioRender::RenderWaitUs(int samplerate) {
  if (samplerate <= 0) return kMinRenderWaitUs;
  // At 48 kHz a period lasts 21333 us and three of them 64 ms, so the 110 ms floor holds; at 8 kHz
  // three periods give 384 ms.
  const int64_t periodUs = static_cast<int64_t>(kSamplesPerCallback) * 1000000 / samplerate;
  return std::max(kMinRenderWaitUs, 3 * periodUs);
}

int64_t CQorSDLAudioRender::HeardAt(int64_t takenBytes, int64_t lastPeriodBytes, int64_t lastTakeUs, int64_t nowUs,
                                    int64_t bytesPerSecond) {
  if (takenBytes <= 0 || bytesPerSecond <= 0) return 0;
  const int64_t since = std::max<int64_t>(nowUs - lastTakeUs, 0);
  // The last period plays in real time from its take, but no more of it than it holds: with taken
  // 8192, last 4096, 10 ms since and 192000 B/s, played is min(4096, 1920), giving 6016. Without a
  // new take the value stops at takenBytes.
  const int64_t played = std::min(lastPeriodBytes, since * bytesPerSecond / 1000000);
  return takenBytes - lastPeriodBytes + played;
}

// Gives -1 without an open device, the interface's value for an output that cannot tell.
int64_t CQorSDLAudioRender::QueuedBytes() { return m_deviceOpen ? m_queuedBytes.load() : -1; }

int64_t CQorSDLAudioRender::HeardBytes() {
  if (!m_deviceOpen) return -1;
  std::lock_guard<std::mutex> lock(m_takenLock);
  return HeardAt(m_takenBytes, m_lastPeriodBytes, m_lastTakeUs, qor_platform::MonotonicUs(), m_bytesPerSecond);
}

int CQorSDLAudioRender::Init(int samplerate, int channels, int bits) {
  static const char kFunc[] = "CQorSDLAudioRender::Init";
  Close();  // a previous ring and device go first
  auto ring = std::make_unique<QorAudioRing>();
  ring->capacity = RingCapacity(samplerate, channels, bits);
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "audio buffer size: %d", ring->capacity);
  if (ring->capacity > 0) ring->data.reset(new uint8_t[static_cast<size_t>(ring->capacity)]);
  // The ring is installed before the device opens, because the callback reads m_ring as soon as it
  // starts.
  m_ring = std::move(ring);
  // Two bytes per sample whatever `bits` says, matching the AUDIO_S16LSB format requested below.
  m_bytesPerSecond = std::max(0, samplerate) * std::max(0, channels) * 2;
  m_renderWaitUs = RenderWaitUs(samplerate);
  m_queuedBytes = 0;
  {
    // The taken values are reset under m_takenLock, because HeardBytes reads them from the
    // player's render thread.
    std::lock_guard<std::mutex> lock(m_takenLock);
    m_takenBytes = 0;
    m_lastPeriodBytes = 0;
    m_lastTakeUs = 0;
  }

  SDL_AudioSpec request;
  SDL_zero(request);
  request.freq = samplerate;
  request.format = AUDIO_S16LSB;
  request.channels = static_cast<Uint8>(std::clamp(channels, 0, 255));
  request.samples = kSamplesPerCallback;
  request.callback = PullCallback;
  request.userdata = this;
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "open audio device: channels=%d, samplerate=%d", channels, samplerate);

  std::lock_guard<std::mutex> lock(g_sdlAudioLock);
  if (!m_subsystemUp) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "open audio device failed[%s]", "audio subsystem not available");
  } else if (m_ring->capacity <= 0 || SDL_OpenAudio(&request, nullptr) != 0) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "open audio device failed[%s]", SDL_GetError());
  } else {
    m_deviceOpen = true;
    SDL_PauseAudio(0);
  }
  // Returns 0 even when the device did not open: Render then paces and drops, and the clock
  // reports -1.
  return 0;
}

void CQorSDLAudioRender::PullCallback(void* userdata, uint8_t* stream, int len) {
  auto* self = static_cast<CQorSDLAudioRender*>(userdata);
  QorAudioRing* ring = self->m_ring.get();
  if (!ring || !ring->Read(stream, len)) {
    // Silence: the clock stands still until the samples come.
    std::memset(stream, 0, static_cast<size_t>(len));
    return;
  }
  const int64_t now = qor_platform::MonotonicUs();
  {
    std::lock_guard<std::mutex> lock(self->m_takenLock);
    // Only periods actually read from the ring count; silent periods leave the clock where it was.
    self->m_takenBytes += len;
    self->m_lastPeriodBytes = len;
    self->m_lastTakeUs = now;
  }
  // By now readPos is stored and the lock released, so a woken Render sees the new room.
  self->m_roomCond.notify_one();
}

int CQorSDLAudioRender::Render(const uint8_t* pcm, int size) {
  static const char kFunc[] = "CQorSDLAudioRender::Render";
  if (!pcm || size <= 0) return 0;
  if (!m_deviceOpen || !m_ring) {
    // Nothing drains the ring: take the block's own time and drop it, so the
    // decode thread keeps the pace of real playback (and the read-ahead
    // limits of the demux loop keep moving).
    if (m_bytesPerSecond > 0) qor_platform::SleepUs(static_cast<int64_t>(size) * 1000000 / m_bytesPerSecond);
    if (ShouldWarn(m_dropWarnings))
      TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "no audio device, drop the audio data:%d (%d blocks)", size,
                m_dropWarnings);
    return 0;
  }
  // The first attempt takes no lock, which is the common path.
  bool written = m_ring->Write(pcm, size);
  if (!written) {
    // Until the device takes a period and the block fits (checked under the
    // lock the callback notifies under, so no period is missed), at most
    // m_renderWaitUs.
    {
      std::unique_lock<std::mutex> lock(m_takenLock);
      m_roomCond.wait_for(lock, std::chrono::microseconds(m_renderWaitUs), [&] { return m_ring->Free() >= size; });
    }
    // After the wait, whether it was woken or timed out, one more attempt is made; the block goes
    // in only if it now fits whole.
    written = m_ring->Write(pcm, size);
  }
  if (written) {
    // Dropped blocks are not counted, so QueuedBytes covers only bytes the device will play.
    m_queuedBytes += size;
    return 0;
  }
  if (ShouldWarn(m_dropWarnings))
    TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "audio buffer is full, drop the audio data:%d (%d blocks)", size,
              m_dropWarnings);
  return 0;
}

int CQorSDLAudioRender::Close() {
  // A second Close, such as the destructor's after an explicit one, does nothing.
  if (!m_ring && !m_deviceOpen) return 0;
  TAMREL_LOG(TAMREL_LOG_INFO, "CQorSDLAudioRender::Close", "close audio render");
  {
    std::lock_guard<std::mutex> lock(g_sdlAudioLock);
    // The device stops calling back before the ring goes away.
    if (m_deviceOpen) SDL_CloseAudio();
    m_deviceOpen = false;
  }
  m_ring.reset();
  return 0;
}
