// Cost of the AAC re-encoding per second of audio beside the ffmpeg command
// line encoding the same input.
//
//   qorreceiver_encoder_bench [media folder]
//
// The input is 120 s of mono 44.1 kHz audio (a sweep over noise: the case
// for which the player re-encodes, a stream that is not stereo), made by the
// ffmpeg command line into the folder on first use (default
// ./encoder_bench_media) as a WAV file and as raw 16-bit PCM.
// CFFmpegEncoder takes the PCM in 1152-sample blocks (an MP3 decoder's) as
// the audio thread hands them over; the reference is
//   ffmpeg -i in.wav -c:a aac -b:a 131072 -ac 2 -f null -
// timed as a whole process (its start and the WAV read are small beside two
// minutes of encoding). Each figure is the best of 3 runs.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_process.h"
#include "encoder/ffmpeg_encoder.h"
#include "tamrel_logger.h"

namespace {

constexpr int kRate = 44100;
constexpr int kSeconds = 120;
constexpr int kBlock = 1152;

using qorbench::Exists;
using qorbench::RunCommand;
using qorbench::Seconds;

// Encodes the whole PCM; the number of AAC packets handed out, or -1.
int EncodeAll(const std::vector<int16_t>& pcm) {
  CFFmpegEncoder encoder;
  QorDecoderConfig config;
  config.streamType = QOR_STREAM_AUDIO;
  config.codecId = QOR_DECODER_ID_AAC;
  config.channels = 1;
  config.samplerate = kRate;
  config.bits = 16;
  config.bitRate = 131072;
  config.format = QOR_FRAME_PCM_S16;
  if (encoder.Init(&config) != 0) return -1;
  std::vector<uint8_t> aac(CFFmpegEncoder::kMaxPacketBytes);
  QorFrame frame;
  frame.format = QOR_FRAME_PCM_S16;
  frame.data2 = aac.data();
  int packets = 0;
  for (size_t at = 0; at < pcm.size(); at += kBlock) {
    size_t n = std::min<size_t>(kBlock, pcm.size() - at);
    int64_t pts = static_cast<int64_t>(at) * 1000000 / kRate;
    if (encoder.Encode(&frame, reinterpret_cast<const uint8_t*>(pcm.data() + at), static_cast<int>(n * 2), pts) < 0)
      return -1;
    while (frame.size2 > 0) {
      ++packets;
      encoder.Encode(&frame, nullptr, 0, 0);
    }
  }
  encoder.Close();
  return packets;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "encoder_bench_media";
  ::mkdir(dir.c_str(), 0755);
  std::string wav = dir + "/mono_120s.wav";
  std::string raw = dir + "/mono_120s.s16";
  const std::string source = "aevalsrc=0.4*sin(2*PI*(200+50*t)*t)+0.05*(random(0)-0.5):s=" + std::to_string(kRate) +
                             ":d=" + std::to_string(kSeconds);
  if (!Exists(wav) && RunCommand({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-c:a", "pcm_s16le",
                                  wav}) != 0) {
    std::fprintf(stderr, "could not make %s\n", wav.c_str());
    return 1;
  }
  if (!Exists(raw) && RunCommand({"ffmpeg", "-v", "error", "-y", "-i", wav, "-f", "s16le", raw}) != 0) {
    std::fprintf(stderr, "could not make %s\n", raw.c_str());
    return 1;
  }
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> pcm(bytes.size() / 2);
  std::copy(bytes.begin(), bytes.begin() + static_cast<long>(pcm.size() * 2), reinterpret_cast<char*>(pcm.data()));
  const double audioSeconds = static_cast<double>(pcm.size()) / kRate;

  tamrel_logger_set_level(TAMREL_LOG_ERROR);
  double ours = 1e9, reference = 1e9;
  int packets = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto t0 = std::chrono::steady_clock::now();
    packets = EncodeAll(pcm);
    ours = std::min(ours, Seconds(std::chrono::steady_clock::now() - t0));
    if (packets < 0) {
      std::fprintf(stderr, "encoder failed\n");
      return 1;
    }
    t0 = std::chrono::steady_clock::now();
    if (RunCommand({"ffmpeg", "-v", "error", "-i", wav, "-c:a", "aac", "-b:a", "131072", "-ac", "2", "-f", "null",
                    "-"}) != 0) {
      std::fprintf(stderr, "ffmpeg failed\n");
      return 1;
    }
    reference = std::min(reference, Seconds(std::chrono::steady_clock::now() - t0));
  }
  std::printf("AAC re-encoding of %.0f s of mono 44.1 kHz audio to stereo at 128 kbit/s, best of 3\n", audioSeconds);
  std::printf("  CFFmpegEncoder (1152-sample blocks)  %7.2f ms per second of audio  (%d packets)\n",
              ours * 1000 / audioSeconds, packets);
  std::printf("  ffmpeg -c:a aac                      %7.2f ms per second of audio\n",
              reference * 1000 / audioSeconds);
  std::printf("  ratio CFFmpegEncoder / ffmpeg: %.2f\n", ours / reference);
  return 0;
}
