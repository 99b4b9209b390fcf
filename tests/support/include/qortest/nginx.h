// nginx with the rtmp module as a child of the test: loopback only, free
// ports, its own prefix folder, daemon off, master_process off. It serves a
// folder over HTTP (byte ranges on, as nginx always does for static files),
// the RTMP application "live" (publish and play), and that application's HLS
// output under http://127.0.0.1:<httpPort>/hls/<name>.m3u8; the application
// "relay" publishes and plays without HLS. RTMP messages
// may be up to 16 MB (a camera frame of four sub-streams).
#pragma once
#include <string>

#include "qortest/process.h"
#include "qortest/tempdir.h"

namespace qortest {

class NginxServer {
 public:
  NginxServer();
  ~NginxServer();

  // Starts serving `root` and waits until both ports accept connections.
  bool Start(const std::string& root);
  void Stop();

  int HttpPort() const { return m_httpPort; }
  int RtmpPort() const { return m_rtmpPort; }
  std::string HttpUrl(const std::string& path) const;      // path relative to root
  std::string RtmpUrl(const std::string& stream) const;    // rtmp://127.0.0.1:port/live/stream
  // The application "relay": live only, without the HLS output, whose muxer
  // ends a publisher that sends broken H.264.
  std::string RelayUrl(const std::string& stream) const;   // rtmp://127.0.0.1:port/relay/stream
  std::string HlsUrl(const std::string& stream) const;     // http://.../hls/stream.m3u8
  std::string ErrorLog() const;

 private:
  TempDir m_prefix;
  Child m_child;
  int m_httpPort = 0;
  int m_rtmpPort = 0;
};

}  // namespace qortest
