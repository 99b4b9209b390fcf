// Every getter of the analyzer on files made by the ffmpeg command line,
// compared with independent readers: ffprobe (size, codec tag, sample count),
// exiftool (track header duration and times, movie time scale, udta texts),
// mediainfo (frame rate of constant-rate files) and stat (file size).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "atomscope_harness.h"
#include "qortest/env.h"
#include "qortest/fixtures.h"
#include "qortest/process.h"

namespace {

using qortest::CommandFixture;
using qortest::MediaFixture;

// Two seconds of 160x90 video at 25 frames per second and two seconds of a 440 Hz tone, generated
// by ffmpeg's lavfi inputs; every fixture starts from these.
const std::vector<std::string> kVideoSource = {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=2"};
const std::vector<std::string> kAudioSource = {"-f", "lavfi", "-i", "sine=frequency=440:duration=2"};

// Returns a with b appended; nested calls build an ffmpeg argument list as input options, then
// codec options, then the case's extras.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string H264(const std::string& name, const std::vector<std::string>& extra) {
  return MediaFixture(name, Join(Join(kVideoSource, {"-c:v", "libx264", "-pix_fmt", "yuv420p"}), extra));
}

// The -tag:v value sets the sample entry type of the HEVC stream, which the test compares with the
// analyzer's video code through ffprobe's codec tag.
std::string Hevc(const std::string& name, const std::string& tag) {
  return MediaFixture(name, Join(kVideoSource, {"-c:v", "libx265", "-x265-params", "log-level=none", "-pix_fmt",
                                                "yuv420p", "-tag:v", tag}));
}

std::string Tool() { return qortest::BinDir() + "/atomscope_mkfixture"; }
std::string Base() { return H264("as_h264.mp4", {}); }

std::string ExifUserData(const std::string& name, const std::string& src, const std::string& make,
                         const std::string& model) {
  return CommandFixture(name, {"exiftool", "-q", "-UserData:Make=" + make, "-UserData:Model=" + model, "-o", "{out}",
                               src});
}

// One fixture of the suite; make builds the file when the test body calls it and returns its path.
struct OracleCase {
  const char* name;
  std::function<std::string()> make;
  bool constantRate;  // mediainfo's frame rate applies
};

// Cases marked false are compared only with ffprobe and exiftool for frame rate; in
// Sparse4GiBMoovAfterMdat moov sits past 4 GiB behind a hole, so the file size needs more than 32
// bits.
const OracleCase kCases[] = {
    {"H264", [] { return Base(); }, true},
    {"HevcHvc1", [] { return Hevc("as_hvc1.mp4", "hvc1"); }, true},
    {"HevcHev1", [] { return Hevc("as_hev1.mp4", "hev1"); }, true},
    {"QuickTimeMov", [] { return H264("as_mov.mov", {}); }, true},
    {"AudioTrackFirst",
     [] {
       // Mapping the audio input before the video puts the audio stream first in the output file.
       return MediaFixture("as_audio_first.mp4", Join(Join(kVideoSource, kAudioSource),
                                                      {"-map", "1:a", "-map", "0:v", "-c:v", "libx264", "-c:a", "aac"}));
     },
     true},
    {"FragmentedEmptyMoov", [] { return H264("as_fragmented.mp4", {"-movflags", "frag_keyframe+empty_moov"}); },
     false},
    {"IsmvTrackHeaderV1", [] { return H264("as_smooth.ismv", {}); }, false},
    {"MovieTimeScale600", [] { return H264("as_ts600.mp4", {"-movie_timescale", "600"}); }, true},
    {"VariableFrameRate",
     [] {
       // Frames 0 to 24 are 1/25 s apart and later frames 2/25 s apart: frame 25 lands at 1 s and
       // frame 26 at 27/25 = 1.08 s, so no single rate applies.
       return H264("as_vfr.mp4", {"-vf", "setpts='if(lt(N,25),N/25/TB,(25+(N-25)*2)/25/TB)'", "-fps_mode", "vfr"});
     },
     false},
    {"CreationTimeSet", [] { return H264("as_created.mp4", {"-metadata", "creation_time=2024-01-02T03:04:05Z"}); },
     true},
    {"FastStart", [] { return H264("as_faststart.mp4", {"-movflags", "+faststart"}); }, true},
    {"Mdat64BitHeader", [] { return CommandFixture("as_wide_mdat.mp4", {Tool(), "widen-mdat", Base(), "{out}"}); },
     true},
    {"Sparse4GiBMoovAfterMdat",
     [] { return CommandFixture("as_sparse_4g.mp4", {Tool(), "sparse-4g", Base(), "{out}"}); }, true},
    {"ExifMakeModelNoFirm", [] { return ExifUserData("as_exif_mm.mp4", Base(), "Tovanel", "Zerin Kel"); }, true},
    {"ExifMakeModelFirm",
     [] {
       // The tool adds the firmware box first; exiftool then writes make and model onto that copy.
       auto firm = CommandFixture("as_firm_src.mp4", {Tool(), "add-firm", Base(), "v7.1", "{out}"});
       return ExifUserData("as_exif_firm.mp4", firm, "Tovanel", "Zerin Kel");
     },
     true},
    {"ExifLongTexts",
     [] {
       auto firm = CommandFixture("as_firm_long_src.mp4",
                                  {Tool(), "add-firm", Base(), "firmware-0123456789-0123456789-0123456789", "{out}"});
       // Texts longer than 31 bytes exercise the truncation the getter checks expect.
       return ExifUserData("as_exif_long.mp4", firm, "Maker-0123456789-0123456789-0123456789",
                           "Model-0123456789-0123456789-0123456789");
     },
     true},
    {"CameraVendorUdta",
     [] { return CommandFixture("as_camera_udta.mp4", {Tool(), "vendor-udta", Base(), "Zerin Kel", "1.2.3", "{out}"}); },
     true},
};

void PrintTo(const OracleCase& c, std::ostream* os) { *os << c.name; }

// Rounds to the nearest integer and clamps at the uint32 maximum, e.g. 2.0 s times scale 1000
// gives 2000.
uint32_t Saturate(double v) { return v >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(std::llround(v)); }

class AtomscopeOracle : public ::testing::TestWithParam<OracleCase> {};

TEST_P(AtomscopeOracle, EveryGetterMatchesTheOracles) {
  const std::string path = GetParam().make();
  ASSERT_FALSE(path.empty());
  const astest::Analysis a = astest::Analyze(path);
  ASSERT_EQ(a.rc, 0) << a.printed;

  auto probe = astest::FfprobeVideo(path);
  EXPECT_EQ(std::to_string(a.width), probe["width"]);
  EXPECT_EQ(std::to_string(a.height), probe["height"]);
  EXPECT_EQ(a.videoCode, probe["codec_tag_string"]);
  // ffprobe has no count when the moov's sample table is empty (fragments).
  const uint32_t frames = probe["nb_frames"] == "N/A" ? 0u : static_cast<uint32_t>(std::stoul(probe["nb_frames"]));
  EXPECT_EQ(a.frameCount, frames);

  auto exif = astest::ExifTool(path);
  std::string track;
  // The first TrackN group in the map's alphabetical order whose first HandlerType is vide is
  // taken as the video track.
  for (const auto& [group, tags] : exif) {
    auto it = tags.find("HandlerType");
    if (group.rfind("Track", 0) == 0 && it != tags.end() && it->second == "vide") {
      track = group;
      break;
    }
  }
  ASSERT_FALSE(track.empty()) << "exiftool found no video track";
  // exiftool's seconds times the movie time scale give back ticks: 2 s becomes 2000 at scale 1000
  // and 1200 at scale 600.
  const double timeScale = std::stod(exif["QuickTime"]["TimeScale"]);
  // exiftool gives the track duration in seconds of the movie time scale.
  const uint32_t ticks = Saturate(std::stod(exif[track]["TrackDuration"]) * timeScale);
  EXPECT_EQ(a.duration, ticks);
  EXPECT_EQ(a.creationTime, astest::SecondsSince1904(exif[track]["TrackCreateDate"]));
  EXPECT_EQ(a.modificationTime, astest::SecondsSince1904(exif[track]["TrackModifyDate"]));

  // No samples in moov or no duration (a fragmented file's empty moov): 0.
  const double expectedFps = frames == 0 || ticks == 0 ? 0.0 : frames / (ticks / timeScale);
  EXPECT_NEAR(a.fps, expectedFps, 1e-9);
  // Only constant-rate cases are compared with mediainfo, whose printed rate is allowed 0.01 of
  // slack.
  if (GetParam().constantRate) {
    auto mi = qortest::Run({"mediainfo", "--Inform=Video;%FrameRate%", path});
    EXPECT_NEAR(a.fps, std::stod(mi.out), 0.01) << "mediainfo: " << mi.out;
  }

  EXPECT_EQ(static_cast<long long>(a.fileSize), qortest::FileSize(path));

  auto& ud = exif["UserData"];
  // Vendor texts are all or nothing: all three must be reported when exiftool sees all three
  // UserData tags, otherwise none.
  const bool allThree = ud.count("Make") && ud.count("Model") && ud.count("FirmwareVersion");
  if (allThree) {
    ASSERT_TRUE(a.maker && a.model && a.firmware) << a.printed;
    // Each text keeps at most 31 bytes.
    EXPECT_EQ(*a.maker, ud["Make"].substr(0, 31));
    EXPECT_EQ(*a.model, ud["Model"].substr(0, 31));
    EXPECT_EQ(*a.firmware, ud["FirmwareVersion"].substr(0, 31));
  } else {
    EXPECT_FALSE(a.maker || a.model || a.firmware) << a.printed;
  }
}

TEST_P(AtomscopeOracle, PrintsTheCountsWithoutLineEnds) {
  const std::string path = GetParam().make();
  const astest::Analysis a = astest::Analyze(path);
  ASSERT_EQ(a.rc, 0);
  const std::string counts =
      "frameCount = " + std::to_string(a.frameCount) + ", duration = " + std::to_string(a.duration);
  // The counts run into fileSize with no separator: for 50 frames and duration 2000 the output
  // must contain "frameCount = 50, duration = 2000fileSize = " followed by the size.
  EXPECT_NE(a.printed.find(counts + "fileSize = " + std::to_string(a.fileSize)), std::string::npos) << a.printed;
  EXPECT_EQ(a.printed.find('\n'), std::string::npos);
}

// Each case name becomes the test name suffix, so names must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fixtures, AtomscopeOracle, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AtomscopeOracleSingle, FileWithoutVideoTrackReportsNoVideoTrack) {
  auto path = MediaFixture("as_audio_only.m4a", Join(kAudioSource, {"-c:a", "aac"}));
  // ffprobe is asked for video stream indexes first, so the expected -3 and message are checked
  // only on a file that has no video stream.
  auto probe = qortest::Run({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "stream=index",
                             "-of", "csv=p=0", path});
  ASSERT_EQ(probe.out, "");  // the oracle sees no video stream either
  auto a = astest::Analyze(path);
  EXPECT_EQ(a.rc, -3);
  EXPECT_NE(a.printed.find("not find videoTrak"), std::string::npos) << a.printed;
}

}  // namespace
