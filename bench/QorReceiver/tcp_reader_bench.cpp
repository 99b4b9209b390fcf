// The raw TCP camera reader on loopback beside a plain socket read of the
// same messages: throughput and the latency it adds per message.
//
//   qorreceiver_tcp_reader_bench [messages=3000]
//
// A sender thread in this process plays the camera: a first message with an
// SPS and a PPS (the reader needs them to open), then messages whose payload
// carries the steady-clock time at which the sender began writing it. Each
// message's latency is the time at which the reading side holds it in a
// QorPacket less that stamp. The plain side reads the 16-byte header and the
// payload with blocking recv calls and fills the packet the same way
// (Fill), which is the least any reader must do.
//
// Runs: "throughput" sends 256 KiB messages as fast as the socket takes
// them; "latency" sends 64 KiB messages (a 1080p P-frame is tens of KiB)
// every 2 ms. Each figure is the best of 3 runs; the machine's load shows in
// both columns alike, so read the ratio and the difference.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/qor_records.h"
#include "reader/tcp_protocol.h"
#include "reader/tcp_reader.h"
#include "tamrel_logger.h"

namespace {

const uint8_t kSps[] = {0x00, 0x00, 0x00, 0x01, 0x67, 0x64, 0x00, 0x28, 0xAC, 0xB2, 0x00, 0xF0,
                        0x04, 0x4F, 0xCB, 0x80, 0x88, 0x00, 0x00, 0x03, 0x00, 0x08, 0x00, 0x00,
                        0x03, 0x01, 0x90, 0x78, 0xC1, 0x92, 0x40};  // 1920x1080 High
const uint8_t kPps[] = {0x00, 0x00, 0x00, 0x01, 0x68, 0xEB, 0xC3, 0xCB, 0x22, 0xC0};

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Run {
  int messages;
  size_t payload;
  int64_t intervalUs;  // 0: as fast as the socket takes them
};

struct Result {
  double seconds = 0;      // first to last message read
  std::vector<int64_t> latencyUs;
  double MegabytesPerSecond(const Run& run) const { return run.payload * run.messages / seconds / 1e6; }
  int64_t Percentile(double p) {
    std::sort(latencyUs.begin(), latencyUs.end());
    return latencyUs[static_cast<size_t>(p * (latencyUs.size() - 1))];
  }
};

void SendAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Accepts one connection on `listener` and plays the camera on it.
void Camera(int listener, Run run) {
  int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<uint8_t> message(kUserProtocolHeaderSize + std::max(run.payload, sizeof kSps + sizeof kPps + 16));
  UserProtocolHeader header;
  header.magic = kStreamMarker;
  header.keyFrame = 1;
  header.length = sizeof kSps + sizeof kPps;
  WriteUserProtocolHeader(header, message.data());
  std::memcpy(message.data() + 16, kSps, sizeof kSps);
  std::memcpy(message.data() + 16 + sizeof kSps, kPps, sizeof kPps);
  SendAll(fd, message.data(), 16 + header.length);

  header.keyFrame = 0;
  header.length = static_cast<uint32_t>(run.payload);
  const uint8_t slice[] = {0x00, 0x00, 0x00, 0x01, 0x41};
  int64_t next = NowUs();
  for (int i = 0; i < run.messages; ++i) {
    if (run.intervalUs > 0) {
      next += run.intervalUs;
      while (NowUs() < next) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    header.pts = i * 40000;
    WriteUserProtocolHeader(header, message.data());
    std::memcpy(message.data() + 16, slice, sizeof slice);
    int64_t stamp = NowUs();
    std::memcpy(message.data() + 16 + sizeof slice, &stamp, sizeof stamp);
    SendAll(fd, message.data(), 16 + run.payload);
  }
  // Held open until the reading side has left.
  char byte;
  while (::recv(fd, &byte, 1, 0) > 0) {
  }
  ::close(fd);
}

int Listen(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  *port = ntohs(address.sin_port);
  return fd;
}

void Record(const QorPacket* packet, Result* result) {
  int64_t stamp;
  std::memcpy(&stamp, packet->data + 5, sizeof stamp);
  result->latencyUs.push_back(NowUs() - stamp);
}

Result ThroughReader(const Run& run) {
  int port = 0;
  int listener = Listen(&port);
  std::thread camera(Camera, listener, run);
  Result result;
  CQorTCPReader reader;
  std::string address = "127.0.0.1:" + std::to_string(port);
  if (reader.Open(address.c_str(), 5) != 0 || reader.GetStreamCount() != 1) {
    std::fprintf(stderr, "reader did not open\n");
    std::exit(1);
  }
  QorPacket* packet = CreatePacket();
  reader.Read(packet);  // the describing message
  int64_t start = 0;
  for (int i = 0; i < run.messages; ++i) {
    if (reader.Read(packet) != 0) {
      std::fprintf(stderr, "read failed at %d\n", i);
      std::exit(1);
    }
    if (i == 0) start = NowUs();
    Record(packet, &result);
  }
  result.seconds = static_cast<double>(NowUs() - start) / 1e6;
  DeletePacket(packet);
  reader.Close();
  camera.join();
  ::close(listener);
  return result;
}

bool RecvAll(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

Result ThroughPlainSocket(const Run& run) {
  int port = 0;
  int listener = Listen(&port);
  std::thread camera(Camera, listener, run);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  Result result;
  QorPacket* packet = CreatePacket();
  std::vector<uint8_t> payload(std::max<size_t>(run.payload, 64));
  uint8_t head[kUserProtocolHeaderSize];
  int64_t start = 0;
  for (int i = -1; i < run.messages; ++i) {
    UserProtocolHeader header;
    if (!RecvAll(fd, head, sizeof head) || !ReadUserProtocolHeader(head, &header) ||
        !RecvAll(fd, payload.data(), header.length)) {
      std::fprintf(stderr, "plain read failed at %d\n", i);
      std::exit(1);
    }
    Fill(packet, 0, payload.data(), static_cast<int>(header.length), header.keyFrame != 0, header.pts);
    if (i < 0) continue;
    if (i == 0) start = NowUs();
    Record(packet, &result);
  }
  result.seconds = static_cast<double>(NowUs() - start) / 1e6;
  DeletePacket(packet);
  ::close(fd);
  camera.join();
  ::close(listener);
  return result;
}

template <typename F>
Result Best(F measure, const Run& run, bool byLatency) {
  Result best;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Result r = measure(run);
    bool better = best.latencyUs.empty() ||
                  (byLatency ? r.Percentile(0.5) < best.Percentile(0.5) : r.seconds < best.seconds);
    if (better) best = r;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int messages = argc > 1 ? std::atoi(argv[1]) : 3000;
  tamrel_logger_set_level(TAMREL_LOG_ERROR);
  std::printf("raw TCP camera reader vs plain socket read, loopback, %d messages per run, best of 3\n\n", messages);

  Run throughput{messages, 256 * 1024, 0};
  Result reader = Best(ThroughReader, throughput, false);
  Result plain = Best(ThroughPlainSocket, throughput, false);
  std::printf("throughput, 256 KiB messages\n");
  std::printf("  CQorTCPReader   %8.0f MB/s  %8.0f messages/s\n", reader.MegabytesPerSecond(throughput),
              messages / reader.seconds);
  std::printf("  plain socket    %8.0f MB/s  %8.0f messages/s\n", plain.MegabytesPerSecond(throughput),
              messages / plain.seconds);
  std::printf("  ratio reader / plain: %.2f\n\n", plain.seconds / reader.seconds);

  Run paced{messages, 64 * 1024, 2000};
  reader = Best(ThroughReader, paced, true);
  plain = Best(ThroughPlainSocket, paced, true);
  int64_t r50 = reader.Percentile(0.5), r99 = reader.Percentile(0.99), rMax = reader.latencyUs.back();
  int64_t p50 = plain.Percentile(0.5), p99 = plain.Percentile(0.99), pMax = plain.latencyUs.back();
  std::printf("latency, 64 KiB messages every 2 ms (microseconds)\n");
  std::printf("                  median     p99     max\n");
  std::printf("  CQorTCPReader  %7lld %7lld %7lld\n", static_cast<long long>(r50), static_cast<long long>(r99),
              static_cast<long long>(rMax));
  std::printf("  plain socket   %7lld %7lld %7lld\n", static_cast<long long>(p50), static_cast<long long>(p99),
              static_cast<long long>(pMax));
  std::printf("  added by the reader: median %lld us, p99 %lld us (target: at most 1000 us per message)\n",
              static_cast<long long>(r50 - p50), static_cast<long long>(r99 - p99));
  return 0;
}
