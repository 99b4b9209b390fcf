// The audio decode thread without a sound output, fed the packets of a real
// file through its queue (no demux loop, no video, so nothing but the thread
// itself decides when each block comes): it keeps to real time by itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "decoder/ffmpeg_decoder.h"
#include "player/live_player.h"
#include "qortest/fixtures.h"
#include "qortest/wait.h"
#include "reader/ff_reader.h"
#include "qorplayertest/player_probe.h"

namespace {

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class AudioProbe : public CQorLivePlayer {
 public:
  using CQorBasePlayer::AudioDecoding;

  // Opens the decoder for `info` and queues every packet of `reader`'s audio
  // stream; false when either fails.
  bool Load(IQorReader& reader, const QorStreamInfo& info, int audioIndex) {
    m_streams.audio = info;
    QorDecoderConfig config;
    config.streamType = QOR_STREAM_AUDIO;
    config.codecId = info.codecId;
    config.channels = info.channels;
    config.samplerate = info.samplerate;
    config.bits = 16;
    config.format = QOR_FRAME_PCM_S16;
    config.extradata = info.extradataSize > 0 ? info.extradata : nullptr;
    config.extradataSize = info.extradataSize;
    m_decoder.reset(new CFFmpegDecoder());
    if (m_decoder->Init(&config) < 0) return false;
    m_audioDecoder = m_decoder.get();
    m_noAudioOutput = true;
    QorPacket* packet = CreatePacket();
    while (reader.Read(packet) == 0) {
      if (packet->streamIndex != audioIndex) continue;
      m_audioPacketQueue.Push(packet);
      packet = CreatePacket();
    }
    DeletePacket(packet);
    return !m_audioPacketQueue.Empty();
  }
  size_t Queued() { return m_audioPacketQueue.Size(); }
  void Run() {
    qorplayertest::DriveState(m_playback, QOR_RECEIVE_STATE_PLAYING);
    m_thread = std::thread([this] { AudioDecoding(this); });
  }
  ~AudioProbe() override {
    qorplayertest::DriveState(m_playback, QOR_RECEIVE_STATE_STOPPED);
    if (m_thread.joinable()) m_thread.join();
    if (m_decoder) m_decoder->Close();
    m_audioDecoder = nullptr;
  }

 private:
  std::unique_ptr<CFFmpegDecoder> m_decoder;
  std::thread m_thread;
};

struct Delivered {
  int64_t pts;
  int64_t wallUs;
};
std::mutex g_lock;
std::vector<Delivered> g_delivered;

void OnAudio(void*, int, uint8_t*, int, int pts, int) {
  int64_t now = NowUs();
  std::lock_guard<std::mutex> lock(g_lock);
  g_delivered.push_back({pts, now});
}

// 20 s of MP3 (blocks of 1152 samples, 26 ms each): the callbacks keep their
// place against the media times, where sleeping each block's length after
// the work of each block falls behind a little more with every block. The
// offset of a callback is its wall time minus its pts, both from the first
// one; a late wake-up delays single callbacks (and the blocks after it catch
// up), so the smallest offset near the start is compared with the smallest
// near the end.
TEST(QorWorkersAudioDecode, WithoutOutputTheBlocksKeepToRealTime) {
  std::string path = qortest::MediaFixture(
      "w_audio_mp3_20s.mkv",
      {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=20", "-c:a", "libmp3lame", "-ac", "2"});
  ASSERT_FALSE(path.empty());
  CQorFFReader reader;
  ASSERT_EQ(reader.Open(path.c_str(), 10), 0);
  QorStreamInfo info;
  ASSERT_EQ(reader.GetStreamInfo(&info, 0), 0);
  ASSERT_EQ(info.type, QOR_STREAM_AUDIO);
  AudioProbe player;
  ASSERT_TRUE(player.Load(reader, info, 0));
  reader.Close();
  const size_t packets = player.Queued();
  ASSERT_GT(packets, 700u);
  player.SetAudioDecodeCallback(OnAudio, nullptr);
  player.Run();
  ASSERT_TRUE(qortest::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(g_lock);
        return g_delivered.size() + 2 >= packets;  // the decoder's delay: the first block may give no sound
      },
      std::chrono::seconds(120)));
  std::lock_guard<std::mutex> lock(g_lock);
  auto offset = [&](size_t i) {
    return (g_delivered[i].wallUs - g_delivered[0].wallUs) - (g_delivered[i].pts - g_delivered[0].pts);
  };
  int64_t early = INT64_MAX;
  int64_t late = INT64_MAX;
  for (size_t i = 0; i < 40; ++i) {
    early = std::min(early, offset(i));
    late = std::min(late, offset(g_delivered.size() - 1 - i));
  }
  EXPECT_LT(std::llabs(late - early), 20000) << "the audio callbacks drifted " << (late - early) << " us in 20 s";
}

}  // namespace
