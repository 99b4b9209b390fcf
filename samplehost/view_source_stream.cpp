// The receive-stream road: the player core plays the file or stream and,
// once per display frame, draws the picture that has become due into a
// texture of the viewer's own (renderer code 17, OpenGL core); the viewer
// draws its view from that texture.
#include <atomic>
#include <string>

#include "host.h"
#include "view_draw.h"
#include "view_source.h"

namespace samplehost {
namespace {

using StateCallback = void (*)(void*, int, int, int);
using StartFn = int (*)(const char*, int, void*, void*, StateCallback, void*);
using VoidFn = int (*)();
using TextureFn = int (*)(void*, int);
using IntOutFn = int (*)(int*);
using IntInFn = int (*)(int);

constexpr int kOpenglCore = 17;
constexpr int kStatePlaying = 1;
constexpr int kStatePaused = 4;

// Entry points looked up by name in the player core's library; the source calls none of them
// unless Load has returned true.
struct ReceiveStreamExports {
  StartFn start = nullptr;
  TextureFn setTexture = nullptr;
  VoidFn update = nullptr;
  VoidFn stop = nullptr;
  IntOutFn duration = nullptr;
  IntOutFn position = nullptr;
  IntOutFn state = nullptr;
  IntInFn seek = nullptr;
  VoidFn pause = nullptr;
  VoidFn resume = nullptr;

  // Every lookup is made even after an earlier one fails, and the result is true only when all ten
  // pointers are non-null.
  bool Load() {
    void* lib = OpenLibrary("QorReceiver");
    start = ExportAs<StartFn>(lib, "QORReceiveStream_Start");
    setTexture = ExportAs<TextureFn>(lib, "QORReceiveStream_SetVideoTextureForDisplay");
    update = ExportAs<VoidFn>(lib, "QORReceiveStream_UpdateVideoImage");
    stop = ExportAs<VoidFn>(lib, "QORReceiveStream_Stop");
    duration = ExportAs<IntOutFn>(lib, "QORReceiveStream_GetFileDuration");
    position = ExportAs<IntOutFn>(lib, "QORReceiveStream_GetCurrentPosition");
    state = ExportAs<IntOutFn>(lib, "QORReceiveStream_GetCurrentState");
    seek = ExportAs<IntInFn>(lib, "QORReceiveStream_Seek");
    pause = ExportAs<VoidFn>(lib, "QORReceiveStream_Pause");
    resume = ExportAs<VoidFn>(lib, "QORReceiveStream_Resume");
    return start && setTexture && update && stop && duration && position && state && seek && pause && resume;
  }
};

// Start loads the exports, prepares the view and a texture, starts play and hands that texture
// over. Update, once per display frame, lets the player draw into the texture and reads its size,
// which marks the first picture. OnState runs on the player's threads and only writes the two
// atomics that Failure, Ended and StateText read.
class StreamSource : public PictureSource {
 public:
  explicit StreamSource(std::string url) : m_url(std::move(url)) {}
  ~StreamSource() override { Stop(); }

  bool Start(const GlCalls* gl, std::string* error) override {
    if (!m_api.Load()) {
      *error = "the player core's receive-stream exports cannot be loaded";
      return false;
    }
    m_gl = gl;
    if (!m_view.Init(gl, error)) return false;
    gl->GenTextures(1, &m_texture);
    // `this` is the user pointer handed back to OnState, so the object must outlive play; Stop,
    // also run by the destructor, ends it.
    const int rc = m_api.start(m_url.c_str(), 10000, nullptr, nullptr, OnState, this);
    if (rc != 0) {
      *error = "QORReceiveStream_Start = " + std::to_string(rc) + ", " + PlayerCodeMeaning(rc);
      return false;
    }
    // Set before the texture is handed over, so a failure there still makes Stop call the player's
    // stop.
    m_started = true;
    // The player binds the texture once the video size is known.
    const int bound = m_api.setTexture(reinterpret_cast<void*>(static_cast<uintptr_t>(m_texture)), kOpenglCore);
    if (bound != 0) {
      *error = "QORReceiveStream_SetVideoTextureForDisplay = " + std::to_string(bound);
      return false;
    }
    return true;
  }

  // Negative results other than -12 are kept in m_updateFailure, which Failure reports ahead of
  // the player's own codes.
  void Update() override {
    if (!m_started) return;
    const int rc = m_api.update();
    if (rc < 0 && rc != -12) m_updateFailure = rc;
    // The size is queried only until it is known: a height of 0 resets the width, so HasPicture
    // stays false until both are non-zero, e.g. 3840x1920 ends the queries.
    if (m_width == 0) {
      m_gl->BindTexture(GL_TEXTURE_2D, m_texture);
      m_gl->GetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &m_width);
      m_gl->GetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &m_height);
      // Unbinding keeps this query from leaving texture state behind for the drawing that follows.
      m_gl->BindTexture(GL_TEXTURE_2D, 0);
      if (m_height == 0) m_width = 0;
    }
  }

