// The AAC encoder against independent readers: a mono 44.1 kHz sine made
// stereo AAC, checked by ffprobe and by its signal-to-noise ratio once
// ffmpeg has decoded it; MP3 and AC3 streams decoded as the audio thread
// does and re-encoded without losing audio; the packet timeline; and the
// calls that must do nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "decoder/ffmpeg_decoder.h"
#include "encoder/ffmpeg_encoder.h"
#include "log_capture.h"
#include "media.h"
#include "qortest/env.h"
#include "qortest/fixtures.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"

namespace {

using qorinput::Probe;

struct AacPacket {
  std::vector<uint8_t> bytes;
  int64_t pts;
};

// The frame record the audio thread hands the encoder: PCM in data, room for
// the AAC bytes in data2.
struct AudioFrame {
  explicit AudioFrame(size_t pcmBytes) : pcm(pcmBytes), aac(CFFmpegEncoder::kMaxPacketBytes) {
    frame.format = QOR_FRAME_PCM_S16;
    frame.data = pcm.data();
    frame.data2 = aac.data();
  }
  std::vector<uint8_t> pcm;
  std::vector<uint8_t> aac;
  QorFrame frame;
};

QorDecoderConfig EncoderConfig(uint32_t channels, uint32_t samplerate) {
  QorDecoderConfig config;
  config.streamType = QOR_STREAM_AUDIO;
  config.codecId = QOR_DECODER_ID_AAC;
  config.channels = channels;
  config.samplerate = samplerate;
  config.bits = 16;
  config.bitRate = 131072;
  config.format = QOR_FRAME_PCM_S16;
  return config;
}

// Encodes one block and takes every packet it made, as the audio thread does.
void EncodeBlock(CFFmpegEncoder& encoder, AudioFrame& audio, const uint8_t* pcm, int size, int64_t pts,
                 std::vector<AacPacket>* out) {
  int r = encoder.Encode(&audio.frame, pcm, size, pts);
  ASSERT_EQ(r, 0);
  while (audio.frame.size2 > 0) {
    out->push_back({std::vector<uint8_t>(audio.frame.data2, audio.frame.data2 + audio.frame.size2), audio.frame.pts});
    ASSERT_EQ(encoder.Encode(&audio.frame, nullptr, 0, 0), 0);
  }
}

// AAC-LC packets as an ADTS stream, which ffprobe and ffmpeg read without a
// container.
void WriteAdts(const std::string& path, const std::vector<AacPacket>& packets, int samplerate, int channels) {
  static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
  int index = 0;
  while (kRates[index] != samplerate) ++index;
  std::ofstream file(path, std::ios::binary);
  for (const AacPacket& p : packets) {
    size_t length = p.bytes.size() + 7;
    uint8_t h[7] = {0xFF, 0xF1, static_cast<uint8_t>((1 << 6) | (index << 2) | (channels >> 2)),
                    static_cast<uint8_t>(((channels & 3) << 6) | (length >> 11)),
                    static_cast<uint8_t>((length >> 3) & 0xFF), static_cast<uint8_t>(((length & 7) << 5) | 0x1F),
                    0xFC};
    file.write(reinterpret_cast<const char*>(h), 7);
    file.write(reinterpret_cast<const char*>(p.bytes.data()), static_cast<std::streamsize>(p.bytes.size()));
  }
}

// ffmpeg's decode of `path` as interleaved 16-bit stereo.
std::vector<int16_t> DecodeStereo(const std::string& path) {
  qortest::RunResult r = qortest::Run({"ffmpeg", "-v", "error", "-i", path, "-f", "s16le", "-ac", "2", "-"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<int16_t> samples(r.out.size() / 2);
  std::memcpy(samples.data(), r.out.data(), samples.size() * 2);
  return samples;
}

// Signal-to-noise ratio of one decoded channel against the reference, at the
// best alignment (the encoder's priming shifts the decode) and gain, over the
// middle of the signal.
double ChannelSnrDb(const std::vector<double>& reference, const std::vector<int16_t>& stereo, int channel) {
  const size_t frames = stereo.size() / 2;
  const size_t from = 4096, span = 44100;
  double best = -1e9;
  for (size_t lag = 0; lag <= 4096 && from + lag + span <= frames && from + span <= reference.size(); ++lag) {
    double dot = 0, energy = 0;
    for (size_t i = from; i < from + span; ++i) {
      double d = stereo[2 * (i + lag) + channel];
      dot += reference[i] * d;
      energy += reference[i] * reference[i];
    }
    double gain = dot / energy;
    double signal = 0, noise = 0;
    for (size_t i = from; i < from + span; ++i) {
      double d = stereo[2 * (i + lag) + channel];
      double e = d - gain * reference[i];
      signal += gain * reference[i] * gain * reference[i];
      noise += e * e;
    }
    if (noise > 0) best = std::max(best, 10 * std::log10(signal / noise));
  }
  return best;
}

TEST(QorEncoder, MonoSineBecomesStereoAacThatDecodesBack) {
  const int rate = 44100;
  const int seconds = 5;
  std::vector<double> reference(static_cast<size_t>(rate * seconds));
  std::vector<int16_t> mono(reference.size());
  for (size_t i = 0; i < reference.size(); ++i) {
    reference[i] = 0.5 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / rate);
    mono[i] = static_cast<int16_t>(std::lround(reference[i] * 32767));
  }

  CFFmpegEncoder encoder;
  QorDecoderConfig config = EncoderConfig(1, rate);
  ASSERT_EQ(encoder.Init(&config), 0);
  AudioFrame audio(static_cast<size_t>(rate) * 2);
  std::vector<AacPacket> packets;
  // Blocks of the sizes real decoders make, and odd ones.
  const int blockSizes[] = {1024, 1152, 1536, 441, 2048, 1, 4000};
  size_t at = 0;
  for (int k = 0; at < mono.size(); ++k) {
    size_t n = std::min<size_t>(static_cast<size_t>(blockSizes[k % 7]), mono.size() - at);
    int64_t pts = static_cast<int64_t>(at) * 1000000 / rate;
    EncodeBlock(encoder, audio, reinterpret_cast<const uint8_t*>(mono.data() + at), static_cast<int>(n * 2), pts,
                &packets);
    at += n;
  }
  // Every sample reached the encoder: what is missing is its own held-back
  // frame and less than one frame still gathering.
  const int64_t missing = static_cast<int64_t>(mono.size()) - static_cast<int64_t>(packets.size()) * 1024;
  EXPECT_GE(missing, 1024);
  EXPECT_LT(missing, 2048);

  // One timeline in microseconds, starting one frame before the first sample.
  ASSERT_FALSE(packets.empty());
  EXPECT_NEAR(static_cast<double>(packets[0].pts), -1024e6 / rate, 1.0);
  for (size_t i = 1; i < packets.size(); ++i) {
    int64_t step = packets[i].pts - packets[i - 1].pts;
    ASSERT_TRUE(step == 23219 || step == 23220) << "packet " << i << " step " << step;
  }

  qortest::TempDir dir("aac_sine");
  std::string path = dir / "sine.aac";
  WriteAdts(path, packets, rate, 2);
  Json::Value probe = Probe(path, {"-show_streams", "-count_packets"});
  ASSERT_EQ(probe["streams"].size(), 1u);
  const Json::Value& stream = probe["streams"][0];
  EXPECT_EQ(stream["codec_name"].asString(), "aac");
  EXPECT_EQ(stream["profile"].asString(), "LC");
  EXPECT_EQ(stream["channels"].asInt(), 2);
  EXPECT_EQ(stream["sample_rate"].asString(), "44100");
  EXPECT_EQ(stream["nb_read_packets"].asString(), std::to_string(packets.size()));

  std::vector<int16_t> decoded = DecodeStereo(path);
  ASSERT_EQ(decoded.size(), packets.size() * 1024 * 2);
  EXPECT_GT(ChannelSnrDb(reference, decoded, 0), 30.0);
  EXPECT_GT(ChannelSnrDb(reference, decoded, 1), 30.0);
}

// Input times rounded to milliseconds (as MKV and FLV store them) do not
// shake the packet timeline; a jump in them (a seek) moves it.
TEST(QorEncoder, TimelineRunsOnThroughRoundingAndFollowsAJump) {
  const int rate = 48000;
  CFFmpegEncoder encoder;
  QorDecoderConfig config = EncoderConfig(2, rate);
  ASSERT_EQ(encoder.Init(&config), 0);
  AudioFrame audio(static_cast<size_t>(rate) * 4);
  std::vector<int16_t> block(1152 * 2, 1000);
  std::vector<AacPacket> packets;
  auto feed = [&](int64_t firstSample, int blocks) {
    for (int k = 0; k < blocks; ++k) {
      int64_t exactUs = (firstSample + int64_t{1152} * k) * 1000000 / rate;
      int64_t roundedUs = (exactUs + 500) / 1000 * 1000;
      EncodeBlock(encoder, audio, reinterpret_cast<const uint8_t*>(block.data()), 1152 * 4, roundedUs, &packets);
    }
  };
  feed(0, 40);
  const size_t beforeJump = packets.size();
  ASSERT_GT(beforeJump, 30u);
  for (size_t i = 1; i < beforeJump; ++i) {
    int64_t step = packets[i].pts - packets[i - 1].pts;
    ASSERT_TRUE(step == 21333 || step == 21334) << "packet " << i << " step " << step;
  }
  feed(int64_t{rate} * 10, 40);  // the input goes on at 10 s
  ASSERT_GT(packets.size(), beforeJump + 30);
  // The packets made after the jump carry times near 10 s (less the frames
  // the encoder and the FIFO held at that moment).
  EXPECT_GT(packets.back().pts, 10000000);
  EXPECT_NEAR(static_cast<double>(packets.back().pts),
              10e6 + (40.0 * 1152 - 1024) * 1e6 / rate - 2 * 1024 * 1e6 / rate, 2 * 1024 * 1e6 / rate);
}

// Everything the encoder holds back once the end of the input is told.
void EndInput(CFFmpegEncoder& encoder, AudioFrame& audio, std::vector<AacPacket>* out) {
  ASSERT_EQ(encoder.Encode(&audio.frame, nullptr, 0, QOR_END_OF_INPUT_PTS), 0);
  while (audio.frame.size2 > 0) {
    out->push_back({std::vector<uint8_t>(audio.frame.data2, audio.frame.data2 + audio.frame.size2), audio.frame.pts});
    ASSERT_EQ(encoder.Encode(&audio.frame, nullptr, 0, 0), 0);
  }
}

// Played to its end, then sought back and played again (the file player
// keeps its components at the end of a file): each run comes out whole, on
// its own timeline, and decodes.
TEST(QorEncoder, InputAfterItsEndStartsAfresh) {
  const int rate = 44100;
  CFFmpegEncoder encoder;
  QorDecoderConfig config = EncoderConfig(1, rate);
  ASSERT_EQ(encoder.Init(&config), 0);
  AudioFrame audio(static_cast<size_t>(rate) * 2);
  std::vector<int16_t> block(1152, 3000);
  std::vector<AacPacket> runs[2];
  for (std::vector<AacPacket>& packets : runs) {
    for (int k = 0; k < 20; ++k)
      EncodeBlock(encoder, audio, reinterpret_cast<const uint8_t*>(block.data()), 1152 * 2,
                  int64_t{1152} * k * 1000000 / rate, &packets);
    EndInput(encoder, audio, &packets);
    // 20 x 1152 samples after 1024 of priming, the last frame padded.
    EXPECT_EQ(packets.size(), (20u * 1152 + 1024 + 1023) / 1024);
    EXPECT_NEAR(packets.front().pts, -1024 * 1e6 / rate, 1) << "the priming is before the first sample";
    // Told twice, the end gives nothing more.
    ASSERT_EQ(encoder.Encode(&audio.frame, nullptr, 0, QOR_END_OF_INPUT_PTS), 0);
    EXPECT_EQ(audio.frame.size2, 0);
  }
  qortest::TempDir dir("aac_again");
  std::string out = dir / "out.aac";
  std::vector<AacPacket> both = runs[0];
  both.insert(both.end(), runs[1].begin(), runs[1].end());
  WriteAdts(out, both, rate, 2);
  EXPECT_EQ(DecodeStereo(out).size(), both.size() * 1024 * 2);
}

struct SourceCase {
  const char* name;
  const char* file;
  std::vector<std::string> args;
  int blockSamples;  // what the decoder hands over per packet
};

class QorEncoderSources : public ::testing::TestWithParam<SourceCase> {};

// Decoded as the audio thread decodes (reader, FFmpeg decoder into a PCM
// record) and re-encoded block by block: the AAC keeps the source's length.
TEST_P(QorEncoderSources, KeepsTheDurationOfTheSource) {
  const SourceCase& c = GetParam();
  qortest_log::LogCapture log(std::string("encoder_source_") + c.name);
  std::string path = qortest::MediaFixture(c.file, c.args);
  ASSERT_FALSE(path.empty());
  std::vector<QorStreamInfo> streams;
  int openCode = 0;
  std::vector<qorinput::ReadPacket> read = qorinput::ReadAll(path, &streams, &openCode);
  ASSERT_EQ(openCode, 0);
  int audioIndex = -1;
  for (size_t i = 0; i < streams.size(); ++i)
    if (streams[i].type == QOR_STREAM_AUDIO) audioIndex = static_cast<int>(i);
  ASSERT_GE(audioIndex, 0);
  const QorStreamInfo& info = streams[static_cast<size_t>(audioIndex)];

  CFFmpegDecoder decoder;
  QorDecoderConfig decoderConfig;
  decoderConfig.streamType = QOR_STREAM_AUDIO;
  decoderConfig.codecId = info.codecId;
  decoderConfig.channels = info.channels;
  decoderConfig.samplerate = info.samplerate;
  decoderConfig.bits = info.bits;
  decoderConfig.format = QOR_FRAME_PCM_S16;
  decoderConfig.extradata = info.extradata;
  decoderConfig.extradataSize = info.extradataSize;
  ASSERT_EQ(decoder.Init(&decoderConfig), 0);
  CFFmpegEncoder encoder;
  QorDecoderConfig encoderConfig = EncoderConfig(info.channels, info.samplerate);
  ASSERT_EQ(encoder.Init(&encoderConfig), 0);

  AudioFrame audio(static_cast<size_t>(info.channels) * info.samplerate * 2);
  std::vector<AacPacket> packets;
  int64_t decodedSamples = 0;
  int blocks = 0;
  for (const qorinput::ReadPacket& p : read) {
    if (p.streamIndex != audioIndex) continue;
    audio.frame.size = 0;
    ASSERT_EQ(decoder.Decode(&audio.frame, p.bytes.data(), static_cast<int>(p.bytes.size()), p.pts), 0);
    if (audio.frame.size <= 0) continue;
    int blockSamples = audio.frame.size / static_cast<int>(info.channels * 2);
    EXPECT_EQ(blockSamples, c.blockSamples);
    decodedSamples += blockSamples;
    ++blocks;
    EncodeBlock(encoder, audio, audio.frame.data, audio.frame.size, p.pts, &packets);
  }
  // The end of the input, as the audio thread tells it.
  EndInput(encoder, audio, &packets);
  // Encoding only the first 1024 samples of each block would lose 1/9 of an
  // MP3 and 1/3 of an AC3 stream, and an encoder never told the end keeps its
  // last frames. Every sample comes out, after the encoder's 1024 samples of
  // priming and before the padding of the last frame.
  const int64_t covered = static_cast<int64_t>(packets.size()) * 1024 - 1024;
  EXPECT_GE(covered, decodedSamples);
  EXPECT_LT(covered, decodedSamples + 1024);
  for (size_t i = 1; i < packets.size(); ++i)
    ASSERT_NEAR(packets[i].pts - packets[i - 1].pts, 1024 * 1e6 / info.samplerate, 1) << "packet " << i;
  // A line at INFO for a block's first packet; the packets it made after the
  // first (an AC3 block makes one and a half) come without one.
  size_t infoLines = 0;
  std::istringstream lines(log.Text());
  for (std::string line; std::getline(lines, line);)
    if (line.find("encodeAAC success") != std::string::npos && line.find("][INFO][") != std::string::npos) ++infoLines;
  EXPECT_LE(infoLines, static_cast<size_t>(blocks));

  qortest::TempDir dir("aac_source");
  std::string out = dir / "out.aac";
  WriteAdts(out, packets, static_cast<int>(info.samplerate), 2);
  Json::Value probe = Probe(out, {"-show_streams", "-count_packets"});
  ASSERT_EQ(probe["streams"].size(), 1u);
  EXPECT_EQ(probe["streams"][0]["channels"].asInt(), 2);
  EXPECT_EQ(probe["streams"][0]["nb_read_packets"].asString(), std::to_string(packets.size()));
  Json::Value source = Probe(path, {"-show_streams", "-select_streams", "a:0"});
  double sourceSeconds = std::stod(source["streams"][0]["duration"].asString());
  double aacSeconds = static_cast<double>(packets.size()) * 1024 / info.samplerate;
  EXPECT_NEAR(aacSeconds, sourceSeconds, 2.0 * 1024 / info.samplerate + static_cast<double>(c.blockSamples) /
                                                                          info.samplerate);
}

const SourceCase kSources[] = {
    {"Mp3Mono44100", "enc_mp3_mono.mp3",
     {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=6", "-c:a", "libmp3lame", "-ac", "1"},
     1152},
    {"Ac3Stereo48000", "enc_ac3_stereo.ac3",
     {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=6", "-ac", "2", "-c:a", "ac3"},
     1536},
    {"Ac3FiveOne48000", "enc_ac3_51.ac3",
     {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=6", "-af",
      "aformat=channel_layouts=5.1", "-c:a", "ac3"},
     1536},
};
INSTANTIATE_TEST_SUITE_P(Cases, QorEncoderSources, ::testing::ValuesIn(kSources),
                         [](const ::testing::TestParamInfo<SourceCase>& info) { return info.param.name; });

TEST(QorEncoder, CallsThatDoNothing) {
  qortest_log::LogCapture log("encoder_edges");
  CFFmpegEncoder encoder;
  EXPECT_EQ(encoder.Encode(nullptr, nullptr, 0, 0), 1);

  // The first block only fills the encoder: no packet yet.
  QorDecoderConfig stereo = EncoderConfig(2, 48000);
  ASSERT_EQ(encoder.Init(&stereo), 0);
  AudioFrame audio(48000 * 4);
  std::vector<int16_t> silence(2048, 0);
  ASSERT_EQ(encoder.Encode(&audio.frame, reinterpret_cast<const uint8_t*>(silence.data()), 4096, 0), 0);
  EXPECT_EQ(audio.frame.size2, 0);
  EXPECT_EQ(encoder.Encode(nullptr, reinterpret_cast<const uint8_t*>(silence.data()), 4096, 0), 1);
  // A null pcm with nothing waiting hands out nothing.
  audio.frame.size2 = 77;
  EXPECT_EQ(encoder.Encode(&audio.frame, nullptr, 0, 0), 0);
  EXPECT_EQ(audio.frame.size2, 0);
  encoder.Close();

  // A video configuration: nothing is encoded.
  CFFmpegEncoder video;
  QorDecoderConfig config;
  config.streamType = QOR_STREAM_VIDEO;
  config.codecId = QOR_DECODER_ID_AAC;
  video.Init(&config);
  audio.frame.size2 = 55;
  EXPECT_EQ(video.Encode(&audio.frame, reinterpret_cast<const uint8_t*>(silence.data()), 4096, 0), 0);
  EXPECT_EQ(audio.frame.size2, 55);

  // A rate AAC does not have, and a codec that is not AAC.
  CFFmpegEncoder oddRate;
  QorDecoderConfig odd = EncoderConfig(2, 12345);
  EXPECT_LT(oddRate.Init(&odd), 0);
  CFFmpegEncoder notAac;
  QorDecoderConfig mp3 = EncoderConfig(2, 44100);
  mp3.codecId = 7;
  EXPECT_EQ(notAac.Init(&mp3), -1);
  bool openLine = false, idLine = false;
  for (const std::string& line : log.Messages()) {
    openLine |= line.find("codec open failed:") != std::string::npos;
    idLine |= line.find("can't support encoder id: 7") != std::string::npos;
  }
  EXPECT_TRUE(openLine);
  EXPECT_TRUE(idLine);
}

TEST(QorEncoder, FactoryMakesTheAacEncoderForTypeZeroOnly) {
  std::unique_ptr<IQorEncoder> encoder(CEncoderFactory::CreateEncoderByType(0));
  ASSERT_NE(encoder, nullptr);
  EXPECT_NE(dynamic_cast<CFFmpegEncoder*>(encoder.get()), nullptr);
  for (int type : {1, 2, 3, 4, 9}) EXPECT_EQ(CEncoderFactory::CreateEncoderByType(type), nullptr) << type;
}

}  // namespace
