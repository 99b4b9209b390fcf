/*
 * Adapts UserProtocolVideo to IQorReader. Open parses the address, connects, and examines up to
 * 100 messages for an SPS and a PPS to fill the stream description. Read delivers the describing
 * message first, then each queued message, and reconnects after reads in a row come back empty for
 * longer than the timeout. On a reconnect, Read waits for a new description and refuses a changed
 * picture size. m_clientLock guards m_client, so Interrupt from another thread reaches the
 * client's waits.
 */
#include "reader/tcp_reader.h"

#include <cstring>
#include <new>
#include <string>

#include "core/components.h"
#include "reader/h264_sps.h"
#include "tamrel_logger.h"

namespace {
// Messages Open examines for the parameter sets.
constexpr int kParameterSetMessages = 100;
constexpr int kReadDisplaySizeChanged = -18;
constexpr int kOpenFailed = -2;  // no address, socket or connection
}  // namespace

// Null when the reader cannot be allocated.
IQorReader* CreateTCPReader() { return new (std::nothrow) CQorTCPReader(); }

CQorTCPReader::CQorTCPReader() = default;

CQorTCPReader::~CQorTCPReader() { CloseClient(); }

int CQorTCPReader::Interrupt() {
  // The flag is set before the lock, so a Connect running at the same time sees it at its checks
  // and does not start a new client unnoticed.
  m_interrupted = true;
  std::lock_guard<std::mutex> lock(m_clientLock);
  if (m_client) m_client->Interrupt();
  return 0;
}

void CQorTCPReader::CloseClient() {
  std::unique_ptr<UserProtocolVideo> client;
  {
    std::lock_guard<std::mutex> lock(m_clientLock);
    // The client is moved out under the lock and released outside it, so an Interrupt during the
    // join is not blocked and finds no client.
    client = std::move(m_client);
  }
  if (client) client->release_socket();
}

int CQorTCPReader::Close() {
  TAMREL_LOG(TAMREL_LOG_INFO, "CQorTCPReader::Close", "close tcp reader");
  CloseClient();
  TAMREL_LOG(TAMREL_LOG_INFO, "CQorTCPReader::Close", "close tcp reader finish");
  return 0;
}

int CQorTCPReader::Open(const char* url, int timeoutSeconds) {
  m_nTimeout = EffectiveTcpTimeout(timeoutSeconds);
  m_timeoutAccount = 0;
  m_awaitingDescription = false;
  // Read reconnects by passing m_url itself, which is not copied onto itself. strncpy keeps the
  // last byte 0. A null url leaves m_url empty and fails in Connect.
  if (url != m_url) {
    std::memset(m_url, 0, sizeof m_url);
    if (url) std::strncpy(m_url, url, sizeof m_url - 1);
  }
  int r = Connect(url);
  if (r < 0) return r;
  return WaitForParameterSets();
}

int CQorTCPReader::Connect(const char* address) {
  static const char kFunc[] = "CQorTCPReader::Open";
  // The stream description and any pending message are cleared before any step that can fail.
  m_nStreamCount = 0;
  for (QorStreamInfo& info : m_streamInfo) info = QorStreamInfo();
  m_pendingFirst.clear();
  m_hasPending = false;

  std::string host;
  uint16_t port = 0;
  if (!ParseTcpAddress(address, &host, &port)) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "not an address of the form a.b.c.d:port: %s", m_url);
    return kOpenFailed;
  }
  if (m_client) Close();
  if (m_interrupted.load()) return kOpenFailed;

  std::unique_ptr<UserProtocolVideo> client(new (std::nothrow) UserProtocolVideo());
  if (!client || !client->Init()) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "tcp client init fail! \n");
    return kOpenFailed;
  }
  {
    // From here on Interrupt reaches the client's waits.
    std::lock_guard<std::mutex> lock(m_clientLock);
    m_client = std::move(client);
    // An Interrupt that came before the client was stored is applied here.
    if (m_interrupted.load()) m_client->Interrupt();
  }
  if (m_client->start_ipc_stream(host, port) < 0) {
    CloseClient();
    return kOpenFailed;
  }
  return 0;
}

