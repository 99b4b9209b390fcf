// The player's choice of video decoder, NVIDIA, then Intel, then FFmpeg,
// with the stand-ins of the two hardware libraries present, absent or
// failing. Each case plays a file to its end (code 101) in a host program
// started in a folder of its own, and is judged by the decoder the log names
// and by the frames: every one, in order, bit-exact against ffmpeg's decode
// (NV12 from the hardware adapters, planar 4:2:0 from FFmpeg).
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "decode_media.h"
#include "qortest/env.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"
#include "qortest/wait.h"

namespace {

using qdtest::Clip;
using qdtest::FrameSum;

enum class Vidaccel {
  kSearchPath,  // found by its file name
  kPlugins,     // only in QorPlayer_Data/Plugins beside the executable
  kAbsent,
  kBroken,      // a file of that name that is no library
  kIncomplete,  // a library without QorNVDecoder_Destroy
};

struct HostRun {
  std::vector<std::vector<FrameSum>> frames;  // per play
  std::vector<std::vector<int>> codes;        // per play
  std::vector<int> formats;                   // format of the first frame, per play
  std::string log;                            // the process's tamrel log
  std::string out;
  bool vidaccelMapped = false;
};

const char kHostName[] = "qorreceiver_hw_host";

std::string PluginsDir(const qortest::TempDir& dir) { return dir / "QorPlayer_Data/Plugins"; }

bool CopyFile(const std::string& from, const std::string& to) {
  std::string bytes = qortest::ReadFile(from);
  return !bytes.empty() && qortest::WriteFile(to, bytes);
}

// The host as this test's own program: a hard link (or a copy) in `dir`, so
// that the executable's folder is `dir`.
std::string PlaceHost(const qortest::TempDir& dir) {
  std::string from = qortest::BinDir() + "/" + kHostName, to = dir / kHostName;
  if (::link(from.c_str(), to.c_str()) != 0) {
    CopyFile(from, to);
    ::chmod(to.c_str(), 0755);
  }
  return to;
}

void PlaceVidaccel(Vidaccel where, const qortest::TempDir& dir, std::string* libraryPath) {
  const std::string lib = qortest::LibDir();
  switch (where) {
    case Vidaccel::kSearchPath:
      *libraryPath += ":" + lib + "/vidaccel";
      break;
    case Vidaccel::kIncomplete:
      *libraryPath += ":" + lib + "/vidaccel_partial";
      break;
    case Vidaccel::kPlugins:
      qortest::Run({"mkdir", "-p", PluginsDir(dir)});
      ASSERT_TRUE(CopyFile(lib + "/vidaccel/libvidaccel.so", PluginsDir(dir) + "/libvidaccel.so"));
      break;
    case Vidaccel::kBroken:
      qortest::Run({"mkdir", "-p", PluginsDir(dir)});
      ASSERT_TRUE(qortest::WriteFile(PluginsDir(dir) + "/libvidaccel.so", "not a library\n"));
      break;
    case Vidaccel::kAbsent:
      break;
  }
}

HostRun ParseHost(const std::string& out, const std::string& log) {
  HostRun run;
  run.out = out;
  run.log = log;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    int play = 0;
    char what[16] = {};
    if (std::sscanf(line.c_str(), "play %d %15s", &play, what) != 2) {
      if (line.rfind("vidaccel mapped ", 0) == 0) run.vidaccelMapped = line.back() == '1';
      continue;
    }
    if (play < 0 || play > 4) continue;
    if (static_cast<int>(run.frames.size()) <= play) {
      run.frames.resize(static_cast<size_t>(play) + 1);
      run.codes.resize(static_cast<size_t>(play) + 1);
      run.formats.resize(static_cast<size_t>(play) + 1, -1);
    }
    long long pts = 0;
    int w = 0, h = 0, format = 0, code = 0;
    char md5[64] = {};
    if (std::sscanf(line.c_str(), "play %*d frame %lld %dx%d %d %63s", &pts, &w, &h, &format, md5) == 5) {
      run.frames[play].push_back({pts, md5});
      if (run.formats[play] < 0) run.formats[play] = format;
    } else if (std::sscanf(line.c_str(), "play %*d code %d", &code) == 1) {
      run.codes[play].push_back(code);
    }
  }
  return run;
}

struct Setup {
  Vidaccel vidaccel;
  const char* vidaccelFaults;
  bool intelRuntime;
  const char* runtimeFaults;
};

