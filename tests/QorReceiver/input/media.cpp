/*
 * Support for the input tests. Clip turns a lavfi test pattern, with an optional 440 Hz sine
 * track, into a cached media file; Probe runs ffprobe and parses its JSON. ReadAll drains a URL
 * through CQorFFReader into owned packets, and Md5Hex hands off to the shared hash helper.
 */
#include "media.h"

#include <gtest/gtest.h>

#include <memory>

#include "md5_hex.h"
#include "qortest/fixtures.h"
#include "qortest/process.h"
#include "reader/ff_reader.h"

namespace qorinput {

std::string Clip(const std::string& name, const std::string& size, int rate, double seconds,
                 const std::vector<std::string>& videoArgs, const std::vector<std::string>& audioArgs,
                 const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   "testsrc2=size=" + size + ":rate=" + std::to_string(rate) +
                                       ":duration=" + std::to_string(seconds)};
  // The sine source becomes a second input only when audio arguments are given.
  if (!audioArgs.empty()) {
    args.insert(args.end(), {"-f", "lavfi", "-i",
                             "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds)});
  }
  args.insert(args.end(), videoArgs.begin(), videoArgs.end());
  // With no audio arguments, "-an" keeps the output video-only.
  if (audioArgs.empty()) {
    args.push_back("-an");
  } else {
    args.insert(args.end(), audioArgs.begin(), audioArgs.end());
  }
  args.insert(args.end(), extra.begin(), extra.end());
  return qortest::MediaFixture(name, args);
}

Json::Value Probe(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error", "-of", "json"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(path);
  qortest::RunResult run = qortest::Run(argv);
  Json::Value root;
  // On failure, ADD_FAILURE records a nonfatal error and a null Json value comes back.
  if (run.exitCode != 0) {
    ADD_FAILURE() << "ffprobe failed: " << run.err;
    return root;
  }
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  if (!reader->parse(run.out.data(), run.out.data() + run.out.size(), &root, &errors)) {
    ADD_FAILURE() << "ffprobe output: " << errors;
  }
  return root;
}

std::vector<ReadPacket> ReadAll(const std::string& url, std::vector<QorStreamInfo>* streams, int* openCode,
                                int* lastCode) {
  std::vector<ReadPacket> out;
  CQorFFReader reader;
  int r = reader.Open(url.c_str(), 10);
  // The open code is stored before the early return, so callers can tell a failed open from an
  // empty stream.
  if (openCode) *openCode = r;
  if (r < 0) {
    reader.Close();
    return out;
  }
  if (streams) {
    streams->clear();
    for (int i = 0; i < reader.GetStreamCount(); ++i) {
      QorStreamInfo info;
      reader.GetStreamInfo(&info, i);
      streams->push_back(info);
    }
  }
  // One packet is reused for every read, so each payload is copied into the vector.
  QorPacket* packet = CreatePacket();
  // Reading stops at the first nonzero code, which is handed back through lastCode.
  while ((r = reader.Read(packet)) == 0) {
    out.push_back({packet->streamIndex, packet->keyFrame != 0, packet->pts,
                   std::vector<uint8_t>(packet->data, packet->data + packet->size)});
  }
  if (lastCode) *lastCode = r;
  DeletePacket(packet);
  reader.Close();
  return out;
}

std::string Md5Hex(const uint8_t* data, size_t size) { return qortest_md5::Md5Hex(data, size); }

}  // namespace qorinput
