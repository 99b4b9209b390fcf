// The camera path of the receiver (RtmpReader: librtmp's read, the tag walk
// and the items of every section, handed over as the dispatch takes them)
// beside a bare librtmp read of the same stream, both subscribed to one
// nginx stream that the camera-format publisher feeds with four 3648x2280
// HEVC sub-streams at 30 fps.
//
//   tidewire_receiver_bench [seconds=20] [media folder=./tidewire_bench_media] [Mbit/s per sub-stream=20]
//
// Figures, from one run with three subscribers side by side:
//   CPU per second of stream: thread CPU time of the bare read and of the
//     receiver's RtmpReader (with a handler that moves every item into a
//     queue, as the dispatch does) divided by the seconds of stream read;
//     the ratio receiver / bare read.
//   latency: from the publisher's RTMP_Write returning to the frame's tag
//     arriving (bare read) or its items reaching the handler (receiver).
//     Subscribers of one stream are served one after another by nginx, so
//     the receiver's own addition is measured on one connection: a third
//     subscriber runs the reader's two steps (librtmp's read, then the tag
//     walk that calls the handler) and times each frame from the read's
//     return to its items at the handler.
// The sub-streams are made once by the ffmpeg command line (libx265 with
// noise so that they reach the bit rate; 30 pictures, looped).
#include <librtmp/log.h>
#include <librtmp/rtmp.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera_publisher.h"
#include "platform/sigpipe_guard.h"
#include "qortest/nginx.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"
#include "reader/camera_format.h"
#include "reader/rtmp_reader.h"
#include "tamrel_logger.h"

namespace {

constexpr int kWidth = 3648;
constexpr int kHeight = 2280;
constexpr int kFps = 30;
constexpr int kPictures = 30;

int64_t SteadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t ThreadCpuUs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Arrival time (steady µs) per frame time (ms), and the reading thread's CPU.
struct Arrivals {
  std::mutex lock;  // guards byTime
  std::map<int64_t, int64_t> byTime;
  std::atomic<int64_t> cpuUs{0};
  std::atomic<int64_t> bytes{0};
  void Note(int64_t timeMs, int64_t atUs) {
    std::lock_guard<std::mutex> guard(lock);
    byTime.emplace(timeMs, atUs);
  }
};

// A librtmp client playing `url` (its URL text kept in *text, which the
// handle points into); null when it cannot connect. Sets *ready either way.
RTMP* ConnectPlayer(const std::string& url, std::vector<char>* text, std::atomic<bool>* ready) {
  RTMP* r = RTMP_Alloc();
  RTMP_Init(r);
  r->Link.timeout = 5;
  text->assign(url.begin(), url.end());
  text->push_back('\0');
  if (!RTMP_SetupURL(r, text->data()) || !RTMP_Connect(r, nullptr) || !RTMP_ConnectStream(r, 0)) {
    std::fprintf(stderr, "cannot connect to %s\n", url.c_str());
    RTMP_Free(r);
    r = nullptr;
  }
  ready->store(true);
  return r;
}

// The reference: librtmp's read of the same stream, nothing else done with
// the data than finding each video tag's time.
void BareRead(const std::string& url, std::atomic<bool>* stop, std::atomic<bool>* ready, Arrivals* out) {
  qor_platform::SigpipeGuard sigpipe;
  std::vector<char> text;
  RTMP* r = ConnectPlayer(url, &text, ready);
  if (!r) return;
  std::vector<uint8_t> buffer(kRtmpReadBufferSize);
  const int64_t cpu0 = ThreadCpuUs();
  while (!stop->load()) {
    int n = RTMP_Read(r, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()));
    if (n <= 0) break;
    const int64_t at = SteadyUs();
    out->bytes += n;
    // Tag headers of the chunk (its first one may follow the FLV header).
    size_t p = buffer[0] == 'F' && buffer[1] == 'L' && buffer[2] == 'V' ? 13 : 0;
    while (p + 11 <= static_cast<size_t>(n)) {
      const uint8_t* t = buffer.data() + p;
      const size_t body = (size_t{t[1]} << 16) | (size_t{t[2]} << 8) | t[3];
      const int64_t time = static_cast<int32_t>((uint32_t{t[7]} << 24) | (uint32_t{t[4]} << 16) |
                                                (uint32_t{t[5]} << 8) | t[6]);
      if ((t[0] & 0x1F) == 9 && p + 12 < static_cast<size_t>(n) && t[12] == 1) out->Note(time, at);
      p += 11 + body + 4;
    }
  }
  out->cpuUs = ThreadCpuUs() - cpu0;
  RTMP_Close(r);
  RTMP_Free(r);
}

