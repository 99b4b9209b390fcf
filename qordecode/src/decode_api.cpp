// The exports: handle creation and release, the input bitstream (put) and
// the hand-off of decoded frames (get). They run on the caller's thread.
//
// The library's table of live handles answers for every export: a handle
// never made, or already de-initialised, is refused with -1, never
// followed. Each call holds a lease on its decode_context, so a deinit on
// another thread tears the handle down only once that call has returned.
#include <algorithm>
#include <cstring>
#include <new>

#include "common/handle_table.h"
#include "decode_context.h"
#include "platform/sleep.h"
#include "qordecode/qordecode.h"
#include "tamrel_logger.h"

namespace qordecode {

decode_context::decode_context() = default;

decode_context::~decode_context() = default;

namespace {

using HandleTable = qor_common::HandleTable<decode_context>;

HandleTable& Handles() {
  static HandleTable table(0xDC);
  return table;
}

// Calls on a handle without a running decoder: refused, logged once a while.
int Refuse(decode_context* dec, const char* func, const char* why) {
  int leftOut = 0;
  if (dec->m_refused_log.Allow(MonotonicMs(), &leftOut))
    tamrel_logger_log(TAMREL_LOG_ERROR, "[%s,%d]%s (%d more refused before)", func, __LINE__, why, leftOut);
  return QORDECODE_FAILED;
}

// Empties the slot queue; its slots become free and empty.
void DiscardQueuedFrames(decode_context* dec) {
  std::lock_guard<qor_platform::NamedMutex> lock(dec->mutex_dec_yuv_bs);
  for (OutputSlot* slot : dec->m_yuv_bs_list) {
    slot->length = 0;
    slot->free.store(true, std::memory_order_release);
  }
  dec->m_yuv_bs_list.clear();
}

// Step 5 of put: appends len bytes behind the unconsumed input, growing the
// buffer when they do not fit. Called with mutex_dec_bs held. False when
// the buffer cannot grow.
bool AppendToBitstream(decode_context* dec, const unsigned char* data, int len, int64_t pts) {
  static const char kFunc[] = "decode_put_data_to_bitstream";
  mfxBitstream& bs = dec->m_bitstream;
  if (bs.DataOffset != 0) {
    std::memmove(bs.Data, bs.Data + bs.DataOffset, bs.DataLength);
    bs.DataOffset = 0;
  }
  const uint64_t length = static_cast<uint64_t>(len);
  if (length > static_cast<uint64_t>(bs.MaxLength) - bs.DataLength) {
    tamrel_logger_log(TAMREL_LOG_INFO,
                      "[%s,%d]bitstream buffer is not big enough, need extend the buffer[len=%d, max_len=%d", kFunc,
                      __LINE__, len, static_cast<int>(bs.MaxLength));
    const uint64_t need = static_cast<uint64_t>(bs.DataLength) + length;
    const uint64_t grown = std::max<uint64_t>(static_cast<uint64_t>(bs.MaxLength) * 2, need);
    if (need > UINT32_MAX) return false;
    const uint64_t size = std::min<uint64_t>(grown, UINT32_MAX);
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
    if (!buffer) return false;
    std::memcpy(buffer.get(), bs.Data, bs.DataLength);
    dec->m_bitstream_buffer = std::move(buffer);
    bs.Data = dec->m_bitstream_buffer.get();
    bs.MaxLength = static_cast<mfxU32>(size);
  }
  if (len > 0) std::memcpy(bs.Data + bs.DataLength, data, static_cast<size_t>(len));
  bs.DataLength += static_cast<mfxU32>(len);
  bs.TimeStamp = static_cast<mfxU64>(pts);
  dec->m_bs_consumed = false;
  return true;
}

// Reset after a seek: the decoder forgets what it holds, input not decoded
// yet is dropped, and pictures decoded before it never reach the caller.
int ResetDecoder(decode_context* dec) {
  static const char kFunc[] = "decode_put_data_to_bitstream";
  {
    std::lock_guard<qor_platform::NamedMutex> lock(dec->mutex_dec_bs);
    mfxStatus status = MFXVideoDECODE_Reset(dec->m_session, &dec->m_video_param);
    if (status != MFX_ERR_NONE)
      tamrel_logger_log(TAMREL_LOG_INFO, "[%s,%d]Reset failed", kFunc, __LINE__);
    else
      tamrel_logger_log(TAMREL_LOG_INFO, "[%s,%d]Reset success", kFunc, __LINE__);
    dec->m_bitstream.DataOffset = 0;
    dec->m_bitstream.DataLength = 0;
    dec->m_generation.fetch_add(1);
    dec->m_flush_flag = false;
    dec->m_flush_drained = false;
    dec->m_flush_fed = false;
  }
  // A picture synchronised before the reset may still be on its way into a
  // slot; the generation keeps it out of the queue, and this wait keeps it
  // from landing after the queue is emptied.
  while (!dec->m_output_idle.load() && !dec->m_stop.load()) qor_platform::SleepMs(1);
  DiscardQueuedFrames(dec);
  dec->m_buffer_count = 0;
  dec->out_count = 0;
  dec->input_count = 0;
  return QORDECODE_DONE;
}

}  // namespace

}  // namespace qordecode

