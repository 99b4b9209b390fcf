// A host for the decoder-choice tests: plays a file through the
// MediaPlayer_* exports (frames handed on without pacing, no sound device)
// and prints what reaches it. The test copies it into a folder of its own,
// so that the folder beside the executable (QorPlayer_Data/Plugins, the
// tamrel_log folder) belongs to that test.
//
//   qorreceiver_hw_host <url> [<file>]
// With <file>, the file is played once more as soon as <file> exists.
// Output, per play n:
//   play <n> frame <pts us> <width>x<height> <format> <md5 of the picture>
//   play <n> code <state code>
// and at the end "vidaccel mapped <0|1>" (whether the library is still in
// the process after every player is gone).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QorReceiver/media_player.h"
#include "decode_media.h"
#include "qortest/player_recorder.h"
#include "qortest/wait.h"

namespace {

bool PlayOnce(const std::string& url, int index) {
  qortest::PlayerRecorder::Options options;
  options.pictureDigest = qdtest::Md5Hex;
  qortest::PlayerRecorder play(options);
  void* player = nullptr;
  int r = MediaPlayer_Create(&player, url.c_str(), 10000, qortest::PlayerRecorder::OnState, &play,
                             qortest::PlayerRecorder::OnVideo, nullptr, nullptr, nullptr, nullptr, &play,
                             /*noAudioOutput=*/1, 0, 0, /*isExport=*/1);
  if (r != 0) {
    std::printf("play %d create %d\n", index, r);
    return false;
  }
  // Play over (101) or a failure.
  const bool ended = qortest::WaitUntil(
      [&] {
        for (int code : play.Codes())
          if (code == QOR_CODE_PLAY_FINISHED || code < 0) return true;
        return false;
      },
      std::chrono::seconds(120), std::chrono::milliseconds(1));
  MediaPlayer_Stop(player);
  // The pictures and the codes in the order they came.
  std::vector<std::pair<uint64_t, std::string>> lines;
  for (const qortest::RecordedState& s : play.States()) lines.emplace_back(s.order, "code " + std::to_string(s.code));
  for (const qortest::RecordedPicture& p : play.Pictures()) {
    char line[160];
    std::snprintf(line, sizeof(line), "frame %d %dx%d %d %s", p.pts, p.width, p.height, p.format,
                  p.digest.empty() ? "none" : p.digest.c_str());
    lines.emplace_back(p.order, line);
  }
  std::sort(lines.begin(), lines.end());
  for (const auto& line : lines) std::printf("play %d %s\n", index, line.second.c_str());
  std::fflush(stdout);
  return ended;
}

bool VidaccelMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("libvidaccel.so") != std::string::npos) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <url> [<file>]\n", argv[0]);
    return 2;
  }
  bool ok = PlayOnce(argv[1], 0);
  if (argc > 2) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (access(argv[2], F_OK) != 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ok = PlayOnce(argv[1], 1) && ok;
  }
  std::printf("vidaccel mapped %d\n", VidaccelMapped() ? 1 : 0);
  return ok ? 0 : 1;
}
