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

using samplehost::kExitCannotOpen;
using samplehost::kExitFailed;
using samplehost::kExitNo;
using samplehost::kExitNoLibrary;
using samplehost::kExitOk;
using samplehost::kExitUsage;

using GyrometaFn = int (*)(const char*, bool, const char*, const char*, int, const char*, int64_t);
using TextGetterFn = const char* (*)(const char*);
using Int64GetterFn = int64_t (*)(const char*);
using BoolGetterFn = bool (*)(const char*);
using PathIntFn = int (*)(const char*);

// Opened once, on first use; a failed load is cached as null and not retried.
void* Library() {
  static void* library = samplehost::OpenLibrary("Gyrometa");
  return library;
}

const char* Show(const char* text) { return text ? text : "(none)"; }

// Results of gyrometa (the injection).
const char* InjectMeaning(int code) {
  // Texts for the nonzero results the injection can return; any other value falls to the generic
  // line.
  switch (code) {
    case 1: return "no file was given";
    case 10: return "the file cannot be opened for reading";
    case 11: return "the length of the file cannot be told";
    case 12: return "the extension is not .mp4 or .mov (lower case)";
    case 20: return "the file cannot be opened for reading and writing";
    case 21: return "the box tree does not load (the file is not an MP4/MOV the library can edit)";
    case 22: return "the new file could not be written beside the source; the source is untouched";
    case 23: return "moov could not be rewritten in place";
    case 24: return "an offset in the file cannot follow the data it points at; the file is untouched";
    default: return "a failure of the injection";
  }
}

// Results of changeAudioTimestamp.
const char* TimestampMeaning(int code) {
  // Texts for changeAudioTimestamp's nonzero results. Run treats every nonzero code, 7 included,
  // as kExitFailed.
  switch (code) {
    case 1: return "no file was given";
    case 2: return "the file cannot be opened for reading and writing";
    case 3: return "moov, the second track or its sample-time box is missing";
    case 4: return "the sample-time box has fewer than two entries";
    case 5: return "the sample-time box cannot be read";
    case 6: return "the first two entries hold fewer than 32 samples";
    case 7: return "the first entry already holds 32 samples or more: nothing to repair";
    case 8: return "the repaired entries could not be written";
    case 9: return "the second track is not audio";
    default: return "a failure of the repair";
  }
}

// Prints every getter's value; kExitNo when the file carries none of them.
int ReadBack(void* lib, const std::string& path) {
  auto stitch = samplehost::ExportAs<TextGetterFn>(lib, "getQorStitchParam");
  auto serial = samplehost::ExportAs<TextGetterFn>(lib, "getDeviceSN");
  auto distance = samplehost::ExportAs<TextGetterFn>(lib, "getStitchDistance");
  auto firstFrame = samplehost::ExportAs<Int64GetterFn>(lib, "getFirstFrameUsUTC");
  auto flow = samplehost::ExportAs<BoolGetterFn>(lib, "getUseOpticalFlow");
  auto heading = samplehost::ExportAs<TextGetterFn>(lib, "getHeading");
  // All six getters must resolve before any of them is called.
  if (!stitch || !serial || !distance || !firstFrame || !flow || !heading) return kExitNoLibrary;
  // Each text lives until the next call of its road: copy before the next call.
  const char* s = stitch(path.c_str());
  const std::string stitchText = Show(s);
  const char* sn = serial(path.c_str());
  const std::string serialText = Show(sn);
  const char* d = distance(path.c_str());
  const std::string distanceText = Show(d);
  const int64_t t = firstFrame(path.c_str());
  const bool f = flow(path.c_str());
  const char* h = heading(path.c_str());
  const std::string headingText = Show(h);
  std::printf("QorStitchParam=%s\nQorDeviceSN=%s\nQorStitchDistance=%s\nQorFirstFrameUsUTC=%" PRId64
              "\nQorUseOpticalFlow=%d\nPoseHeadingDegrees=%s\n",
              stitchText.c_str(), serialText.c_str(), distanceText.c_str(), t, f ? 1 : 0, headingText.c_str());
  // The optical-flow flag is left out of this test, so a file with only that flag set still counts
  // as carrying nothing. A first-frame time of 0 counts as absent.
  if (!s && !sn && !d && t == 0 && !h) {
    samplehost::Report("gyrometa", "no spherical metadata in " + path);
    return kExitNo;
  }
  return kExitOk;
}

