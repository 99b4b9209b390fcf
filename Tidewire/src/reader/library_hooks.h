// What the readers change in libraries that the plug-in shares with the rest
// of the process, and putting it back before the plug-in's code goes:
//   FFmpeg   its process-wide log callback becomes ffp_log_callback, which
//            forwards FFmpeg's log into the shared log (FFReader);
//   librtmp  its log is discarded: the client's own printer writes into a
//            sink that keeps nothing, at level 2 (RtmpReader).
// librtmp offers no way to read back its callback, so the plug-in never
// installs one of its own there: nothing of librtmp ever points into the
// plug-in. FFmpeg's callback is put back to FFmpeg's default when the
// plug-in's is still the one installed.
//
// Any thread; the calls are serialised among themselves.
#pragma once

namespace tidewire {

// FFReader's construction: FFmpeg's log goes to the shared log.
void ForwardFFmpegLog();
// RtmpReader::open: librtmp writes nothing anywhere. The level and output
// librtmp had before the first call are kept for PutBackLibraryHooks.
void QuietRtmpLog();
// The library's unload, once no thread of the plug-in runs any more: FFmpeg
// gets its default log callback back (unless another library installed its
// own since), librtmp its output (the standard error stream, its default)
// and the level it had.
void PutBackLibraryHooks();

}  // namespace tidewire
