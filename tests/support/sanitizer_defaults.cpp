// Sanitizer options compiled into every test program, so they hold however
// the program is started (ctest, by hand, under a debugger).
extern "C" {
const char* __asan_default_options() { return "detect_leaks=1:abort_on_error=0"; }
const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
const char* __tsan_default_options() { return "suppressions=" QOR_TSAN_SUPPRESSIONS; }
}