// The receiver's camera reader with a handler that takes every item out of
// its batch into a queue and frees the queue's head as a decoder would.
NaluBatchHandler QueueingHandler(NaluQueue* queue, Arrivals* out) {
  return [queue, out](int64_t pts, NaluBatch& batch) {
    bool video = false;
    for (NaluPtr& item : batch) {
      if (item && item->type >= 0) video = true;
      if (item) queue->push_back(std::move(item));
    }
    while (queue->size() > 200) queue->pop_front();
    if (video) out->Note(pts, SteadyUs());
  };
}

void ReceiverRead(const std::string& url, std::atomic<bool>* stop, std::atomic<bool>* ready, Arrivals* out) {
  RtmpReader reader;
  if (reader.open(url) != 0) {
    std::fprintf(stderr, "receiver: cannot connect\n");
    ready->store(true);
    return;
  }
  ready->store(true);
  NaluQueue queue;
  NaluBatchHandler handler = QueueingHandler(&queue, out);
  const int64_t cpu0 = ThreadCpuUs();
  while (!stop->load()) {
    int n = reader.read(handler);
    if (n <= 0) break;
    out->bytes += n;
  }
  out->cpuUs = ThreadCpuUs() - cpu0;
}

// The reader's two steps on one connection, timed apart: `added` gets, per
// frame, the time from librtmp's read returning to the frame's items at the
// handler.
void SteppedRead(const std::string& url, std::atomic<bool>* stop, std::atomic<bool>* ready,
                 std::vector<int64_t>* added) {
  qor_platform::SigpipeGuard sigpipe;
  std::vector<char> text;
  RTMP* r = ConnectPlayer(url, &text, ready);
  if (!r) return;
  std::vector<uint8_t> buffer(kRtmpReadBufferSize);
  NaluQueue queue;
  Arrivals items;
  NaluBatchHandler handler = QueueingHandler(&queue, &items);
  bool configSent = false;
  while (!stop->load()) {
    int n = RTMP_Read(r, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()));
    if (n <= 0) break;
    const int64_t readAt = SteadyUs();
    items.byTime.clear();
    ParseCameraChunk(buffer.data(), n, &configSent, handler);
    for (const auto& kv : items.byTime) added->push_back(kv.second - readAt);
  }
  RTMP_Close(r);
  RTMP_Free(r);
}

struct Latency {
  double mean = 0;
  int64_t p95 = 0, worst = 0;
  size_t count = 0;
};

Latency Summarise(std::vector<int64_t> v) {
  Latency l;
  if (v.empty()) return l;
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (int64_t x : v) sum += static_cast<double>(x);
  l.mean = sum / static_cast<double>(v.size());
  l.p95 = v[std::min(v.size() - 1, v.size() * 95 / 100)];
  l.worst = v.back();
  l.count = v.size();
  return l;
}

