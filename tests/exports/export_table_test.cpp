// Each shared library exports exactly its host-facing names: no C++
// template instantiations, sanitizer type records or helpers of its own
// that a host could bind to by accident. One row per library in the build's lib/ folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qortest/env.h"
#include "qortest/process.h"

namespace {

struct ExportRow {
  const char* library;             // file name in the build's lib/
  std::vector<std::string> names;  // every name it exports
  // A static library linked in whole and re-exported: its global
  // definitions are exported too. Null for none.
  const char* archive = nullptr;
};

void PrintTo(const ExportRow& row, std::ostream* os) { *os << row.library; }

const ExportRow kRows[] = {
    {"libtamrel_logger.so", {"tamrel_logger_init", "tamrel_logger_set_level", "tamrel_logger_log"}},
    // The seven decoder functions under their decorated names (int64_t and
    // uint64_t are long and unsigned long here).
    {"libqordecode.so",
     {"_Z17qor_decode_createv", "_Z15qor_decode_initiiiiiiiPhiPv", "_Z19qor_decode_put_dataPhilPv",
      "_Z23qor_decode_get_yuv_nv12PhPiS0_RmRtPv", "_Z17qor_decode_deinitPv", "_Z30qor_decode_get_decode_data_lenPv",
      "_Z32qor_decode_get_show_surface_infoPv"}},
    // The player handle API (the two hardware-decoder-info stubs keep their
    // decorated names, int (char*, int) and int (void*, char*, int)), the
    // receive-stream API, and GLEW re-exported whole.
    {"libQorReceiver.so",
     {"MediaPlayer_Create", "MediaPlayer_GetVideoInfo", "MediaPlayer_GetAudioInfo", "MediaPlayer_GetVideoCodeId",
      "MediaPlayer_GetAudioCodeId", "MediaPlayer_SetAndroidSurfaceForVideoDecoder", "MediaPlayer_UpdateVariableMsg",
      "MediaPlayer_setCutLastPts", "MediaPlayer_Stop", "MediaPlayer_SetLiveMaxDelay", "MediaPlayer_GetFileDuration",
      "MediaPlayer_GetCurrentPosition", "MediaPlayer_GetCurrentDownloadPosition", "MediaPlayer_GetCurrentState",
      "MediaPlayer_Seek", "MediaPlayer_Pause", "MediaPlayer_Resume", "MediaPlayer_PushIOSHomeKey",
      "_Z34MediaPlayer_GetHardwareDecoderInfoPci", "_Z34MediaPlayer_SetHardwareDecoderInfoPvPci",
      "QORReceiveStream_Start", "QORReceiveStream_Stop", "QORReceiveStream_SetVideoDecodeCallback",
      "QORReceiveStream_GetVideoInfo", "QORReceiveStream_SetVideoTextureForDisplay",
      "QORReceiveStream_UpdateVideoImage", "QORReceiveStream_SetLiveMaxDelay", "QORReceiveStream_GetFileDuration",
      "QORReceiveStream_GetCurrentPosition", "QORReceiveStream_GetCurrentDownloadPosition",
      "QORReceiveStream_GetCurrentState", "QORReceiveStream_Seek", "QORReceiveStream_Pause",
      "QORReceiveStream_Resume", "QORReceiveStream_PushIOSHomeKey"},
     QOR_GLEW_ARCHIVE},
    {"libTidewire.so",
     {"UnityPluginLoad", "UnityPluginUnload", "GetRenderEventFunc", "Init", "SetOnCommandCallback",
      "SetDiyDataCallback", "SetTextureIdFromUnity", "CopyAudioData", "GetState", "GetDebugInfo",
      "GetCurrentStreamBitrate", "GetCurrentVideoCodeId", "IsDecoding", "Release"}},
    {"libGyrometa.so",
     {"gyrometa", "changeAudioTimestamp", "isGoogleStreetViewVideo", "getQorStitchParam", "getDeviceSN",
      "getStitchDistance", "getFirstFrameUsUTC", "getUseOpticalFlow", "getHeading", "getRotationVector",
      "getVerticalVector", "setUseOpticalFlow", "getDeviceSNFromZerin"}},
    {"libvertiloom.so",
     {"GenerateMesh", "GenerateMeshByEncryptString", "GenerateMeshByEncryptStringWin", "CopyMeshData",
      "CopyMeshDataSphere", "SetDepthData", "ClearDepthData", "GenStabilizationMesh", "GenRollingShutterTexture",
      "GetRollingShutterTextureSize", "SetLogCallback"}},
    {"libAtomscope.so",
     {"QorAtomscope_Create", "QorAtomscope_Release", "QorAtomscope_GetResolution", "QorAtomscope_GetDuration",
      "QorAtomscope_GetCreateionTime", "QorAtomscope_GetModificationTime", "QorAtomscope_GetFrameCount",
      "QorAtomscope_GetFileSize", "QorAtomscope_GetFps", "QorAtomscope_GetVideoCode", "QorAtomscope_GetMak",
      "QorAtomscope_GetMod", "QorAtomscope_GetFirm"}},
};

// The names nm lists as defined (for a shared library its dynamic table,
// for an archive the global definitions of its members), without version
// suffixes.
std::set<std::string> DefinedNames(const std::vector<std::string>& nm, std::string* error) {
  auto r = qortest::Run(nm);
  std::set<std::string> names;
  if (r.exitCode != 0) {
    *error = r.err;
    return names;
  }
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (!(fields >> address >> type >> name)) continue;
    names.insert(name.substr(0, name.find('@')));
  }
  return names;
}

class ExportTable : public ::testing::TestWithParam<ExportRow> {};

TEST_P(ExportTable, ExactlyTheSpecifiedNames) {
  const ExportRow& row = GetParam();
  std::string error;
  const std::set<std::string> exported =
      DefinedNames({"nm", "-D", "--defined-only", qortest::LibDir() + "/" + row.library}, &error);
  ASSERT_TRUE(error.empty()) << error;
  std::set<std::string> expected(row.names.begin(), row.names.end());
  ASSERT_EQ(expected.size(), row.names.size()) << "a name is listed twice";
  if (row.archive) {
    const std::set<std::string> archived = DefinedNames({"nm", "-g", "--defined-only", row.archive}, &error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_FALSE(archived.empty()) << row.archive;
    expected.insert(archived.begin(), archived.end());
  }
  for (const std::string& name : expected) {
    EXPECT_TRUE(exported.count(name)) << "missing: " << name;
  }
  for (const std::string& name : exported) {
    EXPECT_TRUE(expected.count(name)) << "exported beyond the library's own names: " << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Libraries, ExportTable, ::testing::ValuesIn(kRows), [](const auto& info) {
  std::string name = info.param.library;
  name = name.substr(3, name.find('.') - 3);  // libX.so -> X
  return name;
});

}  // namespace
