// qordecode: H.264 and HEVC decoding through the Intel Media SDK into packed
// NV12 frames.
//
// The exports keep C++ linkage: the library exports them under the
// toolchain's type-decorated names, and its client binds them by those
// names, so this one header serves both sides. The 64-bit types are spelled
// int64_t and uint64_t on both sides because they are part of the names.
//
// Use of one handle
//   create -> init -> { put one packet, get at most one frame }* -> deinit
//   put(null, 0, pts >= 0)  reset after a seek: queued frames and input not
//                           yet decoded are dropped; returns 1
//   put(null, 0, -1)        end of stream: the decoder drains; get returns
//                           the remaining frames, then 1 once the last one
//                           has been taken (the decoder is then reset and
//                           takes new packets)
// put and get of one handle are made by one thread at a time (the caller
// serialises them); different handles are independent. Each initialised
// handle runs its own decode thread.
//
// Handles: every export checks its handle against the library's live
// handles. A null handle, one never made and one already de-initialised are
// refused with -1 and never followed, so a second deinit is harmless. A
// handle is never given out again, also after deinit. A deinit on one
// thread while another thread is inside put or get of the same handle makes
// a waiting put give up (-1) and tears the handle down once that call has
// returned; a call that comes after the deinit began is refused.
//
// Packed NV12 frame: the luma plane (W x H bytes), then the interleaved U/V
// plane (W x H/2 bytes, U first), rows tightly packed at the picture's
// cropped width W; H/2 by integer division. The frame carries the pts that
// was given with the packet it was decoded from, unchanged.
//
// Media SDK runtime: the dispatcher (libmfx) loads the vendor runtime at
// init; without one, init fails with -1. Surfaces in video memory (mem != 0)
// need a Direct3D device, which Linux does not have: init fails with -1.
//
// The exports are C++ functions (decorated names, references): a C
// compiler sees only the result codes and the frame format below.
#pragma once
#ifdef __cplusplus
#include <cstdint>
#else
#include <stdint.h>
#endif

#if defined(QORDECODE_BUILD) && !defined(_WIN32)
#define QORDECODE_API __attribute__((visibility("default")))
#else
#define QORDECODE_API
#endif

// Results of the exports.
enum {
  QORDECODE_OK = 0,             // done; get: one frame copied out
  QORDECODE_FAILED = -1,        // failure, nothing ready, or the handle cannot be used
  QORDECODE_BUFFER_SMALL = -2,  // get: the next frame did not fit and was dropped
  QORDECODE_DONE = 1            // put: reset done; get: flush complete
};

// Frame format code of get: the only one there is.
enum { kQorDecodeFormatNv12 = 0 };

#ifdef __cplusplus
// A new handle, never null.
QORDECODE_API void* qor_decode_create();

// Opens the session and the decoder for one stream and starts the handle's
// decode thread. codec: 0 H.264, any other value HEVC. hw: non-zero asks for
// the hardware implementation, 0 the software one. mem: 0 system memory,
// 2 Direct3D 11 video memory, other values Direct3D 9 video memory (the low
// byte counts). width, height: the coded picture size. fps is logged only;
// extradata is not read (parameter sets come in-band). id only names the
// handle in diagnostics. Returns 0, -1 (no session, no hardware, no device
// or allocator, a handle already initialised, a handle that is null or not
// live), or the Media SDK's negative status of the failed decoder set-up.
QORDECODE_API int qor_decode_init(int id, int codec, int hw, int mem, int width, int height, int fps,
                                  unsigned char* extradata, int extradataLen, void* handle);

// Appends one packet (len bytes at data) with its pts; see the use above for
// the two null-data forms. Packets with pts < 0 are decoded but not counted.
// Waits until the decode thread has offered the previous input to the
// decoder, at most 5 s. Returns 0, 1 for a reset, or -1 (handle not live,
// not initialised or being de-initialised, negative len, null data with
// len > 0, a decoder that did not take the previous input in time).
QORDECODE_API int qor_decode_put_data(unsigned char* data, int len, int64_t pts, void* handle);

// Takes the oldest decoded frame into out. *size: the capacity of out on
// entry, the frame's length on return; *format: 0; pts: the frame's pts;
// frameType: 0. Returns 0 (frame copied), -1 (nothing ready, or a handle
// that is not live or not initialised), -2 (the frame is longer than *size
// and was dropped) or 1 (the flush is complete). The out-arguments are
// written only on 0.
QORDECODE_API int qor_decode_get_yuv_nv12(unsigned char* out, int* size, int* format, uint64_t& pts,
                                          uint16_t& frameType, void* handle);

// Stops the decode thread and frees everything of the handle, whatever its
// state. 0, or -1 for a handle that is null or not live.
QORDECODE_API int qor_decode_deinit(void* handle);

// Always 0.
QORDECODE_API int qor_decode_get_decode_data_len(void* handle);
QORDECODE_API int qor_decode_get_show_surface_info(void* handle);

#endif  // __cplusplus
