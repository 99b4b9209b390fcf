// Derives MP4 fixtures from files the ffmpeg command line made, by rewriting
// top-level boxes only (chunk offsets stay valid, so ffprobe, mediainfo and
// exiftool still read the results):
//   widen-mdat  <src> <out>        "free"(8) + "mdat" become one mdat with a
//                                  64-bit size (the header ffmpeg writes past 4 GiB)
//   sparse-4g   <src> <out>        the same, with the mdat grown by a hole so that
//                                  moov starts past 4 GiB (a sparse file)
//   vendor-udta <src> <model> <firmware> <out>
//                                  moov's udta replaced by the camera's 68-byte
//                                  vendor udta box, appended as moov's last child
//   add-firm    <src> <text> <out> a "FIRM" box with the text appended to moov's udta
// The source must end with moov (ffmpeg's default layout).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Box {
  std::string type;
  std::string payload;  // content after an 8-byte header
};

uint32_t Be32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

std::string PutBe32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = char(v >> (24 - 8 * i));
  return s;
}

std::string PutBe64(uint64_t v) { return PutBe32(uint32_t(v >> 32)) + PutBe32(uint32_t(v)); }

std::string Serialize(const Box& b) { return PutBe32(uint32_t(8 + b.payload.size())) + b.type + b.payload; }

bool Parse(const std::string& bytes, std::vector<Box>& out) {
  size_t pos = 0;
  while (pos + 8 <= bytes.size()) {
    uint32_t size = Be32(bytes, pos);
    if (size < 8 || pos + size > bytes.size()) return false;
    out.push_back({bytes.substr(pos + 4, 4), bytes.substr(pos + 8, size - 8)});
    pos += size;
  }
  return pos == bytes.size();
}

std::string ReadAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WriteAll(const char* path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return bool(out);
}

int Fail(const char* why) {
  std::fprintf(stderr, "mkfixture: %s\n", why);
  return 1;
}

// ftyp, free (8 bytes), mdat, moov: the layout of ffmpeg's default MP4 output.
bool SplitDefaultLayout(const std::vector<Box>& top) {
  return top.size() == 4 && top[0].type == "ftyp" && top[1].type == "free" && top[1].payload.empty() &&
         top[2].type == "mdat" && top[3].type == "moov";
}

// Writes ftyp, a 64-bit mdat of `mdatSize` bytes holding the original
// payload (then a hole), and moov.
int WriteWideMdat(const std::vector<Box>& top, uint64_t mdatSize, const char* outPath) {
  std::string head = Serialize(top[0]) + PutBe32(1) + "mdat" + PutBe64(mdatSize) + top[2].payload;
  int fd = ::open(outPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return Fail("cannot create output");
  bool ok = ::write(fd, head.data(), head.size()) == ssize_t(head.size());
  std::string moov = Serialize(top[3]);
  off_t moovAt = off_t(Serialize(top[0]).size() + mdatSize);
  ok = ok && ::pwrite(fd, moov.data(), moov.size(), moovAt) == ssize_t(moov.size());
  ok = (::close(fd) == 0) && ok;
  return ok ? 0 : Fail("write failed");
}

int ReplaceMoov(std::vector<Box>& top, const Box& moov, const char* outPath) {
  top.back() = moov;
  std::string out;
  for (const auto& b : top) out += Serialize(b);
  return WriteAll(outPath, out) ? 0 : Fail("write failed");
}

std::string VendorUdtaContent(const std::string& model, const std::string& firmware) {
  std::string c;
  c += PutBe32(20) + "\xA9mak" + std::string("\x00\x08\x00\x00", 4) + std::string("Tovanel\0", 8);
  c += PutBe32(22) + "\xA9mod" + std::string("\x00\x0A\x00\x00", 4) + model.substr(0, 9);
  c.resize(c.size() + 10 - std::min<size_t>(model.size(), 9), '\0');
  c += PutBe32(18) + "FIRM" + firmware.substr(0, 9);
  c.resize(60, '\0');
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Fail("usage: mkfixture <mode> <src> [args] <out>");
  const std::string mode = argv[1];
  std::vector<Box> top;
  if (!Parse(ReadAll(argv[2]), top) || top.empty()) return Fail("source is not a plain box sequence");
  const char* outPath = argv[argc - 1];

  if (mode == "widen-mdat" || mode == "sparse-4g") {
    if (!SplitDefaultLayout(top)) return Fail("source is not ftyp, free, mdat, moov");
    uint64_t mdatSize = 16 + top[2].payload.size();
    if (mode == "sparse-4g") mdatSize = (uint64_t(1) << 32) + 4096 - Serialize(top[0]).size();
    return WriteWideMdat(top, mdatSize, outPath);
  }

  if (top.back().type != "moov") return Fail("moov is not the last box");
  std::vector<Box> children;
  if (!Parse(top.back().payload, children)) return Fail("moov children unreadable");
  Box moov{"moov", ""};
  if (mode == "vendor-udta" && argc == 6) {
    for (const auto& c : children)
      if (c.type != "udta") moov.payload += Serialize(c);
    moov.payload += Serialize(Box{"udta", VendorUdtaContent(argv[3], argv[4])});
    return ReplaceMoov(top, moov, outPath);
  }
  if (mode == "add-firm" && argc == 5) {
    bool added = false;
    for (auto c : children) {
      if (c.type == "udta" && !added) {
        c.payload += Serialize(Box{"FIRM", argv[3]});
        added = true;
      }
      moov.payload += Serialize(c);
    }
    if (!added) return Fail("moov has no udta");
    return ReplaceMoov(top, moov, outPath);
  }
  return Fail("unknown mode or wrong arguments");
}
