// A software Media SDK runtime for machines without Intel graphics: the
// library the Media SDK dispatcher loads as "libmfx-gen.so.1.2" when
// INTEL_MEDIA_RUNTIME=ONEVPL (or when it finds no Intel device), so the
// library search path decides whether a process gets it. (The Windows
// tests build it as "libmfxhw64.dll", the name qordecode loads there.) It exports the
// whole function table the dispatcher resolves (a missing name makes
// MFXInit fail with MFX_ERR_UNSUPPORTED) and decodes H.264 and HEVC with
// FFmpeg into the caller's NV12 surfaces, in system memory or through the
// frame allocator the caller set (the video-memory road).
//
// Behaviour follows what clients of the real runtime rely on: the
// bitstream is taken in as it arrives; a picture's time stamp is the one the
// bitstream carried when the picture's first slice came in; output is in
// display order, one picture per call; MFX_ERR_MORE_DATA while nothing is
// ready; a null bitstream drains; surfaces kept as references stay Locked.
//
// Faults for tests come from QOR_FAKE_MFX, read when a session opens: a
// comma-separated list of key=value pairs.
//   busy=N          every Nth DecodeFrameAsync answers MFX_WRN_DEVICE_BUSY (1: always)
//   more_surface=N  every Nth picture first asks for another work surface
//   corrupt=N       the Nth access unit fails with MFX_ERR_UNDEFINED_BEHAVIOR and is lost
//   sync_fail=N     the Nth SyncOperation fails with MFX_ERR_DEVICE_FAILED
//   suggest=N       NumFrameSuggested and NumFrameMin of QueryIOSurf (default 4)
//   hold=N          output surfaces kept Locked as references (default 2)
//   impl=software   QueryIMPL answers MFX_IMPL_SOFTWARE whatever was asked
//   init=fail       MFXInitEx fails with MFX_ERR_UNSUPPORTED
//   decode_init=S   MFXVideoDECODE_Init answers status S
//   query_iosurf=S  MFXVideoDECODE_QueryIOSurf answers status S
//   crop=X:Y:W:H    every output surface reports this crop rectangle
//   hold_tail=1     an access unit whose end has not arrived stays in the
//                   caller's bitstream until it does (or the caller marks
//                   the data complete or the end of the stream)
//   burst=N         decoded pictures are held back until N are ready, then
//                   handed out one per call without waiting for input
//   threads=N       FFmpeg decoding threads (default 1)
//   trace=1         every call is printed to standard error
#include <mfx/mfxvideo.h>
#include <mfx/mfxplugin.h>
#include <mfx/mfxenc.h>
#include <mfx/mfxpak.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/macros.h>
#include <libavutil/version.h>
}

#ifdef _WIN32
#define FAKE_MFX_API extern "C" __declspec(dllexport)
#else
#define FAKE_MFX_API extern "C" __attribute__((visibility("default")))
#endif

namespace {

constexpr mfxU16 kApiMajor = 1;
constexpr mfxU16 kApiMinor = 35;

struct Faults {
  int busyEvery = 0;
  int moreSurfaceEvery = 0;
  int corruptUnit = 0;
  int syncFail = 0;
  int suggest = 4;
  int hold = 2;
  bool implSoftware = false;
  bool initFail = false;
  int decodeInitStatus = 0;
  int queryIoSurfStatus = 0;
  bool crop = false;
  int cropX = 0, cropY = 0, cropW = 0, cropH = 0;
  int threads = 1;
  bool holdTail = false;
  int burst = 0;
  bool trace = false;
};

Faults ReadFaults() {
  Faults f;
  const char* text = std::getenv("QOR_FAKE_MFX");
  if (!text) return f;
  std::string all(text);
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t end = all.find(',', pos);
    if (end == std::string::npos) end = all.size();
    std::string item = all.substr(pos, end - pos);
    pos = end + 1;
    size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string key = item.substr(0, eq);
    std::string value = item.substr(eq + 1);
    int n = std::atoi(value.c_str());
    if (key == "busy") f.busyEvery = n;
    else if (key == "more_surface") f.moreSurfaceEvery = n;
    else if (key == "corrupt") f.corruptUnit = n;
    else if (key == "sync_fail") f.syncFail = n;
    else if (key == "suggest") f.suggest = n;
    else if (key == "hold") f.hold = std::max(0, n);
    else if (key == "impl") f.implSoftware = value == "software";
    else if (key == "init") f.initFail = value == "fail";
    else if (key == "decode_init") f.decodeInitStatus = n;
    else if (key == "query_iosurf") f.queryIoSurfStatus = n;
    else if (key == "threads") f.threads = std::max(1, n);
    else if (key == "hold_tail") f.holdTail = n != 0;
    else if (key == "burst") f.burst = n;
    else if (key == "trace") f.trace = n != 0;
    else if (key == "crop") {
      f.crop = std::sscanf(value.c_str(), "%d:%d:%d:%d", &f.cropX, &f.cropY, &f.cropW, &f.cropH) == 4;
    }
  }
  return f;
}

// Whether the NAL unit whose header starts at `nal` (after its start code)
// can open an access unit, and for a slice whether it is the picture's first.
bool OpensAccessUnit(mfxU32 codec, const uint8_t* nal, size_t left, bool* slice) {
  *slice = false;
  if (codec == MFX_CODEC_HEVC) {
    if (left < 3) return false;
    int type = (nal[0] >> 1) & 0x3f;
    if (type <= 31) {
      *slice = true;
      return (nal[2] & 0x80) != 0;  // first_slice_segment_in_pic_flag
    }
    return type == 35 || (type >= 32 && type <= 34) || type == 39;  // AUD, VPS, SPS, PPS, prefix SEI
  }
  if (left < 2) return false;
  int type = nal[0] & 0x1f;
  if (type >= 1 && type <= 5) {
    *slice = true;
    return (nal[1] & 0x80) != 0;  // first_mb_in_slice 0
  }
  return type == 9 || (type >= 6 && type <= 8);  // AUD, SEI, SPS, PPS
}

