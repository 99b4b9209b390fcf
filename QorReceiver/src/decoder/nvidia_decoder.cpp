/*
 * Binds a separately shipped hardware decoder library and wraps one of its decoder handles per
 * object. LoadNVDecoderLibrary resolves the library's create, decode and destroy symbols and
 * publishes them through g_entryPoints. A failed attempt publishes nothing, so the next Init tries
 * again. Init destroys any earlier handle, loads the library, rejects codecs other than H.264 and
 * HEVC, and creates a handle for the configured size and whole frame rate. Decode passes each
 * packet along with the caller's buffer when that buffer can hold the picture. Close and the
 * destructor destroy the handle.
 */
#include "decoder/nvidia_decoder.h"

#include <atomic>
#include <mutex>
#include <string>

#include "core/components.h"
#include "decoder/whole_fps.h"
#include "platform/dynamic_library.h"
#include "platform/module_path.h"
#include "tamrel_logger.h"

namespace {

using NvCreateFn = int (*)(void** handle, int isHevc, int width, int height, int fps, int reserved);
using NvDecodeFn = int (*)(void* handle, const uint8_t* data, int size, int64_t pts, uint8_t* picture,
                           int64_t* picturePts, int* pictureFormat);
using NvDestroyFn = void (*)(void* handle);

struct NvEntryPoints {
  NvCreateFn create;
  NvDecodeFn decode;
  NvDestroyFn destroy;
};

// The library's code for an NV12 picture; any other code leaves out->format as it was.
constexpr int kLibraryPictureNv12 = 1;
const char kLibraryName[] = "vidaccel";

// Process-wide: the entry points, published once the library is loaded and
// complete; the library is never unloaded after that.
std::mutex g_loadLock;  // one load attempt at a time; guards g_entry
// Filled before the release store into g_entryPoints, so a thread that reads a non-null pointer
// with acquire sees all three fields set.
NvEntryPoints g_entry;
std::atomic<const NvEntryPoints*> g_entryPoints{nullptr};

// Loads and resolves the library; null when it is missing or incomplete.
const NvEntryPoints* LoadNVDecoderLibrary() {
  static const char kFunc[] = "LoadNVDecoderLibrary";
  if (const NvEntryPoints* loaded = g_entryPoints.load(std::memory_order_acquire)) return loaded;
  std::lock_guard<std::mutex> lock(g_loadLock);
  // Checked again under the lock: of two threads that both missed the first check, only the first
  // loads the library.
  if (const NvEntryPoints* loaded = g_entryPoints.load(std::memory_order_acquire)) return loaded;

  std::string error;
  // The bare file name is tried first, then the Plugins folder beside the executable; the logged
  // path is the last one tried.
  std::string where = qor_platform::DynamicLibraryFileName(kLibraryName);
  void* library = qor_platform::LoadDynamicLibrary(where, &error);
  if (!library) {
    where = NvidiaPluginLibraryPath();
    library = qor_platform::LoadDynamicLibrary(where, &error);
  }
  if (!library) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "can't load dll: %s", where.c_str());
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "loader: %s", error.c_str());
    return nullptr;
  }
  NvEntryPoints entry;
  entry.create = reinterpret_cast<NvCreateFn>(qor_platform::FindSymbol(library, "QorNVDecoder_Create"));
  entry.decode = reinterpret_cast<NvDecodeFn>(qor_platform::FindSymbol(library, "QorNVDecoder_Decode"));
  entry.destroy = reinterpret_cast<NvDestroyFn>(qor_platform::FindSymbol(library, "QorNVDecoder_Destroy"));
  // Any missing symbol closes the library and returns null, so this attempt leaves g_entryPoints
  // null.
  if (!entry.create || !entry.decode || !entry.destroy) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "can't load dll: %s", where.c_str());
    TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "entry points missing: create=%d decode=%d destroy=%d", entry.create != nullptr,
               entry.decode != nullptr, entry.destroy != nullptr);
    // Nothing of it is in use: it can go.
    qor_platform::CloseDynamicLibrary(library);
    return nullptr;
  }
  g_entry = entry;
  g_entryPoints.store(&g_entry, std::memory_order_release);
  return &g_entry;
}

}  // namespace