using qordecode::decode_context;

void* qor_decode_create() { return qordecode::Handles().Add(new decode_context); }

int qor_decode_init(int id, int codec, int hw, int mem, int width, int height, int fps, unsigned char* extradata,
                    int extradataLen, void* handle) {
  static const char kFunc[] = "init_sdk_decode";
  qordecode::HandleTable::Lease lease = qordecode::Handles().Use(handle);
  decode_context* dec = lease.get();
  if (!dec) {
    tamrel_logger_log(TAMREL_LOG_ERROR, "[%s,%d]%s handle", kFunc, __LINE__, handle ? "unknown" : "null");
    return QORDECODE_FAILED;
  }
  if (dec->m_init_called) {
    tamrel_logger_log(TAMREL_LOG_ERROR, "[%s,%d]handle already initialised", kFunc, __LINE__);
    return QORDECODE_FAILED;
  }
  dec->m_init_called = true;
  return qordecode::init_sdk_decode(id, codec, hw, mem, width, height, fps, extradata, extradataLen, dec);
}

int qor_decode_put_data(unsigned char* data, int len, int64_t pts, void* handle) {
  static const char kFunc[] = "decode_put_data_to_bitstream";
  qordecode::HandleTable::Lease lease = qordecode::Handles().Use(handle);
  decode_context* dec = lease.get();
  if (!dec) return QORDECODE_FAILED;
  if (!dec->m_ready.load()) return qordecode::Refuse(dec, kFunc, "handle not initialised");
  if (dec->m_stop.load()) return QORDECODE_FAILED;
  if (len < 0 || (!data && len > 0)) {
    tamrel_logger_log(TAMREL_LOG_ERROR, "[%s,%d]packet refused: data=%p len=%d", kFunc, __LINE__,
                      static_cast<void*>(data), len);
    return QORDECODE_FAILED;
  }
  // The decode thread offers the input to the decoder within milliseconds;
  // one that has not done so for seconds is stuck (a device that stays
  // busy), and the caller gets its thread back.
  const int64_t waitStart = qordecode::MonotonicMs();
  while (!dec->m_bs_consumed.load()) {
    if (dec->m_stop.load()) return QORDECODE_FAILED;
    if (qordecode::MonotonicMs() - waitStart > qordecode::kInputWaitLimitMs)
      return qordecode::Refuse(dec, kFunc, "decoder has not taken the previous input");
    qordecode::PollInputHandOff(dec, [dec] { return dec->m_bs_consumed.load() || dec->m_stop.load(); });
  }
  if (dec->m_stop.load()) return QORDECODE_FAILED;

  if (!data && len == 0) {
    if (pts >= 0) return qordecode::ResetDecoder(dec);
    if (!dec->m_flush_flag.load()) {
      dec->m_flush_flag = true;
      tamrel_logger_log(TAMREL_LOG_INFO, "[%s,%d]set m_flush_flag", kFunc, __LINE__);
    }
  }

  std::lock_guard<qor_platform::NamedMutex> lock(dec->mutex_dec_bs);
  if (!qordecode::AppendToBitstream(dec, data, len, pts)) {
    tamrel_logger_log(TAMREL_LOG_ERROR, "[%s,%d]bitstream buffer cannot grow to %d more bytes", kFunc, __LINE__,
                      len);
    return QORDECODE_FAILED;
  }
  if (data && pts >= 0) {
    ++dec->m_buffer_count;
    ++dec->input_count;
    dec->m_input_pts = pts;
  }
  qordecode::WakeInputHandOff(dec);
  return QORDECODE_OK;
}

