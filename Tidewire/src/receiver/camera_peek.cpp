#include "receiver/camera_peek.h"

#include <pthread.h>

#include "tamrel_logger.h"

CameraPeek::CameraPeek(std::string url) : m_url(std::move(url)), m_reader(std::make_unique<RtmpReader>()) {
  m_thread = std::thread([this] { Run(); });
}

CameraPeek::~CameraPeek() { Dismiss(); }

void CameraPeek::Run() {
  pthread_setname_np(pthread_self(), "tw-peek");
  if (m_reader->open(m_url) != 0) {
    m_usable = false;
    return;
  }
  while (!m_handOver.load()) {
    Read read;
    read.bytes = m_reader->read([&read](int64_t pts, NaluBatch& batch) { read.batches.emplace_back(pts, std::move(batch)); });
    if (read.bytes <= 0) {
      // Failed, timed out, interrupted or ended: the camera road connects
      // afresh if it comes to that.
      m_usable = false;
      return;
    }
    for (const auto& unit : read.batches)
      for (const NaluPtr& item : unit.second)
        if (item) m_keptBytes += item->data.size();
    m_reads.push_back(std::move(read));
    if (m_keptBytes > kMaxKeptBytes) {
      TAMREL_LOG(TAMREL_LOG_ERROR, "CameraPeek", "more than %zu bytes read before the road was decided: dropped",
                 kMaxKeptBytes);
      m_usable = false;
      return;
    }
  }
}

std::unique_ptr<RtmpReader> CameraPeek::HandOver(std::vector<Read>* reads) {
  m_handOver.store(true);
  if (m_thread.joinable()) m_thread.join();
  if (!m_usable || !m_reader || !m_reader->isConnected()) return nullptr;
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
