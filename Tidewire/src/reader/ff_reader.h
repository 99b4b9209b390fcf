// FFReader: the receiver's first reader for every URL (rtmp, rtsp, http,
// https) through FFmpeg's demuxer. It describes the input's streams, hands
// every video packet (H.264 or HEVC, as Annex B) and every packet of the
// audio stream to the receiver's batch handler as one stream item, and
// recognises the camera's live stream by kZerinLiveSignature, for which Open
// answers 98 so that the receiver switches to RtmpReader.
//
// One thread (the receiver's read thread) calls everything; FFmpeg calls
// Timeout on that thread from inside its blocking calls. Constructing a
// reader installs FFmpeg's process-wide log callback (ffp_log_callback).
//
// HTTPS inputs verify the server's certificate against the system store, as
// the player does; QOR_TLS_VERIFY=0 in the environment turns the check off
// for test and lab set-ups.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "common/ffmpeg_input.h"
#include "stream/nalu_info.h"

struct AVFormatContext;
struct AVPacket;
struct AVBSFContext;
struct AVDictionary;

constexpr int kFFStreamExtradataMax = 200;
constexpr int kFFMaxStreams = 8;
constexpr int kZerinExtraInfoMax = 1024;

// Open's answer for the camera's live stream.
constexpr int kFFOpenZerinLive = 98;
// Read's failures: the input ended (the server stopped the stream, the file
// is over); any other read failure, the time-out included (the reader is
// then not readable); the input's display size changed at a key frame.
constexpr int kFFReadEnd = -9;
constexpr int kFFReadFailed = -11;
constexpr int kFFReadDisplayChanged = -18;

// What Open found about one stream (record i describes stream i).
struct FFStreamInfo {
  int32_t type = 0;            // 0 video, 1 audio
  int32_t id = 0;              // FFmpeg codec id (27 H.264, 173 HEVC, ...)
  int64_t totalDuration = 0;   // microseconds; 0 when unknown
  int32_t width = 0;
  int32_t height = 0;
  int32_t fps = 0;
  int32_t channels = 0;
  int32_t samplerate = 0;
  int32_t bits = 0;            // 16 for audio
  int32_t extradata_size = 0;  // bytes kept, at most kFFStreamExtradataMax
  uint8_t extradata[kFFStreamExtradataMax] = {};
};

// What FFReader::Open hands FFmpeg for `url`: the text to open, the dictionary
// options (added to *options) and whether the "rtsp" input format is forced.
//   rtmp://  FFmpeg's own client: rw_timeout (microseconds) and rtmp_live=live
//   rtsp://  forced rtsp, timeout (socket time-out, microseconds)
//   https:// tls_verify=1 and the system CA file (unless QOR_TLS_VERIFY=0)
//   all      max_delay and analyzeduration 5 s, buffer_size and probesize 40960000
bool MakeFFReaderOptions(const std::string& url, int timeoutSeconds, std::string* textToOpen,
                         AVDictionary** options);

class FFReader {
 public:
  FFReader();
  ~FFReader();
  FFReader(const FFReader&) = delete;
  FFReader& operator=(const FFReader&) = delete;

  // Timeout answers "stop" as soon as *running turns false (the receiver's
  // run flag), so a blocking open or read ends within FFmpeg's polling
  // interval when the receiver is destroyed. Null: only the time-out counts.
  void SetRunFlag(const std::atomic<bool>* running) { m_running = running; }
  // Called on the reader's thread whenever FFmpeg checks for an interrupt
  // inside a blocking open or read (about every 100 ms while it waits for
  // the network, and at every chunk it takes in): lets the receiver tell the
  // host that nothing arrives. Must be cheap and must not block.
  void SetWaitHook(std::function<void()> hook) { m_waitHook = std::move(hook); }
  // Asked whenever FFmpeg checks for an interrupt: true abandons the
  // blocking open or read under way at once (the road was decided
  // elsewhere). Same rules as the wait hook.
  void SetAbandonCheck(std::function<bool()> check) { m_abandon = std::move(check); }

