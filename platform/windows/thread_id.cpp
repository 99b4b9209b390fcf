/*
 * Gives the calling thread's Windows thread id as a long.
 */
#include "platform/thread_id.h"

#include <windows.h>

namespace qor_platform {

long CurrentThreadId() { return static_cast<long>(::GetCurrentThreadId()); }

}  // namespace qor_platform
