// The viewer's snapshots of equirectangular files against FFmpeg's v360
// reprojection of the same frame: each row one view (yaw, pitch, field of
// view, size, stereo layout and eye), compared as PSNR over the picture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_run.h"
#include "qortest/env.h"
#include "qortest/tempdir.h"
#include "view_oracle.h"

namespace {

using samplehosttest::Host;

// Views that are the same picture to the eye come out above this; a view
// turned by a degree, another eye or another frame falls far below it.
constexpr double kMinPsnr = 30.0;

struct ViewCase {
  const char* name;
  double yaw, pitch, fov;
  int width, height;
  const char* stereo;  // "mono", "top-bottom", "left-right"
  const char* eye;     // "left", "right"
};

void PrintTo(const ViewCase& c, std::ostream* os) { *os << c.name; }

std::string Number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// FFmpeg's picture of the row's view: v360 reads a stereo picture's left
// eye itself (in_stereo); the right eye is cut out first.
std::string ReferenceOf(const ViewCase& c, const std::string& clip) {
  const std::string stereo = c.stereo;
  std::string filters;
  if (stereo != "mono" && std::string(c.eye) == "right") {
    filters = stereo == "top-bottom" ? "crop=iw:ih/2:0:ih/2," : "crop=iw/2:ih:iw/2:0,";
  }
  filters += "v360=input=e:output=flat:" + viewtest::FlatView(c.yaw, c.pitch, c.fov, c.width, c.height);
  if (stereo != "mono" && std::string(c.eye) == "left") {
    filters += stereo == "top-bottom" ? ":in_stereo=tb" : ":in_stereo=sbs";
  }
  return viewtest::Reference(clip, 0.0, filters, c.name);
}

class ViewerSnapshot : public ::testing::TestWithParam<ViewCase> {};

TEST_P(ViewerSnapshot, EqualsFfmpegV360) {
  const ViewCase& c = GetParam();
  const std::string stereo = c.stereo;
  const std::string clip = stereo == "mono" ? viewtest::PanoramaClip(1, 2) : viewtest::StereoClip(stereo);
  ASSERT_FALSE(clip.empty());
  const std::string reference = ReferenceOf(c, clip);
  ASSERT_FALSE(reference.empty());
  qortest::TempDir dir("view");
  const std::string png = dir / "view.png";
  auto r = Host({"view", clip, "--snapshot", png, "--yaw", Number(c.yaw), "--pitch", Number(c.pitch), "--fov",
                 Number(c.fov), "--size", std::to_string(c.width) + "x" + std::to_string(c.height), "--stereo",
                 c.stereo, "--eye", c.eye});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("wrote " + png), std::string::npos) << r.out;
  const double psnr = viewtest::Psnr(viewtest::Rgb(png), viewtest::Rgb(reference));
  RecordProperty("psnr_db", Number(psnr));
  EXPECT_GE(psnr, kMinPsnr) << "the view differs from v360's: " << psnr << " dB";
}

INSTANTIATE_TEST_SUITE_P(
    Views, ViewerSnapshot,
    ::testing::Values(ViewCase{"Ahead", 0, 0, 90, 640, 360, "mono", "left"},
                      ViewCase{"Right", 90, 0, 90, 640, 360, "mono", "left"},
                      ViewCase{"SeamBehind", 180, 0, 90, 640, 360, "mono", "left"},
                      ViewCase{"SeamFromTheLeft", -170, 10, 60, 640, 360, "mono", "left"},
                      ViewCase{"NorthPole", 0, 90, 90, 640, 360, "mono", "left"},
                      ViewCase{"SouthPoleWide", 45, -90, 120, 640, 360, "mono", "left"},
                      ViewCase{"Narrow", 30, 20, 30, 640, 360, "mono", "left"},
                      ViewCase{"WideDown", -60, -30, 120, 640, 360, "mono", "left"},
                      ViewCase{"SquareOutput", -120, 40, 75, 400, 400, "mono", "left"},
                      ViewCase{"TopBottomLeftEye", 45, 0, 90, 640, 360, "top-bottom", "left"},
                      ViewCase{"TopBottomRightEye", 45, 0, 90, 640, 360, "top-bottom", "right"},
                      ViewCase{"LeftRightLeftEye", -90, 30, 90, 640, 360, "left-right", "left"},
                      ViewCase{"LeftRightRightEyeAtTheSeam", 180, -20, 90, 640, 360, "left-right", "right"}),
    [](const ::testing::TestParamInfo<ViewCase>& info) { return std::string(info.param.name); });