int qor_decode_get_yuv_nv12(unsigned char* out, int* size, int* format, uint64_t& pts, uint16_t& frameType,
                            void* handle) {
  static const char kFunc[] = "qor_decode_get_yuv_nv12";
  qordecode::HandleTable::Lease lease = qordecode::Handles().Use(handle);
  decode_context* dec = lease.get();
  if (!dec) return QORDECODE_FAILED;
  if (!dec->m_ready.load()) return qordecode::Refuse(dec, kFunc, "handle not initialised");
  if (!size || !out) return QORDECODE_FAILED;

  // The flush is complete once the decoder has answered "empty" to a drain
  // made after the flush request and every frame it gave has been taken.
  if (dec->m_flush_flag.load() && dec->m_flush_drained.load()) {
    bool empty;
    {
      std::lock_guard<qor_platform::NamedMutex> lock(dec->mutex_dec_yuv_bs);
      empty = dec->m_yuv_bs_list.empty();
    }
    if (empty) {
      {
        std::lock_guard<qor_platform::NamedMutex> lock(dec->mutex_dec_bs);
        dec->m_flush_flag = false;
        dec->m_flush_drained = false;
        dec->m_flush_fed = false;
        mfxStatus status = MFXVideoDECODE_Reset(dec->m_session, &dec->m_video_param);
        if (status != MFX_ERR_NONE) {
          tamrel_logger_log(TAMREL_LOG_INFO, "[%s,%d]Reset failed", kFunc, __LINE__);
        } else {
          tamrel_logger_log(TAMREL_LOG_INFO,
                            "[%s,%d]Reset success dec->m_buffer_count:%d out_count:%d input_count:%d "
                            "dec->m_input_pts:%zd dec->m_output_pts:%zd\n",
                            kFunc, __LINE__, dec->m_buffer_count, dec->out_count, dec->input_count,
                            static_cast<ssize_t>(dec->m_input_pts), static_cast<ssize_t>(dec->m_output_pts));
        }
      }
      dec->m_input_pts = -1;
      dec->m_output_pts = -1;
      dec->out_count = 0;
      dec->input_count = 0;
      return QORDECODE_DONE;
    }
  }

  qordecode::OutputSlot* slot = nullptr;
  {
    std::lock_guard<qor_platform::NamedMutex> lock(dec->mutex_dec_yuv_bs);
    if (dec->m_yuv_bs_list.empty()) return QORDECODE_FAILED;
    slot = dec->m_yuv_bs_list.front();
    dec->m_yuv_bs_list.pop_front();
  }
  const int length = slot->length;
  const int64_t framePts = slot->pts;
  const bool fits = *size >= length;
  if (fits) {
    std::memcpy(out, slot->buffer.data(), static_cast<size_t>(length));
  } else {
    tamrel_logger_log(TAMREL_LOG_INFO,
                      "[%s,%d]Error: output buffer is large, current buf size[%d] < buffer length[%d]\n", kFunc,
                      __LINE__, *size, length);
  }
  const uint16_t type = slot->frame_type;
  slot->length = 0;
  slot->free.store(true, std::memory_order_release);
  --dec->m_buffer_count;
  ++dec->out_count;
  dec->m_output_pts = framePts;
  if (!fits) return QORDECODE_BUFFER_SMALL;
  pts = static_cast<uint64_t>(framePts);
  frameType = type;
  *size = length;
  if (format) *format = kQorDecodeFormatNv12;
  return QORDECODE_OK;
}

int qor_decode_deinit(void* handle) {
  // Only the first deinit of a live handle goes on; any other gets -1.
  decode_context* dec = qordecode::Handles().BeginClose(handle);
  if (!dec) return QORDECODE_FAILED;
  dec->m_stop = true;
  qordecode::WakeInputHandOff(dec);
  // A put waiting for the decode thread gives up on m_stop; the teardown
  // starts once no call uses the handle any more.
  qordecode::Handles().FinishClose(handle);
  dec->m_thread.Join();
  dec->m_yuv_bs_list.clear();
  dec->m_yuv_bs.reset();
  if (dec->m_decoder_open) MFXVideoDECODE_Close(dec->m_session);
  if (dec->m_allocator && !dec->m_use_video_memory) {
    for (size_t i = 0; i < dec->m_surfaces.size() && dec->m_response_made; ++i)
      dec->m_allocator->Unlock(dec->response.mids[i], &dec->m_surfaces[i].Data);
  }
  dec->m_surfaces.clear();
  if (dec->m_response_made) dec->m_allocator->Free(&dec->response);
  dec->m_allocator.reset();
  if (dec->m_holds_shared_device) qordecode::release_shared_device();
  dec->m_bitstream_buffer.reset();
  if (dec->m_session) MFXClose(dec->m_session);
  delete dec;
  return QORDECODE_OK;
}

int qor_decode_get_decode_data_len(void* handle) { return 0; }

int qor_decode_get_show_surface_info(void* handle) { return 0; }
