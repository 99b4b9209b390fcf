// The item dispatch on a real receiver: batches handed to both handlers as
// the readers would, and what reaches the decoders and the host's callbacks.
// The receiver's own read thread is held in an HTTP open against a socket
// that never answers, so it neither dispatches nor writes the state while a
// test does.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine_host.h"
#include "media_packets.h"
#include "qortest/fixtures.h"
#include "reader/ff_reader.h"
#include "receiver/decode_util.h"
#include "receiver/item_dispatch.h"
#include "receiver/read_loop_locals.h"

namespace {

using tidewire_host::HostCallbacks;

// A listening socket that is never accepted from: a connection to it is
// made by the kernel and then waits for an answer that never comes.
class SilentServer {
 public:
  SilentServer() {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(m_fd, 16) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    m_port = ntohs(address.sin_port);
  }
  ~SilentServer() {
    if (m_fd >= 0) close(m_fd);
  }
  int port() const { return m_port; }

 private:
  int m_fd = -1;
  int m_port = 0;
};

class TidewireItemDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(server.port(), 0);
    HostCallbacks::Clear();
    receiver = std::make_unique<DecodeUtil>("http://127.0.0.1:" + std::to_string(server.port()) + "/live",
                                            HostCallbacks::StreamInfo(), HostCallbacks::Texture(),
                                            HostCallbacks::AudioConfig(), HostCallbacks::Watermark(),
                                            HostCallbacks::StitchDistance(), HostCallbacks::Pause());
    receiver->mOnCommandCallback.store(HostCallbacks::Command());
    receiver->mDiyDataCallback.store(HostCallbacks::DiyData());
  }

  static void Add(NaluBatch& batch, int type, int frameIndex, bool key, const std::vector<uint8_t>& data,
                  int64_t pts = 0, uint8_t codecId = 0) {
    AddNalu(batch, type, frameIndex, key, data.data(), static_cast<int32_t>(data.size()), pts, codecId);
  }
  void Camera(NaluBatch& batch) { DispatchZerinLiveBatch(*receiver, camera, batch); }
  void FFmpeg(NaluBatch& batch) {
    receiver->mState.store(kStateReceiving);  // what BeginBatch does before every batch
    receiver->mError.store(0);
    DispatchFFReaderBatch(*receiver, ffLocals, ffReader, batch);
  }
  static std::vector<uint8_t> Float(float f) {
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &f, 4);  // little-endian machine
    return bytes;
  }

  SilentServer server;
  std::unique_ptr<DecodeUtil> receiver;
  ZerinLiveLocals camera;
  FFReaderLocals ffLocals;
  FFReader ffReader;
};

TEST_F(TidewireItemDispatch, SequenceHeaderMakesTheDecodersOnce) {
  const std::string clip = qortest::MediaFixture(
      "tw_cfg_h264_3840x1920.ts", {"-f", "lavfi", "-i", "testsrc2=size=3840x1920:rate=30", "-frames:v", "1",
                                   "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-f", "mpegts"});
  const std::vector<uint8_t> config = twtest::ParameterSetConfig(clip, false);
  ASSERT_FALSE(config.empty());
  const std::vector<uint8_t> info(20, 0x5A);
  NaluBatch header;
  Add(header, VIDEO_CONFIG, 0, true, config, 0, kFlvCodecH264);
  Add(header, VIDEO_INFO, 4, true, info);
  Camera(header);

  ASSERT_EQ(receiver->mDecodeVideoBase.size(), 4);
  std::vector<DecodeVideoBase*> made;
  for (int i = 0; i < 4; ++i) {
    DecodeVideoBase* decoder = receiver->mDecodeVideoBase.at(i);
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(decoder->index(), i);
    EXPECT_EQ(decoder->width(), 3840);
    EXPECT_EQ(decoder->height(), 1920);
    made.push_back(decoder);
  }
  EXPECT_EQ(receiver->mVideoCodecId.load(), 7);

  // A second sequence header changes nothing and reports nothing.
  NaluBatch again;
  Add(again, VIDEO_CONFIG, 0, true, config, 0, kFlvCodecH264);
  Add(again, VIDEO_INFO, 4, true, info);
  Camera(again);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(receiver->mDecodeVideoBase.at(i), made[i]);
  const auto record = HostCallbacks::Snapshot();
  ASSERT_EQ(record.streamInfo.size(), 1u);
  EXPECT_EQ(record.streamInfo[0].data, info);
  EXPECT_FALSE(record.streamInfo[0].nullData);
  EXPECT_EQ(record.streamInfo[0].decoderCount, 4);
  EXPECT_EQ(record.streamInfo[0].width, 3840);
  EXPECT_EQ(record.streamInfo[0].height, 1920);
}

