// The record behind a decoder handle and the functions that work on it.
//
// Two threads touch a handle: the caller's thread (put, get, deinit; the
// caller never runs two of them at once) and the handle's decode thread.
// The flags marked "shared" are written by one side and polled by the other.
#pragma once
#include <mfx/mfxvideo.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "log_limiter.h"
#include "platform/named_mutex.h"
#include "platform/native_thread.h"
#include "platform/video_device.h"

namespace qordecode {

constexpr int kOutputSlotCount = 10;
constexpr mfxU32 kInputBufferSize = 0x1400000;  // 20 MiB: ordinary packets never grow it
constexpr int64_t kInputWaitLimitMs = 5000;      // put's wait for the decoder to take the previous input

// One output slot: at any time free, being filled by the decode thread,
// queued in m_yuv_bs_list, or being copied out by get. Only the decode
// thread takes a free slot; only the caller's thread gives it back.
struct OutputSlot {
  std::vector<uint8_t> buffer;  // grows to fit a frame, never shrinks
  int length = 0;               // bytes of the frame in it; 0 when empty
  int64_t pts = 0;
  uint16_t frame_type = 0;      // nothing sets it
  uint64_t generation = 0;      // m_generation when its picture was decoded
  std::atomic<bool> free{true};
};

struct decode_context {
  decode_context();
  ~decode_context();

  int m_id = 0;

  // Input. m_bitstream and its buffer, m_flush_fed and every call into the
  // decoder (decode, Reset) are guarded by mutex_dec_bs. Both decoder locks
  // are named "<base>_<m_id>" by init: on Windows every handle of that id,
  // in any process, takes the same system mutex.
  qor_platform::NamedMutex mutex_dec_bs;
  mfxBitstream m_bitstream{};
  std::unique_ptr<uint8_t[]> m_bitstream_buffer;  // made by init once the session is open
  bool m_flush_fed = false;  // a flush call with the bitstream answered "more data": drain without it now

  // Shared flags.
  std::atomic<bool> m_bs_consumed{true};   // the decode thread offered the input since the last append
  std::atomic<bool> m_flush_flag{false};   // a flush is under way
  std::atomic<bool> m_flush_drained{false};  // the decoder answered "empty" to a drain call after the flag (set under mutex_dec_bs)
  std::atomic<bool> m_stop{false};         // deinit: the decode thread ends, puts fail
  std::atomic<bool> m_output_idle{true};   // false while a synchronised picture is being copied into a slot
  std::atomic<uint64_t> m_generation{0};   // +1 at every reset; pictures of an older one are dropped
  std::atomic<bool> m_ready{false};        // init succeeded and the decode thread runs

  // The 1 ms polls of the input hand-off (put waiting for the decoder to take
  // the input, the decode thread waiting for new input) end early when the
  // other side changes m_bs_consumed.
  qor_platform::WakeEvent m_wake;

  // Output. m_yuv_bs_list is guarded by mutex_dec_yuv_bs; the slots' free
  // flags are shared flags.
  qor_platform::NamedMutex mutex_dec_yuv_bs;
  std::unique_ptr<OutputSlot[]> m_yuv_bs;
  std::deque<OutputSlot*> m_yuv_bs_list;

  // Counters of the caller's thread.
  int m_buffer_count = 0;
  int input_count = 0;
  int out_count = 0;
  int64_t m_input_pts = -1;
  int64_t m_output_pts = -1;

  // Media SDK objects, made by init on the caller's thread before the decode
  // thread starts, freed by deinit after it ended.
  bool m_init_called = false;
  mfxSession m_session = nullptr;
  bool m_decoder_open = false;
  mfxVideoParam m_video_param{};
  std::vector<mfxFrameSurface1> m_surfaces;  // never resized once the decoder has seen them
  std::unique_ptr<qor_platform::FrameAllocator> m_allocator;
  mfxFrameAllocResponse response{};
  bool m_response_made = false;
  int m_use_video_memory = 0;
  bool m_holds_shared_device = false;
  qor_platform::NativeThread m_thread;  // the decode thread (CreateThread on Windows)

  // Decode thread only.
  int64_t m_last_saved_pts = -1;
  LogLimiter m_decode_error_log;
  LogLimiter m_loop_exit_log;
  LogLimiter m_no_slot_log;
  LogLimiter m_same_pts_log;
  LogLimiter m_surface_log;
  // Caller's thread only.
  LogLimiter m_refused_log;
};

// Part of init: the session, device or allocator, decoder, surfaces, slots
// and decode thread. Results as qor_decode_init's.
int init_sdk_decode(int id, int codec, int hw, int mem, int width, int height, int fps, unsigned char* extradata,
                    int extradataLen, decode_context* dec);

// The decode thread's body; returns when m_stop is set.
int msdk_decode_thread_proc(decode_context* dec);

// Copies a decoded surface into a free slot and queues it, unless a reset
// came after the picture was decoded. 0, or -1 when no slot is free or the
// surface has no pixels to copy.
int decode_save_surface_to_yuv_bs_nv12(mfxFrameSurface1* surface, decode_context* dec, uint64_t generation);

// One poll of the input hand-off: returns when `ready` holds or 1 ms has
// passed.
template <class Ready>
void PollInputHandOff(decode_context* dec, Ready&& ready) {
  dec->m_wake.WaitFor(1, ready);
}

// Tells the other side of the input hand-off that m_bs_consumed changed.
void WakeInputHandOff(decode_context* dec);

// The process-wide video-memory device, counted per handle that took it.
qor_platform::VideoDevice* acquire_shared_device(int mem, int adapter);
void release_shared_device();
int shared_device_use_count();

// Display adapter of a session's base implementation.
int adapter_for_implementation(mfxIMPL impl);

}  // namespace qordecode
