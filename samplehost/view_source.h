// Where the viewer's pictures come from, one object per road, driven on the
// viewer's drawing thread (its OpenGL context current) once per display
// frame, as an engine drives the libraries from its render loop:
// - the receive-stream road (QORReceiveStream_*): an equirectangular file or
//   stream drawn by the player core into a texture of the viewer's own;
// - the camera road: the camera's live format through the live-stream
//   plug-in (Tidewire, its render event once per frame), its lenses drawn
//   through vertiloom's meshes.
#pragma once
#include <memory>
#include <string>

#include "view_angles.h"
#include "view_gl.h"

namespace samplehost {

struct ViewSettings {
  ViewAngles angles;
  StereoLayout stereo = StereoLayout::kMono;
  Eye eye = Eye::kLeft;
};

class PictureSource {
 public:
  virtual ~PictureSource() = default;
  // Starts receiving; false with the reason.
  virtual bool Start(const GlCalls* gl, std::string* error) = 0;
  // Once per display frame: lets the library bring its textures up to date.
  virtual void Update() = 0;
  // A picture has arrived and Draw shows it.
  virtual bool HasPicture() const = 0;
  // Draws the view into the viewport of the bound framebuffer.
  virtual void Draw(const ViewSettings& view, int width, int height) = 0;
  // Non-empty once the source has failed for good (the reason).
  virtual std::string Failure() const = 0;
  // A file played to its end (its last picture stays).
  virtual bool Ended() const = 0;
  // Play time of the picture last drawn, and the length (0: a live stream).
  virtual double PositionSeconds() const = 0;
  virtual double DurationSeconds() const = 0;
  // "playing", "paused", "connecting", ... for the window's title.
  virtual std::string StateText() const = 0;
  virtual void TogglePause() = 0;
  // Moves by `seconds` (negative: back); nothing on a live stream.
  virtual void SeekBy(double seconds) = 0;
  virtual void SeekTo(double seconds) = 0;
  // Stops receiving; the library's work is over when it returns.
  virtual void Stop() = 0;
};

// "file://..." or any URL the player core plays; `stereo` may be changed by
// the file's own metadata before the call (see host_view.cpp).
std::unique_ptr<PictureSource> MakeStreamSource(const std::string& url);
// An RTMP URL of the camera's live format.
std::unique_ptr<PictureSource> MakeCameraSource(const std::string& url);

// The GL calls and a picture source, ready on the current context; what the
// window and the snapshot share.
struct ViewerScene {
  GlCalls gl;
  std::unique_ptr<PictureSource> source;
};
// Looks the GL calls up on the current context and starts the source;
// false with the reason.
bool StartScene(ViewerScene* scene, std::unique_ptr<PictureSource> source, std::string* error);

}  // namespace samplehost
