#pragma once

namespace qor_platform {

// The system's id of the calling thread, as printed in log lines
// (GetCurrentThreadId on Windows, gettid on Linux).
long CurrentThreadId();

}  // namespace qor_platform
