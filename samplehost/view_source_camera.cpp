// The camera road: the live-stream plug-in receives the camera's sub-streams
// and, in the render event the viewer issues once per display frame on its
// own thread and context (the test engine host without a render thread of
// its own), creates and fills each sub-stream's Y, U and V textures. The
// stream's extra information is the camera's stitching-parameter text:
// vertiloom makes one panorama mesh per lens from it, and the lenses are
// drawn through their meshes. A stream without that text, or whose text
// gives no lens a mesh, is shown as its sub-streams side by side.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine_host.h"
#include "host.h"
#include "view_draw.h"
#include "view_source.h"

namespace samplehost {
namespace {

using tidewire_host::HostCallbacks;

// The stitching-parameter text as the camera sends it: printable
// characters up to the first zero byte; empty for anything else.
std::string StitchingText(const std::vector<uint8_t>& data) {
  std::string text;
  for (uint8_t c : data) {
    if (c == 0) break;
    if (c < 0x20 || c > 0x7e) return "";
    text.push_back(static_cast<char>(c));
  }
  return text;
}

std::string SubStreams(int count) {
  return count == 1 ? "the one sub-stream" : "the " + std::to_string(count) + " sub-streams";
}

class CameraSource : public PictureSource {
 public:
  explicit CameraSource(std::string url) : m_url(std::move(url)) {}
  ~CameraSource() override { Stop(); }

  bool Start(const GlCalls* gl, std::string* error) override {
    // The log is named before the plug-in, which writes into it, loads.
    LibraryLogFile();
    m_gl = gl;
    if (!m_view.Init(gl, error)) return false;
    tidewire_host::EngineHostOptions options;
    options.pluginPath = LibraryPath("Tidewire");
    options.renderThread = false;
    if (!m_host.Start(options, error)) {
      *error = "the live-stream plug-in cannot be loaded: " + *error;
      return false;
    }
    HostCallbacks::Clear();
    m_host.RenderFrame();
    const auto& e = m_host.Exports();
    const int rc = e.Init(m_url.c_str(), 0, false, HostCallbacks::StreamInfo(), HostCallbacks::Texture(),
                          HostCallbacks::AudioConfig(), HostCallbacks::Watermark(), HostCallbacks::StitchDistance(),
                          HostCallbacks::Pause(), nullptr);
    if (rc != 0) {
      *error = "Init = " + std::to_string(rc) + ", a receiver exists already";
      return false;
    }
    m_receiving = true;
    return true;
  }

  void Update() override {
    if (!m_receiving) return;
    if (!m_paused) m_host.RenderFrame();
    const auto& e = m_host.Exports();
    int state = 0, error = 0;
    e.GetState(&state, &error);
    if (error != 0) m_lastError = error;
    if (error == -28) m_ended = true;
    if (m_lenses.empty()) FindLenses();
    int queue = 0, shown = 0, samples = 0;
    e.GetDebugInfo(&queue, &shown, &samples);
    if (!m_lenses.empty() && shown > 0 && !m_hasPicture) {
      m_hasPicture = true;
      m_firstPicture = std::chrono::steady_clock::now();
    }
  }

  bool HasPicture() const override { return m_hasPicture; }

  void Draw(const ViewSettings& view, int width, int height) override {
    if (!m_sideBySide) {
      std::string error;
      if (m_view.DrawSphere(m_lenses, view.angles, width, height, &error)) return;
      m_note = "lenses side by side: " + error;
      m_sideBySide = true;
    }
    m_view.DrawSideBySide(m_lenses, width, height);
  }

  std::string Failure() const override {
    if (m_ended && !m_hasPicture) return "the stream ended before its first picture";
    return "";
  }

  bool Ended() const override { return m_ended; }

  double PositionSeconds() const override {
    if (!m_hasPicture) return 0.0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_firstPicture).count();
  }
  double DurationSeconds() const override { return 0.0; }

  std::string StateText() const override {
    std::string text = m_ended ? "ended" : m_paused ? "paused" : m_hasPicture ? "live" : "connecting";
    if (m_lastError != 0 && !m_hasPicture) {
      text += " (error " + std::to_string(m_lastError) + ", " + TidewireErrorMeaning(m_lastError) + ")";
    }
    if (!m_note.empty()) text += ", " + m_note;
    return text;
  }

  // A live stream cannot wait: pausing freezes the picture (no render
  // events), and the plug-in drops what fell behind once it runs again.
  void TogglePause() override { m_paused = !m_paused; }
  void SeekBy(double) override {}
  void SeekTo(double) override {}

  void Stop() override {
    if (m_receiving) {
      const auto& e = m_host.Exports();
      e.Release();
      // The slot is empty once the codec id reads 0; a render event then
      // waits for the plug-in's lock until the receiver is destroyed, and
      // deletes its textures in this context.
      const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (e.GetCurrentVideoCodeId() != 0 && std::chrono::steady_clock::now() < bound) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      m_paused = false;
      m_host.RenderFrame();
      m_receiving = false;
    }
    m_host.Stop();
    m_view.Free();
    m_lenses.clear();
  }

 private:
  // Once the plug-in has told the stream's shape and made every
  // sub-stream's textures: the lens pictures and their meshes.
  void FindLenses() {
    const tidewire_host::CallbackRecord record = HostCallbacks::Snapshot();
    if (record.streamInfo.empty()) return;
    const auto& info = record.streamInfo.front();
    const int count = info.decoderCount;
    if (count <= 0 || static_cast<int>(record.textures.size()) < count) return;
    std::vector<LensPicture> lenses(static_cast<size_t>(count));
    for (const auto& t : record.textures) {
      if (t.index < 0 || t.index >= count) continue;
      lenses[t.index] = {static_cast<GLuint>(t.y), static_cast<GLuint>(t.u), static_cast<GLuint>(t.v), t.width,
                         t.height};
    }
    m_lenses = lenses;
    const std::string text = StitchingText(info.data);
    if (text.empty()) {
      m_note = "no stitching parameters: " + SubStreams(count) + " side by side";
    } else {
      int meshes = 0;
      for (int i = 0; i < count; ++i) {
        LensMesh mesh;
        const float aspect = lenses[i].height > 0 ? static_cast<float>(lenses[i].width) / lenses[i].height : 1.0f;
        if (BuildLensMesh(text, i, aspect, &mesh) != 0 || mesh.indices.empty()) continue;
        m_view.SetMesh(static_cast<size_t>(i), mesh.positions, mesh.texture, mesh.indices);
        ++meshes;
      }
      if (meshes == 0) {
        m_note = "the stitching parameters give no lens a mesh: " + SubStreams(count) + " side by side";
      }
    }
    m_sideBySide = !m_note.empty();
    std::printf("camera stream: %d sub-stream(s) of %dx%d%s%s\n", count, info.width, info.height,
                m_note.empty() ? ", stitched by their meshes" : "; ", m_note.c_str());
    std::fflush(stdout);
  }

  const std::string m_url;
  tidewire_host::EngineHost m_host;
  const GlCalls* m_gl = nullptr;
  LensView m_view;
  std::vector<LensPicture> m_lenses;  // by sub-stream index, once every one has its textures
  bool m_sideBySide = false;
  std::string m_note;                 // why the sub-streams are side by side
  bool m_receiving = false;
  bool m_paused = false;
  bool m_hasPicture = false;
  bool m_ended = false;
  int m_lastError = 0;
  std::chrono::steady_clock::time_point m_firstPicture;
};

}  // namespace

std::unique_ptr<PictureSource> MakeCameraSource(const std::string& url) {
  return std::make_unique<CameraSource>(url);
}

}  // namespace samplehost
