// Sample-host part of the MP4 analyzer: open a file through the handle API
// and print every getter, as the host's scripts do.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "host.h"

namespace {

using samplehost::kExitCannotOpen;
using samplehost::kExitFailed;
using samplehost::kExitNoLibrary;
using samplehost::kExitOk;
using samplehost::kExitUsage;

using CreateFn = int (*)(void**, const char*);
using ReleaseFn = void (*)(void*);
using ResolutionFn = int (*)(void*, uint32_t*, uint32_t*);
using U32Fn = int (*)(void*, uint32_t*);
using U64Fn = int (*)(void*, uint64_t*);
using FpsFn = int (*)(void*, double*);
using TextFn = const char* (*)(void*);

// Opened on first use and cached, a failed load included, so the loader's reason is printed at
// most once and later calls get null.
void* Library() {
  static void* library = samplehost::OpenLibrary("Atomscope");
  return library;
}

// Getters may return null, so printf gets "(none)" instead.
const char* Show(const char* text) { return text ? text : "(none)"; }

// Results of QorAtomscope_Create.
const char* CreateMeaning(int code) {
  switch (code) {
    case -1: return "the file is malformed (a box of the video track is missing or cannot be read)";
    case -2: return "the file cannot be opened";
    case -3: return "the file has no video track";
    case -4: return "a null argument";
    default: return "a failure of the analyzer";
  }
}

// What the analyzer read from a file.
struct Analysis {
  // True only when maker, model and firmware are all non-null; otherwise the three strings stay
  // empty.
  bool vendorTexts = false;
  std::string maker, model, firmware;
};

// Opens `path` through the handle API and prints every getter.
int Analyze(const std::string& path, Analysis* out) {
  void* lib = Library();
  if (!lib) return kExitNoLibrary;
  auto create = samplehost::ExportAs<CreateFn>(lib, "QorAtomscope_Create");
  auto release = samplehost::ExportAs<ReleaseFn>(lib, "QorAtomscope_Release");
  auto resolution = samplehost::ExportAs<ResolutionFn>(lib, "QorAtomscope_GetResolution");
  auto duration = samplehost::ExportAs<U32Fn>(lib, "QorAtomscope_GetDuration");
  auto created = samplehost::ExportAs<U32Fn>(lib, "QorAtomscope_GetCreateionTime");
  auto modified = samplehost::ExportAs<U32Fn>(lib, "QorAtomscope_GetModificationTime");
  auto frames = samplehost::ExportAs<U32Fn>(lib, "QorAtomscope_GetFrameCount");
  auto fileSize = samplehost::ExportAs<U64Fn>(lib, "QorAtomscope_GetFileSize");
  auto fps = samplehost::ExportAs<FpsFn>(lib, "QorAtomscope_GetFps");
  auto code = samplehost::ExportAs<TextFn>(lib, "QorAtomscope_GetVideoCode");
  auto maker = samplehost::ExportAs<TextFn>(lib, "QorAtomscope_GetMak");
  auto model = samplehost::ExportAs<TextFn>(lib, "QorAtomscope_GetMod");
  auto firmware = samplehost::ExportAs<TextFn>(lib, "QorAtomscope_GetFirm");
  // Every export is looked up before the file is opened, so one missing export fails the command
  // with kExitNoLibrary without touching the file. Export prints a line for each missing name.
  if (!create || !release || !resolution || !duration || !created || !modified || !frames || !fileSize || !fps ||
      !code || !maker || !model || !firmware)
    return kExitNoLibrary;

  void* handle = nullptr;
  int rc = create(&handle, path.c_str());
  // The library's diagnostics end without a line break.
  std::printf("\n");
  if (rc != 0) {
    samplehost::Report("atomscope", "QorAtomscope_Create(" + path + ") = " + std::to_string(rc) + ", " +
                                        CreateMeaning(rc) + " (the analyzer's messages are above)");
    // Only -2, the file that cannot be opened, maps to kExitCannotOpen; every other nonzero result
    // is kExitFailed.
    return rc == -2 ? kExitCannotOpen : kExitFailed;
  }
  // The getters' return codes are not checked, so a value a getter does not set prints as 0.
  uint32_t width = 0, height = 0, dur = 0, ctime = 0, mtime = 0, count = 0;
  uint64_t size = 0;
  double rate = 0;
  resolution(handle, &width, &height);
  duration(handle, &dur);
  created(handle, &ctime);
  modified(handle, &mtime);
  frames(handle, &count);
  fileSize(handle, &size);
  fps(handle, &rate);
  std::printf("file=%s\nresolution=%ux%u\nduration=%u\ncreationTime=%u\nmodificationTime=%u\nframeCount=%u\n"
              "fps=%.3f\nfileSize=%" PRIu64 "\nvideoCode=%s\nmaker=%s\nmodel=%s\nfirmware=%s\n",
              path.c_str(), width, height, dur, ctime, mtime, count, rate, size, Show(code(handle)),
              Show(maker(handle)), Show(model(handle)), Show(firmware(handle)));
  if (out) {
    // The text getters are called again here rather than reused from the printf. Each text is
    // copied into a std::string before release.
    out->vendorTexts = maker(handle) && model(handle) && firmware(handle);
    if (out->vendorTexts) {
      out->maker = maker(handle);
      out->model = model(handle);
      out->firmware = firmware(handle);
    }
  }
  release(handle);
  return kExitOk;
}

int Run(const std::vector<std::string>& args) {
  samplehost::Arguments parsed;
  // No options are accepted, so any argument of two or more characters beginning with "-", other
  // than "--", is a usage error.
  if (!samplehost::ParseArguments("atomscope", args, {}, &parsed)) return kExitUsage;
  const std::vector<std::string>& words = parsed.positional;
  if (words.empty() || words[0] != "analyze") {
    return samplehost::UsageError("atomscope", words.empty() ? "a verb is needed: analyze" : "unknown verb " + words[0]);
  }
  // Requires exactly "analyze FILE". words[2] exists whenever the count is above two, so the
  // message can name it.
  if (words.size() != 2) {
    return samplehost::UsageError("atomscope", words.size() < 2 ? "analyze needs a FILE" : "unexpected argument " + words[2]);
  }
  // Readability is checked before the library is loaded, so a bad path exits 4 even where the
  // library is missing.
  if (!samplehost::CheckReadable("atomscope", words[1])) return kExitCannotOpen;
  return Analyze(words[1], nullptr);
}

// The metadata step marked the clip: the analyzer must read back the vendor
// texts that step wrote.
int Demo(const samplehost::DemoContext& context) {
  Analysis got;
  // Reads the clip the gyrometa demo marked. That command registers with order 50, and this one
  // with 70.
  const int rc = Analyze(context.clipPath, &got);
  if (rc != kExitOk) return rc;
  using Vendor = samplehost::DemoVendorTexts;
  // Every vendor text must equal the DemoVendorTexts constant the metadata step wrote; a missing
  // text counts as a failure.
  const bool same = got.vendorTexts && got.maker == Vendor::kMaker && got.model == Vendor::kModel &&
                    got.firmware == Vendor::kFirmware;
  std::printf("vendor texts written by the metadata step (maker=%s model=%s firmware=%s) %s\n", Vendor::kMaker,
              Vendor::kModel, Vendor::kFirmware, same ? "read back" : "NOT read back");
  return same ? kExitOk : kExitFailed;
}

// The initializer runs before main and adds this command to the shared table; the flag itself is
// never read.
const bool kRegistered = samplehost::RegisterCommand(
    {"atomscope", "analyze FILE",
     "print what the MP4 analyzer reads through its handle API: the first video track's facts and the vendor texts",
     70, Run, Demo});

}  // namespace