std::vector<std::pair<std::string, std::string>> Environment(const Setup& s, const qortest::TempDir& dir) {
  std::string libraryPath = qortest::LibDir();
  PlaceVidaccel(s.vidaccel, dir, &libraryPath);
  if (s.intelRuntime) libraryPath += ":" + qortest::LibDir() + "/fake_mfx";
  return {{"LD_LIBRARY_PATH", libraryPath},
          {"INTEL_MEDIA_RUNTIME", "ONEVPL"},
          {"QOR_VIDACCEL", s.vidaccelFaults},
          {"QOR_FAKE_MFX", s.runtimeFaults}};
}

HostRun PlayOnce(const Setup& setup, const Clip& clip) {
  qortest::TempDir dir("hwchoice");
  std::string host = PlaceHost(dir);
  qortest::RunOptions options;
  options.env = Environment(setup, dir);
  options.timeoutMs = 240000;
  qortest::RunResult r = qortest::Run({host, "file://" + clip.path}, options);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  return ParseHost(r.out, qortest::ReadFile(dir / "tamrel_log/qorreceiver_hw_host.log"));
}

bool LogHas(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

struct ChoiceCase {
  const char* name;
  Setup setup;
  Clip (*clip)();
  const char* decoder;  // the type name the log gives for the decoder in use
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class QorReceiverDecoderChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(QorReceiverDecoderChoice, PlaysToTheEndThroughTheChosenDecoder) {
  const ChoiceCase& c = GetParam();
  Clip clip = c.clip();
  const bool hardware = std::string(c.decoder) != "QOR_DECODER_TYPE_FFMPEG";
  std::vector<FrameSum> expected = qdtest::FfmpegFrameMd5(clip.path, hardware ? "nv12" : "yuv420p");
  ASSERT_FALSE(expected.empty());

  HostRun run = PlayOnce(c.setup, clip);
  ASSERT_EQ(run.frames.size(), 1u) << run.out;
  EXPECT_EQ(run.codes[0], std::vector<int>{101}) << run.out;
  EXPECT_TRUE(LogHas(run.log, std::string("video decoder in use: ") + c.decoder)) << run.log;
  EXPECT_EQ(run.formats[0], hardware ? 3 : 0);
  EXPECT_EQ(qdtest::Diff(expected, run.frames[0]), "");
}

const Setup kNvidiaByName{Vidaccel::kSearchPath, "", true, ""};

INSTANTIATE_TEST_SUITE_P(
    Stand_ins, QorReceiverDecoderChoice,
    ::testing::Values(
        ChoiceCase{"nvidia_found_by_name", kNvidiaByName, qdtest::H264BFrames, "QOR_DECODER_TYPE_NVIDIA"},
        ChoiceCase{"nvidia_found_by_name_hevc", kNvidiaByName, qdtest::HevcCropped, "QOR_DECODER_TYPE_NVIDIA"},
        ChoiceCase{"nvidia_only_in_plugins", {Vidaccel::kPlugins, "", true, ""}, qdtest::H264BFrames,
                   "QOR_DECODER_TYPE_NVIDIA"},
        ChoiceCase{"intel_without_vidaccel", {Vidaccel::kAbsent, "", true, ""}, qdtest::H264BFrames,
                   "QOR_DECODER_TYPE_INTEL"},
        ChoiceCase{"intel_without_vidaccel_hevc", {Vidaccel::kAbsent, "", true, ""}, qdtest::HevcCropped,
                   "QOR_DECODER_TYPE_INTEL"},
        ChoiceCase{"intel_vidaccel_broken", {Vidaccel::kBroken, "", true, ""}, qdtest::H264BFrames,
                   "QOR_DECODER_TYPE_INTEL"},
        ChoiceCase{"intel_vidaccel_incomplete", {Vidaccel::kIncomplete, "", true, ""}, qdtest::H264BFrames,
                   "QOR_DECODER_TYPE_INTEL"},
        ChoiceCase{"intel_vidaccel_create_fails", {Vidaccel::kSearchPath, "create=fail", true, ""},
                   qdtest::H264BFrames, "QOR_DECODER_TYPE_INTEL"},
        ChoiceCase{"ffmpeg_without_either", {Vidaccel::kAbsent, "", false, ""}, qdtest::H264BFrames,
                   "QOR_DECODER_TYPE_FFMPEG"},
        ChoiceCase{"ffmpeg_intel_runtime_fails", {Vidaccel::kBroken, "", true, "init=fail"}, qdtest::H264BFrames,
                   "QOR_DECODER_TYPE_FFMPEG"},
        ChoiceCase{"ffmpeg_without_either_hevc", {Vidaccel::kAbsent, "", false, ""}, qdtest::HevcCropped,
                   "QOR_DECODER_TYPE_FFMPEG"}),
    [](const auto& info) { return std::string(info.param.name); });

// The log tells why each decoder before the chosen one was passed over.
TEST(QorReceiverDecoderChoiceLog, NamesWhatWasMissing) {
  Clip clip = qdtest::H264BFrames();
  HostRun absent = PlayOnce({Vidaccel::kAbsent, "", false, ""}, clip);
  EXPECT_TRUE(LogHas(absent.log, "can't load dll: ")) << absent.log;
  EXPECT_TRUE(LogHas(absent.log, "/QorPlayer_Data/Plugins/libvidaccel.so")) << absent.log;
  EXPECT_TRUE(LogHas(absent.log, "can't load nvidia library")) << absent.log;
  EXPECT_TRUE(LogHas(absent.log, "init session with hardware flag failed:-3")) << absent.log;

  HostRun incomplete = PlayOnce({Vidaccel::kIncomplete, "", true, ""}, clip);
  EXPECT_TRUE(LogHas(incomplete.log, "entry points missing: create=1 decode=1 destroy=0")) << incomplete.log;
  EXPECT_TRUE(LogHas(incomplete.log, "can't load nvidia library")) << incomplete.log;

  HostRun createFails = PlayOnce({Vidaccel::kSearchPath, "create=fail", true, ""}, clip);
  EXPECT_FALSE(LogHas(createFails.log, "new nvidia decoder init finish")) << createFails.log;
  EXPECT_TRUE(LogHas(createFails.log, "CQorIntelDecoder::Init() over")) << createFails.log;
}

// A failed load is not remembered: once the library appears beside the
// executable, the next player loads it. Once loaded it stays for the life of
// the process, also after its last decoder is gone.
TEST(QorReceiverDecoderChoiceLog, LoadIsRetriedAndTheLibraryStays) {
  Clip clip = qdtest::H264BFrames();
  std::vector<FrameSum> expectedIntel = qdtest::FfmpegFrameMd5(clip.path, "nv12");
  qortest::TempDir dir("hwretry");
  std::string host = PlaceHost(dir);
  qortest::RunOptions options;
  options.env = Environment({Vidaccel::kAbsent, "", true, ""}, dir);
  std::string out = dir / "host.out", go = dir / "go";
  qortest::Child child;
  // stdout only: the frames are parsed from it.
  ASSERT_TRUE(child.Start({"sh", "-c", "exec \"$0\" \"$1\" \"$2\" 2>/dev/null", host, "file://" + clip.path, go}, out,
                          options));
  ASSERT_TRUE(qortest::WaitUntil([&] { return LogHas(qortest::ReadFile(out), "play 0 code 101"); },
                                 std::chrono::milliseconds(180000)));
  qortest::Run({"mkdir", "-p", PluginsDir(dir)});
  ASSERT_TRUE(CopyFile(qortest::LibDir() + "/vidaccel/libvidaccel.so", PluginsDir(dir) + "/libvidaccel.so"));
  ASSERT_TRUE(qortest::WriteFile(go, "go\n"));
  ASSERT_EQ(child.Wait(180000), 0);
  HostRun run = ParseHost(qortest::ReadFile(out), qortest::ReadFile(dir / "tamrel_log/qorreceiver_hw_host.log"));
  ASSERT_EQ(run.frames.size(), 2u) << run.out;
  EXPECT_EQ(run.codes[1], std::vector<int>{101});
  EXPECT_EQ(qdtest::Diff(expectedIntel, run.frames[0]), "");
  EXPECT_EQ(qdtest::Diff(expectedIntel, run.frames[1]), "");
  const size_t intel = run.log.find("video decoder in use: QOR_DECODER_TYPE_INTEL");
  const size_t nvidia = run.log.find("video decoder in use: QOR_DECODER_TYPE_NVIDIA");
  ASSERT_NE(intel, std::string::npos) << run.log;
  ASSERT_NE(nvidia, std::string::npos) << run.log;
  EXPECT_LT(intel, nvidia);
  EXPECT_TRUE(run.vidaccelMapped);
}

}  // namespace