TEST_F(TidewireItemDispatch, AnnouncedCountIsBroughtIntoOneToFour) {
  struct Case {
    int announced, made;
  } cases[] = {{0, 1}, {-3, 1}, {9, 4}, {2, 2}};
  for (const Case& c : cases) {
    SetUp();  // a fresh receiver per announcement
    NaluBatch batch;
    Add(batch, VIDEO_INFO, c.announced, true, {});
    Camera(batch);
    EXPECT_EQ(receiver->mDecodeVideoBase.size(), c.made) << c.announced;
    for (int i = 0; i < c.made; ++i) EXPECT_NE(receiver->mDecodeVideoBase.at(i), nullptr) << c.announced;
    // No information and no SPS yet: null data at the camera's default size.
    const auto record = HostCallbacks::Snapshot();
    ASSERT_EQ(record.streamInfo.size(), 1u) << c.announced;
    EXPECT_TRUE(record.streamInfo[0].nullData);
    EXPECT_EQ(record.streamInfo[0].decoderCount, c.made);
    EXPECT_EQ(record.streamInfo[0].width, 3648);
    EXPECT_EQ(record.streamInfo[0].height, 2280);
    // A packet of a sub-stream beyond the list is not queued anywhere.
    NaluBatch beyond;
    Add(beyond, c.made, 1, true, {0, 0, 0, 1, 0x65, 0x88});
    Camera(beyond);
    EXPECT_NE(beyond[0], nullptr) << c.announced;
  }
}

TEST_F(TidewireItemDispatch, SideDataReachesTheHost) {
  NaluBatch batch;
  for (float d : {0.0005f, 1.5f, 1.5008f, 1.502f}) Add(batch, STITCH_DISTANCE, 0, false, Float(d));
  Add(batch, STITCH_DISTANCE, 0, false, {1, 2, 3});  // too short: ignored
  Add(batch, WATERMARK, 0, false, {1, 2});
  Add(batch, WATERMARK, 0, false, {3});
  Add(batch, COMMAND, 0, false, {7});
  Add(batch, COMMAND, 0, false, {8, 9});
  Add(batch, PAUSE, 0, true, {0});
  Add(batch, AUDIO_CONFIG, 0, false, {0x12, 0x10});
  Add(batch, AUDIO_CONFIG, 0, false, {0x11, 0x90});
  Add(batch, -7, 0, false, {1});
  Add(batch, METADATA, 0, false, {2});
  Camera(batch);

  const auto record = HostCallbacks::Snapshot();
  EXPECT_EQ(record.stitchDistances, (std::vector<float>{1.5f, 1.502f}));
  EXPECT_EQ(record.watermarks, (std::vector<std::vector<uint8_t>>{{1, 2}}));
  EXPECT_EQ(record.commands, (std::vector<std::vector<uint8_t>>{{7}, {8, 9}}));
  EXPECT_EQ(record.pauses, (std::vector<bool>{true}));
  EXPECT_EQ(record.audioConfig, (std::vector<std::pair<int, int>>{{44100, 2}}));
  EXPECT_NE(receiver->mDecodeAudioBase.load(), nullptr);
}

TEST_F(TidewireItemDispatch, FFmpegPathAudioGateAndTimeOrder) {
  ffLocals.width = 1920;
  ffLocals.height = 1080;
  NaluBatch early;
  Add(early, AUDIO_DATA, 0, false, {0x21, 0x10}, 900);
  FFmpeg(early);
  // The decoder exists from the first audio frame, with the defaults the
  // reader did not give; the frame itself waits for video and is dropped.
  EXPECT_NE(receiver->mDecodeAudioBase.load(), nullptr);
  EXPECT_NE(early[0], nullptr);
  EXPECT_EQ(HostCallbacks::Snapshot().audioConfig, (std::vector<std::pair<int, int>>{{48000, 2}}));

  NaluBatch video;
  Add(video, 0, 1, true, {0, 0, 0, 1, 0x65, 0x88}, 950);
  FFmpeg(video);
  ASSERT_EQ(receiver->mDecodeVideoBase.size(), 1);
  EXPECT_EQ(receiver->mDecodeVideoBase.at(0)->width(), 1920);
  EXPECT_EQ(receiver->mFirstVideoPts, 950);
  auto record = HostCallbacks::Snapshot();
  ASSERT_EQ(record.streamInfo.size(), 1u);
  EXPECT_TRUE(record.streamInfo[0].nullData);
  EXPECT_EQ(record.streamInfo[0].decoderCount, 1);

  NaluBatch audio;
  for (int64_t pts : {1000, 1040, 1020}) Add(audio, AUDIO_DATA, 0, false, {0x21, 0x10}, pts);
  FFmpeg(audio);
  EXPECT_EQ(audio[0], nullptr);
  EXPECT_EQ(audio[1], nullptr);
  EXPECT_NE(audio[2], nullptr);  // ran backwards: dropped
  EXPECT_EQ(receiver->mState.load(), kStateStopped);
  EXPECT_EQ(receiver->mError.load(), kErrorStreamEnd);
  EXPECT_EQ(ffLocals.lastAudioPts, 1040);

  NaluBatch next;
  Add(next, AUDIO_DATA, 0, false, {0x21, 0x10}, 1060);
  FFmpeg(next);
  EXPECT_EQ(next[0], nullptr);
  EXPECT_EQ(receiver->mState.load(), kStateReceiving);
  EXPECT_EQ(receiver->mError.load(), 0);
}

