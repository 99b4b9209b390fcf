// Test-side helpers: generated media, a small box editor of its own (to
// splice boxes into ffmpeg-made files and to inspect results independently
// of the library), stdout capture and the oracles' command lines.
#pragma once
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qortest/env.h"
#include "qortest/fixtures.h"
#include "qortest/process.h"
#include "qortest/tempdir.h"

namespace gmtest {

// ---- generated media (cached in the build tree)

// H.264 + AAC in MOV: moov last, a "wide" box before mdat, mp4a version 1 with wave.
inline std::string MovMoovLast() {
  return qortest::MediaFixture("gm_moov_last.mov",
                               {"-f", "lavfi", "-i", "testsrc2=size=160x96:rate=15:duration=1", "-f", "lavfi", "-i",
                                "sine=sample_rate=48000:duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
                                "aac", "-shortest"});
}

// H.264 + AAC MP4 with moov in front (ISO meta full box in udta).
inline std::string Mp4Faststart() {
  return qortest::MediaFixture("gm_faststart.mp4",
                               {"-f", "lavfi", "-i", "testsrc2=size=160x96:rate=15:duration=1", "-f", "lavfi", "-i",
                                "sine=sample_rate=48000:duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
                                "aac", "-shortest", "-movflags", "+faststart"});
}

// H.264 + AAC MP4 with moov last.
inline std::string Mp4MoovLast() {
  return qortest::MediaFixture("gm_moov_last.mp4",
                               {"-f", "lavfi", "-i", "testsrc2=size=160x96:rate=15:duration=1", "-f", "lavfi", "-i",
                                "sine=sample_rate=48000:duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
                                "aac", "-shortest"});
}

// H.264 + AAC, 3 s with a key frame every second, written by ffmpeg's
// fragmenting muxer with the given options (one fragment per key frame).
inline std::string Fragmented(const std::string& name, const std::vector<std::string>& muxOptions) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=160x96:rate=15:duration=3", "-f", "lavfi", "-i",
                                   "sine=sample_rate=48000:duration=3", "-c:v", "libx264", "-g", "15", "-pix_fmt",
                                   "yuv420p", "-c:a", "aac", "-shortest"};
  args.insert(args.end(), muxOptions.begin(), muxOptions.end());
  return qortest::MediaFixture(name, args);
}

// Two video tracks and one audio track, moov in front.
inline std::string Mp4TwoVideo() {
  return qortest::MediaFixture(
      "gm_two_video.mp4",
      {"-f", "lavfi", "-i", "testsrc2=size=160x96:rate=15:duration=1", "-f", "lavfi", "-i",
       "sine=sample_rate=48000:duration=1", "-f", "lavfi", "-i", "smptebars=size=128x96:rate=15:duration=1", "-map",
       "0:v", "-map", "1:a", "-map", "2:v", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
       "-movflags", "+faststart"});
}

// ---- bytes

inline uint32_t Be32(const std::string& b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}
inline uint64_t Be64(const std::string& b, size_t at) { return (uint64_t(Be32(b, at)) << 32) | Be32(b, at + 4); }
inline std::string PutBe32(uint32_t v) {
  std::string s(4, 0);
  for (int i = 0; i < 4; ++i) s[i] = char(v >> (24 - 8 * i));
  return s;
}
inline std::string PutBe64(uint64_t v) { return PutBe32(uint32_t(v >> 32)) + PutBe32(uint32_t(v)); }

// ---- an independent box tree for test edits and inspection

struct TBox {
  std::string type;
  bool large = false;       // 16-byte header
  bool container = false;
  std::string padding;      // container: bytes before the first child
  std::string payload;      // leaf: content
  std::vector<TBox> children;

  uint64_t Size() const {
    uint64_t n = (large ? 16 : 8);
    if (!container) return n + payload.size();
    n += padding.size();
    for (const auto& c : children) n += c.Size();
    return n;
  }
  std::string Bytes() const {
    std::string out;
    uint64_t size = Size();
    out += large ? PutBe32(1) + type + PutBe64(size) : PutBe32(uint32_t(size)) + type;
    if (!container) return out + payload;
    out += padding;
    for (const auto& c : children) out += c.Bytes();
    return out;
  }
  std::vector<TBox*> All(const std::string& t) {
    std::vector<TBox*> found;
    for (auto& c : children) {
      if (c.type == t) found.push_back(&c);
      auto deeper = c.All(t);
      found.insert(found.end(), deeper.begin(), deeper.end());
    }
    return found;
  }
  TBox* Child(const std::string& t) {
    for (auto& c : children)
      if (c.type == t) return &c;
    return nullptr;
  }
};