// Builds <executable dir>, QorPlayer_Data, Plugins and the platform file name of vidaccel, joined
// by the platform separator.
std::string NvidiaPluginLibraryPath() {
  return qor_platform::ExecutableDir() + qor_platform::kPathSeparator + "QorPlayer_Data" +
         qor_platform::kPathSeparator + "Plugins" + qor_platform::kPathSeparator +
         qor_platform::DynamicLibraryFileName(kLibraryName);
}

IQorDecoder* CreateNvidiaDecoderObject() { return new CQorNewNvidiaDecoder(); }

CQorNewNvidiaDecoder::~CQorNewNvidiaDecoder() { DestroyHandle(); }

void CQorNewNvidiaDecoder::DestroyHandle() {
  if (!m_handle) return;
  // A handle exists only once the entry points are published.
  g_entryPoints.load(std::memory_order_acquire)->destroy(m_handle);
  m_handle = nullptr;
}

int CQorNewNvidiaDecoder::Init(const QorDecoderConfig* config) {
  static const char kFunc[] = "CQorNewNvidiaDecoder::Init";
  if (!config) return -10;
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "new nvidia decoder init: codec_id=%d, width=%d, height=%d",
             static_cast<int>(config->codecId), static_cast<int>(config->width), static_cast<int>(config->height));
  DestroyHandle();  // a second Init starts from nothing
  CQorBaseDecoder::Init(config);
  // The library is loaded before the codec is checked, so when the library is missing, any codec
  // gets -1.
  const NvEntryPoints* entry = LoadNVDecoderLibrary();
  if (!entry) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "can't load nvidia library");
    return -1;
  }
  if (m_config.codecId != QOR_DECODER_ID_H264 && m_config.codecId != QOR_DECODER_ID_HEVC) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "can't support decoder id: %d", static_cast<int>(m_config.codecId));
    return -1;
  }
  void* handle = nullptr;
  int r = entry->create(&handle, m_config.codecId == QOR_DECODER_ID_HEVC ? 1 : 0, static_cast<int>(m_config.width),
                        static_cast<int>(m_config.height), WholeFps(m_config.fps), 0);
  // On failure m_handle stays null from DestroyHandle above, so Decode returns -1.
  if (r < 0) return r;
  m_handle = handle;
  TAMREL_LOG(TAMREL_LOG_INFO, kFunc, "new nvidia decoder init finish[%d]", r);
  return r;
}

int CQorNewNvidiaDecoder::Decode(QorFrame* out, const uint8_t* data, int size, int64_t pts) {
  static const char kFunc[] = "CQorNewNvidiaDecoder::Decode";
  if (!m_handle) {
    TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "nvidia decoder is NULL");
    return -1;
  }
  const NvEntryPoints* entry = g_entryPoints.load(std::memory_order_acquire);
  int pictureFormat = 0;
  // Starts at the packet's pts, so out->pts gets that value whenever the library does not write
  // it.
  int64_t picturePts = pts;
  uint8_t* picture = nullptr;
  bool withheld = false;
  if (out) {
    // Size of a packed 4:2:0 picture, width * height * 3 / 2, computed in 64 bits; for example,
    // 3840x2160 needs 12441600 bytes.
    const int64_t need = static_cast<int64_t>(m_config.width) * m_config.height * 3 / 2;
    // A missing or smaller buffer is not passed on: the library gets a null picture pointer, still
    // takes the packet, and writes nothing.
    if (out->data && out->size >= need) {
      picture = out->data;
    } else {
      withheld = true;
      TAMREL_LOG(TAMREL_LOG_ERROR, kFunc, "frame buffer of %d bytes cannot take a %ux%u picture", out->size,
                 m_config.width, m_config.height);
    }
  }
  int r = entry->decode(m_handle, data, size, pts, picture, &picturePts, &pictureFormat);
  if (!out) return r;
  // A picture the library reported but could not write is not reported. PICTURE becomes NEED_MORE
  // and PICTURE_KEEP becomes NOT_TAKEN; other results pass through unchanged.
  if (withheld) {
    if (r == QOR_DECODE_PICTURE) return QOR_DECODE_NEED_MORE;
    if (r == QOR_DECODE_PICTURE_KEEP) return QOR_DECODE_NOT_TAKEN;
  }
  if (pictureFormat == kLibraryPictureNv12) out->format = QOR_FRAME_NV12;
  out->pts = picturePts;
  return r;
}

// The handle is destroyed before the base Close runs.
int CQorNewNvidiaDecoder::Close() {
  DestroyHandle();
  CQorBaseDecoder::Close();
  return 0;
}
