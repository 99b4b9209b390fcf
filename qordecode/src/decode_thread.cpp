// The decode thread of a handle: polls the input bitstream about every
// millisecond, runs the decoder, waits for each picture and copies it into
// a free output slot as a packed NV12 frame. A decode error restarts the
// loop on the data that follows; only deinit ends the thread.
#include <cstring>

#include "decode_context.h"
#include "nv12_pack.h"
#include "platform/sleep.h"
#include "tamrel_logger.h"

namespace qordecode {

namespace {

constexpr mfxU32 kSyncTimeoutMs = 60000;

// Writes a line through `limiter`, first telling how many were left out.
#define LIMITED_LOG(limiter, level, func, fmt, ...)                                                           \
  do {                                                                                                        \
    int leftOut_ = 0;                                                                                         \
    if ((limiter).Allow(MonotonicMs(), &leftOut_)) {                                                          \
      if (leftOut_ > 0)                                                                                       \
        tamrel_logger_log((level), "[%s,%d]%d lines like the next were left out", func, __LINE__, leftOut_); \
      tamrel_logger_log((level), "[%s,%d]" fmt, func, __LINE__, ##__VA_ARGS__);                               \
    }                                                                                                         \
  } while (0)

// The first surface, in array order, that the decoder does not hold.
int PickFreeSurface(decode_context* dec) {
  for (size_t i = 0; i < dec->m_surfaces.size(); ++i) {
    if (__atomic_load_n(&dec->m_surfaces[i].Data.Locked, __ATOMIC_ACQUIRE) == 0) return static_cast<int>(i);
  }
  return -1;
}

enum class RunEnd { kLeft, kNoSurface, kStopped };

// One run of the decode loop (decode_running): from status 0 until an error
// leaves it, no surface is free, or the handle stops.
RunEnd decode_running(decode_context* dec, mfxStatus* lastStatus) {
  static const char kFunc[] = "decode_running";
  mfxStatus status = MFX_ERR_NONE;
  int index = 0;
  while (!dec->m_stop.load()) {
    if (status < MFX_ERR_NONE && status != MFX_ERR_MORE_DATA && status != MFX_ERR_MORE_SURFACE) break;
    bool pick = false;
    if (status == MFX_WRN_DEVICE_BUSY) {
      qor_platform::SleepMs(1);
    } else if (status == MFX_ERR_MORE_DATA) {
      // Until a put brings input (or a flush or the stop comes), at most 1 ms.
      PollInputHandOff(dec, [dec] { return !dec->m_bs_consumed.load() || dec->m_stop.load(); });
      pick = true;
    } else if (status == MFX_ERR_NONE || status == MFX_ERR_MORE_SURFACE) {
      pick = true;
    }
    if (pick) {
      index = PickFreeSurface(dec);
      if (index < 0) {
        qor_platform::SleepMs(1);
        return RunEnd::kNoSurface;
      }
    }

    // The decoder call; a busy device is asked again, but the lock is let go
    // between the tries so that puts, resets and deinit are not held up.
    mfxFrameSurface1* out = nullptr;
    mfxSyncPoint sync = nullptr;
    uint64_t generation = 0;
    for (;;) {
      {
        std::lock_guard<qor_platform::NamedMutex> lock(dec->mutex_dec_bs);
        generation = dec->m_generation.load();
        const bool flushing = dec->m_flush_flag.load();
        // A flush first hands over what is left of the input, marked as the
        // end of the stream so the decoder takes a last picture whose end it
        // cannot see, then drains.
        const bool drain = flushing && (dec->m_bitstream.DataLength == 0 || dec->m_flush_fed);
        dec->m_bitstream.DataFlag = flushing && !drain ? MFX_BITSTREAM_EOS : 0;
        status = MFXVideoDECODE_DecodeFrameAsync(dec->m_session, drain ? nullptr : &dec->m_bitstream,
                                                 &dec->m_surfaces[static_cast<size_t>(index)], &out, &sync);
        if (status != MFX_WRN_DEVICE_BUSY) {
          dec->m_bs_consumed = true;
          WakeInputHandOff(dec);
          if (flushing && status == MFX_ERR_MORE_DATA) {
            if (drain) dec->m_flush_drained = true;
            else dec->m_flush_fed = true;
          }
          break;
        }
      }
      if (dec->m_stop.load()) {
        *lastStatus = status;
        return RunEnd::kStopped;
      }
      qor_platform::SleepMs(1);
    }

    if (status < MFX_ERR_NONE && status != MFX_ERR_MORE_DATA)
      LIMITED_LOG(dec->m_decode_error_log, TAMREL_LOG_ERROR, kFunc, "DecodeFrameAsync failed[%d]", status);
    if (status < MFX_ERR_NONE || !sync) continue;
    if (MFXVideoCORE_SyncOperation(dec->m_session, sync, kSyncTimeoutMs) != MFX_ERR_NONE) continue;

    dec->m_output_idle = false;
    if (!dec->m_use_video_memory) {
      decode_save_surface_to_yuv_bs_nv12(out, dec, generation);
    } else {
      // Video memory is reachable only while locked; a failure leaves the loop.
      mfxStatus mapStatus = dec->m_allocator->Lock(out->Data.MemId, &out->Data);
      const bool locked = mapStatus == MFX_ERR_NONE;
      if (locked) {
        decode_save_surface_to_yuv_bs_nv12(out, dec, generation);
        mapStatus = dec->m_allocator->Unlock(out->Data.MemId, &out->Data);
      }
      if (mapStatus != MFX_ERR_NONE) {
        tamrel_logger_log(TAMREL_LOG_ERROR,
                          locked ? "[%s,%d]unlock surface failed[%d]" : "[%s,%d]lock surface failed[%d]", kFunc,
                          __LINE__, mapStatus);
        dec->m_output_idle = true;
        status = mapStatus;
        break;
      }
    }
    dec->m_output_idle = true;
  }
  *lastStatus = status;
  return dec->m_stop.load() ? RunEnd::kStopped : RunEnd::kLeft;
}

}  // namespace

void WakeInputHandOff(decode_context* dec) { dec->m_wake.Set(); }

int msdk_decode_thread_proc(decode_context* dec) {
  static const char kFunc[] = "msdk_decode_thread_proc";
  tamrel_logger_log(TAMREL_LOG_INFO, "[%s,%d]intel decoding thread start", kFunc, __LINE__);
  while (!dec->m_stop.load()) {
    mfxStatus status = MFX_ERR_NONE;
    RunEnd end = decode_running(dec, &status);
    if (end == RunEnd::kNoSurface) continue;
    LIMITED_LOG(dec->m_loop_exit_log, TAMREL_LOG_INFO, "decode_running", "decode_running exit[%d]", status);
    if (end == RunEnd::kStopped) break;
    qor_platform::SleepMs(1);
  }
  tamrel_logger_log(TAMREL_LOG_INFO, "[%s,%d]intel decoding thread exit", kFunc, __LINE__);
  return 0;
}

int decode_save_surface_to_yuv_bs_nv12(mfxFrameSurface1* surface, decode_context* dec, uint64_t generation) {
  static const char kFunc[] = "decode_save_surface_to_yuv_bs_nv12";
  const int64_t pts = static_cast<int64_t>(surface->Data.TimeStamp);
  if (pts == dec->m_last_saved_pts)
    LIMITED_LOG(dec->m_same_pts_log, TAMREL_LOG_INFO, kFunc, "decode data something error.old pts %lld new pts %lld",
                static_cast<long long>(dec->m_last_saved_pts), static_cast<long long>(pts));

  OutputSlot* slot = nullptr;
  for (int i = 0; i < kOutputSlotCount; ++i) {
    if (dec->m_yuv_bs[i].free.load(std::memory_order_acquire)) {
      slot = &dec->m_yuv_bs[i];
      slot->free.store(false, std::memory_order_relaxed);
      break;
    }
  }
  if (!slot) {
    LIMITED_LOG(dec->m_no_slot_log, TAMREL_LOG_INFO, kFunc, "decode_get_free_yuv_bs failed");
    return -1;
  }

  const mfxFrameData& data = surface->Data;
  const mfxFrameInfo& info = surface->Info;
  const size_t pitch = (static_cast<size_t>(data.PitchHigh) << 16) | data.PitchLow;
  Nv12Region region;
  if (!data.Y || !data.UV ||
      !ClampNv12Region(info.Width, info.Height, pitch, info.CropX, info.CropY, info.CropW, info.CropH, &region)) {
    LIMITED_LOG(dec->m_surface_log, TAMREL_LOG_ERROR, kFunc,
                "surface without pixels to copy: %ux%u crop %u,%u %ux%u pitch %zu", info.Width, info.Height,
                info.CropX, info.CropY, info.CropW, info.CropH, pitch);
    slot->free.store(true, std::memory_order_release);
    return -1;
  }
  const size_t need = PackedNv12Size(region);
  if (slot->buffer.size() < need) slot->buffer.resize(need);
  PackNv12(data.Y, data.UV, pitch, region, slot->buffer.data());
  slot->length = static_cast<int>(need);
  slot->pts = pts;
  slot->frame_type = 0;
  slot->generation = generation;

  bool queued = false;
  {
    std::lock_guard<qor_platform::NamedMutex> lock(dec->mutex_dec_yuv_bs);
    // A reset since the decode call: the picture belongs to the old position.
    if (generation == dec->m_generation.load()) {
      dec->m_yuv_bs_list.push_back(slot);
      queued = true;
    }
  }
  if (!queued) {
    slot->length = 0;
    slot->free.store(true, std::memory_order_release);
  }
  dec->m_last_saved_pts = pts;
  return 0;
}

}  // namespace qordecode
