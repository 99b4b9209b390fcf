#include "receiver/camera_peek.h"

#include <pthread.h>

#include <algorithm>

#include "reader/camera_format.h"
#include "tamrel_logger.h"

namespace {

const char kFunc[] = "CameraPeek";
// A video tag's body: frame type and codec, packet type, composition time,
// then (sequence header) the decoder configuration record.
constexpr size_t kVideoRecordAt = 5;

}  // namespace

PeekVerdict RoadDecision::Observe(int tagType, int64_t pts, const uint8_t* body, size_t size) {
  if (m_verdict != PeekVerdict::kDeciding) return m_verdict;
  if (tagType == kFlvTagVideo && body && size >= 1) {
    const int codec = body[0] & 0x0F;
    if (codec != kFlvCodecH264 && codec != kFlvCodecHevc) return m_verdict = PeekVerdict::kOther;
    if (size >= 2 && body[1] == 0) {
      const bool camera = size > kVideoRecordAt &&
                          qor_common::HasZerinLiveSignature(body + kVideoRecordAt, static_cast<int>(size - kVideoRecordAt));
      return m_verdict = camera ? PeekVerdict::kCamera : PeekVerdict::kOther;
    }
  }
  // The span counts sound and pictures only: a relay stamps the metadata it
  // sends a new player with 0.
  if (tagType == kFlvTagAudio || tagType == kFlvTagVideo) {
    if (m_mediaTags++ == 0) {
      m_lowPts = m_highPts = pts;
    } else {
      m_lowPts = std::min(m_lowPts, pts);
      m_highPts = std::max(m_highPts, pts);
    }
  }
  if (m_highPts - m_lowPts > kUndecidedSpanMs || ++m_tags >= kUndecidedTags) m_verdict = PeekVerdict::kOther;
  return m_verdict;
}

CameraPeek::CameraPeek(std::string url, std::function<void()> onVerdict)
    : m_url(std::move(url)), m_onVerdict(std::move(onVerdict)), m_reader(std::make_unique<RtmpReader>()) {
  m_thread = std::thread([this] { Run(); });
}

CameraPeek::~CameraPeek() { Dismiss(); }

void CameraPeek::Decide(PeekVerdict verdict, const char* why) {
  if (verdict == PeekVerdict::kOther) {
    // The server may serve one player at a time: the FFmpeg reader's turn.
    m_usable = false;
    m_reader->close();
    m_connected = false;
    m_reads.clear();
  }
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "%s", why);
  m_verdict.store(verdict);
  if (m_onVerdict) m_onVerdict();
}

void CameraPeek::Run() {
  pthread_setname_np(pthread_self(), "tw-peek");
  if (m_reader->open(m_url) != 0) {
    Decide(PeekVerdict::kOther, "no connection of the camera reader: the FFmpeg reader decides");
    return;
  }
  m_connected = true;
  m_reader->setTagWatch([this](int type, int64_t pts, const uint8_t* body, size_t size) {
    m_decision.Observe(type, pts, body, size);
  });
  while (!m_handOver.load()) {
    Read read;
    read.bytes = m_reader->read([&read](int64_t pts, NaluBatch& batch) { read.batches.emplace_back(pts, std::move(batch)); });
    if (read.bytes <= 0) {
      // Failed, timed out, interrupted or ended: the camera road connects
      // afresh if it comes to that.
      m_connected = false;
      if (!m_handOver.load()) Decide(PeekVerdict::kOther, "the camera reader's connection ended before the road was decided");
      m_usable = false;
      return;
    }
    for (const auto& unit : read.batches)
      for (const NaluPtr& item : unit.second)
        if (item) m_keptBytes += item->data.size();
    m_reads.push_back(std::move(read));
    if (m_decision.Verdict() == PeekVerdict::kCamera) {
      // Nothing more is read here: the read thread goes on on this connection.
      Decide(PeekVerdict::kCamera, "the camera reader recognised the camera's stream");
      return;
    }
    if (m_decision.Verdict() == PeekVerdict::kOther) {
      Decide(PeekVerdict::kOther, "not the camera's stream: the camera reader's connection is closed");
      return;
    }
    if (m_keptBytes > kMaxKeptBytes) {
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "more than %zu bytes read before the road was decided: dropped",
                 kMaxKeptBytes);
      Decide(PeekVerdict::kOther, "the camera reader gives the road up");
      return;
    }
  }
}

std::unique_ptr<RtmpReader> CameraPeek::HandOver(std::vector<Read>* reads) {
  m_handOver.store(true);
  if (m_thread.joinable()) m_thread.join();
  if (!m_usable || !m_reader || !m_reader->isConnected()) return nullptr;
  m_reader->setTagWatch(nullptr);
  *reads = std::move(m_reads);
  m_reads.clear();
  return std::move(m_reader);
}

void CameraPeek::Dismiss() {
  m_handOver.store(true);
  if (m_reader) m_reader->interrupt();
  if (m_thread.joinable()) m_thread.join();
  m_reads.clear();
  m_reader.reset();
}
