/*
 * Records what the player's C callbacks deliver, namely states, pictures, sound, last timestamps
 * and SEI payloads, into vectors under one mutex. Each entry takes a number from one running
 * counter, so a test can compare the order across kinds. The callbacks get the recorder as a void*
 * user value; an Entry guard counts each call in and stops recording once Retire was called.
 * Readers copy out snapshots under the lock, and the Wait helpers poll those with WaitUntil.
 */
#include "qortest/player_recorder.h"

#include <thread>

#include "qortest/wait.h"

namespace qortest {

// Microseconds on the steady clock; the epoch is unspecified, so only differences between two
// readings carry meaning.
int64_t RecorderNowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

// Bytes of a picture the video callback hands over: packed 32-bit pixels
// (format 1) or one of the 4:2:0 layouts.
size_t PictureBytes(int format, int width, int height) {
  // Non-positive sizes give zero bytes, so the digest then sees an empty range.
  if (width <= 0 || height <= 0) return 0;
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  // Example: 320x240 is 76800 pixels, 307200 bytes packed, 115200 bytes in 4:2:0.
  return format == 1 ? pixels * 4 : pixels * 3 / 2;
}

// Kept outside any recorder, since a call with a null user value has no recorder to count into.
std::atomic<int> g_nullUserCalls{0};

}  // namespace

// Counts a callback in for its whole stay; tells whether it may record. The
// count goes up before the retired flag is read and Retire sets the flag
// before it reads the count, so a callback under way when Retire comes is
// always seen by one side or the other.
class PlayerRecorder::Entry {
 public:
  explicit Entry(void* user) : m_self(static_cast<PlayerRecorder*>(user)) {
    if (!m_self) {
      ++g_nullUserCalls;
      return;
    }
    // The count is raised before m_retired is read, the order the class comment relies on.
    ++m_self->m_inside;
    // A call that starts after Retire is counted as late but records nothing.
    if (m_self->m_retired.load()) ++m_self->m_afterRetire;
  }
  ~Entry() {
    if (m_self) --m_self->m_inside;
  }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  // The recorder to record into, or null when the host has given it up.
  PlayerRecorder* Recorder() const { return m_self && !m_self->m_retired.load() ? m_self : nullptr; }

 private:
  PlayerRecorder* m_self;
};

void PlayerRecorder::Retire() {
  // Flag first, then the calls in flight; each is added to m_afterRetire, so a nonzero value means
  // some callback overlapped or followed Retire.
  m_retired = true;
  m_afterRetire += m_inside.load();
}

int PlayerRecorder::NullUserCalls() { return g_nullUserCalls.load(); }

void PlayerRecorder::OnState(void* user, int sdkObject, int state, int code) {
  Entry entry(user);
  PlayerRecorder* self = entry.Recorder();
  if (!self) return;
  std::lock_guard<std::mutex> lock(self->m_lock);
  // m_next is the shared order counter; taking it under m_lock keeps the numbers unique and rising
  // across all kinds.
  self->m_states.push_back({self->m_next++, sdkObject, state, code});
}

void PlayerRecorder::OnVideo(void* user, int sdkObject, uint8_t* data, int format, int width, int height, int pts,
                             int variablePts) {
  Entry entry(user);
  PlayerRecorder* self = entry.Recorder();
  if (!self) return;
  // The time is taken on arrival, and order stays 0 until it is set under the lock below.
  RecordedPicture picture{0, sdkObject, format, width, height, pts, variablePts, RecorderNowUs(), {}};
  // The digest runs outside the lock, so a slow digest never holds up readers or other callbacks.
  if (self->m_options.pictureDigest && data)
    picture.digest = self->m_options.pictureDigest(data, PictureBytes(format, width, height));
  {
    std::lock_guard<std::mutex> lock(self->m_lock);
    picture.order = self->m_next++;
    self->m_pictures.push_back(std::move(picture));
  }
  // pictureWork imitates a slow consumer: the sleep comes after the lock is released but still
  // inside the callback, so the player feels the delay.
  if (self->m_options.pictureWork.count() > 0) std::this_thread::sleep_for(self->m_options.pictureWork);
}

