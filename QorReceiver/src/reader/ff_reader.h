// CQorFFReader: the reader of every URL with a scheme (RTMP, RTSP, local
// files, progressive HTTP(S), HLS, FLV over HTTP) through FFmpeg's demuxer.
//
// Runs on the player's receive thread only; FFmpeg calls Timeout on the same
// thread from inside its blocking calls. No lock: Interrupt, from any thread,
// only sets an atomic flag that Timeout reads. The live player closes and
// reopens the same object on reconnect; the remembered video codec and bit
// rate survive Close so a reopened input can be compared with the first.
//
// HTTPS inputs verify the server's certificate against the system store
// (/etc/ssl/certs/ca-certificates.crt); the environment variable
// QOR_TLS_VERIFY=0 turns the check off for test and lab set-ups.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "common/ffmpeg_input.h"
#include "core/component_interfaces.h"

struct AVFormatContext;
struct AVPacket;
struct AVBSFContext;
struct AVDictionary;

// What Open hands FFmpeg for `url`: the text to open, the dictionary options
// (added to *options) and whether the "rtsp" input format is forced.
//   rtmp://  rw_timeout (microseconds), rtmp_live=live, analyzeduration 2 s
//   rtsp://  forced rtsp, analyzeduration 5 s, timeout (microseconds)
//   https:// tls_verify=1 and ca_file (unless QOR_TLS_VERIFY=0)
//   all      buffer_size=409600, probesize=4096000
bool MakeOpenOptions(const char* url, int timeoutSeconds, std::string* textToOpen, AVDictionary** options);

class CQorFFReader : public CQorReaderBase {
 public:
  CQorFFReader();
  ~CQorFFReader() override;
  CQorFFReader(const CQorFFReader&) = delete;
  CQorFFReader& operator=(const CQorFFReader&) = delete;

  // 0 opened; -1 no stream information, the camera's live stream refused, or
  // no bitstream filter; -2 the input could not be opened; -5 the video stream
  // has no extradata; -18 video bit rate / -19 video codec differ from the
  // ones this object saw first (the input stays open and readable; callers
  // treat it as a failure and Close). The time-out is in seconds, at least 10.
  int Open(const char* url, int timeoutSeconds) override;
  // 0 packet filled (video as Annex-B); -9 end of input; -11 read failure or
  // time-out; -18 the input's display size changed at a key frame; -10 null
  // packet.
  int Read(QorPacket* packet) override;
  // Nearest key frame at or before the position; 0, or -13.
  int Seek(int64_t positionUs) override;
  int Close() override;
  // Any thread: FFmpeg's interrupt callback answers "stop" from now on.
  int Interrupt() override;

  // The interrupt callback's body: 1 once Interrupt was called, or once the
  // current Open, Read or Seek has taken m_nTimeout seconds or more.
  int Timeout();

 protected:
  static int InterruptCallback(void* reader);
  void ReadDisplaySize(int* width, int* height) const;
  void CloseInput();
  void FreePreRead();
  // RTMP, RTSP and live-policy HTTP inputs (HLS, FLV over HTTP): described
  // without FFmpeg's probe where their codec data allows, and never handed
  // the probe's backlog.
  static bool IsLiveInput(const char* url);

  AVFormatContext* m_pFormatCtx = nullptr;
  AVPacket* m_packet = nullptr;
  AVPacket* m_filteredPacket = nullptr;
  AVBSFContext* m_bsf = nullptr;
  // Packets read while a live input was described, handed out by Read first.
  std::deque<AVPacket*> m_preRead;
  int m_nVideoStreamIndex = -1;
  int m_nAudioStreamIndex = -1;
  // Armed by Open; started again by every Open, Read and Seek.
  qor_common::InterruptClock m_clock;
  std::atomic<bool> m_interrupted{false};  // set by Interrupt from any thread
  bool m_stopLogged = false;
  // The time-out ended a blocking call of the current Read: an end of the
  // input that FFmpeg gives then (HLS gives up on its playlist so) is a read
  // that timed out.
  bool m_timedOut = false;
  int m_nDisplayWidth = -1;
  int m_nDisplayHeight = -1;
  int m_rememberedVideoCodec = -1;
  int64_t m_rememberedVideoBitRate = 0;
  int m_videoCodec = 0;  // FFmpeg codec id of the video stream
};