// Offset of the first slice NAL unit in Annex-B bytes, or -1.
long FirstVclOffset(mfxU32 codec, const uint8_t* data, int size) {
  for (int i = 0; i + 3 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      bool slice = false;
      OpensAccessUnit(codec, data + i + 3, static_cast<size_t>(size - i - 3), &slice);
      if (slice) return i;
      i += 2;
    }
  }
  return -1;
}

AVCodecID CodecOf(mfxU32 codec) {
  if (codec == MFX_CODEC_AVC) return AV_CODEC_ID_H264;
  if (codec == MFX_CODEC_HEVC) return AV_CODEC_ID_HEVC;
  return AV_CODEC_ID_NONE;
}

mfxU16 Align16(int v) { return static_cast<mfxU16>((v + 15) & ~15); }

// FFmpeg, loaded when the first session opens rather than linked: the
// dispatcher looks the runtime's functions up in the runtime and the
// libraries it was linked with, and FFmpeg's libraries bring the dispatcher
// itself along (libavcodec links it); a name missing here would then be
// found in the dispatcher instead of making the runtime unusable.
struct FFmpegCalls {
#define FF_CALL(name) decltype(&::name) name = nullptr;
  FF_CALL(av_frame_alloc)
  FF_CALL(av_frame_free)
  FF_CALL(av_new_packet)
  FF_CALL(av_packet_alloc)
  FF_CALL(av_packet_free)
  FF_CALL(av_packet_unref)
  FF_CALL(av_parser_close)
  FF_CALL(av_parser_init)
  FF_CALL(av_parser_parse2)
  FF_CALL(avcodec_alloc_context3)
  FF_CALL(avcodec_find_decoder)
  FF_CALL(avcodec_flush_buffers)
  FF_CALL(avcodec_free_context)
  FF_CALL(avcodec_open2)
  FF_CALL(avcodec_receive_frame)
  FF_CALL(avcodec_send_packet)
#undef FF_CALL
  bool loaded = false;
};
FFmpegCalls g_ff;

bool LoadFFmpeg() {
  static std::once_flag once;
  std::call_once(once, [] {
#ifdef _WIN32
    // The package's FFmpeg DLLs carry the build's suffix (avutil-qor-57.dll).
    HMODULE util = LoadLibraryA("avutil" QOR_DLL_SUFFIX "-" AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR) ".dll");
    HMODULE codec = LoadLibraryA("avcodec" QOR_DLL_SUFFIX "-" AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR) ".dll");
    auto lookup = [](HMODULE lib, const char* name) { return reinterpret_cast<void*>(GetProcAddress(lib, name)); };
#else
    void* util = dlopen("libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
    void* codec = dlopen("libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
    auto lookup = [](void* lib, const char* name) { return dlsym(lib, name); };
#endif
    if (!util || !codec) return;
    bool all = true;
    auto find = [&](auto lib, const char* name, auto& slot) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(lookup(lib, name));
      all = all && slot;
    };
    find(util, "av_frame_alloc", g_ff.av_frame_alloc);
    find(util, "av_frame_free", g_ff.av_frame_free);
    find(codec, "av_new_packet", g_ff.av_new_packet);
    find(codec, "av_packet_alloc", g_ff.av_packet_alloc);
    find(codec, "av_packet_free", g_ff.av_packet_free);
    find(codec, "av_packet_unref", g_ff.av_packet_unref);
    find(codec, "av_parser_close", g_ff.av_parser_close);
    find(codec, "av_parser_init", g_ff.av_parser_init);
    find(codec, "av_parser_parse2", g_ff.av_parser_parse2);
    find(codec, "avcodec_alloc_context3", g_ff.avcodec_alloc_context3);
    find(codec, "avcodec_find_decoder", g_ff.avcodec_find_decoder);
    find(codec, "avcodec_flush_buffers", g_ff.avcodec_flush_buffers);
    find(codec, "avcodec_free_context", g_ff.avcodec_free_context);
    find(codec, "avcodec_open2", g_ff.avcodec_open2);
    find(codec, "avcodec_receive_frame", g_ff.avcodec_receive_frame);
    find(codec, "avcodec_send_packet", g_ff.avcodec_send_packet);
    g_ff.loaded = all;  // the libraries stay loaded for the life of the process
  });
  return g_ff.loaded;
}

}  // namespace

// A sync point names one decoded picture until it is synchronised.
struct _mfxSyncPoint {
  mfxFrameSurface1* surface = nullptr;
};

namespace {

// The decoder of a session: FFmpeg's parser splits the byte stream into
// access units, FFmpeg's decoder turns them into pictures in display order.
struct Decoder {
  mfxVideoParam par{};
  AVCodecContext* ctx = nullptr;
  AVCodecParserContext* parser = nullptr;
  AVPacket* pkt = nullptr;

  std::vector<uint8_t> pending;      // bytes taken from the bitstream, not parsed yet
  int64_t parsedEnd = 0;             // stream offset just behind what the parser has taken
  int64_t nextUnitStart = 0;         // stream offset of the next access unit the parser hands out
  struct Chunk {
    int64_t offset;                  // stream offset of the chunk's first byte
    mfxU64 timeStamp;                // the bitstream's TimeStamp when it came in
  };
  std::deque<Chunk> chunks;
  int64_t streamEnd = 0;             // stream offset behind the last byte taken in
  std::deque<AVFrame*> ready;        // decoded pictures in display order
  bool draining = false;             // end of input sent to FFmpeg
  std::deque<mfxFrameSurface1*> held;  // surfaces kept Locked as references
  std::set<_mfxSyncPoint*> syncPoints;

  long calls = 0, units = 0, pictures = 0, syncs = 0;
  long askedSurfaceFor = -1;  // picture count at the last more-surface fault
  bool releasing = false;      // a burst of held-back pictures is being handed out
  size_t heldTail = 0;         // bytes left in the caller's bitstream by the last call
  mfxU64 heldTailTs = 0;       // the time stamp they were first offered with
};

}  // namespace

struct _mfxSession {
  std::mutex lock;  // one call at a time per session; guards everything below
  mfxIMPL requested = 0;
  Faults faults;
  mfxPriority priority = MFX_PRIORITY_NORMAL;
  mfxFrameAllocator allocator{};
  bool hasAllocator = false;
  mfxHDL handles[8] = {};
  Decoder* decoder = nullptr;
  int versionQueries = 0;
};

