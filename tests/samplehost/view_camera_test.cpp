// The viewer's camera road end to end: the camera's live format published
// to nginx by the test publisher, four fisheye lenses that FFmpeg's v360
// made from one panorama (200 degrees each, a quarter turn apart, the lens
// model vertiloom's meshes follow: no distortion, square pictures), and the
// stream's stitching parameters naming those lenses. Each view is compared
// with FFmpeg's own reprojection of the lens it looks into (v360 input
// fisheye); no view may show a gap, a pixel that no lens covers. The lenses
// are coded lossless, so that where they overlap they agree but for
// resampling.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "camera_publisher.h"
#include "host_run.h"
#include "qortest/fixtures.h"
#include "qortest/nginx.h"
#include "qortest/tempdir.h"
#include "view_oracle.h"

namespace {

using samplehosttest::Host;

// The lenses' yaw as vertiloom's text gives it and as v360 takes it.
constexpr int kLensV360Yaw[4] = {0, 90, 180, -90};
// Yaw 0, 90, 180 and 270; the usable field the whole image circle, and a
// narrow blend, so that the zenith (90 degrees from every lens) keeps weight.
const char* const kStitching =
    "V200,Y0,P0,R0,S100,T2;V200,Y90,P0,R0,S100,T2;V200,Y180,P0,R0,S100,T2;V200,Y270,P0,R0,S100,T2";
// The meshes follow the lens model to a tenth of a degree or so (their own
// tests allow 2.5 degrees); on these sharp grids FFmpeg's own view turned by
// 0.1 degree in yaw and pitch scores 31 dB against the unturned one, by 0.2
// degrees 26 dB. A wrong lens, axis or orientation scores far below.
constexpr double kMinStitchedPsnr = 27.0;
// Side by side, at one texel a pixel: only the conversion to RGB differs
// (the viewer's shader interpolates chroma, FFmpeg's converter repeats it).
constexpr double kMinSideBySidePsnr = 30.0;
// A viewer joins the stream wherever the publisher is: the plug-in decodes
// from the first packet it gets, and until the next key frame (one a second
// here) its pictures miss their references. The snapshots are taken once two
// seconds of pictures have played.
const char* const kSettled = "2";

std::string Number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// Lens `i` of the test camera: the panorama seen through a 200 degree
// fisheye, coded as the camera codes its sub-streams (HEVC, no B-frames, the
// same parameter sets for every lens).
std::string LensStream(int i) {
  const std::string pano = viewtest::PanoramaClip(1, 2);
  if (pano.empty()) return "";
  return qortest::MediaFixture(
      "view_lens_lossless_" + std::to_string(i) + ".hevc",
      {"-i", pano, "-vf",
       "v360=input=e:output=fisheye:h_fov=200:v_fov=200:yaw=" + std::to_string(kLensV360Yaw[i]) +
           ":w=512:h=512:interp=line,format=yuv420p",
       "-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
       "keyint=25:min-keyint=25:scenecut=0:bframes=0:lossless=1:info=0:log-level=error", "-f", "hevc"});
}

class ViewerCamera : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(nginx.Start(root.Path())) << nginx.ErrorLog(); }
  void TearDown() override { publisher.Stop(); }

  // Publishes the four lenses until the test ends; with `stitching` the
  // sequence header carries the text as the camera's extra information.
  void Publish(const std::string& stream, const std::string& stitching) {
    tidewire_pub::CameraStreamOptions options;
    options.url = nginx.RtmpUrl(stream);
    options.fps = 25;
    options.keepSentBytes = false;
    options.extraInfo.assign(stitching.begin(), stitching.end());
    for (int i = 0; i < 4; ++i) {
      const std::string path = LensStream(i);
      ASSERT_FALSE(path.empty());
      tidewire_pub::HevcStream lens;
      ASSERT_TRUE(tidewire_pub::LoadHevcFile(path, &lens)) << path;
      options.subStreams.push_back(std::move(lens));
    }
    url = options.url;
    std::string error;
    ASSERT_TRUE(publisher.Start(options, &error)) << error;
  }

  qortest::TempDir root{"view-camera"};
  qortest::NginxServer nginx;
  tidewire_pub::CameraPublisher publisher;
  std::string url;
};