void PlayerRecorder::OnAudio(void* user, int, uint8_t* data, int size, int pts, int variablePts) {
  Entry entry(user);
  PlayerRecorder* self = entry.Recorder();
  if (!self) return;
  RecordedSound sound{0, size, pts, variablePts, RecorderNowUs(), {}, {}};
  if (data && size > 0) {
    // Bytes and digest are kept only for non-empty data and when the options ask for them;
    // m_soundBytes below adds the size in every case.
    if (self->m_options.keepSoundBytes) sound.bytes.assign(data, data + size);
    if (self->m_options.soundDigest) sound.digest = self->m_options.soundDigest(data, static_cast<size_t>(size));
  }
  std::lock_guard<std::mutex> lock(self->m_lock);
  sound.order = self->m_next++;
  self->m_soundBytes += size;
  self->m_sounds.push_back(std::move(sound));
}

void PlayerRecorder::OnLastPts(void* user, int, int pts, int variablePts) {
  Entry entry(user);
  PlayerRecorder* self = entry.Recorder();
  if (!self) return;
  std::lock_guard<std::mutex> lock(self->m_lock);
  self->m_lastPts.push_back({self->m_next++, pts, variablePts});
}

void PlayerRecorder::OnSei(void* user, int, const uint8_t* data, int size) {
  Entry entry(user);
  PlayerRecorder* self = entry.Recorder();
  if (!self) return;
  std::string payload = data && size > 0 ? std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size))
                                         : std::string();
  std::lock_guard<std::mutex> lock(self->m_lock);
  // SEI takes an order number that is not stored, so the gap it leaves in the other records shows
  // when it came.
  ++self->m_next;
  self->m_sei.push_back(std::move(payload));
}

std::vector<RecordedPicture> PlayerRecorder::Pictures(size_t from) {
  std::lock_guard<std::mutex> lock(m_lock);
  // A start past the end gives an empty vector rather than an error.
  if (from >= m_pictures.size()) return {};
  return std::vector<RecordedPicture>(m_pictures.begin() + static_cast<std::ptrdiff_t>(from), m_pictures.end());
}

size_t PlayerRecorder::PictureCount() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_pictures.size();
}

std::vector<RecordedSound> PlayerRecorder::Sounds() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_sounds;
}

int64_t PlayerRecorder::SoundBytes() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_soundBytes;
}

std::vector<RecordedState> PlayerRecorder::States() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_states;
}

std::vector<int> PlayerRecorder::Codes() {
  std::lock_guard<std::mutex> lock(m_lock);
  std::vector<int> codes;
  for (const RecordedState& s : m_states) codes.push_back(s.code);
  return codes;
}

int PlayerRecorder::CodeCount(int code) {
  std::lock_guard<std::mutex> lock(m_lock);
  int n = 0;
  for (const RecordedState& s : m_states) n += s.code == code;
  return n;
}

std::vector<RecordedLastPts> PlayerRecorder::LastPts() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_lastPts;
}

std::vector<std::string> PlayerRecorder::Sei() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_sei;
}

bool PlayerRecorder::WaitPictures(size_t count, std::chrono::milliseconds bound) {
  return WaitUntil([&] { return PictureCount() >= count; }, bound);
}

bool PlayerRecorder::WaitCode(int code, std::chrono::milliseconds bound) {
  return WaitUntil([&] { return CodeCount(code) > 0; }, bound);
}

bool PlayerRecorder::WaitQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds bound) {
  return WaitUntil(
      [&] {
        int64_t last = 0;  // no picture yet: quiet already
        {
          std::lock_guard<std::mutex> lock(m_lock);
          if (!m_pictures.empty()) last = m_pictures.back().atUs;
        }
        // Example: with quiet 500 ms, true once 500000 µs have passed since the last picture's
        // atUs; polled every 10 ms.
        return RecorderNowUs() - last >= static_cast<int64_t>(quiet.count()) * 1000;
      },
      bound, std::chrono::milliseconds(10));
}

}  // namespace qortest
