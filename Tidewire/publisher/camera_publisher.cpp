/*
 * Publishes a synthetic camera stream to an RTMP server. RtmpPublisher owns one librtmp session in
 * write mode and sends each FLV tag built from a body through RTMP_Write. CameraPublisher::Start
 * checks the options, resets the counters and the sent list, connects, and only then starts Run on
 * its own thread. Run writes the headers, then paces the frames by fps and interleaves AAC audio
 * by time, recording each video frame under m_sentLock. Stop sets m_stop, joins the thread and
 * only then closes the connection, so Run never writes to a closed session.
 */
#include "camera_publisher.h"

#include <chrono>
#include <cstring>

#include <librtmp/log.h>
#include <librtmp/rtmp.h>

#include "platform/sigpipe_guard.h"

namespace tidewire_pub {
namespace {

// Announced to the server right after connecting; m_outChunkSize follows only if that packet was
// sent.
constexpr int kOutChunkSize = 65536;

// Stamps SentFrame::writtenUs in microseconds on the steady clock.
int64_t SteadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

RtmpPublisher::~RtmpPublisher() { Close(); }

bool RtmpPublisher::Connect(const std::string& url, std::string* error) {
  Close();
  qor_platform::SigpipeGuard sigpipe;
  RTMP_LogSetLevel(RTMP_LOGCRIT);
  m_rtmp = RTMP_Alloc();
  // Allocation failure returns false without writing *error.
  if (!m_rtmp) return false;
  RTMP_Init(m_rtmp);
  m_rtmp->Link.timeout = 10;
  // Kept as a NUL-terminated member buffer rather than a temporary, since RTMP_SetupURL takes a
  // writable char* and the session uses it while connected.
  m_url.assign(url.begin(), url.end());
  m_url.push_back('\0');
  const char* step = nullptr;
  if (!RTMP_SetupURL(m_rtmp, m_url.data())) {
    step = "RTMP_SetupURL";
  } else {
    // Write mode has to be set before RTMP_Connect so the session publishes instead of playing.
    RTMP_EnableWrite(m_rtmp);
    if (!RTMP_Connect(m_rtmp, nullptr)) {
      step = "RTMP_Connect";
    } else if (!RTMP_ConnectStream(m_rtmp, 0)) {
      step = "RTMP_ConnectStream";
    }
  }
  // The first failing step is named in *error; Close frees the half-made session.
  if (step) {
    if (error) *error = std::string(step) + " failed for " + url;
    Close();
    return false;
  }
  // Larger chunks: a camera frame of four sub-streams is megabytes.
  RTMPPacket packet;
  RTMPPacket_Reset(&packet);
  // Room in front of the body, since RTMP_SendPacket builds the chunk header just before m_body.
  char storage[RTMP_MAX_HEADER_SIZE + 4];
  packet.m_body = storage + RTMP_MAX_HEADER_SIZE;
  packet.m_nChannel = 0x02;
  packet.m_headerType = RTMP_PACKET_SIZE_LARGE;
  packet.m_packetType = RTMP_PACKET_TYPE_CHUNK_SIZE;
  packet.m_nInfoField2 = 0;
  packet.m_nBodySize = 4;
  packet.m_hasAbsTimestamp = 0;
  const uint32_t size = kOutChunkSize;
  // Big-endian: 65536 becomes the bytes 00 01 00 00.
  packet.m_body[0] = static_cast<char>(size >> 24);
  packet.m_body[1] = static_cast<char>(size >> 16);
  packet.m_body[2] = static_cast<char>(size >> 8);
  packet.m_body[3] = static_cast<char>(size);
  // A failed send leaves the default chunk size and Connect still succeeds.
  if (RTMP_SendPacket(m_rtmp, &packet, FALSE)) m_rtmp->m_outChunkSize = kOutChunkSize;
  return true;
}

bool RtmpPublisher::WriteTag(int type, uint32_t timeMs, const Bytes& body) {
  if (!m_rtmp) return false;
  qor_platform::SigpipeGuard sigpipe;
  Bytes tag = FlvTag(type, timeMs, body);
  // RTMP_Write returns the bytes taken; zero or less counts as failure.
  return RTMP_Write(m_rtmp, reinterpret_cast<const char*>(tag.data()), static_cast<int>(tag.size())) > 0;
}

bool RtmpPublisher::Connected() const { return m_rtmp && RTMP_IsConnected(m_rtmp); }

void RtmpPublisher::Close() {
  if (!m_rtmp) return;
  qor_platform::SigpipeGuard sigpipe;
  RTMP_Close(m_rtmp);
  RTMP_Free(m_rtmp);
  m_rtmp = nullptr;
}

CameraPublisher::~CameraPublisher() { Stop(); }

bool CameraPublisher::Start(CameraStreamOptions options, std::string* error) {
  Stop();
  if (options.subStreams.empty() || options.subStreams.size() > 4 || options.fps <= 0) {
    if (error) *error = "one to four sub-streams and a positive frame rate are needed";
    return false;
  }
  m_options = std::move(options);
  m_stop = false;
  m_finished = false;
  m_failed = false;
  m_framesSent = 0;
  {
    std::lock_guard<std::mutex> lock(m_sentLock);
    m_sent.clear();
  }
  if (!m_publisher.Connect(m_options.url, error)) return false;
  m_thread = std::thread(&CameraPublisher::Run, this);
  return true;
}

void CameraPublisher::Stop() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  m_publisher.Close();
}

std::vector<SentFrame> CameraPublisher::Sent() const {
  std::lock_guard<std::mutex> lock(m_sentLock);
  return m_sent;
}

bool CameraPublisher::SendFrame(int frame, uint32_t timeMs) {
  // Units cycle over the shortest sub-stream. With lengths 30 and 25, frame 27 uses unit 27 % 25 =
  // 2 in every sub-stream, and the key flag comes from sub-stream 0.
  size_t shortest = m_options.subStreams[0].units.size();
  for (const HevcStream& s : m_options.subStreams) shortest = std::min(shortest, s.units.size());
  const size_t unit = static_cast<size_t>(frame) % shortest;
  SentFrame sent;
  sent.frame = frame;
  sent.timeMs = timeMs;
  sent.key = m_options.subStreams[0].units[unit].key;
  for (const HevcStream& s : m_options.subStreams) sent.sections.push_back(s.units[unit].bytes);
  if (m_options.sideData) sent.records = m_options.sideData(frame);
  // Trailerless frames carry only sub-stream 0's unit; the side-data records are not sent.
  Bytes body = m_options.trailerless ? AnnexBFrameBody(sent.key, sent.sections[0])
                                     : CameraFrameBody(sent.key, sent.sections, sent.records);
  if (!m_publisher.WriteTag(kTagVideo, timeMs, body)) return false;
  sent.writtenUs = SteadyUs();
  // Once written, the bytes are dropped from the record unless keepSentBytes asks to keep them.
  if (!m_options.keepSentBytes) sent.sections.clear();
  {
    std::lock_guard<std::mutex> lock(m_sentLock);
    m_sent.push_back(std::move(sent));
  }
  m_framesSent.fetch_add(1);
  if (m_options.endOfSequenceAfter) {
    // Negative sends no end-of-sequence tag, 1 marks paused and any other non-negative value marks
    // resumed, all with the frame's own timestamp.
    int pause = m_options.endOfSequenceAfter(frame);
    if (pause >= 0 && !m_publisher.WriteTag(kTagVideo, timeMs, EndOfSequenceBody(pause == 1))) return false;
  }
  return true;
}

void CameraPublisher::Run() {
  const HevcStream& first = m_options.subStreams[0];
  const uint32_t t0 = m_options.firstTimeMs;
  bool ok = true;
  if (!m_options.trailerless) {
    ok = m_publisher.WriteTag(kTagScript, t0, MetadataBody(0, 0, m_options.fps)) &&
         m_publisher.WriteTag(kTagVideo, t0,
                              CameraSequenceHeaderBody(m_options.announcedSubStreams > 0
                                                           ? m_options.announcedSubStreams
                                                           : static_cast<int>(m_options.subStreams.size()),
                                                       first.parameterSets, m_options.extraInfo));
  }
  const AacStream* audio = m_options.audio;
  if (ok && audio) ok = m_publisher.WriteTag(kTagAudio, t0, AacBody(0, audio->audioSpecificConfig));
  auto start = std::chrono::steady_clock::now();
  size_t audioFrame = 0;
  for (int frame = 0; ok && !m_stop.load() && (m_options.frames == 0 || frame < m_options.frames); ++frame) {
    // Media time of the frame: at 30 fps, frame 45 is 1500 ms.
    const int64_t frameMs = static_cast<int64_t>(frame) * 1000 / m_options.fps;
    if (m_hold.load()) {
      const auto heldAt = std::chrono::steady_clock::now();
      while (m_hold.load() && !m_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Moving start forward by the held time keeps the following frames from rushing to catch up.
      start += std::chrono::steady_clock::now() - heldAt;  // the timeline goes on where it stopped
    }
    if (m_options.realtime) {
      const auto due = start + std::chrono::milliseconds(frameMs);
      while (!m_stop.load() && std::chrono::steady_clock::now() < due) {
        // Sleeps in steps of at most 5 ms so that Stop is noticed quickly.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            due - std::chrono::steady_clock::now(), std::chrono::milliseconds(5)));
      }
      if (m_stop.load()) break;
    }
    // Audio up to this frame's time first, so the two interleave by time.
    while (ok && audio && !audio->frames.empty() && audio->sampleRate > 0) {
      // 1024 samples per AAC frame: at 48000 Hz, audio frame 47 is at 1002 ms. Frames are reused
      // modulo the list.
      const int64_t audioMs = static_cast<int64_t>(audioFrame) * 1024 * 1000 / audio->sampleRate;
      if (audioMs > frameMs) break;
      ok = m_publisher.WriteTag(kTagAudio, t0 + static_cast<uint32_t>(audioMs),
                                AacBody(1, audio->frames[audioFrame % audio->frames.size()]));
      ++audioFrame;
    }
    if (ok) ok = SendFrame(frame, t0 + static_cast<uint32_t>(frameMs));
  }
  // m_failed marks a write failure; m_finished is set on every exit from Run.
  if (!ok) m_failed = true;
  m_finished = true;
}

}  // namespace tidewire_pub
