#pragma once

namespace qor_platform {

// The kernel's id of the calling thread (gettid), as printed in log lines.
long CurrentThreadId();

}  // namespace qor_platform