// --at: the front face counts the seconds; the view after 2.4 s of play
// shows the frame FFmpeg decodes at 2.4 s, not the first one.
TEST(ViewerSnapshotAt, ShowsTheFrameAfterThatMuchPlay) {
  const std::string clip = viewtest::PanoramaClip(1, 4, true);
  ASSERT_FALSE(clip.empty());
  const std::string view = "v360=input=e:output=flat:" + viewtest::FlatView(0, 0, 90, 640, 360);
  const std::string atTwo = viewtest::Reference(clip, 2.4, view, "clock_2s");
  const std::string atZero = viewtest::Reference(clip, 0.0, view, "clock_0s");
  qortest::TempDir dir("view-at");
  const std::string png = dir / "view.png";
  auto r = Host({"view", clip, "--snapshot", png, "--at", "2.4", "--size", "640x360"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const auto shot = viewtest::Rgb(png);
  EXPECT_GE(viewtest::Psnr(shot, viewtest::Rgb(atTwo)), kMinPsnr);
  EXPECT_LT(viewtest::Psnr(shot, viewtest::Rgb(atZero)), kMinPsnr);
}

// A copy of `clip` marked by Gyrometa's injection, with one element of its
// Spherical Video XML replaced by another of the same length (blanks between
// elements make up the difference), as another writer would have put it.
std::string MarkedCopy(const std::string& clip, const qortest::TempDir& dir, const std::string& element,
                       const std::string& replacement) {
  const std::string copy = dir / "marked.mp4";
  EXPECT_TRUE(qortest::WriteFile(copy, qortest::ReadFile(clip)));
  auto inject = Host({"gyrometa", "inject", copy, "--stitch", std::string(40, 'x')});
  EXPECT_EQ(inject.exitCode, 0) << inject.out << inject.err;
  std::string bytes = qortest::ReadFile(copy);
  const size_t at = bytes.find(element);
  EXPECT_NE(at, std::string::npos) << element;
  EXPECT_LE(replacement.size(), element.size());
  if (at == std::string::npos || replacement.size() > element.size()) return "";
  bytes.replace(at, element.size(), replacement + std::string(element.size() - replacement.size(), ' '));
  EXPECT_TRUE(qortest::WriteFile(copy, bytes));
  return copy;
}

const std::string kStitchElement =
    "<GSpherical:QorStitchParam>" + std::string(40, 'x') + "</GSpherical:QorStitchParam>";

// Without --stereo, the layout the file's own metadata names is shown: the
// left eye of a top-bottom picture.
TEST(ViewerMetadata, TheFilesStereoModeIsTheDefault) {
  const std::string clip = viewtest::StereoClip("top-bottom");
  ASSERT_FALSE(clip.empty());
  qortest::TempDir dir("view-meta");
  const std::string marked =
      MarkedCopy(clip, dir, kStitchElement, "<GSpherical:StereoMode>top-bottom</GSpherical:StereoMode>");
  ASSERT_FALSE(marked.empty());
  const std::string view = "v360=input=e:output=flat:" + viewtest::FlatView(0, 0, 90, 640, 360);
  const std::string leftEye = viewtest::Reference(clip, 0.0, view + ":in_stereo=tb", "meta_tb_left");
  const std::string whole = viewtest::Reference(clip, 0.0, view, "meta_tb_whole");
  const std::string png = dir / "view.png";
  auto r = Host({"view", marked, "--snapshot", png, "--size", "640x360"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("stereo layout top-bottom, from the file's spherical metadata"), std::string::npos) << r.out;
  const auto shot = viewtest::Rgb(png);
  EXPECT_GE(viewtest::Psnr(shot, viewtest::Rgb(leftEye)), kMinPsnr);
  EXPECT_LT(viewtest::Psnr(shot, viewtest::Rgb(whole)), kMinPsnr);

  // --stereo wins over the file.
  auto mono = Host({"view", marked, "--snapshot", png, "--size", "640x360", "--stereo", "mono"});
  ASSERT_EQ(mono.exitCode, 0) << mono.out << mono.err;
  EXPECT_NE(mono.out.find("the file says top-bottom; --stereo mono is used"), std::string::npos) << mono.out;
  EXPECT_GE(viewtest::Psnr(viewtest::Rgb(png), viewtest::Rgb(whole)), kMinPsnr);
}

TEST(ViewerMetadata, AnotherProjectionIsRefused) {
  const std::string clip = viewtest::PanoramaClip(1, 2);
  ASSERT_FALSE(clip.empty());
  qortest::TempDir dir("view-meta");
  const std::string marked =
      MarkedCopy(clip, dir, "<GSpherical:ProjectionType>equirectangular</GSpherical:ProjectionType>",
                 "<GSpherical:ProjectionType>cubemap</GSpherical:ProjectionType>");
  ASSERT_FALSE(marked.empty());
  auto r = Host({"view", marked, "--snapshot", dir / "view.png"});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("is in the cubemap projection; the viewer shows equirectangular pictures"), std::string::npos)
      << r.err;
  EXPECT_FALSE(qortest::FileExists(dir / "view.png"));
}

}  // namespace
