// RtmpReader against nginx with the camera-format publisher: what the
// reader hands over equals what was published, sub-stream by sub-stream.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "camera_publisher.h"
#include "qortest/nginx.h"
#include "qortest/tempdir.h"
#include "qortest/wait.h"
#include "reader/rtmp_reader.h"
#include "tw_test_util.h"

namespace {

using namespace std::chrono_literals;
using tidewire_pub::CameraPublisher;
using tidewire_pub::CameraStreamOptions;
using twtest::Collector;

// Reads on a thread of its own: opens until connected, then reads until
// stopped, keeping every result code.
class ReaderThread {
 public:
  explicit ReaderThread(std::string url) : m_url(std::move(url)) {
    m_thread = std::thread([this] { Run(); });
  }
  ~ReaderThread() { Stop(); }
  void Stop() {
    m_stop = true;
    m_reader.interrupt();
    if (m_thread.joinable()) m_thread.join();
  }
  Collector& Items() { return m_items; }
  bool Connected() const { return m_connected.load(); }
  int Opens() const { return m_opens.load(); }
  std::vector<int> Results() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_results;
  }

 private:
  void Run() {
    while (!m_stop.load()) {
      if (!m_reader.isConnected()) {
        m_connected = false;
        if (m_reader.open(m_url) != 0) {
          std::this_thread::sleep_for(50ms);
          continue;
        }
        ++m_opens;
        m_connected = true;
      }
      int r = m_reader.read(m_items.Handler());
      std::lock_guard<std::mutex> lock(m_lock);
      if (r <= 0) m_results.push_back(r);
      if (r == 0) m_reader.close();
    }
  }

  std::string m_url;
  RtmpReader m_reader;
  Collector m_items;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_connected{false};
  std::atomic<int> m_opens{0};
  std::mutex m_lock;  // guards m_results
  std::vector<int> m_results;
  std::thread m_thread;
};

class TidewireRtmpReaderE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(nginx.Start(root.Path())) << nginx.ErrorLog(); }
  qortest::TempDir root{"twroot"};
  qortest::NginxServer nginx;
};

TEST_F(TidewireRtmpReaderE2E, FourSubStreamsArriveAsSent) {
  auto streams = twtest::SubStreams(4, 320, 192, 20, 10);
  ASSERT_EQ(streams.size(), 4u);
  const std::string url = nginx.RtmpUrl("cam");
  ReaderThread reader(url);
  ASSERT_TRUE(qortest::WaitUntil([&] { return reader.Connected(); }, 20s));

  CameraStreamOptions options;
  options.url = url;
  options.subStreams = streams;
  options.frames = 20;
  options.realtime = false;
  options.extraInfo = {1, 2, 3, 4, 5};
  options.sideData = [](int frame) {
    return std::vector<tidewire_pub::SideRecord>{tidewire_pub::StitchDistanceRecord(1.5f + frame),
                                                 tidewire_pub::PayloadRecord(-10, {'c', static_cast<uint8_t>(frame)})};
  };
  CameraPublisher publisher;
  std::string error;
  ASSERT_TRUE(publisher.Start(options, &error)) << error;
  ASSERT_TRUE(qortest::WaitUntil([&] { return publisher.Finished(); }, 60s));
  ASSERT_FALSE(publisher.Failed());
  ASSERT_TRUE(qortest::WaitUntil([&] { return reader.Items().CountOfType(3) == 20; }, 30s))
      << reader.Items().CountOfType(3);
  const auto sent = publisher.Sent();
  const auto items = reader.Items().Items();
  for (int s = 0; s < 4; ++s) {
    std::vector<twtest::Item> got;
    for (const auto& item : items) {
      if (item.type == s) got.push_back(item);
    }
    ASSERT_EQ(got.size(), sent.size()) << "sub-stream " << s;
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(got[i].data, sent[i].sections[static_cast<size_t>(s)]) << "sub-stream " << s << " frame " << i;
      EXPECT_EQ(got[i].key, sent[i].key);
      EXPECT_EQ(got[i].pts, static_cast<int64_t>(sent[i].timeMs));
    }
  }
  EXPECT_EQ(reader.Items().CountOfType(COMMAND), 20u);
  EXPECT_EQ(reader.Items().CountOfType(STITCH_DISTANCE), 20u);
  EXPECT_EQ(reader.Items().CountOfType(VIDEO_CONFIG), 1u);
  EXPECT_EQ(reader.Items().CountOfType(VIDEO_INFO), 1u);
}

}  // namespace