struct CameraView {
  const char* name;
  double yaw, pitch;
  int lens;  // the lens whose picture FFmpeg reprojects; -1: gaps only
};

// Pixels no lens covered (the content itself has no black).
int Gaps(const std::vector<unsigned char>& rgb) {
  int gaps = 0;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) gaps += rgb[i] < 8 && rgb[i + 1] < 8 && rgb[i + 2] < 8;
  return gaps;
}

TEST_F(ViewerCamera, LensesStitchedByTheirMeshes) {
  ASSERT_NO_FATAL_FAILURE(Publish("stitched", kStitching));
  const CameraView views[] = {
      {"lens0", 0, 0, 0},      {"lens1", 90, 0, 1},         {"lens2", 180, 0, 2},        {"lens3", -90, 0, 3},
      {"seam01", 45, 0, 0},    {"up", 0, 60, 0},            {"seam12", 135, 0, -1},      {"seam30", -45, -20, -1},
      {"zenith", 30, 90, -1},  {"nadir", -60, -90, -1},
  };
  for (const CameraView& v : views) {
    SCOPED_TRACE(v.name);
    qortest::TempDir dir("view-camera-shot");
    const std::string png = dir / "view.png";
    auto r = Host({"view", "--camera", url, "--snapshot", png, "--at", kSettled, "--size", "640x360", "--yaw",
                   Number(v.yaw), "--pitch", Number(v.pitch)});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("camera stream: 4 sub-stream(s) of 512x512, stitched by their meshes"), std::string::npos)
        << r.out;
    const auto shot = viewtest::Rgb(png);
    ASSERT_EQ(shot.size(), 640u * 360u * 3u);
    EXPECT_EQ(Gaps(shot), 0);
    if (v.lens < 0) continue;
    const std::string reference = viewtest::Reference(
        LensStream(v.lens), 0.0,
        "v360=input=fisheye:ih_fov=200:iv_fov=200:output=flat:" +
            viewtest::FlatView(v.yaw - kLensV360Yaw[v.lens], v.pitch, 90, 640, 360),
        std::string("camera_lossless_") + v.name);
    const double psnr = viewtest::Psnr(shot, viewtest::Rgb(reference));
    RecordProperty(std::string("psnr_db_") + v.name, Number(psnr));
    EXPECT_GE(psnr, kMinStitchedPsnr) << v.name << ": " << psnr << " dB against lens " << v.lens;
  }
}

// Without stitching parameters the sub-streams are shown side by side, and
// the viewer says so; at 512 pixels a cell each, the picture is the four
// lens pictures in a row.
TEST_F(ViewerCamera, WithoutStitchingParametersSideBySide) {
  ASSERT_NO_FATAL_FAILURE(Publish("plain", ""));
  qortest::TempDir dir("view-camera-shot");
  const std::string png = dir / "view.png";
  auto r = Host({"view", "--camera", url, "--snapshot", png, "--at", kSettled, "--size", "2048x512"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("no stitching parameters: the 4 sub-streams side by side"), std::string::npos) << r.out;
  const std::string row = qortest::MediaFixture(
      "view_ref_camera_lossless_row.png", {"-i", LensStream(0), "-i", LensStream(1), "-i", LensStream(2), "-i", LensStream(3),
                                  "-frames:v", "1", "-sws_flags", "bilinear", "-filter_complex",
                                  "[0][1][2][3]hstack=4,format=rgb24", "-pix_fmt", "rgb24"});
  const double psnr = viewtest::Psnr(viewtest::Rgb(png), viewtest::Rgb(row));
  RecordProperty("psnr_db", Number(psnr));
  EXPECT_GE(psnr, kMinSideBySidePsnr);
}

}  // namespace
