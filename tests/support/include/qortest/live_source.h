// A live stream served on 127.0.0.1 for the readers' tests, by one of three
// servers: nginx's RTMP application fed by an ffmpeg publisher, ffmpeg's own
// HTTP listener serving FLV, or the GStreamer RTSP server of
// tests/QorReceiver/demux/rtsp_server.py (which makes its own 320x240 H.264
// pictures and AAC sound at 44.1 kHz). Every child is stopped by its process
// id when the object goes.
#pragma once
#include <ostream>
#include <string>

#include "qortest/nginx.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"

namespace qortest {

enum class LiveServer { kRtmp, kHttpFlv, kRtsp };

// The three servers as the readers' live tests take them, with what a
// reader must describe: the clip's 320x240 pictures and 48 kHz mono sound
// (RTSP's own pictures are of the same size; its sound is at 44.1 kHz).
struct LiveSourceCase {
  const char* name;
  LiveServer server;
  int width, height, sampleRate, channels;
};
extern const LiveSourceCase kLiveSourceCases[3];
inline void PrintTo(const LiveSourceCase& c, std::ostream* os) { *os << c.name; }
// The clip the FLV servers loop: 10 s of 320x240 H.264 at 25 fps (a key
// frame each second) and 48 kHz mono AAC; a fixture in the build tree.
std::string LiveSourceClip();

class LiveSource {
 public:
  LiveSource() : m_root("live_source") {}
  // Serves `flvClip` (H.264 + AAC) over and over at its own pace (RTSP
  // serves its own pictures); the URL to open once it is up, or "" when it
  // did not come up (Log() tells why).
  std::string Start(LiveServer kind, const std::string& flvClip);
  std::string Log() const;

 private:
  TempDir m_root;
  NginxServer m_nginx;
  Child m_server;
};

}  // namespace qortest
