// What the viewer's tests compare against: FFmpeg's own reprojection (the
// v360 filter) of the same decoded frames, on panoramic clips made at test
// time with content a wrong view cannot hide (each cube face its own colour,
// a grid and a number), and the PSNR of two pictures.
#pragma once
#include <string>
#include <vector>

namespace viewtest {

// A 1024x512 equirectangular H.264 clip of `seconds` at 25 fps made from six
// cube faces, each its own colour with a grid and a number (`firstNumber`
// on the right face, then left, up, down, front, back); with `clock` the
// front face shows the whole seconds of play instead.
std::string PanoramaClip(int firstNumber, int seconds, bool clock = false);
// Two panoramas of different faces in one picture: top and bottom (the left
// eye on top), or left and right (the left eye on the left).
std::string StereoClip(const std::string& layout);

// The same view as FFmpeg draws it: the clip's frame at `seconds`, turned
// into RGB with bilinear chroma (as the player core's converter does), then
// `filters` (v360 and what it needs); a PNG in the fixture folder.
std::string Reference(const std::string& clip, double seconds, const std::string& filters, const std::string& tag);
// v360's flat output for a view of width x height: the arguments after
// "output=flat:".
std::string FlatView(double yaw, double pitch, double fov, int width, int height);

// A picture file's pixels as RGB bytes (ffmpeg decodes it); empty when it
// cannot be read.
std::vector<unsigned char> Rgb(const std::string& picture);
// PSNR of two pictures of equal size over every channel of every pixel, in
// dB (99 for identical pictures, -1 when the sizes differ).
double Psnr(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b);

}  // namespace viewtest