  bool HasPicture() const override { return m_width > 0; }

  void Draw(const ViewSettings& view, int width, int height) override {
    m_view.Draw(m_texture, RegionOf(m_width, m_height, view.stereo, view.eye), view.angles, width, height);
  }

  std::string Failure() const override {
    if (m_updateFailure != 0) {
      return "QORReceiveStream_UpdateVideoImage = " + std::to_string(m_updateFailure) +
             ": the player core does not draw into an OpenGL core texture";
    }
    const int code = m_failure.load();
    if (code == 0) return "";
    std::string reason = "the player reported code " + std::to_string(code) + ", " + PlayerCodeMeaning(code);
    // Checks only the prefix: the hint is added just when an RTMP URL failed before its first
    // picture.
    if (!HasPicture() && m_url.compare(0, 7, "rtmp://") == 0) {
      reason += " (an RTMP stream of the camera's live format plays with --camera)";
    }
    return reason;
  }

  bool Ended() const override { return m_ended.load(); }

  double PositionSeconds() const override {
    int ms = 0;
    // The player reports milliseconds; before Start or after Stop the result is 0.
    if (m_started) m_api.position(&ms);
    return ms / 1000.0;
  }

  double DurationSeconds() const override {
    int ms = 0;
    if (m_started) m_api.duration(&ms);
    return ms / 1000.0;
  }

  // Checked in order, so a failure shows as "failed" even after the end or while paused.
  std::string StateText() const override {
    if (!Failure().empty()) return "failed";
    if (m_ended.load()) return "ended";
    if (!HasPicture()) return "opening";
    int state = 0;
    m_api.state(&state);
    return state == kStatePaused ? "paused" : state == kStatePlaying ? "playing" : "stopped";
  }

  // At the end, SeekTo restarts from 0 and resumes. A state that is neither paused nor playing is
  // left alone.
  void TogglePause() override {
    if (!m_started) return;
    if (m_ended.load()) {
      SeekTo(0.0);
      return;
    }
    int state = 0;
    m_api.state(&state);
    if (state == kStatePaused) {
      m_api.resume();
    } else if (state == kStatePlaying) {
      m_api.pause();
    }
  }

  void SeekBy(double seconds) override { SeekTo(PositionSeconds() + seconds); }

  void SeekTo(double seconds) override {
    const double duration = DurationSeconds();
    // A duration of 0 (a live stream, or not started) makes every seek do nothing.
    if (!m_started || duration <= 0) return;
    // Clamped to the range from 0 to half a second before the end: with 60 s, a seek to 75 s goes
    // to 59.5 s (59500 ms) and one to -3 s goes to 0.
    if (seconds > duration - 0.5) seconds = duration - 0.5;
    if (seconds < 0) seconds = 0;
    m_api.seek(static_cast<int>(seconds * 1000));
    // A player that has shown its end waits in the paused state.
    if (m_ended.exchange(false)) m_api.resume();
  }

  // Safe to repeat: the flag and the texture are cleared, so a second call, such as the
  // destructor's, only frees the view again.
  void Stop() override {
    if (m_started) m_api.stop();
    m_started = false;
    if (m_texture) m_gl->DeleteTextures(1, &m_texture);
    m_texture = 0;
    m_view.Free();
  }

 private:
  // On the player's threads (the first-frame report on this one).
  static void OnState(void* user, int, int, int code) {
    auto* self = static_cast<StreamSource*>(user);
    // Expected is 0, so only the first failing code is kept; warnings and later codes leave it as
    // it is.
    if (code == 101) self->m_ended = true;
    int none = 0;
    if (code < 0 && !PlayerCodeIsWarning(code)) self->m_failure.compare_exchange_strong(none, code);
  }

  const std::string m_url;
  ReceiveStreamExports m_api;
  const GlCalls* m_gl = nullptr;
  EquirectView m_view;
  GLuint m_texture = 0;
  GLint m_width = 0, m_height = 0;  // the picture's, once the player has drawn one
  bool m_started = false;
  int m_updateFailure = 0;
  std::atomic<bool> m_ended{false};
  std::atomic<int> m_failure{0};
};

}  // namespace

// Nothing is loaded or started until Start.
std::unique_ptr<PictureSource> MakeStreamSource(const std::string& url) {
  return std::make_unique<StreamSource>(url);
}

}  // namespace samplehost