// Pictures start at the first key frame, on both paths: video packets before
// it are dropped (they cannot be decoded) and sound waits for it, so no
// backlog queues up before the first picture.
TEST_F(TidewireItemDispatch, PicturesAndSoundStartAtTheFirstKeyFrame) {
  ffLocals.width = 320;
  ffLocals.height = 240;
  NaluBatch before;
  Add(before, 0, 1, false, {0, 0, 0, 1, 0x41, 0x9A}, 900);
  Add(before, AUDIO_DATA, 0, false, {0x21, 0x10}, 910);
  FFmpeg(before);
  EXPECT_NE(before[0], nullptr);  // not queued
  EXPECT_NE(before[1], nullptr);
  EXPECT_LT(receiver->mFirstVideoPts, 0);
  ASSERT_EQ(receiver->mDecodeVideoBase.size(), 1);
  EXPECT_EQ(receiver->mDecodeVideoBase.at(0)->getQueueSize(), 0);

  NaluBatch key;
  Add(key, 0, 1, true, {0, 0, 0, 1, 0x65, 0x88}, 933);
  Add(key, AUDIO_DATA, 0, false, {0x21, 0x10}, 940);
  FFmpeg(key);
  EXPECT_EQ(key[0], nullptr);
  EXPECT_EQ(key[1], nullptr);
  EXPECT_EQ(receiver->mFirstVideoPts, 933);

  // The camera path of another receiver state: sections of a tag that is
  // not a key frame wait as well.
  receiver->mFirstVideoPts = -1;
  NaluBatch header;
  Add(header, VIDEO_INFO, 2, true, {}, 0);
  Camera(header);
  ASSERT_EQ(receiver->mDecodeVideoBase.size(), 1);  // sized once, by the FFmpeg path above
  NaluBatch frames;
  Add(frames, 0, 7, false, {0, 0, 0, 1, 0x02, 0x01}, 1000);
  Add(frames, 0, 8, true, {0, 0, 0, 1, 0x26, 0x01}, 1033);
  Camera(frames);
  EXPECT_NE(frames[0], nullptr);
  EXPECT_EQ(frames[1], nullptr);
  EXPECT_EQ(receiver->mFirstVideoPts, 1033);
}

TEST_F(TidewireItemDispatch, FFmpegPathUserRecordOfKeyFrames) {
  struct Case {
    size_t size;
    long markerAt;  // -1: none
    bool key;
    bool found;
  } cases[] = {
      {200, 116, true, true},    // t = 4: bytes 120 to 195
      {200, 110, true, false},   // t = 10
      {200, 116, false, false},  // not a key frame
      {79, 0, true, false},      // too short to be searched
  };
  for (const Case& c : cases) {
    HostCallbacks::Clear();
    std::vector<uint8_t> packet(c.size);
    for (size_t i = 0; i < c.size; ++i) packet[i] = static_cast<uint8_t>(i);
    if (c.markerAt >= 0) {
      const uint8_t marker[] = {0x12, 0x34, 0x56, 0x78};
      std::copy(marker, marker + 4, packet.begin() + c.markerAt);
    }
    NaluBatch batch;
    Add(batch, 0, 1, c.key, packet, 1000);
    FFmpeg(batch);
    EXPECT_EQ(batch[0], nullptr) << c.size << " " << c.markerAt;  // queued, record left inside
    const auto record = HostCallbacks::Snapshot();
    if (!c.found) {
      EXPECT_TRUE(record.diyData.empty()) << c.size << " " << c.markerAt;
      continue;
    }
    ASSERT_EQ(record.diyData.size(), 1u);
    EXPECT_EQ(record.diyData[0], std::vector<uint8_t>(packet.begin() + 120, packet.begin() + 196));
  }
}

}  // namespace