void Print(const char* name, const Latency& l) {
  std::printf("  %-34s mean %7.2f ms  p95 %7.2f ms  worst %7.2f ms  (%zu frames)\n", name, l.mean / 1000.0,
              static_cast<double>(l.p95) / 1000.0, static_cast<double>(l.worst) / 1000.0, l.count);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string media = argc > 2 ? argv[2] : "tidewire_bench_media";
  const int mbits = argc > 3 ? std::atoi(argv[3]) : 20;
  tamrel_logger_set_level(TAMREL_LOG_WARNING);
  RTMP_LogSetLevel(RTMP_LOGCRIT);
  ::mkdir(media.c_str(), 0755);

  std::vector<tidewire_pub::HevcStream> streams;
  for (int i = 0; i < 4; ++i) {
    const std::string path = media + "/sub" + std::to_string(i) + "_" + std::to_string(mbits) + "M.hevc";
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      std::printf("making %s (x265, %dx%d, %d pictures, %d Mbit/s)...\n", path.c_str(), kWidth, kHeight, kPictures,
                  mbits);
      std::fflush(stdout);
      const std::string rate = std::to_string(mbits * 1000);
      std::vector<std::string> args = {
          "ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
          (i % 2 ? std::string("smptehdbars") : std::string("testsrc2")) + "=size=" + std::to_string(kWidth) + "x" +
              std::to_string(kHeight) + ":rate=" + std::to_string(kFps),
          "-vf", "noise=alls=" + std::to_string(12 + i) + ":allf=t", "-frames:v", std::to_string(kPictures),
          "-pix_fmt", "yuv420p", "-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
          "keyint=30:min-keyint=30:scenecut=0:bframes=0:info=0:log-level=error:bitrate=" + rate + ":vbv-maxrate=" +
              rate + ":vbv-bufsize=" + rate,
          "-f", "hevc", path + ".part"};
      qortest::RunOptions options;
      options.timeoutMs = 1800000;
      qortest::RunResult r = qortest::Run(args, options);
      if (r.exitCode != 0 || std::rename((path + ".part").c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", r.err.c_str());
        return 1;
      }
    }
    tidewire_pub::HevcStream s;
    if (!tidewire_pub::LoadHevcFile(path, &s)) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    streams.push_back(std::move(s));
  }
  // The sub-streams must share their parameter sets: give all the first's.
  size_t frameBytes = 0;
  for (const auto& s : streams) {
    for (const auto& u : s.units) frameBytes += u.bytes.size();
  }
  std::printf("camera frame: 4 x %dx%d, %.0f kB on average (%.1f Mbit/s)\n", kWidth, kHeight,
              static_cast<double>(frameBytes) / kPictures / 1000.0,
              static_cast<double>(frameBytes) / kPictures * 8 * kFps / 1e6);

  qortest::TempDir root("twbench");
  qortest::NginxServer nginx;
  if (!nginx.Start(root.Path())) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  const std::string url = nginx.RtmpUrl("bench");
  std::atomic<bool> stop{false};
  std::atomic<bool> bareReady{false}, receiverReady{false}, steppedReady{false};
  Arrivals bare, receiver;
  std::vector<int64_t> added;
  std::thread bareThread(BareRead, url, &stop, &bareReady, &bare);
  std::thread receiverThread(ReceiverRead, url, &stop, &receiverReady, &receiver);
  std::thread steppedThread(SteppedRead, url, &stop, &steppedReady, &added);
  while (!bareReady.load() || !receiverReady.load() || !steppedReady.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  tidewire_pub::CameraPublisher publisher;
  tidewire_pub::CameraStreamOptions options;
  options.url = url;
  options.subStreams = streams;
  options.fps = kFps;
  options.frames = seconds * kFps;
  options.realtime = true;
  options.keepSentBytes = false;
  options.sideData = [](int frame) {
    return std::vector<tidewire_pub::SideRecord>{tidewire_pub::StitchDistanceRecord(1.5f + frame % 7)};
  };
  std::string error;
  if (!publisher.Start(options, &error)) {
    std::fprintf(stderr, "publisher: %s\n", error.c_str());
    stop = true;
    bareThread.join();
    receiverThread.join();
    steppedThread.join();
    return 1;
  }
  while (!publisher.Finished()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  publisher.Stop();  // the readers see the stream go idle and end on their time-out
  bareThread.join();
  receiverThread.join();
  steppedThread.join();

  std::vector<int64_t> bareLatency, receiverLatency;
  for (const tidewire_pub::SentFrame& f : publisher.Sent()) {
    auto b = bare.byTime.find(f.timeMs);
    auto r = receiver.byTime.find(f.timeMs);
    if (b != bare.byTime.end()) bareLatency.push_back(b->second - f.writtenUs);
    if (r != receiver.byTime.end()) receiverLatency.push_back(r->second - f.writtenUs);
  }
  const double streamSeconds = static_cast<double>(publisher.FramesSent()) / kFps;
  std::printf("stream: %d frames (%.1f s), bare read %.1f MB, receiver %.1f MB\n", publisher.FramesSent(),
              streamSeconds, bare.bytes.load() / 1e6, receiver.bytes.load() / 1e6);
  const double bareCpu = bare.cpuUs.load() / 1000.0 / streamSeconds;
  const double receiverCpu = receiver.cpuUs.load() / 1000.0 / streamSeconds;
  std::printf("CPU per second of stream:\n");
  std::printf("  bare librtmp read                  %7.2f ms\n", bareCpu);
  std::printf("  receiver camera path               %7.2f ms\n", receiverCpu);
  std::printf("  ratio receiver / bare read         %7.2f\n", bareCpu > 0 ? receiverCpu / bareCpu : 0.0);
  std::printf("latency from RTMP_Write to arrival:\n");
  Print("bare librtmp read (tag in chunk)", Summarise(bareLatency));
  Print("receiver (items at the handler)", Summarise(receiverLatency));
  std::printf("added by the receiver on one connection (read returned -> items at the handler):\n");
  Print("tag walk and items", Summarise(added));
  return 0;
}
