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

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QorReceiver/media_player.h"
#include "decode_media.h"

namespace {

struct Play {
  std::mutex lock;  // guards everything below
  std::condition_variable changed;
  std::vector<std::string> lines;
  bool ended = false;
};

Play* g_play = nullptr;

void OnState(void*, int, int state, int code) {
  std::lock_guard<std::mutex> guard(g_play->lock);
  g_play->lines.push_back("code " + std::to_string(code));
  if (code == QOR_CODE_PLAY_FINISHED || code < 0) g_play->ended = true;
  g_play->changed.notify_all();
}

void OnVideo(void*, int, uint8_t* data, int format, int width, int height, int pts, int) {
  std::string md5 = data ? qdtest::Md5Hex(data, static_cast<size_t>(width) * height * 3 / 2) : "none";
  char line[160];
  std::snprintf(line, sizeof(line), "frame %d %dx%d %d %s", pts, width, height, format, md5.c_str());
  std::lock_guard<std::mutex> guard(g_play->lock);
  g_play->lines.push_back(line);
}

bool PlayOnce(const std::string& url, int index) {
  Play play;
  g_play = &play;
  void* player = nullptr;
  int r = MediaPlayer_Create(&player, url.c_str(), 10000, OnState, nullptr, OnVideo, nullptr, nullptr, nullptr,
                             nullptr, nullptr, /*noAudioOutput=*/1, 0, 0, /*isExport=*/1);
  if (r != 0) {
    std::printf("play %d create %d\n", index, r);
    return false;
  }
  {
    std::unique_lock<std::mutex> lock(play.lock);
    play.changed.wait_for(lock, std::chrono::seconds(120), [&] { return play.ended; });
  }
  MediaPlayer_Stop(player);
  std::lock_guard<std::mutex> guard(play.lock);
  for (const std::string& line : play.lines) std::printf("play %d %s\n", index, line.c_str());
  std::fflush(stdout);
  g_play = nullptr;
  return play.ended;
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
