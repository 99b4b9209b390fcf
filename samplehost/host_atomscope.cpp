// Sample-host part of the MP4 analyzer: open a file through the handle API
// and print every getter, as the host's scripts do.
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "host.h"

namespace {

using CreateFn = int (*)(void**, const char*);
using ReleaseFn = void (*)(void*);
using ResolutionFn = int (*)(void*, uint32_t*, uint32_t*);
using U32Fn = int (*)(void*, uint32_t*);
using U64Fn = int (*)(void*, uint64_t*);
using FpsFn = int (*)(void*, double*);
using TextFn = const char* (*)(void*);

void* Library() {
  static void* library = samplehost::OpenLibrary("Atomscope");
  return library;
}

const char* Show(const char* text) { return text ? text : "(null)"; }

int Analyze(const std::string& path) {
  void* lib = Library();
  if (!lib) return 1;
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
  if (!create || !release || !resolution || !duration || !created || !modified || !frames || !fileSize || !fps ||
      !code || !maker || !model || !firmware)
    return 1;

  void* handle = nullptr;
  int rc = create(&handle, path.c_str());
  // The library's diagnostics end without a line break.
  std::printf("\n");
  if (rc != 0) {
    std::printf("QorAtomscope_Create(%s) = %d\n", path.c_str(), rc);
    return 1;
  }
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
  release(handle);
  return 0;
}

int Run(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "analyze") {
    std::fprintf(stderr, "usage: atomscope analyze FILE\n");
    return 2;
  }
  return Analyze(args[1]);
}

int Demo(const samplehost::DemoContext& context) {
  int rc = Analyze(context.clipPath);
  // The spherical-metadata step leaves a copy with the camera's vendor texts.
  const std::string tagged = context.workDir + "/gyrometa.mp4";
  struct stat st;
  if (rc == 0 && ::stat(tagged.c_str(), &st) == 0) rc = Analyze(tagged);
  return rc;
}

const bool kRegistered = samplehost::RegisterCommand({"atomscope", "analyze FILE", 70, Run, Demo});

}  // namespace