namespace {

#define TRACE(session, ...)                       \
  do {                                            \
    if ((session)->faults.trace) {                \
      std::fprintf(stderr, "fake_mfx: " __VA_ARGS__); \
      std::fputc('\n', stderr);                   \
    }                                             \
  } while (0)

void ReleaseHeld(Decoder* d) {
  for (mfxFrameSurface1* s : d->held) {
    if (s->Data.Locked > 0) __atomic_fetch_sub(&s->Data.Locked, 1, __ATOMIC_RELEASE);
  }
  d->held.clear();
}

void Hold(Decoder* d, mfxFrameSurface1* s, int limit) {
  __atomic_fetch_add(&s->Data.Locked, 1, __ATOMIC_RELEASE);
  d->held.push_back(s);
  while (static_cast<int>(d->held.size()) > limit) {
    mfxFrameSurface1* old = d->held.front();
    d->held.pop_front();
    if (old->Data.Locked > 0) __atomic_fetch_sub(&old->Data.Locked, 1, __ATOMIC_RELEASE);
  }
}

void FreeReady(Decoder* d) {
  for (AVFrame* f : d->ready) g_ff.av_frame_free(&f);
  d->ready.clear();
}

void FreeSyncPoints(Decoder* d) {
  for (_mfxSyncPoint* p : d->syncPoints) delete p;
  d->syncPoints.clear();
}

bool OpenCodec(Decoder* d, mfxU32 codecId, int threads) {
  const AVCodec* codec = g_ff.avcodec_find_decoder(CodecOf(codecId));
  if (!codec) return false;
  d->ctx = g_ff.avcodec_alloc_context3(codec);
  d->parser = g_ff.av_parser_init(codec->id);
  d->pkt = g_ff.av_packet_alloc();
  if (!d->ctx || !d->parser || !d->pkt) return false;
  d->ctx->thread_count = threads;
  return g_ff.avcodec_open2(d->ctx, codec, nullptr) == 0;
}

void CloseCodec(Decoder* d) {
  if (d->parser) g_ff.av_parser_close(d->parser);
  d->parser = nullptr;
  g_ff.avcodec_free_context(&d->ctx);
  g_ff.av_packet_free(&d->pkt);
}

// Forgets all input and every picture in flight (Reset, and new data after a drain).
void Restart(Decoder* d) {
  FreeReady(d);
  if (d->ctx) g_ff.avcodec_flush_buffers(d->ctx);
  if (d->parser) {
    g_ff.av_parser_close(d->parser);
    d->parser = g_ff.av_parser_init(CodecOf(d->par.mfx.CodecId));
  }
  d->pending.clear();
  d->chunks.clear();
  d->parsedEnd = d->nextUnitStart = d->streamEnd = 0;
  d->heldTail = 0;
  d->releasing = false;
  d->draining = false;
}

mfxU64 TimeStampAt(Decoder* d, int64_t offset) {
  mfxU64 ts = MFX_TIMESTAMP_UNKNOWN;
  for (const Decoder::Chunk& c : d->chunks) {
    if (c.offset <= offset) ts = c.timeStamp;
    else break;
  }
  return ts;
}

void ReceivePictures(Decoder* d) {
  for (;;) {
    AVFrame* f = g_ff.av_frame_alloc();
    if (!f) return;
    if (g_ff.avcodec_receive_frame(d->ctx, f) < 0) {
      g_ff.av_frame_free(&f);
      return;
    }
    d->ready.push_back(f);
  }
}

// Hands one access unit to FFmpeg. Returns false when the corrupt fault drops it.
bool SendUnit(_mfxSession* s, Decoder* d, const uint8_t* data, int size) {
  int64_t start = d->nextUnitStart;
  d->nextUnitStart += size;
  ++d->units;
  long vcl = FirstVclOffset(d->par.mfx.CodecId, data, size);
  mfxU64 ts = TimeStampAt(d, start + (vcl < 0 ? 0 : vcl));
  while (d->chunks.size() > 1 && d->chunks[1].offset <= d->nextUnitStart) d->chunks.pop_front();
  if (s->faults.corruptUnit > 0 && d->units == s->faults.corruptUnit) {
    TRACE(s, "access unit %ld dropped as corrupt", d->units);
    return false;
  }
  if (g_ff.av_new_packet(d->pkt, size) < 0) return true;
  std::memcpy(d->pkt->data, data, static_cast<size_t>(size));
  d->pkt->pts = ts == static_cast<mfxU64>(MFX_TIMESTAMP_UNKNOWN) ? AV_NOPTS_VALUE : static_cast<int64_t>(ts);
  int r = g_ff.avcodec_send_packet(d->ctx, d->pkt);
  g_ff.av_packet_unref(d->pkt);
  if (r == AVERROR(EAGAIN)) {
    ReceivePictures(d);
    return true;
  }
  ReceivePictures(d);
  return true;
}

// Parses what has been taken in until a picture is ready or the input is used
// up. False when an access unit was lost to the corrupt fault.
bool Advance(_mfxSession* s, Decoder* d, bool drain) {
  size_t pos = 0;
  bool ok = true;
  const size_t want = s->faults.burst > 1 && !d->releasing ? static_cast<size_t>(s->faults.burst) : 1;
  // FFmpeg's parsers may read up to the padding size past the bytes they are
  // given: zeros there while they parse.
  const size_t size = d->pending.size();
  d->pending.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  while (d->ready.size() < want && pos < size) {
    uint8_t* out = nullptr;
    int outSize = 0;
    int used = g_ff.av_parser_parse2(d->parser, d->ctx, &out, &outSize, d->pending.data() + pos,
                                static_cast<int>(size - pos), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (used < 0 || (used == 0 && outSize == 0)) break;
    pos += static_cast<size_t>(used);
    d->parsedEnd += used;
    if (outSize > 0 && !SendUnit(s, d, out, outSize)) {
      ok = false;
      break;
    }
  }
  d->pending.resize(size);
  d->pending.erase(d->pending.begin(), d->pending.begin() + static_cast<long>(pos));
  if (!ok || !d->ready.empty() || !drain || !d->pending.empty()) return ok;
  if (!d->draining) {
    uint8_t* out = nullptr;
    int outSize = 0;
    g_ff.av_parser_parse2(d->parser, d->ctx, &out, &outSize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (outSize > 0 && !SendUnit(s, d, out, outSize)) ok = false;
    g_ff.avcodec_send_packet(d->ctx, nullptr);
    d->draining = true;
  }
  ReceivePictures(d);
  return ok;
}

void AddChunk(Decoder* d, mfxU64 timeStamp) {
  if (d->chunks.empty() || d->chunks.back().timeStamp != timeStamp) d->chunks.push_back({d->streamEnd, timeStamp});
}

// Bytes of `data` up to the start of its last access unit (whose end is
// not known yet): the parameter sets and SEI in front of the last picture's
// first slice belong to it.
size_t CompleteUnitsLength(mfxU32 codec, const uint8_t* data, size_t size) {
  size_t lastStart = 0, groupStart = 0;
  bool inGroup = false;
  for (size_t i = 0; i + 3 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    size_t nalStart = (i > 0 && data[i - 1] == 0) ? i - 1 : i;
    bool slice = false;
    bool opens = OpensAccessUnit(codec, data + i + 3, size - i - 3, &slice);
    if (slice) {
      if (opens) lastStart = inGroup ? groupStart : nalStart;
      inGroup = false;
    } else if (opens && !inGroup) {
      inGroup = true;
      groupStart = nalStart;
    }
    i += 2;
  }
  return lastStart;
}

// Takes the caller's input. With hold_tail, an access unit whose end has not
// arrived yet stays in the caller's bitstream (unless the caller marks the
// data complete or the end of the stream), as a hardware runtime leaves it;
// its time stamp is the one it was first offered with.
void TakeInput(_mfxSession* s, Decoder* d, mfxBitstream* bs) {
  const uint8_t* data = bs->Data + bs->DataOffset;
  const size_t size = bs->DataLength;
  const size_t held = std::min(d->heldTail, size);
  size_t take = size;
  if (s->faults.holdTail && !(bs->DataFlag & (MFX_BITSTREAM_COMPLETE_FRAME | MFX_BITSTREAM_EOS)))
    take = CompleteUnitsLength(d->par.mfx.CodecId, data, size);
  if (take > 0) {
    AddChunk(d, held > 0 ? d->heldTailTs : bs->TimeStamp);
    size_t oldPart = std::min(held, take);
    d->pending.insert(d->pending.end(), data, data + oldPart);
    d->streamEnd += static_cast<int64_t>(oldPart);
    if (take > oldPart) {
      AddChunk(d, bs->TimeStamp);
      d->pending.insert(d->pending.end(), data + oldPart, data + take);
      d->streamEnd += static_cast<int64_t>(take - oldPart);
    }
  }
  d->heldTailTs = (take < held) ? d->heldTailTs : bs->TimeStamp;
  d->heldTail = size - take;
  bs->DataOffset += static_cast<mfxU32>(take);
  bs->DataLength -= static_cast<mfxU32>(take);
}

// Writes a decoded picture into an NV12 surface at its top-left corner.
mfxStatus WritePicture(_mfxSession* s, const AVFrame* f, mfxFrameSurface1* surface) {
  if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) return MFX_ERR_UNSUPPORTED;
  if (f->width > surface->Info.Width || f->height > surface->Info.Height) return MFX_ERR_INCOMPATIBLE_VIDEO_PARAM;
  bool locked = false;
  if (!surface->Data.Y) {
    if (!s->hasAllocator || !surface->Data.MemId) return MFX_ERR_LOCK_MEMORY;
    if (s->allocator.Lock(s->allocator.pthis, surface->Data.MemId, &surface->Data) != MFX_ERR_NONE)
      return MFX_ERR_LOCK_MEMORY;
    locked = true;
  }
  size_t pitch = (static_cast<size_t>(surface->Data.PitchHigh) << 16) | surface->Data.PitchLow;
  mfxStatus status = MFX_ERR_NONE;
  if (!surface->Data.Y || !surface->Data.UV || pitch < static_cast<size_t>(f->width)) {
    status = MFX_ERR_UNDEFINED_BEHAVIOR;
  } else {
    for (int row = 0; row < f->height; ++row)
      std::memcpy(surface->Data.Y + row * pitch, f->data[0] + row * f->linesize[0], static_cast<size_t>(f->width));
    int cw = (f->width + 1) / 2, ch = (f->height + 1) / 2;
    for (int row = 0; row < ch; ++row) {
      uint8_t* dst = surface->Data.UV + row * pitch;
      const uint8_t* u = f->data[1] + row * f->linesize[1];
      const uint8_t* v = f->data[2] + row * f->linesize[2];
      for (int i = 0; i < cw; ++i) {
        dst[2 * i] = u[i];
        dst[2 * i + 1] = v[i];
      }
    }
  }
  if (locked) s->allocator.Unlock(s->allocator.pthis, surface->Data.MemId, &surface->Data);
  if (status != MFX_ERR_NONE) return status;
  surface->Info.CropX = 0;
  surface->Info.CropY = 0;
  surface->Info.CropW = static_cast<mfxU16>(f->width);
  surface->Info.CropH = static_cast<mfxU16>(f->height);
  if (s->faults.crop) {
    surface->Info.CropX = static_cast<mfxU16>(s->faults.cropX);
    surface->Info.CropY = static_cast<mfxU16>(s->faults.cropY);
    surface->Info.CropW = static_cast<mfxU16>(s->faults.cropW);
    surface->Info.CropH = static_cast<mfxU16>(s->faults.cropH);
  }
  surface->Info.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
  surface->Data.TimeStamp = f->pts == AV_NOPTS_VALUE ? static_cast<mfxU64>(MFX_TIMESTAMP_UNKNOWN) : static_cast<mfxU64>(f->pts);
  return MFX_ERR_NONE;
}

bool ValidCodec(mfxU32 codec) { return codec == MFX_CODEC_AVC || codec == MFX_CODEC_HEVC; }

// Parameters into the caller's record, whose extension buffers stay its own.
void CopyParams(const mfxVideoParam* from, mfxVideoParam* to) {
  mfxExtBuffer** ext = to->ExtParam;
  mfxU16 num = to->NumExtParam;
  *to = *from;
  to->ExtParam = ext;
  to->NumExtParam = num;
}

// Looks for a sequence header and the first picture's size in Annex-B bytes.
mfxStatus ParseHeader(const mfxBitstream* bs, mfxVideoParam* par) {
  const AVCodec* codec = g_ff.avcodec_find_decoder(CodecOf(par->mfx.CodecId));
  if (!codec) return MFX_ERR_UNSUPPORTED;
  AVCodecContext* ctx = g_ff.avcodec_alloc_context3(codec);
  AVCodecParserContext* parser = g_ff.av_parser_init(codec->id);
  mfxStatus status = MFX_ERR_MORE_DATA;
  if (ctx && parser) {
    parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;  // the caller's buffer is all there is
    uint8_t* out = nullptr;
    int outSize = 0;
    const uint8_t* data = bs->Data + bs->DataOffset;
    int left = static_cast<int>(bs->DataLength);
    while (left > 0 && parser->width <= 0) {
      int used = g_ff.av_parser_parse2(parser, ctx, &out, &outSize, data, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
      if (used <= 0) break;
      data += used;
      left -= used;
    }
    if (parser->width > 0 && parser->height > 0) {
      int codedW = std::max(parser->coded_width, parser->width);
      int codedH = std::max(parser->coded_height, parser->height);
      mfxFrameInfo& info = par->mfx.FrameInfo;
      info.FourCC = MFX_FOURCC_NV12;
      info.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
      info.BitDepthLuma = info.BitDepthChroma = 8;
      info.Width = Align16(codedW);
      info.Height = Align16(codedH);
      info.CropX = info.CropY = 0;
      info.CropW = static_cast<mfxU16>(parser->width);
      info.CropH = static_cast<mfxU16>(parser->height);
      info.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
      if (ctx->framerate.num > 0 && ctx->framerate.den > 0) {
        info.FrameRateExtN = static_cast<mfxU32>(ctx->framerate.num);
        info.FrameRateExtD = static_cast<mfxU32>(ctx->framerate.den);
      } else {
        info.FrameRateExtN = 30;
        info.FrameRateExtD = 1;
      }
      info.AspectRatioW = info.AspectRatioH = 1;
      if (ctx->profile > 0) par->mfx.CodecProfile = static_cast<mfxU16>(ctx->profile);
      if (ctx->level > 0) par->mfx.CodecLevel = static_cast<mfxU16>(ctx->level);
      status = MFX_ERR_NONE;
    }
  }
  if (parser) g_ff.av_parser_close(parser);
  g_ff.avcodec_free_context(&ctx);
  return status;
}

mfxStatus DestroyDecoder(_mfxSession* s) {
  if (!s->decoder) return MFX_ERR_NOT_INITIALIZED;
  Decoder* d = s->decoder;
  ReleaseHeld(d);
  FreeReady(d);
  FreeSyncPoints(d);
  CloseCodec(d);
  delete d;
  s->decoder = nullptr;
  return MFX_ERR_NONE;
}

mfxStatus OpenSession(mfxInitParam par, mfxSession* session) {
  if (!session) return MFX_ERR_NULL_PTR;
  auto* s = new _mfxSession;
  s->faults = ReadFaults();
  s->requested = par.Implementation;
  TRACE(s, "MFXInitEx impl=0x%x version=%u.%u", par.Implementation, par.Version.Major, par.Version.Minor);
  if (s->faults.initFail || !LoadFFmpeg() || (par.Version.Major > kApiMajor) ||
      (par.Version.Major == kApiMajor && par.Version.Minor > kApiMinor)) {
    delete s;
    *session = nullptr;
    return MFX_ERR_UNSUPPORTED;
  }
  *session = s;
  return MFX_ERR_NONE;
}

}  // namespace

// ---------------------------------------------------------------- session

FAKE_MFX_API mfxStatus MFXInitEx(mfxInitParam par, mfxSession* session) { return OpenSession(par, session); }

FAKE_MFX_API mfxStatus MFXInit(mfxIMPL impl, mfxVersion* ver, mfxSession* session) {
  mfxInitParam par{};
  par.Implementation = impl;
  if (ver) par.Version = *ver;
  else {
    par.Version.Major = kApiMajor;
    par.Version.Minor = kApiMinor;
  }
  return OpenSession(par, session);
}

FAKE_MFX_API mfxStatus MFXClose(mfxSession session) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  {
    std::lock_guard<std::mutex> guard(session->lock);
    TRACE(session, "MFXClose");
    DestroyDecoder(session);
  }
  delete session;
  return MFX_ERR_NONE;
}

FAKE_MFX_API mfxStatus MFXQueryIMPL(mfxSession session, mfxIMPL* impl) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  if (!impl) return MFX_ERR_NULL_PTR;
  mfxIMPL base = MFX_IMPL_BASETYPE(session->requested);
  if (session->faults.implSoftware || base == MFX_IMPL_SOFTWARE) *impl = MFX_IMPL_SOFTWARE;
  else if (base >= MFX_IMPL_HARDWARE2 && base <= MFX_IMPL_HARDWARE4) *impl = base;
  else *impl = MFX_IMPL_HARDWARE;
  return MFX_ERR_NONE;
}

