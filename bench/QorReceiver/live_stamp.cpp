/*
 * Starts nginx and an ffmpeg publisher whose pictures carry their making time, in milliseconds
 * from a base wall time, both as pts and drawn into their top rows. The player's video callback
 * and ffplay's hook file then yield that stamp back, and each sample's delay is its arrival wall
 * time less base plus stamp. Start sets the base, so Base() is only meaningful for StampSink and
 * FfplaySamples after Start succeeded.
 */
#include "live_stamp.h"

#include <chrono>
#include <cstdio>
#include <fstream>

#include "stamp.h"

namespace qorbench {

// The system clock, so this agrees with RTCTIME in the filter graph and CLOCK_REALTIME in the
// hook.
int64_t WallUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

StampedStream::~StampedStream() {
  // The publisher goes before the server it sends to.
  m_publisher.Stop(2000);
  m_nginx.Stop();
}

bool StampedStream::Start(const std::string& name, const StampedStreamOptions& options) {
  if (!m_nginx.Start(m_root.Path())) {
    std::fprintf(stderr, "nginx did not start: %s\n", m_nginx.ErrorLog().c_str());
    return false;
  }
  m_url = m_nginx.RtmpUrl(name);
  // Taken before the publisher starts, so every RTCTIME in the graph is later and every stamp is
  // non-negative.
  m_base = WallUs();
  const std::string base = std::to_string(m_base);
  // Milliseconds as the time base, so that the stamp is exact; the stamp is
  // drawn on a crop of the top rows only (geq per pixel is slow).
  const std::string stamp = "(RTCTIME-" + base + ")/(TB*1000000)";
  // A strip 28*8 = 224 pixels wide and 16 rows high; block X/8 gets bit X/8 of the stamp, luma 16
  // or 235. For T = 2.5 s and X = 16, floor(2500/4) = 625 is odd, so 235.
  const std::string draw = "crop=" + std::to_string(QOR_STAMP_BITS * QOR_STAMP_BLOCK) + ":" +
                           std::to_string(QOR_STAMP_ROWS) +
                           ":0:0,geq=lum='16+219*mod(floor(floor(T*1000+0.5)/pow(2\\,floor(X/" +
                           std::to_string(QOR_STAMP_BLOCK) + ")))\\,2)':cb=128:cr=128";
  // One copy stays whole, the other is cropped, stamped and laid back over the top left corner.
  std::string graph = "[0:v]settb=1/1000,setpts=" + stamp + ",split[pic][top];[top]" + draw +
                      "[mark];[pic][mark]overlay=0:0[v]";
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi",
                                   "-i", "testsrc2=size=" + options.size + ":rate=" + std::to_string(options.fps)};
  if (options.audio) {
    args.insert(args.end(), {"-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"});
    // Audio gets the same pts expression, keeping both on one timeline.
    graph += ";[1:a]asetpts=" + stamp + "[a]";
  }
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[v]", "-c:v", "libx264", "-preset", "ultrafast",
                           "-tune", "zerolatency", "-g", std::to_string(options.fps), "-pix_fmt", "yuv420p"});
  args.insert(args.end(), options.videoArgs.begin(), options.videoArgs.end());
  if (options.audio) args.insert(args.end(), {"-map", "[a]", "-c:a", "aac", "-b:a", "64k"});
  args.insert(args.end(), {"-t", std::to_string(options.seconds), "-f", "flv", m_url});
  if (!m_publisher.Start(args, m_root / "publisher.log")) {
    std::fprintf(stderr, "publisher did not start\n");
    return false;
  }
  if (!qortest::WaitForStream(m_url, 20000)) {
    std::fprintf(stderr, "the stream did not come up: %s\n", (m_root / "publisher.log").c_str());
    return false;
  }
  return true;
}

void StampSink::OnVideo(void* sink, int, uint8_t* data, int format, int width, int height, int, int) {
  auto* self = static_cast<StampSink*>(sink);
  // Arrival time is taken before any check, so the delay excludes the callback's own work.
  const int64_t now = WallUs();
  // Formats 0 and 3 begin with the luma plane, rows packed at the width.
  if (!data || (format != 0 && format != 3) || width < QOR_STAMP_BITS * QOR_STAMP_BLOCK || height < QOR_STAMP_ROWS)
    return;
  // The stamp is in milliseconds and the base in microseconds; luma rows are width bytes apart,
  // one byte a pixel.
  const int64_t made = self->m_base + QorReadStamp(data, width, 1) * 1000;
  std::lock_guard<std::mutex> lock(self->m_lock);
  // Locked because Samples may be called while callbacks still run.
  self->m_samples.push_back({now, now - made});
}

std::vector<qortest::DelaySample> StampSink::Samples() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_samples;
}

bool StartFfplay(qortest::Child& ffplay, const std::string& url, const qortest::TempDir& root,
                 const std::string& hookOut) {
  qortest::RunOptions env;
  // The preloaded hook writes to the file named in QOR_STAMP_HOOK_OUT; the dummy drivers need no
  // display or sound device.
  env.env = {{"SDL_VIDEODRIVER", "dummy"}, {"SDL_AUDIODRIVER", "dummy"}, {"LD_PRELOAD", QOR_STAMP_HOOK},
             {"QOR_STAMP_HOOK_OUT", hookOut}};
  env.cwd = root.Path();
  return ffplay.Start(
      {"ffplay", "-hide_banner", "-loglevel", "error", "-fflags", "nobuffer", "-flags", "low_delay", "-i", url},
      root / "ffplay.log", env);
}

std::vector<qortest::DelaySample> FfplaySamples(const std::string& hookOut, int64_t baseUs) {
  std::vector<qortest::DelaySample> samples;
  std::ifstream in(hookOut);
  long long at = 0, stamp = 0;
  while (in >> at >> stamp) samples.push_back({at, at - (baseUs + stamp * 1000)});
  return samples;
}

}  // namespace qorbench