inline bool IsSoundEntry(const std::string& t) {
  static const char* kNames[] = {"NONE", "raw ", "twos", "sowt", "fl32", "fl64",
                                 "in24", "in32", "ulaw", "alaw", "lpcm", "mp4a"};
  for (auto* n : kNames)
    if (t == n) return true;
  return false;
}

inline bool ParseBoxes(const std::string& b, uint64_t pos, uint64_t end, std::vector<TBox>& out) {
  static const char* kContainers[] = {"moov", "trak", "mdia", "minf", "stbl", "stsd", "udta", "meta",
                                      "wave", "edts", "dinf", "moof", "traf", "mfra"};
  while (pos < end) {
    if (end - pos < 8) return false;
    TBox box;
    uint64_t size = Be32(b, pos);
    box.type = b.substr(pos + 4, 4);
    uint64_t h = 8;
    if (size == 1) {
      size = Be64(b, pos + 8);
      h = 16;
      box.large = true;
    }
    if (size < h || size > end - pos) return false;
    bool container = false;
    for (auto* n : kContainers)
      if (box.type == n) container = true;
    if (IsSoundEntry(box.type) && size != 12) container = true;
    if (!container) {
      box.payload = b.substr(pos + h, size - h);
    } else {
      box.container = true;
      uint64_t pad = 0;
      if (box.type == "stsd") pad = 8;
      if (IsSoundEntry(box.type)) {
        int v = (uint8_t(b[pos + h + 8]) << 8) | uint8_t(b[pos + h + 9]);
        pad = v == 0 ? 28 : v == 1 ? 44 : v == 2 ? 64 : 0;
      }
      if (box.type == "meta" && Be32(b, pos + h) == 0) pad = 4;
      box.padding = b.substr(pos + h, pad);
      if (!ParseBoxes(b, pos + h + pad, pos + size, box.children)) return false;
    }
    out.push_back(std::move(box));
    pos += size;
  }
  return true;
}

struct TFile {
  std::vector<TBox> top;
  bool Load(const std::string& bytes) {
    top.clear();
    return ParseBoxes(bytes, 0, bytes.size(), top);
  }
  std::string Bytes() const {
    std::string out;
    for (const auto& b : top) out += b.Bytes();
    return out;
  }
  TBox* Top(const std::string& t) {
    for (auto& b : top)
      if (b.type == t) return &b;
    return nullptr;
  }
};

inline std::string HandlerOf(TBox& trak) {
  TBox* mdia = trak.Child("mdia");
  TBox* hdlr = mdia ? mdia->Child("hdlr") : nullptr;
  return hdlr && hdlr->payload.size() >= 12 ? hdlr->payload.substr(8, 4) : "";
}

// ---- stdout capture (the library prints its diagnostics there)

inline std::string CaptureStdout(const std::function<void()>& fn) {
  std::fflush(stdout);
  char name[] = "/tmp/gm_stdout_XXXXXX";
  int tmp = mkstemp(name);
  int saved = dup(1);
  dup2(tmp, 1);
  fn();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(tmp);
  std::string text = qortest::ReadFile(name);
  unlink(name);
  return text;
}

// ---- oracles

inline std::string Framemd5(const std::string& path) {
  auto r = qortest::Run({"ffmpeg", "-v", "error", "-i", path, "-f", "framemd5", "-"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

// framemd5 of every stream; inputOptions go before -i (a decryption key, a
// seek, the index to seek with). Any line on standard error fails the test:
// a file whose offsets went wrong decodes with errors, not with a refusal.
inline std::string AllStreamsFramemd5(const std::string& path, const std::vector<std::string>& inputOptions = {}) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error"};
  argv.insert(argv.end(), inputOptions.begin(), inputOptions.end());
  argv.insert(argv.end(), {"-i", path, "-map", "0", "-f", "framemd5", "-"});
  auto r = qortest::Run(argv);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "") << path;
  return r.out;
}

inline std::string Ffprobe(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = qortest::Run(argv);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

inline std::vector<long long> PacketPositions(const std::string& path) {
  std::string out = Ffprobe({"-show_entries", "packet=pos", "-of", "csv=p=0", path});
  std::vector<long long> pos;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(start, nl - start);
    if (!line.empty()) pos.push_back(std::stoll(line));
    start = nl + 1;
  }
  return pos;
}

// Names in a folder, "." and ".." left out (what an injection left beside
// its file).
inline std::vector<std::string> FolderEntries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

inline std::string Copy(const std::string& from, const std::string& to) {
  std::string bytes = qortest::ReadFile(from);
  EXPECT_FALSE(bytes.empty()) << from;
  EXPECT_TRUE(qortest::WriteFile(to, bytes));
  return to;
}

}  // namespace gmtest