FAKE_MFX_API mfxStatus MFXQueryVersion(mfxSession session, mfxVersion* version) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  if (!version) return MFX_ERR_NULL_PTR;
  version->Major = kApiMajor;
  version->Minor = kApiMinor;
  return MFX_ERR_NONE;
}

FAKE_MFX_API mfxStatus MFXJoinSession(mfxSession session, mfxSession child) { return MFX_ERR_UNSUPPORTED; }
FAKE_MFX_API mfxStatus MFXDisjoinSession(mfxSession session) { return MFX_ERR_UNSUPPORTED; }
FAKE_MFX_API mfxStatus MFXCloneSession(mfxSession session, mfxSession* clone) { return MFX_ERR_UNSUPPORTED; }
FAKE_MFX_API mfxStatus MFXDoWork(mfxSession session) { return MFX_ERR_UNSUPPORTED; }

FAKE_MFX_API mfxStatus MFXSetPriority(mfxSession session, mfxPriority priority) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  session->priority = priority;
  return MFX_ERR_NONE;
}

FAKE_MFX_API mfxStatus MFXGetPriority(mfxSession session, mfxPriority* priority) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  if (!priority) return MFX_ERR_NULL_PTR;
  *priority = session->priority;
  return MFX_ERR_NONE;
}

// ---------------------------------------------------------------- core

