// ThreadSanitizer in the worker suites: FFmpeg's and SDL's own threads
// synchronise through code that is not instrumented (atomics inside
// libavcodec's frame threads and SDL's audio thread), so the memory calls
// made from inside those libraries are not judged. Everything the player's
// own code does stays checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libavcodec.so.59\n"
         "called_from_lib:libavutil.so.57\n"
         "called_from_lib:libavformat.so.59\n"
         "called_from_lib:libswresample.so.4\n"
         "called_from_lib:libSDL2-2.0.so.0\n"
         "race:libavcodec.so.59\n"
         "race:libavutil.so.57\n";
}
