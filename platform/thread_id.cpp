/*
 * Returns the kernel's id of the calling thread through the raw gettid system call.
 */
#include "platform/thread_id.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace qor_platform {

long CurrentThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }

}  // namespace qor_platform
