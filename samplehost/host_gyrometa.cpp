// Sample-host part of the spherical metadata library: inject metadata into
// an MP4 and read it back through the getters, as the host's scripts do.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host.h"

namespace {

using GyrometaFn = int (*)(const char*, bool, const char*, const char*, int, const char*, int64_t);
using TextGetterFn = const char* (*)(const char*);
using Int64GetterFn = int64_t (*)(const char*);
using BoolGetterFn = bool (*)(const char*);
using PathIntFn = int (*)(const char*);

void* Library() {
  static void* library = samplehost::OpenLibrary("Gyrometa");
  return library;
}

const char* Show(const char* text) { return text ? text : "(null)"; }

int ReadBack(void* lib, const std::string& path) {
  auto stitch = samplehost::ExportAs<TextGetterFn>(lib, "getQorStitchParam");
  auto serial = samplehost::ExportAs<TextGetterFn>(lib, "getDeviceSN");
  auto distance = samplehost::ExportAs<TextGetterFn>(lib, "getStitchDistance");
  auto firstFrame = samplehost::ExportAs<Int64GetterFn>(lib, "getFirstFrameUsUTC");
  auto flow = samplehost::ExportAs<BoolGetterFn>(lib, "getUseOpticalFlow");
  auto heading = samplehost::ExportAs<TextGetterFn>(lib, "getHeading");
  if (!stitch || !serial || !distance || !firstFrame || !flow || !heading) return 1;
  // Each text lives until the next call of its road: copy before the next call.
  std::string s = Show(stitch(path.c_str()));
  std::string sn = Show(serial(path.c_str()));
  std::string d = Show(distance(path.c_str()));
  int64_t t = firstFrame(path.c_str());
  bool f = flow(path.c_str());
  std::string h = Show(heading(path.c_str()));
  std::printf("QorStitchParam=%s\nQorDeviceSN=%s\nQorStitchDistance=%s\nQorFirstFrameUsUTC=%" PRId64
              "\nQorUseOpticalFlow=%d\nPoseHeadingDegrees=%s\n",
              s.c_str(), sn.c_str(), d.c_str(), t, f ? 1 : 0, h.c_str());
  return 0;
}

int Run(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: gyrometa inject|read|camm|audio-ts FILE [options]\n");
    return 2;
  }
  void* lib = Library();
  if (!lib) return 1;
  const std::string& verb = args[0];
  const std::string& path = args[1];
  if (verb == "inject") {
    auto inject = samplehost::ExportAs<GyrometaFn>(lib, "gyrometa");
    if (!inject) return 1;
    bool print = false;
    const char* stitch = nullptr;
    const char* distance = nullptr;
    const char* firmware = nullptr;
    int model = 1;
    int64_t firstFrame = 0;
    for (size_t i = 2; i < args.size(); ++i) {
      bool hasValue = i + 1 < args.size();
      if (args[i] == "--print") print = true;
      else if (args[i] == "--stitch" && hasValue) stitch = args[++i].c_str();
      else if (args[i] == "--distance" && hasValue) distance = args[++i].c_str();
      else if (args[i] == "--firmware" && hasValue) firmware = args[++i].c_str();
      else if (args[i] == "--model" && hasValue) model = std::atoi(args[++i].c_str());
      else if (args[i] == "--first-frame" && hasValue) firstFrame = std::strtoll(args[++i].c_str(), nullptr, 10);
    }
    return inject(path.c_str(), print, stitch, distance, model, firmware, firstFrame);
  }
  if (verb == "read") return ReadBack(lib, path);
  if (verb == "camm") {
    auto camm = samplehost::ExportAs<BoolGetterFn>(lib, "isGoogleStreetViewVideo");
    if (!camm) return 1;
    bool yes = camm(path.c_str());
    std::printf("camm track: %s\n", yes ? "yes" : "no");
    return yes ? 0 : 3;
  }
  if (verb == "audio-ts") {
    auto repair = samplehost::ExportAs<PathIntFn>(lib, "changeAudioTimestamp");
    return repair ? repair(path.c_str()) : 1;
  }
  std::fprintf(stderr, "unknown gyrometa verb: %s\n", verb.c_str());
  return 2;
}

int Demo(const samplehost::DemoContext& context) {
  void* lib = Library();
  if (!lib) return 1;
  // The clip itself is marked: the later steps (the MP4 analyzer) then see
  // the vendor texts, and the media data stays as it was.
  const std::string& path = context.clipPath;
  auto inject = samplehost::ExportAs<GyrometaFn>(lib, "gyrometa");
  auto stitch = samplehost::ExportAs<TextGetterFn>(lib, "getQorStitchParam");
  auto distance = samplehost::ExportAs<TextGetterFn>(lib, "getStitchDistance");
  auto firstFrame = samplehost::ExportAs<Int64GetterFn>(lib, "getFirstFrameUsUTC");
  if (!inject || !stitch || !distance || !firstFrame) return 1;
  const char* kStitch = "A1.5,B2,C3;A1.6,B2,C3";
  const char* kDistance = "2.5";
  const int64_t kFirstFrame = 1700000000123456;
  int rc = inject(path.c_str(), false, kStitch, kDistance, 1, "1.2.3", kFirstFrame);
  if (rc != 0) return rc;
  std::string gotStitch = Show(stitch(path.c_str()));
  std::string gotDistance = Show(distance(path.c_str()));
  int64_t gotFirst = firstFrame(path.c_str());
  std::printf("read back: QorStitchParam=%s QorStitchDistance=%s QorFirstFrameUsUTC=%" PRId64 "\n",
              gotStitch.c_str(), gotDistance.c_str(), gotFirst);
  bool same = gotStitch == kStitch && gotDistance == kDistance && gotFirst == kFirstFrame;
  std::printf("values %s\n", same ? "match" : "DIFFER");
  return same ? 0 : 1;
}

const bool kRegistered = samplehost::RegisterCommand(
    {"gyrometa",
     "inject FILE [--print] [--stitch T] [--distance T] [--model N] [--firmware T] [--first-frame US] | "
     "read FILE | camm FILE | audio-ts FILE",
     50, Run, Demo});

}  // namespace
