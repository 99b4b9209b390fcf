// What a player of the media player core hands its host through the
// MediaPlayer_* callbacks (video, audio, state, last pts, SEI), recorded in
// arrival order under one lock. Pass the static callbacks with the recorder
// as their user pointer; the accessors return copies, so a test reads them
// while the player's threads go on calling.
//
// A host frees its user pointer once MediaPlayer_Stop has returned. Retire
// marks that moment: a callback still running then, or coming later, is
// counted (CallsAfterRetire) and not recorded, and a callback given a null
// user pointer is counted for the whole process (NullUserCalls).
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace qortest {

// One video callback. pts and variablePts are the callback's 32-bit values
// as given; atUs is when it ran, on RecorderNowUs's clock.
struct RecordedPicture {
  uint64_t order;  // arrival among all the callbacks of this recorder
  int sdkObject;
  int format;
  int width;
  int height;
  int pts;
  int variablePts;
  int64_t atUs;
  std::string digest;  // Options::pictureDigest of the pixels, when set (empty for null data)
};

// One audio callback.
struct RecordedSound {
  uint64_t order;
  int size;
  int pts;
  int variablePts;
  int64_t atUs;
  std::vector<uint8_t> bytes;  // with Options::keepSoundBytes
  std::string digest;          // Options::soundDigest of the bytes, when set
};

// One state callback.
struct RecordedState {
  uint64_t order;
  int sdkObject;
  int state;
  int code;
};

// One last-pts callback.
struct RecordedLastPts {
  uint64_t order;
  int pts;
  int variablePts;
};

// Microseconds of the monotonic clock the recorded times are on.
int64_t RecorderNowUs();

class PlayerRecorder {
 public:
  using Digest = std::string (*)(const uint8_t* data, size_t size);
  struct Options {
    // Computed on the callback's thread over the picture's bytes (width x
    // height x 4 for packed pixels, x 3 / 2 for the YUV formats).
    Digest pictureDigest = nullptr;
    Digest soundDigest = nullptr;
    bool keepSoundBytes = false;
    // The host's own work on each picture (a copy of a large frame), spent
    // inside the video callback before it returns.
    std::chrono::microseconds pictureWork{0};
  };

  PlayerRecorder() = default;
  explicit PlayerRecorder(const Options& options) : m_options(options) {}
  PlayerRecorder(const PlayerRecorder&) = delete;
  PlayerRecorder& operator=(const PlayerRecorder&) = delete;

  // The host callbacks; `user` is the recorder.
  static void OnState(void* user, int sdkObject, int state, int code);
  static void OnVideo(void* user, int sdkObject, uint8_t* data, int format, int width, int height, int pts,
                      int variablePts);
  static void OnAudio(void* user, int sdkObject, uint8_t* data, int size, int pts, int variablePts);
  static void OnLastPts(void* user, int sdkObject, int pts, int variablePts);
  static void OnSei(void* user, int sdkObject, const uint8_t* data, int size);

  std::vector<RecordedPicture> Pictures(size_t from = 0);
  size_t PictureCount();
  std::vector<RecordedSound> Sounds();
  int64_t SoundBytes();
  std::vector<RecordedState> States();
  std::vector<int> Codes();
  int CodeCount(int code);
  std::vector<RecordedLastPts> LastPts();
  std::vector<std::string> Sei();

  // Bounded waits; true once the condition holds.
  bool WaitPictures(size_t count, std::chrono::milliseconds bound);
  bool WaitCode(int code, std::chrono::milliseconds bound);
  // Until no picture has come for `quiet` since the last one (at once when
  // none has come).
  bool WaitQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds bound);

  // Call once MediaPlayer_Stop has returned: from then on the recorder stands
  // for freed host memory. The recorder itself must outlive the player's
  // deletion for a late callback to be counted rather than undefined.
  void Retire();
  // Callbacks inside the recorder when Retire came, plus those after it.
  int CallsAfterRetire() const { return m_afterRetire.load(); }
  // Callbacks of any recorder's static functions given a null user pointer.
  static int NullUserCalls();

 private:
  class Entry;  // one callback's stay in the recorder (player_recorder.cpp)

  std::atomic<int> m_inside{0};  // callbacks between their entry and their return
  std::atomic<bool> m_retired{false};
  std::atomic<int> m_afterRetire{0};
  Options m_options;
  std::mutex m_lock;  // guards everything below
  uint64_t m_next = 0;
  std::vector<RecordedPicture> m_pictures;
  std::vector<RecordedSound> m_sounds;
  int64_t m_soundBytes = 0;
  std::vector<RecordedState> m_states;
  std::vector<RecordedLastPts> m_lastPts;
  std::vector<std::string> m_sei;
};

}  // namespace qortest