  // 0 readable; 98 the camera's live stream (not readable; close it and read
  // the URL with RtmpReader); -1 no stream information or no bitstream
  // filter; -2 the input could not be opened; -18 two video streams with
  // different bit rates; -19 with different codecs. The time-out is in
  // seconds, at least 10, and bounds each open and each read.
  int Open(const char* url, int timeoutSeconds);
  // Hands one packet to the handler (one item in one batch) and sets
  // *byteCount to its size: 0. -9 end of input, -11 any other read failure
  // (the reader is then not readable), -18 the input's display size changed
  // at a key frame. On failure *byteCount is untouched and the handler is not
  // called. Packets of other streams, and video packets that the bitstream
  // filter holds back or refuses, are passed over.
  int Read(int* byteCount, NaluBatchHandler handler);
  int Close();
  // FFmpeg's interrupt callback: 1 to abandon the blocking call.
  int Timeout();

  bool IsOpen() const { return m_bOpen; }
  // The open input is a live stream: rtmp or rtsp, or one that can neither
  // seek nor tell its duration. Its end of input is an interruption to
  // recover from; a file's is its end.
  bool IsLive() const { return m_bLive; }
  // For an open reader only, else -1 (and -1 when the stream does not exist).
  int GetVideoWidth() const;
  int GetVideoHeight() const;
  int GetVideoCodecId() const;
  int GetAudioChannels() const;
  int GetAudioSampleRate() const;
  int GetAudioCodecId() const;  // FFmpeg's codec id of the audio stream
  // False when nothing is kept; else the kept bytes (video: a leading 3-byte
  // start code becomes 00 00 00 01).
  bool GetVideoExtradata(std::vector<uint8_t>& out) const;
  bool GetAudioExtradata(std::vector<uint8_t>& out) const;
  // The camera's extra information into a buffer of kZerinExtraInfoMax bytes.
  bool GetZerinLiveExtraInfo(uint8_t* buffer, int* size) const;

  // Read-only views for diagnostics and tests.
  bool IsZerinLive() const { return m_bZerinLive; }
  int StreamCount() const { return m_nStreamCount; }
  const FFStreamInfo& StreamInfo(int i) const { return m_streams[i]; }

 private:
  static int InterruptCallback(void* reader);
  void ReleaseInput();
  int DescribeStream(unsigned i);
  bool OpenQuickly();
  void ReadDisplaySize(int* width, int* height) const;
  const FFStreamInfo* VideoRecord() const;
  const FFStreamInfo* AudioRecord() const;

  bool m_bOpen = false;
  bool m_bZerinLive = false;
  bool m_bLive = false;
  int32_t m_nTimeout = 5;
  // Armed by Open; started again by every Open and Read.
  qor_common::InterruptClock m_clock;
  std::string m_url;
  int32_t m_nDisplayWidth = -1;
  int32_t m_nDisplayHeight = -1;
  int64_t m_videoBitRate = 0;
  int32_t m_videoCodec = 0;
  int32_t m_nVideoStreamIndex = -1;
  int32_t m_nAudioStreamIndex = -1;
  uint8_t m_extraInfo[kZerinExtraInfoMax] = {};
  int32_t m_extraInfoSize = 0;
  int32_t m_nStreamCount = 0;
  FFStreamInfo m_streams[kFFMaxStreams];
  AVFormatContext* m_formatCtx = nullptr;
  AVPacket* m_packet = nullptr;
  AVPacket* m_filteredPacket = nullptr;
  AVBSFContext* m_bsf = nullptr;
  // Packets read while the streams were described, handed out first.
  std::deque<AVPacket*> m_preRead;
  const std::atomic<bool>* m_running = nullptr;
  std::function<void()> m_waitHook;
  std::function<bool()> m_abandon;
};