// --print is a flag; every other inject option takes the next argument as its value.
const std::vector<samplehost::OptionSpec> kInjectOptions = {
    {"--print", nullptr},      {"--stitch", "TEXT"}, {"--distance", "TEXT"},
    {"--model", "N"},          {"--firmware", "TEXT"}, {"--first-frame", "US"},
};

int Run(const std::vector<std::string>& args) {
  // The verb is read from args[0] before parsing, so options are accepted only when "inject" comes
  // first. "--stitch X inject F" and "read F --print" both fail as unknown options.
  const bool inject = !args.empty() && args[0] == "inject";
  samplehost::Arguments parsed;
  if (!samplehost::ParseArguments("gyrometa", args, inject ? kInjectOptions : std::vector<samplehost::OptionSpec>{},
                                  &parsed)) {
    return kExitUsage;
  }
  const std::vector<std::string>& words = parsed.positional;
  if (words.empty()) return samplehost::UsageError("gyrometa", "a verb is needed: inject, read, camm or audio-ts");
  const std::string& verb = words[0];
  if (verb != "inject" && verb != "read" && verb != "camm" && verb != "audio-ts") {
    return samplehost::UsageError("gyrometa", "unknown verb " + verb);
  }
  // Every verb takes exactly one FILE.
  if (words.size() != 2) {
    return samplehost::UsageError("gyrometa", words.size() < 2 ? verb + " needs a FILE" : "unexpected argument " + words[2]);
  }
  const std::string& path = words[1];
  // Defaults when the options are absent: model 1, which the usage line gives as "Zerin Kel", and
  // a first-frame time of 0.
  long long model = 1, firstFrame = 0;
  // The bounds are the int range, so the cast at the call keeps the value. The lower bound is
  // written as a sum so it stays an int expression.
  if (parsed.Has("--model") && !samplehost::ParseInteger(parsed.options["--model"], -2147483647 - 1, 2147483647, &model)) {
    return samplehost::UsageError("gyrometa", "--model takes a whole number, not \"" + parsed.options["--model"] + "\"");
  }
  // Any int64 value is accepted, negatives included. strtoll reports values beyond that range
  // through errno, which ParseInteger rejects.
  if (parsed.Has("--first-frame") &&
      !samplehost::ParseInteger(parsed.options["--first-frame"], INT64_MIN, INT64_MAX, &firstFrame)) {
    return samplehost::UsageError("gyrometa", "--first-frame takes a whole number of microseconds, not \"" +
                                                  parsed.options["--first-frame"] + "\"");
  }
  // The file is checked before the library is loaded, so an unreadable path exits 4 even when the
  // library is missing.
  if (!samplehost::CheckReadable("gyrometa", path)) return kExitCannotOpen;
  void* lib = Library();
  if (!lib) return kExitNoLibrary;

  if (verb == "inject") {
    auto injectFn = samplehost::ExportAs<GyrometaFn>(lib, "gyrometa");
    if (!injectFn) return kExitNoLibrary;
    // Yields null for an absent option. Otherwise it yields a pointer into the string held in
    // parsed.options, which stays valid through the call because parsed outlives it.
    auto text = [&](const char* option) { return parsed.Has(option) ? parsed.options[option].c_str() : nullptr; };
    // Whether --print was given is passed as the bool argument.
    const int rc = injectFn(path.c_str(), parsed.Has("--print"), text("--stitch"), text("--distance"),
                            static_cast<int>(model), text("--firmware"), firstFrame);
    if (rc != 0) {
      samplehost::Report("gyrometa", "inject failed: code " + std::to_string(rc) + ", " + InjectMeaning(rc) +
                                         " (the library's messages are above, on standard output)");
      return kExitFailed;
    }
    return kExitOk;
  }
  if (verb == "read") return ReadBack(lib, path);
  if (verb == "camm") {
    auto camm = samplehost::ExportAs<BoolGetterFn>(lib, "isGoogleStreetViewVideo");
    if (!camm) return kExitNoLibrary;
    // A camera-motion track gives exit 0 and its absence gives kExitNo, so scripts can test the
    // answer by exit code.
    const bool yes = camm(path.c_str());
    std::printf("camm track: %s\n", yes ? "yes" : "no");
    return yes ? kExitOk : kExitNo;
  }
  // Only audio-ts can reach this point, since the verb check above admits just four verbs.
  auto repair = samplehost::ExportAs<PathIntFn>(lib, "changeAudioTimestamp");
  if (!repair) return kExitNoLibrary;
  // Repairs the file in place; any nonzero code is a failure and is reported with its meaning.
  const int rc = repair(path.c_str());
  if (rc != 0) {
    samplehost::Report("gyrometa", "audio-ts failed: code " + std::to_string(rc) + ", " + TimestampMeaning(rc) +
                                       " (the library's messages are above, on standard output)");
    return kExitFailed;
  }
  return kExitOk;
}