FAKE_MFX_API mfxStatus MFXVideoCORE_SetBufferAllocator(mfxSession session, mfxBufferAllocator* allocator) {
  return session ? MFX_ERR_NONE : MFX_ERR_INVALID_HANDLE;
}

FAKE_MFX_API mfxStatus MFXVideoCORE_SetFrameAllocator(mfxSession session, mfxFrameAllocator* allocator) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  std::lock_guard<std::mutex> guard(session->lock);
  TRACE(session, "SetFrameAllocator %p", static_cast<void*>(allocator));
  if (session->decoder) return MFX_ERR_UNDEFINED_BEHAVIOR;
  if (allocator) {
    session->allocator = *allocator;
    session->hasAllocator = true;
  } else {
    session->hasAllocator = false;
  }
  return MFX_ERR_NONE;
}

FAKE_MFX_API mfxStatus MFXVideoCORE_SetHandle(mfxSession session, mfxHandleType type, mfxHDL hdl) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  if (!hdl) return MFX_ERR_NULL_PTR;
  if (static_cast<int>(type) < 0 || static_cast<int>(type) >= 8) return MFX_ERR_INVALID_HANDLE;
  std::lock_guard<std::mutex> guard(session->lock);
  TRACE(session, "SetHandle type=%d", static_cast<int>(type));
  session->handles[type] = hdl;
  return MFX_ERR_NONE;
}

