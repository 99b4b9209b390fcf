// qor_samplehost run as a user runs it, with real media made by ffmpeg:
// each row is one command line, its exit code and what it must say.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "host_run.h"
#include "platform/file.h"
#include "qortest/env.h"
#include "qortest/fixtures.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"

namespace {

// A 1 s H.264 + AAC clip, the kind of file the demo makes.
std::string Clip() {
  // MediaFixture takes a file name and ffmpeg arguments. The two lavfi inputs are a test pattern
  // and a 440 Hz tone, and -shortest ends the file with the shorter of the two.
  return qortest::MediaFixture(
      "samplehost_clip.mp4",
      {"-f", "lavfi", "-i", "testsrc2=size=320x160:rate=25:duration=1", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=48000:duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
       "-shortest"});
}

// This AAC file has no video stream. The play, view and atomscope rows use it to check that the
// host refuses a file with no picture.
std::string AudioOnly() {
  return qortest::MediaFixture("samplehost_audio.m4a",
                               {"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "aac"});
}

using samplehosttest::Host;

// One row of the command-line table. Its name also becomes the gtest case name, so names must be
// unique and made of letters only.
struct HostCase {
  const char* name;
  // "{copy}" and "{COPY}" both become a fresh copy of the clip, named clip.mp4 and clip.MP4. The
  // GyrometaInjectRefusedExtension row expects inject to refuse the upper-case .MP4 with code 12.
  std::vector<std::string> args;  // "{clip}", "{copy}", "{COPY}", "{audio}", "{png}" are replaced
  int exitCode;
  // The texts are searched in stdout and stderr joined together, so a row does not depend on which
  // stream a message goes to.
  std::vector<std::string> says;  // each must appear in the output (both streams)
};

// gtest finds this through argument lookup, so failure messages name the row instead of dumping
// the struct's bytes.
void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

// An absolute path that the rows expect not to exist; several rows build their expected "cannot
// open" text from it.
const std::string kMissing = "/no/such/folder/clip.mp4";

std::vector<HostCase> Cases() {
  return {
      {"NoArgumentsIsAUsageError", {}, 2, {"usage: qor_samplehost COMMAND"}},
      {"Help", {"--help"}, 0, {"qor_samplehost play URL|FILE", "exit codes:"}},
      {"ShortHelp", {"-h"}, 0, {"qor_samplehost gyrometa inject FILE"}},
      {"HelpOfOneCommand", {"help", "atomscope"}, 0, {"usage: qor_samplehost atomscope analyze FILE"}},
      {"CommandHelp", {"play", "--help"}, 0, {"usage: qor_samplehost play URL|FILE [SECONDS]", "exit codes:"}},
      {"CommandShortHelp", {"gyrometa", "read", "{clip}", "-h"}, 0, {"usage: qor_samplehost gyrometa inject"}},
      {"UnknownCommand", {"frobnicate"}, 2, {"unknown command frobnicate", "usage:"}},
      {"UnknownOption", {"gyrometa", "inject", "{copy}", "--bogus"}, 2,
       {"unknown option --bogus", "usage: qor_samplehost gyrometa inject"}},
      {"OptionOfAnotherVerb", {"gyrometa", "read", "{clip}", "--print"}, 2, {"unknown option --print"}},
      {"MissingOptionValue", {"gyrometa", "inject", "{copy}", "--model"}, 2,
       {"--model needs a value (N)", "usage: qor_samplehost gyrometa"}},
      {"BadOptionValue", {"logger", "--at", "loud", "x"}, 2, {"--at takes a whole number, not \"loud\""}},
      {"MissingVerb", {"atomscope"}, 2, {"a verb is needed", "usage: qor_samplehost atomscope analyze FILE"}},
      {"ExtraArgument", {"atomscope", "analyze", "{clip}", "{clip}"}, 2, {"unexpected argument"}},
      {"PlayMissingFileUrl", {"play", "file://" + kMissing}, 1,
       {"code=-2", "play failed: code -2, the input could not be opened", "tamrel_log/samplehost.log"}},
      {"PlayMissingBarePath", {"play", kMissing}, 4, {"cannot open " + kMissing + ": No such file or directory"}},
      {"PlayTcpCameraAddressIsNotAPath", {"play", "127.0.0.1:9", "2"}, 1,
       {"MediaPlayer_Create(127.0.0.1:9) = 0"}},
      {"PlayBadSeconds", {"play", "{clip}", "soon"}, 2, {"seconds must be a whole number"}},
      {"PlayAudioOnlyFails", {"play", "{audio}"}, 1, {"play failed: code -1"}},
      {"TextureMissingBarePath", {"texture", kMissing}, 4, {"cannot open " + kMissing + ": No such file or directory"}},
      {"TextureBadSeconds", {"texture", "{clip}", "0"}, 2, {"seconds must be a whole number"}},
      {"TextureDrawsTheClip", {"texture", "{clip}", "30"}, 0, {"centre pixel RGBA"}},
      {"GyrometaReadMissingFile", {"gyrometa", "read", kMissing}, 4, {"cannot open " + kMissing}},
      {"GyrometaCammMissingFile", {"gyrometa", "camm", kMissing}, 4, {"cannot open " + kMissing}},
      {"GyrometaCammNo", {"gyrometa", "camm", "{clip}"}, 3, {"camm track: no"}},
      {"GyrometaReadNothing", {"gyrometa", "read", "{clip}"}, 3, {"no spherical metadata in"}},
      {"GyrometaInjectRefusedExtension", {"gyrometa", "inject", "{COPY}"}, 1,
       {"inject failed: code 12, the extension is not .mp4 or .mov"}},
      {"AtomscopeMissingFile", {"atomscope", "analyze", kMissing}, 4, {"cannot open " + kMissing}},
      {"AtomscopeNoVideoTrack", {"atomscope", "analyze", "{audio}"}, 1, {"= -3, the file has no video track"}},
      {"AtomscopeClip", {"atomscope", "analyze", "{clip}"}, 0, {"videoCode=avc1", "maker=(none)"}},
      {"TidewireNeedsAUrl", {"tidewire"}, 2, {"a URL is needed", "usage: qor_samplehost tidewire"}},
      {"TidewireMissingSubStream", {"tidewire", "--camera", "rtmp://127.0.0.1:9/live/cam", kMissing}, 4,
       {"cannot open " + kMissing}},
      {"TidewireUnopenableInput", {"tidewire", kMissing, "5"}, 1,
       {"the plug-in reported error -14, the input could not be opened", "tamrel_log/samplehost.log"}},
      {"MeshOneLens", {"mesh", "V200,Y180,S190,T10", "0"}, 0, {"lens 0: 16471 vertices"}},
      {"MeshNoSuchLens", {"mesh", "V200,Y180,S190,T10", "7"}, 1, {"lens 7: no triangles"}},
      {"MeshBadLens", {"mesh", "V200", "first"}, 2, {"LENS is a lens index"}},
      {"LoggerFilteredLine", {"logger", "--at", "16", "quiet"}, 0, {"below the threshold"}},
      {"LoggerWordsAfterDoubleDash", {"logger", "--name", "samplehost-test.log", "--", "-5", "degrees"}, 0,
       {"]-5 degrees"}},
      {"LoggerNameWithFolder", {"logger", "--name", "../elsewhere.log", "x"}, 2, {"without folders"}},
      {"ViewNeedsAFile", {"view"}, 2, {"a URL or a file is needed", "usage: qor_samplehost view FILE|URL"}},
      {"ViewFovOutOfRange", {"view", "{clip}", "--fov", "10"}, 2, {"--fov takes a number from 30 to 120, not \"10\""}},
      {"ViewPitchPastThePole", {"view", "{clip}", "--pitch", "91"}, 2, {"--pitch takes a number from -90 to 90"}},
      {"ViewUnknownStereo", {"view", "{clip}", "--stereo", "diagonal"}, 2, {"--stereo is mono, top-bottom or left-right"}},
      {"ViewUnknownEye", {"view", "{clip}", "--eye", "middle"}, 2, {"--eye is left or right"}},
      {"ViewBadSize", {"view", "{clip}", "--size", "big"}, 2, {"--size is WIDTHxHEIGHT"}},
      {"ViewAtWithoutSnapshot", {"view", "{clip}", "--at", "2"}, 2, {"--at goes with --snapshot"}},
      {"ViewSnapshotNotPng", {"view", "{clip}", "--snapshot", "view.jpg"}, 2, {"--snapshot names a .png file"}},
      {"ViewCameraBesideAFile", {"view", "--camera", "rtmp://127.0.0.1:9/live/cam", "{clip}"}, 2,
       {"no FILE|URL beside it"}},
      {"ViewMissingBarePath", {"view", kMissing, "--snapshot", "{png}"}, 4,
       {"cannot open " + kMissing + ": No such file or directory"}},
      {"ViewMissingFileUrl", {"view", "file://" + kMissing, "--snapshot", "{png}"}, 1,
       {"the player reported code -2, the input could not be opened", "tamrel_log/samplehost.log"}},
      {"ViewAudioOnlyFails", {"view", "{audio}", "--snapshot", "{png}"}, 1, {"the player reported code -1"}},
      {"ViewAtPastTheEnd", {"view", "{clip}", "--snapshot", "{png}", "--at", "30"}, 1, {"--at 30", "is past the end"}},
  };
}

class SampleHost : public ::testing::TestWithParam<HostCase> {};

// Every case runs the host once, then checks the exit code and each expected text.
TEST_P(SampleHost, ExitCodeAndReason) {
  const HostCase& c = GetParam();
  // Each case gets its own folder for "{png}" and the copies, so cases never share output files.
  qortest::TempDir dir("samplehost");
  std::vector<std::string> args;
  for (const std::string& a : c.args) {
    if (a == "{clip}") {
      args.push_back(Clip());
    } else if (a == "{audio}") {
      args.push_back(AudioOnly());
    } else if (a == "{png}") {
      args.push_back(dir / "view.png");
    } else if (a == "{copy}" || a == "{COPY}") {
      // For example, "{COPY}" writes dir/clip.MP4 with the clip's bytes.
      const std::string copy = dir / (a == "{copy}" ? "clip.mp4" : "clip.MP4");
      // A failed ASSERT inside the loop ends the case before the host is ever run.
      ASSERT_TRUE(qortest::WriteFile(copy, qortest::ReadFile(Clip())));
      args.push_back(copy);
    } else {
      args.push_back(a);
    }
    // An empty path from Clip() or AudioOnly() would otherwise reach the host as an empty argument
    // and fail for the wrong reason.
    ASSERT_FALSE(args.back().empty());
  }
  auto r = Host(args);
  const std::string output = r.out + r.err;
  // On a mismatch, the whole output is printed to show why the host exited as it did.
  EXPECT_EQ(r.exitCode, c.exitCode) << output;
  // Each missing text is reported separately: the text first, then the full output.
  for (const std::string& text : c.says) EXPECT_NE(output.find(text), std::string::npos) << text << "\n" << output;
}

// The row's name becomes the test name, e.g. Commands/SampleHost.Help.
INSTANTIATE_TEST_SUITE_P(Commands, SampleHost, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SampleHostPlay, BarePathIsPlayedAsAFile) {
  const std::string clip = Clip();
  ASSERT_FALSE(clip.empty());
  qortest::RunOptions options;
  // This splits the fixture path at its last '/'. If there is none, the cwd and the argument are
  // both the whole path, because npos + 1 wraps to 0.
  options.cwd = clip.substr(0, clip.rfind('/'));
  auto r = Host({"play", clip.substr(clip.rfind('/') + 1)}, options);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // The expected text comes from the platform layer's resolution of the full path in its kCodePage
  // form. It should then match what the host prints for the relative name.
  const std::string resolved = qor_platform::ResolvedPath(clip, qor_platform::PathText::kCodePage);
  ASSERT_FALSE(resolved.empty());
  EXPECT_NE(r.out.find("MediaPlayer_Create(file://" + resolved + ") = 0"), std::string::npos) << r.out;
  // The host prints "code=101: play finished" once the clip has played to its end.
  EXPECT_NE(r.out.find("code=101: play finished"), std::string::npos) << r.out;
}

// A full round trip on one file: inject writes the metadata, gyrometa read returns the texts, and
// atomscope reports the maker, model and firmware the injection recorded.
TEST(SampleHostGyrometa, InjectThenReadBack) {
  qortest::TempDir dir("samplehost-inject");
  const std::string copy = dir / "clip.mp4";
  // inject changes the file it is given, so it works on a copy and the shared fixture stays
  // unmarked for other tests.
  ASSERT_TRUE(qortest::WriteFile(copy, qortest::ReadFile(Clip())));
  auto inject = Host({"gyrometa", "inject", copy, "--stitch", "V200,Y180", "--distance", "3", "--first-frame", "-5",
                      "--model", "2", "--firmware", "9.8"});
  ASSERT_EQ(inject.exitCode, 0) << inject.out << inject.err;
  auto read = Host({"gyrometa", "read", copy});
  EXPECT_EQ(read.exitCode, 0) << read.out << read.err;
  // QorStitchParam must be followed straight by the QorDeviceSN= line. That shows the stitch value
  // comes back whole, with nothing appended.
  EXPECT_NE(read.out.find("QorStitchParam=V200,Y180\nQorDeviceSN="), std::string::npos) << read.out;
  // --distance 3 and --first-frame -5 must come back as two consecutive lines, the negative value
  // intact.
  EXPECT_NE(read.out.find("QorStitchDistance=3\nQorFirstFrameUsUTC=-5\n"), std::string::npos) << read.out;
  auto analyze = Host({"atomscope", "analyze", copy});
  EXPECT_EQ(analyze.exitCode, 0) << analyze.out << analyze.err;
  // --model 2 has to turn into these maker and model texts, and --firmware 9.8 is reported as
  // given.
  EXPECT_NE(analyze.out.find("maker=Tovanel\nmodel=Zerin Vos\nfirmware=9.8\n"), std::string::npos) << analyze.out;
}

// A libpano13.so.3 without the transforms first on the library path: the
// mesh command fails and says why.
TEST(SampleHostMesh, UnusableLensMathsIsReported) {
  // This replaces the whole environment list; Host still appends SDL_AUDIODRIVER afterwards.
  // QOR_PANO13_STUB_DIR comes from the build.
  qortest::RunOptions options;
  options.env = {{"LD_LIBRARY_PATH", QOR_PANO13_STUB_DIR}};
  // mesh with no arguments needs the lens maths before anything else, so it fails with exit 1.
  auto r = Host({"mesh"}, options);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  // Both the low-level reason and the user-facing sentence must reach stderr.
  EXPECT_NE(r.err.find("vertiloom: no lens mesh: libpano13 lacks the entry point"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the lens maths (libpano13) is unusable"), std::string::npos) << r.err;
}

// The main job end to end: every step passes, the player shows the clip to
// its end, the analyzer reads back the vendor texts the metadata step wrote
// into the clip, and the viewer draws three views of it.
TEST(SampleHostDemo, EveryStepPasses) {
  // The demo writes its files into this folder, so the test can check the pictures afterwards.
  qortest::TempDir dir("samplehost-demo");
  auto r = Host({"demo", "--workdir", dir.Path()});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // This summary line reports the number of failed steps; the host exiting 0 is checked
  // separately.
  EXPECT_NE(r.out.find("== demo finished: 0 step(s) failed"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("code=101: play finished"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("vendor texts written by the metadata step (maker=Tovanel model=Zerin Kel firmware=1.2.3) "
                       "read back"),
            std::string::npos)
      << r.out;
  // The viewer's three pictures of the clip, and their paths printed.
  for (const char* view : {"front", "right", "up"}) {
    // The viewer's pictures are expected as view-front.png, view-right.png and view-up.png in the
    // work folder.
    const std::string png = dir / (std::string("view-") + view + ".png");
    EXPECT_NE(r.out.find("wrote " + png), std::string::npos) << r.out;
    // The file must exist and be non-empty, not merely be announced in the output.
    EXPECT_GT(qortest::FileSize(png), 0) << png;
  }
}

}  // namespace