int Demo(const samplehost::DemoContext& context) {
  void* lib = Library();
  if (!lib) return kExitNoLibrary;
  // The clip itself is marked: the analyzer step then reads the vendor
  // texts back, and the media data stays as it was.
  const std::string& path = context.clipPath;
  auto inject = samplehost::ExportAs<GyrometaFn>(lib, "gyrometa");
  auto stitch = samplehost::ExportAs<TextGetterFn>(lib, "getQorStitchParam");
  auto distance = samplehost::ExportAs<TextGetterFn>(lib, "getStitchDistance");
  auto firstFrame = samplehost::ExportAs<Int64GetterFn>(lib, "getFirstFrameUsUTC");
  if (!inject || !stitch || !distance || !firstFrame) return kExitNoLibrary;
  // Fixed values that the read-back below must reproduce exactly: the stitch text, the distance
  // and a time in microseconds.
  const char* kStitch = "A1.5,B2,C3;A1.6,B2,C3";
  const char* kDistance = "2.5";
  const int64_t kFirstFrame = 1700000000123456;
  using Vendor = samplehost::DemoVendorTexts;
  // No printing. The model argument and firmware come from DemoVendorTexts, which the atomscope
  // demo later expects to read back from the same clip.
  int rc = inject(path.c_str(), false, kStitch, kDistance, Vendor::kModelArgument, Vendor::kFirmware, kFirstFrame);
  if (rc != 0) {
    samplehost::Report("gyrometa", "inject failed: code " + std::to_string(rc) + ", " + InjectMeaning(rc));
    return kExitFailed;
  }
  // Each text is copied into a std::string at once, so the next getter call cannot disturb it. A
  // null text becomes "(none)" and so can never match.
  std::string gotStitch = Show(stitch(path.c_str()));
  std::string gotDistance = Show(distance(path.c_str()));
  int64_t gotFirst = firstFrame(path.c_str());
  std::printf("read back: QorStitchParam=%s QorStitchDistance=%s QorFirstFrameUsUTC=%" PRId64 "\n",
              gotStitch.c_str(), gotDistance.c_str(), gotFirst);
  // Model and firmware are not compared here; the atomscope demo checks them.
  bool same = gotStitch == kStitch && gotDistance == kDistance && gotFirst == kFirstFrame;
  std::printf("values %s\n", same ? "match" : "DIFFER");
  return same ? kExitOk : kExitFailed;
}

// Order 50 sorts this command ahead of atomscope's 70 in Commands().
const bool kRegistered = samplehost::RegisterCommand(
    {"gyrometa",
     "inject FILE [--print] [--stitch TEXT] [--distance TEXT] [--model N] [--firmware TEXT] [--first-frame US]\n"
     "       qor_samplehost gyrometa read FILE | camm FILE | audio-ts FILE",
     "inject: write Spherical Video V1 metadata and the vendor box (model 1 \"Zerin Kel\", other \"Zerin Vos\")\n"
     "read: print the values the getters find (exit 3 when there are none)\n"
     "camm: is there a camera-motion track (exit 0 yes, 3 no)\n"
     "audio-ts: repair the first audio timestamps in place",
     50, Run, Demo});

}  // namespace
