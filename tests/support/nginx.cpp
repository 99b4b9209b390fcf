/*
 * Runs a private nginx with the RTMP module for tests. Start makes the logs, hls and temp folders
 * under its own TempDir, writes a configuration naming host paths and two freshly picked loopback
 * ports, starts nginx as a Child and waits until both ports accept connections. The URL helpers
 * build addresses from those ports, so they are meaningful only after a successful Start. The live
 * application also writes HLS segments, which the HTTP server hands out under /hls/; the relay
 * application only forwards streams. The destructor stops the child.
 */
#include "qortest/nginx.h"

#include <cstdio>
#include <filesystem>

#include "qortest/env.h"

namespace qortest {
namespace {
const char* kRtmpModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
}

NginxServer::NginxServer() : m_prefix("nginx") {}

NginxServer::~NginxServer() { Stop(); }

bool NginxServer::Start(const std::string& root) {
  std::error_code ec;
  // With an error_code the call never throws, and a folder that is already there is not treated as
  // an error.
  for (const char* sub : {"/logs", "/hls", "/temp"}) std::filesystem::create_directory(m_prefix.Path() + sub, ec);
  // nginx runs on the host: its configuration names host paths.
  const std::string p = HostPath(m_prefix.Path());
  const std::string rootPath = HostPath(root);
  // Each FreePort closes its socket before returning, so two calls can give the same port; the
  // loop below repeats until the two differ.
  m_httpPort = FreePort();
  m_rtmpPort = FreePort();
  while (m_rtmpPort == m_httpPort) m_rtmpPort = FreePort();

  char conf[8192];
  // daemon off and master_process off keep nginx as the single process that Child started, so
  // stopping that pid ends the server; every path is placed under the prefix so nothing is written
  // outside the temp folder.
  std::snprintf(conf, sizeof conf,
                "load_module %s;\n"
                "daemon off;\n"
                "master_process off;\n"
                "worker_processes 1;\n"
                "pid %s/nginx.pid;\n"
                "error_log %s/logs/error.log info;\n"
                "events { worker_connections 256; }\n"
                "http {\n"
                "  access_log %s/logs/access.log;\n"
                "  client_body_temp_path %s/temp/body;\n"
                "  proxy_temp_path %s/temp/proxy;\n"
                "  fastcgi_temp_path %s/temp/fastcgi;\n"
                "  uwsgi_temp_path %s/temp/uwsgi;\n"
                "  scgi_temp_path %s/temp/scgi;\n"
                "  types { video/mp4 mp4; video/x-flv flv; application/vnd.apple.mpegurl m3u8;\n"
                "          video/mp2t ts; video/quicktime mov; video/x-matroska mkv; }\n"
                "  default_type application/octet-stream;\n"
                "  server {\n"
                "    listen 127.0.0.1:%d;\n"
                "    root %s;\n"
                "    location /hls/ { alias %s/hls/; add_header Cache-Control no-cache; }\n"
                "  }\n"
                "}\n"
                "rtmp {\n"
                "  server {\n"
                "    listen 127.0.0.1:%d;\n"
                "    chunk_size 4096;\n"
                "    max_message 16M;\n"
                "    application live {\n"
                "      live on;\n"
                "      record off;\n"
                "      hls on;\n"
                "      hls_path %s/hls;\n"
                "      hls_fragment 1s;\n"
                "      hls_playlist_length 6s;\n"
                "    }\n"
                "    application relay {\n"
                "      live on;\n"
                "      record off;\n"
                "    }\n"
                "  }\n"
                "}\n",
                kRtmpModule, p.c_str(), p.c_str(), p.c_str(), p.c_str(), p.c_str(), p.c_str(), p.c_str(),
                p.c_str(), m_httpPort, rootPath.c_str(), p.c_str(), m_rtmpPort, p.c_str());
  // The file is written to the local path, while nginx is given the host form of the same path.
  if (!WriteFile(m_prefix.Path() + "/nginx.conf", conf)) return false;
  // -p sets the prefix and -e the error log used before the configuration is read; standard output
  // and error of nginx go to stderr.log.
  if (!m_child.Start({"nginx", "-p", p, "-e", p + "/logs/error.log", "-c", p + "/nginx.conf"},
                     p + "/logs/stderr.log")) {
    return false;
  }
  // Both listeners must accept; on failure the error log is printed before stopping, so the test
  // output shows why nginx did not come up.
  if (!WaitForPort(m_httpPort, 10000) || !WaitForPort(m_rtmpPort, 10000)) {
    std::fprintf(stderr, "nginx did not start: %s\n", ReadFile(m_prefix.Path() + "/logs/error.log").c_str());
    Stop();
    return false;
  }
  return true;
}

// Child::Stop sends SIGTERM, then SIGKILL after its grace time, and does nothing when nginx is not
// running, so calling it again in the destructor is harmless.
void NginxServer::Stop() { m_child.Stop(); }

std::string NginxServer::HttpUrl(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(m_httpPort) + "/" + path;
}

std::string NginxServer::RtmpUrl(const std::string& stream) const {
  // Streams published here go to the live application, which also produces HLS.
  return "rtmp://127.0.0.1:" + std::to_string(m_rtmpPort) + "/live/" + stream;
}

std::string NginxServer::RelayUrl(const std::string& stream) const {
  // The relay application forwards streams without making HLS.
  return "rtmp://127.0.0.1:" + std::to_string(m_rtmpPort) + "/relay/" + stream;
}

std::string NginxServer::HlsUrl(const std::string& stream) const {
  // Matches hls_path: the live application writes <stream>.m3u8 into the hls folder that the alias
  // serves.
  return "http://127.0.0.1:" + std::to_string(m_httpPort) + "/hls/" + stream + ".m3u8";
}

std::string NginxServer::ErrorLog() const { return ReadFile(m_prefix.Path() + "/logs/error.log"); }

}  // namespace qortest
