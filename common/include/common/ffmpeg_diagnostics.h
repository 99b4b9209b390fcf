// FFmpeg's log forwarded into the shared log, and two dumps for diagnostics.
//
// Compiled into QorReceiver and Tidewire from these sources. All three run on
// any thread (FFmpeg logs from the caller's thread and from its own worker
// threads) and never fail; every line goes to tamrel_logger at INFO.
#pragma once
#include <cstdarg>
#include <cstdint>

struct AVCodecParameters;

// FFmpeg's log callback (install with av_log_set_callback). A message whose
// FFmpeg level is more verbose than av_log_get_level() is dropped; any other
// is formatted with FFmpeg's line formatter (2048 bytes at most), its URLs
// masked (qor_common::MaskUrls), and logged at INFO as "ff_log:<text>".
void ffp_log_callback(void* component, int level, const char* format, va_list args);

// For a library that installed ffp_log_callback and is about to be unloaded:
// puts FFmpeg's default callback back when this library's ffp_log_callback
// is still the one installed, so that FFmpeg never calls into unloaded code.
// A callback that another library or the host installed since is left
// alone. FFmpeg has no getter for its callback: the test is one message at
// FFmpeg's trace level on the calling thread, which ffp_log_callback
// recognises and which any other callback drops at FFmpeg's default level.
void ffp_log_put_back();

// Hex dump at INFO: a start marker, "data_size = <size>", the first
// min(size, limit) bytes as "%02x " pairs, an end marker. A negative limit
// means no limit; a size of 0 or less (or null data) gives an empty dump line.
constexpr int kPrintDataNoLimit = -1;
void printData(const uint8_t* data, int size, int limit = 200);

// Writes every field of `par` at INFO, then its extradata through printData
// with the 200-byte limit. A null `par` writes the two markers only.
void PrintAVCodecParameters(const AVCodecParameters* par);
