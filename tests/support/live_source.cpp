/*
 * Brings up a looping live stream for receiver tests and returns its URL, or an empty string on
 * any failure. RTMP pushes the clip into a private nginx, HTTP-FLV has ffmpeg itself serve the
 * stream to one client, and RTSP runs a Python server. Log joins the pusher's log with nginx's
 * error log, which is empty text when nginx never ran.
 */
#include "qortest/live_source.h"

#include "qortest/env.h"
#include "qortest/fixtures.h"

namespace qortest {

const LiveSourceCase kLiveSourceCases[3] = {
    {"Rtmp", LiveServer::kRtmp, 320, 240, 48000, 1},
    {"HttpFlv", LiveServer::kHttpFlv, 320, 240, 48000, 1},
    {"Rtsp", LiveServer::kRtsp, 320, 240, 44100, 1},
};

std::string LiveSourceClip() {
  // Ten seconds of a 25 fps test pattern and a 440 Hz tone; -g 25 puts a keyframe every second, so
  // a reader joining mid-stream soon gets a decodable picture.
  return MediaFixture("live_source_small.flv",
                      {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=10", "-f", "lavfi", "-i",
                       "sine=frequency=440:sample_rate=48000:duration=10", "-c:v", "libx264", "-preset", "ultrafast",
                       "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
}

std::string LiveSource::Start(LiveServer kind, const std::string& flvClip) {
  const std::string log = m_root / "server.log";
  if (kind == LiveServer::kRtmp) {
    if (!m_nginx.Start(m_root.Path())) return "";
    const std::string url = m_nginx.RtmpUrl("live");
    // -re sends at real-time pace and -stream_loop -1 repeats the clip without end, so the stream
    // stays live for the whole test.
    if (!m_server.Start({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i", flvClip, "-c",
                         "copy", "-f", "flv", url},
                        log) ||
        !WaitForStream(url, 60000))
      return "";
    return url;
  }
  // The two remaining kinds serve on a port of their own rather than through nginx.
  const int port = FreePort();
  if (kind == LiveServer::kHttpFlv) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/live.flv";
    // With -listen 1 ffmpeg is the HTTP server and takes one client, so readiness is checked
    // through /proc by WaitListening; a probing connect would use up that client.
    if (!m_server.Start({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i", flvClip, "-c",
                         "copy", "-f", "flv", "-listen", "1", url},
                        log) ||
        !WaitListening(port, 60000))
      return "";
    return url;
  }
  // For RTSP a connect probe is enough, so WaitForPort is used here.
  if (!m_server.Start({"/usr/bin/python3", SourceDir() + "/tests/QorReceiver/demux/rtsp_server.py",
                       std::to_string(port), "live", "120", "320", "240"},
                      log) ||
      !WaitForPort(port, 60000))
    return "";
  return "rtsp://127.0.0.1:" + std::to_string(port) + "/live";
}

std::string LiveSource::Log() const { return ReadFile(m_root / "server.log") + m_nginx.ErrorLog(); }

}  // namespace qortest
