// Initialisation of a handle: the Media SDK session, the device and frame
// allocator, the decoder for NV12 output, the decode surfaces, the output
// slots, and the decode thread. Runs on the caller's thread.
#include <algorithm>
#include <cstring>
#include <string>

#include "decode_context.h"
#include "platform/dynamic_library.h"
#include "sysmem_allocator.h"
#include "tamrel_logger.h"

namespace qordecode {

namespace {

// Chosen by m_use_video_memory in decode_alloc_frames; both types mark the frames as allocated by
// this code's allocator for the decoder.
constexpr mfxU16 kAllocTypeVideo =
    MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_DXVA2_DECODER_TARGET | MFX_MEMTYPE_FROM_DECODE;  // 0x212
constexpr mfxU16 kAllocTypeSystem =
    MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_SYSTEM_MEMORY | MFX_MEMTYPE_FROM_DECODE;  // 0x242
// Added to the decoder's suggestion: 4 suggested gives 21 surfaces.
constexpr int kExtraSurfaces = 17;

// The process-wide device for video-memory surfaces; the player core never
// makes it (it decodes into system memory).
std::mutex g_device_lock;  // guards g_device and g_device_users
// Made by the first handle that asks for video memory and kept until the last user releases it;
// g_device_users counts the handles holding it.
std::unique_ptr<qor_platform::VideoDevice> g_device;
int g_device_users = 0;

// True when the base implementation (low byte) is MFX_IMPL_HARDWARE or one of HARDWARE_ANY through
// HARDWARE4, which are consecutive values in the SDK.
bool IsHardware(mfxIMPL impl) {
  mfxIMPL base = impl & 0xff;
  return base == MFX_IMPL_HARDWARE || (base >= MFX_IMPL_HARDWARE_ANY && base <= MFX_IMPL_HARDWARE4);
}

mfxVersion ApiVersion(mfxU16 major, mfxU16 minor) {
  mfxVersion v{};
  v.Major = major;
  v.Minor = minor;
  return v;
}

// Session opening of init, step 2: 0 or -1 (already logged).
int OpenSession(int hw, decode_context* dec) {
  static const char kFunc[] = "init_sdk_decode";
  mfxVersion version = ApiVersion(1, 0);
  if (hw) {
    mfxStatus status = MFXInit(MFX_IMPL_HARDWARE_ANY, &version, &dec->m_session);
    qor_platform::ForgetLoaderError();  // the dispatcher's look-ups that failed on its way
    if (status != MFX_ERR_NONE) {
      dec->m_session = nullptr;
      tamrel_logger_log(TAMREL_LOG_ERROR, "[%s,%d]init session with hardware flag failed:%d", kFunc, __LINE__,
                        status);
      return -1;
    }
    // Starts as HARDWARE_ANY, so if MFXQueryIMPL fails the session is still taken as hardware.
    mfxIMPL impl = MFX_IMPL_HARDWARE_ANY;
    MFXQueryIMPL(dec->m_session, &impl);
    mfxVersion got{};
    mfxStatus versionStatus = MFXQueryVersion(dec->m_session, &got);
    if (versionStatus == MFX_ERR_NONE)
      tamrel_logger_log(TAMREL_LOG_INFO, "[%s,%d]MediaSDK version: %d.%d", kFunc, __LINE__, got.Major, got.Minor);
    if (!IsHardware(impl)) {
      tamrel_logger_log(TAMREL_LOG_ERROR, "[%s,%d]don't support intel hardware decoder:%d", kFunc, __LINE__,
                        static_cast<int>(impl));
      return -1;
    }
    // Checked after the hardware test, so a software fallback is reported as such even when the
    // version query also failed.
    if (versionStatus != MFX_ERR_NONE) {
      tamrel_logger_log(TAMREL_LOG_ERROR, "[%s,%d]can't support intel decoder:%d", kFunc, __LINE__, versionStatus);
      return -1;
    }
    return 0;
  }
  // hw 0 asks for the software implementation only; no type or version check follows.
  mfxStatus status = MFXInit(MFX_IMPL_SOFTWARE, &version, &dec->m_session);
  qor_platform::ForgetLoaderError();
  if (status != MFX_ERR_NONE) {
    dec->m_session = nullptr;
    tamrel_logger_log(TAMREL_LOG_ERROR, "[%s,%d]can't support intel decoder:%d", kFunc, __LINE__, status);
    return -1;
  }
  return 0;
}

// The device and allocator for `mem` (its low byte): system memory needs no
// device; video memory takes the process-wide device and gives its handle
// and allocator to the session. The allocator's Init status, or the failing
// step's.
mfxStatus create_device_and_allocator(int mem, mfxSession session, decode_context* dec) {
  // mem 0 gets a system-memory allocator with no device; it is not registered with the session and
  // m_use_video_memory stays 0.
  if (mem == 0) {
    dec->m_allocator = std::make_unique<SysMemFrameAllocator>();
    return dec->m_allocator->Init(nullptr);
  }
  mfxIMPL impl = MFX_IMPL_SOFTWARE;
  // Without a session a short-lived hardware session is opened only to learn its adapter; if that
  // fails, impl stays SOFTWARE and adapter 0 is used.
  if (session) {
    MFXQueryIMPL(session, &impl);
  } else {
    mfxVersion version = ApiVersion(1, 1);
    mfxSession probe = nullptr;
    mfxStatus opened = MFXInit(MFX_IMPL_HARDWARE_ANY, &version, &probe);
    qor_platform::ForgetLoaderError();
    if (opened == MFX_ERR_NONE) {
      MFXQueryIMPL(probe, &impl);
      MFXClose(probe);
    }
  }
  qor_platform::VideoDevice* device = acquire_shared_device(mem, adapter_for_implementation(impl));
  if (!device) return MFX_ERR_UNSUPPORTED;
  // Set as soon as the device is counted, before the steps below that can still fail.
  dec->m_holds_shared_device = true;
  // mem 2 uses a Direct3D 11 device, any other nonzero mem a Direct3D 9 device manager, matching
  // the kind acquire_shared_device makes for a first user.
  const mfxHandleType type = mem == 2 ? MFX_HANDLE_D3D11_DEVICE : MFX_HANDLE_D3D9_DEVICE_MANAGER;
  mfxHDL handle = nullptr;
  mfxStatus status = device->GetHandle(type, &handle);
  if (status < MFX_ERR_NONE) return status;
  // The handle and allocator reach the session before MFXVideoDECODE_Init, which init calls only
  // after this function returns.
  status = MFXVideoCORE_SetHandle(session, type, handle);
  if (status < MFX_ERR_NONE) return status;
  dec->m_allocator = device->CreateAllocator();
  if (!dec->m_allocator) return MFX_ERR_MEMORY_ALLOC;
  status = MFXVideoCORE_SetFrameAllocator(session, dec->m_allocator->Table());
  if (status < MFX_ERR_NONE) return status;
  // Set only once the allocator is registered; decode_alloc_frames and the decode thread pick the
  // video-memory path from it.
  dec->m_use_video_memory = 1;
  return dec->m_allocator->Init(handle);
}

// Asks the decoder for its surface needs, allocates max(suggested, 1) + 17
// frames and makes a surface for each; system-memory frames stay locked
// until the handle is freed. 0 or a negative status.
mfxStatus decode_alloc_frames(decode_context* dec) {
  static const char kFunc[] = "decode_alloc_frames";
  mfxFrameAllocRequest needs{};
  // Reads m_video_param as refined by MFXVideoDECODE_Query in init, so it runs after Init and
  // Query.
  mfxStatus status = MFXVideoDECODE_QueryIOSurf(dec->m_session, &dec->m_video_param, &needs);
  if (status < MFX_ERR_NONE) return status;
  mfxFrameAllocRequest request{};
  request.Info = dec->m_video_param.mfx.FrameInfo;
  const int count = std::max<int>(needs.NumFrameSuggested, 1) + kExtraSurfaces;
  request.NumFrameMin = request.NumFrameSuggested = static_cast<mfxU16>(count);
  request.Type = dec->m_use_video_memory ? kAllocTypeVideo : kAllocTypeSystem;
  status = dec->m_allocator->Alloc(&request, &dec->response);
  if (status < MFX_ERR_NONE) return status;
  dec->m_response_made = true;
  tamrel_logger_log(TAMREL_LOG_INFO, "[%s,%d]zerin decode->response.NumFrameActual:%d", kFunc, __LINE__,
                    dec->response.NumFrameActual);
  // Sized by NumFrameActual as reported by the allocator, not by the requested count.
  dec->m_surfaces.assign(dec->response.NumFrameActual, mfxFrameSurface1{});
  for (mfxU16 i = 0; i < dec->response.NumFrameActual; ++i) {
    mfxFrameSurface1& surface = dec->m_surfaces[i];
    surface.Info = dec->m_video_param.mfx.FrameInfo;
    if (dec->m_use_video_memory) {
      surface.Data.MemId = dec->response.mids[i];
    } else {
      // System-memory frames are locked once here, so Data.Y and Data.UV stay valid for the decode
      // thread to copy from; video-memory surfaces only get a MemId and are locked per picture by
      // the decode thread.
      status = dec->m_allocator->Lock(dec->response.mids[i], &surface.Data);
      if (status < MFX_ERR_NONE) return status;
    }
  }
  return MFX_ERR_NONE;
}

void FillVideoParam(int codec, int mem, int width, int height, mfxVideoParam* p) {
  // Zeroed first so every field not set below is 0.
  std::memset(p, 0, sizeof(*p));
  // codec 0 selects AVC baseline, any other value HEVC main.
  p->mfx.CodecId = codec ? MFX_CODEC_HEVC : MFX_CODEC_AVC;
  p->mfx.CodecProfile = codec ? MFX_PROFILE_HEVC_MAIN : MFX_PROFILE_AVC_BASELINE;
  p->mfx.ExtendedPicStruct = 1;
  mfxFrameInfo& info = p->mfx.FrameInfo;
  info.FourCC = MFX_FOURCC_NV12;
  info.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
  info.BitDepthLuma = 8;
  info.BitDepthChroma = 8;
  // The surface size is rounded up to a multiple of 16 while the crop keeps the real size: height
  // 1080 gives Height 1088 with CropH 1080.
  info.Width = static_cast<mfxU16>((width + 15) & 0xFFF0);
  info.Height = static_cast<mfxU16>((height + 15) & 0xFFF0);
  info.CropW = static_cast<mfxU16>(width);
  info.CropH = static_cast<mfxU16>(height);
  // Any nonzero memory kind asks for video-memory output, as in create_device_and_allocator.
  p->IOPattern = mem ? MFX_IOPATTERN_OUT_VIDEO_MEMORY : MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
  p->AsyncDepth = 1;
}

}  // namespace

int adapter_for_implementation(mfxIMPL impl) {
  // The low byte is the base implementation; HARDWARE2 to HARDWARE4 map to adapters 1 to 3,
  // everything else to 0.
  switch (impl & 0xff) {
    case MFX_IMPL_HARDWARE2:
      return 1;
    case MFX_IMPL_HARDWARE3:
      return 2;
    case MFX_IMPL_HARDWARE4:
      return 3;
    default:
      return 0;  // MFX_IMPL_HARDWARE, MFX_IMPL_SOFTWARE and the rest
  }
}

qor_platform::VideoDevice* acquire_shared_device(int mem, int adapter) {
  std::lock_guard<std::mutex> lock(g_device_lock);
  // An existing device is shared whatever mem and adapter this caller asks for; the first user's
  // choice stands.
  if (g_device) {
    ++g_device_users;
    return g_device.get();
  }
  auto kind = mem == 2 ? qor_platform::VideoMemoryKind::kDirect3D11 : qor_platform::VideoMemoryKind::kDirect3D9;
  std::unique_ptr<qor_platform::VideoDevice> device = qor_platform::CreateVideoDevice(kind);
  if (!device) return nullptr;
  device->Init(qor_platform::WindowAtScreenOrigin(), 0, adapter);
  g_device = std::move(device);
  g_device_users = 1;
  return g_device.get();
}

void release_shared_device() {
  // The last device is moved out under the lock and destroyed when last leaves scope, after the
  // lock is released; a release with the count already 0 changes nothing.
  std::unique_ptr<qor_platform::VideoDevice> last;
  {
    std::lock_guard<std::mutex> lock(g_device_lock);
    if (g_device_users > 0 && --g_device_users == 0) last = std::move(g_device);
  }
}

// Read under g_device_lock, so it never sees a half-done acquire or release.
int shared_device_use_count() {
  std::lock_guard<std::mutex> lock(g_device_lock);
  return g_device_users;
}

int init_sdk_decode(int id, int codec, int hw, int mem, int width, int height, int fps, unsigned char* extradata,
                    int extradataLen, decode_context* dec) {
  static const char kFunc[] = "init_sdk_decode";
  // Set first; it names both decoder locks further down.
  dec->m_id = id;
  if (OpenSession(hw, dec) != 0) return -1;
  // The input buffer is made once there is a session to feed: most machines
  // have no Intel runtime, and the player tries this decoder on every start.
  dec->m_bitstream_buffer.reset(new uint8_t[kInputBufferSize]);
  dec->m_bitstream.Data = dec->m_bitstream_buffer.get();
  dec->m_bitstream.MaxLength = kInputBufferSize;

  // Only the low byte of mem chooses the memory kind; higher bits are ignored here.
  const int memory = mem & 0xff;
  mfxStatus status = create_device_and_allocator(memory, dec->m_session, dec);
  if (status != MFX_ERR_NONE) {
    tamrel_logger_log(TAMREL_LOG_ERROR, "[%s,%d]create device and allocator failed:%d", kFunc, __LINE__, status);
    return -1;
  }
  tamrel_logger_log(TAMREL_LOG_INFO, "[%s,%d]video_codec:%d width:%d height:%d fps:%d", kFunc, __LINE__, codec, width,
                    height, fps);

  FillVideoParam(codec, memory, width, height, &dec->m_video_param);
  // Flags and counters are reset before the decoder opens, while no decode thread runs to read
  // them.
  dec->m_flush_flag = false;
  dec->m_flush_drained = false;
  dec->m_buffer_count = 0;
  dec->out_count = 0;
  dec->input_count = 0;
  dec->m_last_saved_pts = -1;
  dec->m_input_pts = -1;
  dec->m_output_pts = -1;
  dec->m_output_idle = true;

  // From here a failure returns the negative SDK status, where earlier steps returned -1.
  status = MFXVideoDECODE_Init(dec->m_session, &dec->m_video_param);
  if (status < MFX_ERR_NONE) {
    tamrel_logger_log(TAMREL_LOG_ERROR, "[%s,%d]MFXVideoDECODE::Init failed:%d", kFunc, __LINE__, status);
    return status;
  }
  // Recorded right after Init succeeds, before the steps that may still fail.
  dec->m_decoder_open = true;
  // Query writes the parameters the decoder accepts back into m_video_param, which
  // decode_alloc_frames uses for the request and for each surface's Info.
  status = MFXVideoDECODE_Query(dec->m_session, &dec->m_video_param, &dec->m_video_param);
  if (status < MFX_ERR_NONE) return status;
  status = decode_alloc_frames(dec);
  if (status < MFX_ERR_NONE) {
    tamrel_logger_log(TAMREL_LOG_ERROR, "[%s,%d]alloc frames failed:%d", kFunc, __LINE__, status);
    return status;
  }

  // All kOutputSlotCount slots start free and are made before the thread that fills them starts.
  dec->m_yuv_bs.reset(new OutputSlot[kOutputSlotCount]);
  dec->m_yuv_bs_list.clear();
  // Nobody holds either lock yet: no thread runs and put refuses the handle.
  dec->mutex_dec_yuv_bs.Name("mutex_dec_yuv_bs_" + std::to_string(id));
  dec->mutex_dec_bs.Name("mutex_dec_bs_" + std::to_string(id));
  // A captureless lambda, so it converts to a plain function pointer; the thread receives dec as
  // its argument.
  auto procedure = [](void* handle) -> unsigned {
    return static_cast<unsigned>(msdk_decode_thread_proc(static_cast<decode_context*>(handle)));
  };
  if (!dec->m_thread.Start(procedure, dec, qor_platform::NativeThread::Starter::kCreateThread)) {
    tamrel_logger_log(TAMREL_LOG_ERROR, "[%s,%d]decode thread not started", kFunc, __LINE__);
    return -1;
  }
  // Becomes true only after every step, the thread start included, has succeeded.
  dec->m_ready = true;
  return 0;
}

}  // namespace qordecode
