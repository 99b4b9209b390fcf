// What the demux suites share: a host that records what a player hands it,
// generated media, ffprobe as the oracle for frame times, and the servers
// the live cases read from (all on 127.0.0.1, started and stopped by pid).
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qortest/player_recorder.h"
#include "qortest/process.h"

namespace demuxtest {

struct ShownFrame {
  int64_t pts;     // microseconds (the callback's low 32 bits, widened)
  int64_t wallUs;  // when the callback ran (monotonic)
  int width;
  int height;
};

// Host side of one player (host.cpp: links the shared library's exports): every callback goes to the shared recorder.
class Host {
 public:
  Host();
  explicit Host(const qortest::PlayerRecorder::Options& options);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // MediaPlayer_Create with this host's callbacks; false when it fails.
  bool Create(const std::string& url, int timeoutMs = 10000);
  // MediaPlayer_Stop on another thread, bounded; true when it returned 0 in
  // time. The handle is gone afterwards either way.
  bool Stop(int seconds = 15);
  void* Player() const { return m_player; }
  int State();

  size_t FrameCount();
  std::vector<ShownFrame> Frames();
  std::vector<ShownFrame> FramesFrom(size_t index);
  std::vector<std::pair<int, int>> StateEvents();  // (state, code)
  std::vector<int> LastPts();
  int CodeCount(int code);

  // Bounded waits; true when the condition came.
  bool WaitFrames(size_t count, int timeoutMs);
  bool WaitCode(int code, int timeoutMs);
  // Waits until no frame has arrived for quietMs (bounded by timeoutMs).
  bool WaitQuiet(int quietMs, int timeoutMs);
  // Callbacks still running when Stop returned, or coming after it (the
  // host would have freed their user pointer by then).
  int CallsAfterStop() const { return m_recorder.CallsAfterRetire(); }

 private:
  void* m_player = nullptr;
  qortest::PlayerRecorder m_recorder;
};

// Microseconds of a monotonic clock, and of the wall clock.
int64_t MonotonicUs();
int64_t WallUs();

// Video frame times of `path` as ffprobe lists them (microseconds, display
// order); with keyOnly, those of the key frames.
std::vector<int64_t> ProbeVideoFramePts(const std::string& path, bool keyOnly = false);
// The last listed time at or before `targetUs`, or the first one.
int64_t LastAtOrBefore(const std::vector<int64_t>& pts, int64_t targetUs);
// The first listed time at or after `targetUs`, or the last one.
int64_t FirstAtOrAfter(const std::vector<int64_t>& pts, int64_t targetUs);

// Generated clips (cached in the build tree): small pictures, H.264 + AAC.
std::string Clip60s();          // 60 s, 30 fps, 160x90, with audio, moov first
std::string ClipShort();        // 3 s, 30 fps, 160x90, with audio
std::string ClipMoovAtEnd();    // 4 s, 30 fps, moov after the media data
std::string ClipLateVideo();    // audio from 0 s, video from 6 s, 9 s long
std::string ClipLateVideoOnly();  // video only, from 6 s to 14 s
// 20 s, 25 fps, a key frame every `gop` frames (each second by default), FLV-ready.
std::string ClipLive(int width, int height, int gop = 25);
std::string ClipShortAudio();   // 60 s of video, 1 s of audio
// 3 s FLV, 160x90 at 25 fps with AAC, muxed as a live stream is (no duration
// or size in its header); audioFirst numbers the audio stream 0.
std::string ClipFlvLive(bool audioFirst);

// ffmpeg arguments (after "ffmpeg") of a live publisher to `url` whose
// pictures, and sound when `audio`, carry as pts the wall-clock time of
// their making less `baseUs` (WallUs): 160x90 H.264 at 25 fps, a key frame
// each second, AAC at 48 kHz, for `seconds`. A picture shown at wall time t
// with pts p was made t - (baseUs + p) before.
std::vector<std::string> StampedPublisherArgs(int64_t baseUs, bool audio, int seconds, const std::string& url);

// A publisher into nginx's RTMP application or any ffmpeg output: an ffmpeg
// child, stopped by pid when the object goes away.
class Ffmpeg {
 public:
  bool Start(const std::vector<std::string>& args, const std::string& logPath = "");
  void Stop();
  bool Running() { return m_child.Running(); }

 private:
  qortest::Child m_child;
};


using qortest::WaitForStream;

// Starts tests/QorReceiver/demux/http_server.py on 127.0.0.1:port for at most
// `seconds` (modes and their arguments: see the script), its output in logPath,
// and waits until it listens.
bool StartHttpServer(qortest::Child& child, int port, int seconds, const std::vector<std::string>& modeArgs,
                     const std::string& logPath);

}  // namespace demuxtest