FAKE_MFX_API mfxStatus MFXVideoCORE_GetHandle(mfxSession session, mfxHandleType type, mfxHDL* hdl) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  if (!hdl) return MFX_ERR_NULL_PTR;
  if (static_cast<int>(type) < 0 || static_cast<int>(type) >= 8 || !session->handles[type]) return MFX_ERR_NOT_FOUND;
  *hdl = session->handles[type];
  return MFX_ERR_NONE;
}

FAKE_MFX_API mfxStatus MFXVideoCORE_QueryPlatform(mfxSession session, mfxPlatform* platform) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  if (!platform) return MFX_ERR_NULL_PTR;
  std::memset(platform, 0, sizeof(*platform));
  return MFX_ERR_NONE;
}

FAKE_MFX_API mfxStatus MFXVideoCORE_SyncOperation(mfxSession session, mfxSyncPoint syncp, mfxU32 wait) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  std::lock_guard<std::mutex> guard(session->lock);
  Decoder* d = session->decoder;
  if (!d) return MFX_ERR_NOT_INITIALIZED;
  auto it = d->syncPoints.find(syncp);
  if (it == d->syncPoints.end()) return MFX_ERR_NULL_PTR;
  d->syncPoints.erase(it);
  delete syncp;
  ++d->syncs;
  if (session->faults.syncFail > 0 && d->syncs == session->faults.syncFail) {
    TRACE(session, "SyncOperation %ld fails", d->syncs);
    return MFX_ERR_DEVICE_FAILED;
  }
  return MFX_ERR_NONE;
}

// ---------------------------------------------------------------- decode

FAKE_MFX_API mfxStatus MFXVideoDECODE_Query(mfxSession session, mfxVideoParam* in, mfxVideoParam* out) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  if (!out) return MFX_ERR_NULL_PTR;
  if (!in) {
    std::memset(&out->mfx, 0, sizeof(out->mfx));
    out->mfx.CodecId = 1;
    out->mfx.FrameInfo.FourCC = 1;
    out->mfx.FrameInfo.Width = out->mfx.FrameInfo.Height = 1;
    out->IOPattern = 1;
    out->AsyncDepth = 1;
    return MFX_ERR_NONE;
  }
  if (!ValidCodec(in->mfx.CodecId)) return MFX_ERR_UNSUPPORTED;
  if (in != out) CopyParams(in, out);
  return MFX_ERR_NONE;
}

FAKE_MFX_API mfxStatus MFXVideoDECODE_DecodeHeader(mfxSession session, mfxBitstream* bs, mfxVideoParam* par) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  if (!bs || !par || !bs->Data) return MFX_ERR_NULL_PTR;
  if (!ValidCodec(par->mfx.CodecId)) return MFX_ERR_UNSUPPORTED;
  std::lock_guard<std::mutex> guard(session->lock);
  mfxStatus status = ParseHeader(bs, par);
  TRACE(session, "DecodeHeader -> %d (%dx%d)", status, par->mfx.FrameInfo.CropW, par->mfx.FrameInfo.CropH);
  return status;
}

FAKE_MFX_API mfxStatus MFXVideoDECODE_QueryIOSurf(mfxSession session, mfxVideoParam* par,
                                                  mfxFrameAllocRequest* request) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  if (!par || !request) return MFX_ERR_NULL_PTR;
  if (session->faults.queryIoSurfStatus != 0) return static_cast<mfxStatus>(session->faults.queryIoSurfStatus);
  if (!ValidCodec(par->mfx.CodecId)) return MFX_ERR_UNSUPPORTED;
  std::memset(request, 0, sizeof(*request));
  request->Info = par->mfx.FrameInfo;
  request->NumFrameMin = request->NumFrameSuggested = static_cast<mfxU16>(std::max(0, session->faults.suggest));
  request->Type = MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_EXTERNAL_FRAME |
                  ((par->IOPattern & MFX_IOPATTERN_OUT_VIDEO_MEMORY) ? MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET
                                                                     : MFX_MEMTYPE_SYSTEM_MEMORY);
  TRACE(session, "QueryIOSurf -> %d surfaces", request->NumFrameSuggested);
  return MFX_ERR_NONE;
}

