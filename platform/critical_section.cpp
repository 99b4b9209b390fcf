// Linux form: std::recursive_mutex.
#include "platform/critical_section.h"

namespace qor_platform {

// Construction and destruction add nothing to the mutex member's own.
CriticalSection::CriticalSection() = default;
CriticalSection::~CriticalSection() = default;
void CriticalSection::lock() { m_mutex.lock(); }
// Returns false at once, instead of waiting, when the mutex cannot be taken.
bool CriticalSection::try_lock() { return m_mutex.try_lock(); }
// Each lock and each successful try_lock needs one matching unlock.
void CriticalSection::unlock() { m_mutex.unlock(); }

}  // namespace qor_platform