int CQorTCPReader::WaitForParameterSets() {
  static const char kFunc[] = "CQorTCPReader::WaitForParameterSets";
  TcpParameterSets sets;
  for (int examined = 0; examined < kParameterSetMessages; ++examined) {
    TcpMessage* message = m_client->read_packet(m_nTimeout);
    // −11 when no message came within the timeout, when the connection ended, or after Interrupt.
    if (!message) return -11;
    // sets carries over between messages, but both units must still be present and longer than
    // their 4-byte start codes.
    bool used = TakeParameterSets(message->data.get(), message->length, &sets) && sets.sps.size() > 4 &&
                sets.pps.size() > 4;
    uint32_t width = 0, height = 0, fps = 0;
    if (used) {
      const uint8_t* sps = sets.sps.data() + 4;
      uint32_t spsLength = static_cast<uint32_t>(sets.sps.size() - 4);
      // The decoder delivers the cropped picture (1080 rows where the SPS
      // codes 1088): frames are laid out, and the host told, by that size.
      used = ParseH264Sps(sps, spsLength, &width, &height, &fps) == 1 &&
             GetH264SpsCroppedSize(sps, spsLength, &width, &height) == 1 && width > 0 && height > 0;
    }
    if (!used) {
      m_client->ReturnMessage(message);
      continue;
    }
    QorStreamInfo& info = m_streamInfo[0];
    info = QorStreamInfo();
    info.type = QOR_STREAM_VIDEO;
    info.codecId = QOR_DECODER_ID_H264;
    info.width = width;
    info.height = height;
    info.fps = fps;
    info.extradataSize = static_cast<int32_t>(sets.sps.size() + sets.pps.size());
    std::memcpy(info.extradata, sets.sps.data(), sets.sps.size());
    std::memcpy(info.extradata + sets.sps.size(), sets.pps.data(), sets.pps.size());
    m_nStreamCount = 1;
    // The payload is copied because the slot goes back to the client at once; the next Read
    // delivers it.
    if (message->length > 0) {
      m_pendingFirst.assign(message->data.get(), message->data.get() + message->length);
      m_pendingPts = message->pts;
      m_hasPending = true;
    }
    m_client->ReturnMessage(message);
    // The first picture size is kept across reconnects, so Read can compare the size that comes
    // back with it.
    if (m_firstWidth == 0) {
      m_firstWidth = width;
      m_firstHeight = height;
    }
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "tcp stream: %ux%u, %u fps, parameter sets %d bytes", width, height, fps,
               static_cast<int>(info.extradataSize));
    return 0;
  }
  TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "no parameter sets in %d messages", kParameterSetMessages);
  // After 100 messages without a description, Open still returns 0 with m_nStreamCount 0.
  return 0;
}

int CQorTCPReader::Read(QorPacket* packet) {
  static const char kFunc[] = "CQorTCPReader::Read";
  if (!packet) return -10;
  if (!m_client) return -1;
  int r = 0;
  // Each empty read adds m_nTimeout. With a timeout of 3: one empty read gives 3, which is not
  // over 3, and a second gives 6, so the next Read reconnects.
  if (m_timeoutAccount > m_nTimeout) {
    TAMREL_LOG(TAMREL_LOG_WARNING, kFunc, "read packet timeout, the socket may be invalid, we reconnet server");
    m_timeoutAccount = 0;
    Close();
    r = Connect(m_url);
    if (r < 0) return r;
    m_awaitingDescription = true;
  }
  if (m_awaitingDescription) {
    // The stream must describe itself again before its packets are taken;
    // a camera that is connected but silent keeps the reads timing out,
    // and so reconnecting.
    r = WaitForParameterSets();
    if (r < 0) {
      // A camera that is connected but silent adds to the count here too, so later Reads reconnect
      // again.
      m_timeoutAccount += m_nTimeout;
      return r;
    }
    m_awaitingDescription = false;
    if (m_nStreamCount < 1) {
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "the stream came back without parameter sets");
      return -1;
    }
    if (m_streamInfo[0].width != m_firstWidth || m_streamInfo[0].height != m_firstHeight) {
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "the stream came back as %ux%u, it was %ux%u", m_streamInfo[0].width,
                 m_streamInfo[0].height, m_firstWidth, m_firstHeight);
      return kReadDisplaySizeChanged;
    }
  }
  if (m_hasPending) {
    m_hasPending = false;
    // The describing message keeps its own pts.
    int filled = Fill(packet, 0, m_pendingFirst.data(), static_cast<int>(m_pendingFirst.size()), true,
                      m_pendingPts);
    m_pendingFirst.clear();
    // shrink_to_fit frees the copy's memory, which may be many MiB.
    m_pendingFirst.shrink_to_fit();
    return filled < 0 ? filled : r;
  }
  TcpMessage* message = m_client->read_packet(m_nTimeout);
  if (!message) {
    m_timeoutAccount += m_nTimeout;
    return -11;
  }
  int filled = Fill(packet, 0, message->data.get(), static_cast<int>(message->length), message->header.keyFrame != 0,
                    message->pts);
  // afterGap is read before ReturnMessage, because the read thread may reuse the slot after it.
  const bool afterGap = message->afterGap;
  m_client->ReturnMessage(message);
  // Only reads in a row without a message lead to a reconnect.
  m_timeoutAccount = 0;
  if (filled < 0) return filled;
  return r == 0 && afterGap ? QOR_READ_AFTER_GAP : r;
}
