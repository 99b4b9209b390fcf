// What the live delay benchmarks share: nginx (rtmp module) on 127.0.0.1,
// an ffmpeg publisher of a generated H.264 (+ AAC) stream whose pictures
// carry the wall-clock milliseconds of their making (counted from a base
// time K taken here) twice, as their pts and drawn into their top rows
// (stamp.h); the player's video callback that reads the stamp; and ffplay
// -fflags nobuffer -flags low_delay on a URL, with a preloaded hook
// (stamp_present_hook.c) noting the stamp of each picture it presents.
// A picture stamped s was made at K + s: its delay is the wall time it
// reached the host less K + s, the same for the player and for ffplay.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "qortest/live_delay.h"
#include "qortest/nginx.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"

namespace qorbench {

int64_t WallUs();

struct StampedStreamOptions {
  std::string size = "320x180";
  int fps = 25;
  bool audio = true;
  int seconds = 100;
  // Further encoder arguments (a bit rate).
  std::vector<std::string> videoArgs;
};

// nginx and the publisher, stopped by process id when the object goes.
class StampedStream {
 public:
  explicit StampedStream(const char* tag) : m_root(tag) {}
  ~StampedStream();
  // Starts nginx and publishes to stream "name"; false with a message on
  // standard error when something did not come up.
  bool Start(const std::string& name, const StampedStreamOptions& options);
  int64_t Base() const { return m_base; }
  std::string Url() const { return m_url; }
  int RtmpPort() const { return m_nginx.RtmpPort(); }
  const qortest::TempDir& Root() const { return m_root; }

 private:
  qortest::TempDir m_root;
  qortest::NginxServer m_nginx;
  qortest::Child m_publisher;
  int64_t m_base = 0;
  std::string m_url;
};

// The player's pictures: pass OnVideo as the video callback with the sink
// as its user pointer.
class StampSink {
 public:
  explicit StampSink(int64_t baseUs) : m_base(baseUs) {}
  static void OnVideo(void* sink, int, uint8_t* data, int format, int width, int height, int, int);
  std::vector<qortest::DelaySample> Samples();

 private:
  int64_t m_base;
  std::mutex m_lock;  // guards m_samples
  std::vector<qortest::DelaySample> m_samples;
};

// ffplay -fflags nobuffer -flags low_delay on `url` with the stamp hook
// (SDL's dummy drivers), its presented pictures noted in hookOut.
bool StartFfplay(qortest::Child& ffplay, const std::string& url, const qortest::TempDir& root,
                 const std::string& hookOut);
// ffplay's presented pictures read from the hook's file.
std::vector<qortest::DelaySample> FfplaySamples(const std::string& hookOut, int64_t baseUs);

}  // namespace qorbench
