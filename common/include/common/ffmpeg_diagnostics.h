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

// Hex dump at INFO: a start marker, "data_size = <size>", the first
// min(size, limit) bytes as "%02x " pairs, an end marker. A negative limit
// means no limit; a size of 0 or less (or null data) gives an empty dump line.
constexpr int kPrintDataNoLimit = -1;
void printData(const uint8_t* data, int size, int limit = 200);

// Writes every field of `par` at INFO, then its extradata through printData
// with the 200-byte limit. A null `par` writes the two markers only.
void PrintAVCodecParameters(const AVCodecParameters* par);