FAKE_MFX_API mfxStatus MFXVideoDECODE_Init(mfxSession session, mfxVideoParam* par) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  if (!par) return MFX_ERR_NULL_PTR;
  std::lock_guard<std::mutex> guard(session->lock);
  TRACE(session, "DECODE_Init codec=0x%x %ux%u io=0x%x", par->mfx.CodecId, par->mfx.FrameInfo.Width,
        par->mfx.FrameInfo.Height, par->IOPattern);
  if (session->faults.decodeInitStatus != 0) return static_cast<mfxStatus>(session->faults.decodeInitStatus);
  if (session->decoder) return MFX_ERR_UNDEFINED_BEHAVIOR;
  if (!ValidCodec(par->mfx.CodecId)) return MFX_ERR_UNSUPPORTED;
  const mfxFrameInfo& info = par->mfx.FrameInfo;
  if (info.FourCC != MFX_FOURCC_NV12 || info.Width == 0 || info.Height == 0 || (info.Width & 15) ||
      (info.Height & 15))
    return MFX_ERR_INVALID_VIDEO_PARAM;
  bool video = (par->IOPattern & MFX_IOPATTERN_OUT_VIDEO_MEMORY) != 0;
  bool system = (par->IOPattern & MFX_IOPATTERN_OUT_SYSTEM_MEMORY) != 0;
  if (video == system) return MFX_ERR_INVALID_VIDEO_PARAM;
  if (video && !session->hasAllocator) return MFX_ERR_INVALID_VIDEO_PARAM;
  auto* d = new Decoder;
  d->par = *par;
  d->par.ExtParam = nullptr;
  d->par.NumExtParam = 0;
  if (!OpenCodec(d, par->mfx.CodecId, session->faults.threads)) {
    CloseCodec(d);
    delete d;
    return MFX_ERR_UNSUPPORTED;
  }
  session->decoder = d;
  return MFX_ERR_NONE;
}

FAKE_MFX_API mfxStatus MFXVideoDECODE_Reset(mfxSession session, mfxVideoParam* par) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  if (!par) return MFX_ERR_NULL_PTR;
  std::lock_guard<std::mutex> guard(session->lock);
  Decoder* d = session->decoder;
  if (!d) return MFX_ERR_NOT_INITIALIZED;
  if (par->mfx.CodecId != d->par.mfx.CodecId) return MFX_ERR_INCOMPATIBLE_VIDEO_PARAM;
  TRACE(session, "DECODE_Reset");
  ReleaseHeld(d);
  FreeSyncPoints(d);
  Restart(d);
  return MFX_ERR_NONE;
}

FAKE_MFX_API mfxStatus MFXVideoDECODE_Close(mfxSession session) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  std::lock_guard<std::mutex> guard(session->lock);
  TRACE(session, "DECODE_Close");
  return DestroyDecoder(session);
}

FAKE_MFX_API mfxStatus MFXVideoDECODE_GetVideoParam(mfxSession session, mfxVideoParam* par) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  if (!par) return MFX_ERR_NULL_PTR;
  std::lock_guard<std::mutex> guard(session->lock);
  if (!session->decoder) return MFX_ERR_NOT_INITIALIZED;
  CopyParams(&session->decoder->par, par);
  return MFX_ERR_NONE;
}

FAKE_MFX_API mfxStatus MFXVideoDECODE_GetDecodeStat(mfxSession session, mfxDecodeStat* stat) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  if (!stat) return MFX_ERR_NULL_PTR;
  std::lock_guard<std::mutex> guard(session->lock);
  if (!session->decoder) return MFX_ERR_NOT_INITIALIZED;
  std::memset(stat, 0, sizeof(*stat));
  stat->NumFrame = static_cast<mfxU32>(session->decoder->pictures);
  return MFX_ERR_NONE;
}

FAKE_MFX_API mfxStatus MFXVideoDECODE_SetSkipMode(mfxSession session, mfxSkipMode mode) {
  return session ? MFX_ERR_NONE : MFX_ERR_INVALID_HANDLE;
}

FAKE_MFX_API mfxStatus MFXVideoDECODE_GetPayload(mfxSession session, mfxU64* ts, mfxPayload* payload) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  if (!ts || !payload) return MFX_ERR_NULL_PTR;
  payload->NumBit = 0;  // no SEI kept
  return MFX_ERR_NONE;
}

FAKE_MFX_API mfxStatus MFXVideoDECODE_DecodeFrameAsync(mfxSession session, mfxBitstream* bs,
                                                       mfxFrameSurface1* work, mfxFrameSurface1** out,
                                                       mfxSyncPoint* syncp) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  std::lock_guard<std::mutex> guard(session->lock);
  Decoder* d = session->decoder;
  if (!d) return MFX_ERR_NOT_INITIALIZED;
  if (!out || !syncp || !work) return MFX_ERR_NULL_PTR;
  const Faults& faults = session->faults;
  ++d->calls;
  if (faults.busyEvery > 0 && d->calls % faults.busyEvery == 0) return MFX_WRN_DEVICE_BUSY;

  if (bs && bs->DataLength > 0) {
    if (!bs->Data) return MFX_ERR_NULL_PTR;
    if (d->draining) Restart(d);  // new input after a drain starts over
    TakeInput(session, d, bs);
  }
  if (!Advance(session, d, bs == nullptr)) return MFX_ERR_UNDEFINED_BEHAVIOR;
  if (d->ready.empty()) return MFX_ERR_MORE_DATA;
  if (faults.burst > 1 && !d->releasing) {
    // Pictures held back until a burst of them is ready, as a decoder
    // bumps its picture buffer at once.
    if (static_cast<int>(d->ready.size()) < faults.burst && bs) return MFX_ERR_MORE_DATA;
    d->releasing = true;
  }

  if (__atomic_load_n(&work->Data.Locked, __ATOMIC_ACQUIRE) > 0) return MFX_ERR_MORE_SURFACE;
  if (faults.moreSurfaceEvery > 0 && (d->pictures + 1) % faults.moreSurfaceEvery == 0 &&
      d->askedSurfaceFor != d->pictures) {
    // The work surface became a reference without a picture: ask for another.
    d->askedSurfaceFor = d->pictures;
    Hold(d, work, faults.hold + 1);
    TRACE(session, "more surface wanted before picture %ld", d->pictures + 1);
    return MFX_ERR_MORE_SURFACE;
  }
  AVFrame* f = d->ready.front();
  mfxStatus status = WritePicture(session, f, work);
  if (status != MFX_ERR_NONE) return status;
  d->ready.pop_front();
  g_ff.av_frame_free(&f);
  if (d->ready.empty()) d->releasing = false;
  ++d->pictures;
  work->Data.FrameOrder = static_cast<mfxU32>(d->pictures - 1);
  auto* point = new _mfxSyncPoint;
  point->surface = work;
  d->syncPoints.insert(point);
  if (faults.hold > 0) Hold(d, work, faults.hold);
  *out = work;
  *syncp = point;
  return MFX_ERR_NONE;
}

