/*
 * Builds the ffmpeg inputs and measurements the viewer tests compare against. Lavfi graphs draw
 * six coloured, gridded, numbered cube faces and turn them into an equirectangular panorama, which
 * is encoded to H.264 fixtures. ffmpeg reprojects frames to reference PNGs, and pictures are
 * decoded to RGB and compared by PSNR. Panorama assembles a graph from Face strings, Encode wraps
 * it in encoder arguments, and PanoramaClip and StereoClip pass those to qortest::MediaFixture
 * under names made from their parameters.
 */
#include "view_oracle.h"

#include <cmath>
#include <cstdio>

#include "qortest/env.h"
#include "qortest/fixtures.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"

namespace viewtest {
namespace {

const char* const kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
constexpr double kPi = 3.14159265358979323846;

// v360's cube map 3x2 takes its faces in the order right, left, up, down,
// front, back.
const char* const kPalette[2][6] = {
    {"0xc03030", "0x30a030", "0x3050c0", "0xa0a030", "0x8040a0", "0x30a0a0"},
    {"0xe07020", "0x206040", "0x7070e0", "0x606060", "0xd040d0", "0x20c070"},
};

// One 512x512 face at 25 fps: a colour, a white grid every 64 pixels and centred text. It is given
// the output label `label`.
std::string Face(const std::string& colour, const std::string& text, int seconds, const std::string& label) {
  return "color=c=" + colour + ":size=512x512:rate=25:duration=" + std::to_string(seconds) +
         ",drawgrid=w=64:h=64:t=3:c=white@0.7,drawtext=fontfile=" + kFont + ":text='" + text +
         "':fontsize=220:fontcolor=white:x=(w-tw)/2:y=(h-th)/2[" + label + "]";
}

// The filter graph of one panorama, ending in the label `out`.
std::string Panorama(int palette, int firstNumber, int seconds, bool clock, const std::string& out) {
  // Every label is prefixed with `out`, so two panoramas can share one graph (StereoClip's "a" and
  // "b") without label clashes.
  std::string graph;
  const char* names[6] = {"r", "l", "u", "d", "f", "b"};
  for (int i = 0; i < 6; ++i) {
    const std::string label = out + names[i];
    // With `clock`, only the front face (index 4) shows the playing time in whole seconds, through
    // drawtext's eif expression. Its colons are escaped for the filter parser.
    const std::string text = clock && i == 4 ? "%{eif\\:t\\:d}" : std::to_string(firstNumber + i);
    graph += Face(kPalette[palette][i], text, seconds, label) + ";";
  }
  // r, l, u on the top row and d, f, b below make a 1536x1024 3x2 cube map in the order kPalette
  // follows. v360 turns it into a 1024x512 equirectangular picture.
  graph += "[" + out + "r][" + out + "l][" + out + "u]hstack=3[" + out + "top];[" + out + "d][" + out + "f][" + out +
           "b]hstack=3[" + out + "bottom];[" + out + "top][" + out + "bottom]vstack,v360=input=c3x2:output=e:w=1024:"
           "h=512[" + out + "]";
  return graph;
}

std::vector<std::string> Encode(const std::string& graph, const std::string& out) {
  // -g 25 puts a key frame at each second of the 25 fps faces.
  return {"-filter_complex", graph, "-map", "[" + out + "]", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "25"};
}

}  // namespace

std::string PanoramaClip(int firstNumber, int seconds, bool clock) {
  // Every parameter is part of the name, so clips with different content get different files, e.g.
  // view_pano_1_4_clock.mp4.
  const std::string name = "view_pano_" + std::to_string(firstNumber) + "_" + std::to_string(seconds) +
                           (clock ? "_clock" : "") + ".mp4";
  return qortest::MediaFixture(name, Encode(Panorama(0, firstNumber, seconds, clock, "p"), "p"));
}

std::string StereoClip(const std::string& layout) {
  // Any layout other than "top-bottom" is stacked side by side.
  const std::string stack = layout == "top-bottom" ? "vstack" : "hstack";
  // The second eye uses the other palette and numbers 7 to 12, so the two eyes never look alike.
  const std::string graph =
      Panorama(0, 1, 2, false, "a") + ";" + Panorama(1, 7, 2, false, "b") + ";[a][b]" + stack + "[s]";
  return qortest::MediaFixture("view_stereo_" + layout + ".mp4", Encode(graph, "s"));
}

std::string Reference(const std::string& clip, double seconds, const std::string& filters, const std::string& tag) {
  std::vector<std::string> args;
  // With seconds of 0 or less, no -ss is passed and the first frame is used.
  if (seconds > 0) {
    // (Elementary streams cannot seek, and need not: they are read from 0.)
    char at[32];
    // Three decimals keep the time exact, e.g. 2.4 becomes "2.400".
    std::snprintf(at, sizeof at, "%.3f", seconds);
    args = {"-ss", at};
  }
  // format=rgb24 comes first, so v360 works on RGB that was converted with bilinear scaling.
  args.insert(args.end(), {"-i", clip, "-frames:v", "1", "-sws_flags", "bilinear", "-vf", "format=rgb24," + filters,
                           "-pix_fmt", "rgb24"});
  return qortest::MediaFixture("view_ref_" + tag + ".png", args);
}

std::string FlatView(double yaw, double pitch, double fov, int width, int height) {
  // Keeps the pixel aspect square. For fov 90 at 640x360, tan(45°)·360/640 = 0.5625, and
  // 2·atan(0.5625) ≈ 58.716°.
  const double vFov = std::atan(std::tan(fov * kPi / 360.0) * height / width) * 360.0 / kPi;
  char text[160];
  std::snprintf(text, sizeof text, "yaw=%g:pitch=%g:h_fov=%g:v_fov=%.6f:w=%d:h=%d", yaw, pitch, fov, vFov, width,
                height);
  return text;
}

std::vector<unsigned char> Rgb(const std::string& picture) {
  qortest::TempDir dir("view-rgb");
  const std::string raw = dir / "picture.rgb";
  auto r = qortest::Run({"ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-i", picture, "-f",
                         "rawvideo", "-pix_fmt", "rgb24", raw});
  // A failed decode gives an empty vector, and Psnr turns that into -1.
  if (r.exitCode != 0) return {};
  const std::string bytes = qortest::ReadFile(raw);
  return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

double Psnr(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  // Pictures of different sizes, or empty ones, cannot be compared, so the result is -1.
  if (a.size() != b.size() || a.empty()) return -1.0;
  double sum = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
  }
  const double mse = sum / a.size();
  // Identical pictures are capped at 99 dB. An MSE of 1 gives 10·log10(65025) ≈ 48.1 dB.
  return mse == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace viewtest