// ---------------------------------------------------------------- the rest of the table
// Encoding, processing and user plug-ins are not offered by this runtime.

#define FAKE_MFX_UNSUPPORTED(name, ...) \
  FAKE_MFX_API mfxStatus name(__VA_ARGS__) { return MFX_ERR_UNSUPPORTED; }

FAKE_MFX_UNSUPPORTED(MFXVideoENCODE_Query, mfxSession, mfxVideoParam*, mfxVideoParam*)
FAKE_MFX_UNSUPPORTED(MFXVideoENCODE_QueryIOSurf, mfxSession, mfxVideoParam*, mfxFrameAllocRequest*)
FAKE_MFX_UNSUPPORTED(MFXVideoENCODE_Init, mfxSession, mfxVideoParam*)
FAKE_MFX_UNSUPPORTED(MFXVideoENCODE_Reset, mfxSession, mfxVideoParam*)
FAKE_MFX_UNSUPPORTED(MFXVideoENCODE_Close, mfxSession)
FAKE_MFX_UNSUPPORTED(MFXVideoENCODE_GetVideoParam, mfxSession, mfxVideoParam*)
FAKE_MFX_UNSUPPORTED(MFXVideoENCODE_GetEncodeStat, mfxSession, mfxEncodeStat*)
FAKE_MFX_UNSUPPORTED(MFXVideoENCODE_EncodeFrameAsync, mfxSession, mfxEncodeCtrl*, mfxFrameSurface1*, mfxBitstream*,
                     mfxSyncPoint*)
FAKE_MFX_UNSUPPORTED(MFXVideoVPP_Query, mfxSession, mfxVideoParam*, mfxVideoParam*)
FAKE_MFX_UNSUPPORTED(MFXVideoVPP_QueryIOSurf, mfxSession, mfxVideoParam*, mfxFrameAllocRequest*)
FAKE_MFX_UNSUPPORTED(MFXVideoVPP_Init, mfxSession, mfxVideoParam*)
FAKE_MFX_UNSUPPORTED(MFXVideoVPP_Reset, mfxSession, mfxVideoParam*)
FAKE_MFX_UNSUPPORTED(MFXVideoVPP_Close, mfxSession)
FAKE_MFX_UNSUPPORTED(MFXVideoVPP_GetVideoParam, mfxSession, mfxVideoParam*)
FAKE_MFX_UNSUPPORTED(MFXVideoVPP_GetVPPStat, mfxSession, mfxVPPStat*)
FAKE_MFX_UNSUPPORTED(MFXVideoVPP_RunFrameVPPAsync, mfxSession, mfxFrameSurface1*, mfxFrameSurface1*,
                     mfxExtVppAuxData*, mfxSyncPoint*)
#ifndef QOR_FAKE_MFX_PARTIAL_TABLE
// Left out of the partial build, which shows the dispatcher refusing a
// runtime whose table is incomplete.
FAKE_MFX_UNSUPPORTED(MFXVideoVPP_RunFrameVPPAsyncEx, mfxSession, mfxFrameSurface1*, mfxFrameSurface1*,
                     mfxFrameSurface1**, mfxSyncPoint*)
#endif
FAKE_MFX_UNSUPPORTED(MFXVideoUSER_Register, mfxSession, mfxU32, const mfxPlugin*)
FAKE_MFX_UNSUPPORTED(MFXVideoUSER_Unregister, mfxSession, mfxU32)
FAKE_MFX_UNSUPPORTED(MFXVideoUSER_GetPlugin, mfxSession, mfxU32, mfxPlugin*)
FAKE_MFX_UNSUPPORTED(MFXVideoUSER_ProcessFrameAsync, mfxSession, const mfxHDL*, mfxU32, const mfxHDL*, mfxU32,
                     mfxSyncPoint*)
FAKE_MFX_UNSUPPORTED(MFXVideoENC_Query, mfxSession, mfxVideoParam*, mfxVideoParam*)
FAKE_MFX_UNSUPPORTED(MFXVideoENC_QueryIOSurf, mfxSession, mfxVideoParam*, mfxFrameAllocRequest*)
FAKE_MFX_UNSUPPORTED(MFXVideoENC_Init, mfxSession, mfxVideoParam*)
FAKE_MFX_UNSUPPORTED(MFXVideoENC_Reset, mfxSession, mfxVideoParam*)
FAKE_MFX_UNSUPPORTED(MFXVideoENC_Close, mfxSession)
FAKE_MFX_UNSUPPORTED(MFXVideoENC_ProcessFrameAsync, mfxSession, mfxENCInput*, mfxENCOutput*, mfxSyncPoint*)
FAKE_MFX_UNSUPPORTED(MFXVideoENC_GetVideoParam, mfxSession, mfxVideoParam*)
FAKE_MFX_UNSUPPORTED(MFXVideoPAK_Query, mfxSession, mfxVideoParam*, mfxVideoParam*)
FAKE_MFX_UNSUPPORTED(MFXVideoPAK_QueryIOSurf, mfxSession, mfxVideoParam*, mfxFrameAllocRequest*)
FAKE_MFX_UNSUPPORTED(MFXVideoPAK_Init, mfxSession, mfxVideoParam*)
FAKE_MFX_UNSUPPORTED(MFXVideoPAK_Reset, mfxSession, mfxVideoParam*)
FAKE_MFX_UNSUPPORTED(MFXVideoPAK_Close, mfxSession)
FAKE_MFX_UNSUPPORTED(MFXVideoPAK_ProcessFrameAsync, mfxSession, mfxPAKInput*, mfxPAKOutput*, mfxSyncPoint*)
FAKE_MFX_UNSUPPORTED(MFXVideoPAK_GetVideoParam, mfxSession, mfxVideoParam*)
