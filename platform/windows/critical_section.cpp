// Windows form: a critical section.
#include "platform/critical_section.h"

#include <windows.h>

namespace qor_platform {
namespace {
// Stops the build when CRITICAL_SECTION is larger than 40 bytes or needs more than 8-byte
// alignment, the bound for the raw storage it is built in.
static_assert(sizeof(CRITICAL_SECTION) <= 40 && alignof(CRITICAL_SECTION) <= 8, "CRITICAL_SECTION storage");
// Views the raw bytes as the section; the constructor initialises it before any lock and the
// destructor deletes it.
CRITICAL_SECTION* Section(unsigned char* storage) { return reinterpret_cast<CRITICAL_SECTION*>(storage); }
}  // namespace

CriticalSection::CriticalSection() { ::InitializeCriticalSection(Section(m_section)); }
CriticalSection::~CriticalSection() { ::DeleteCriticalSection(Section(m_section)); }
void CriticalSection::lock() { ::EnterCriticalSection(Section(m_section)); }
bool CriticalSection::try_lock() { return ::TryEnterCriticalSection(Section(m_section)) != 0; }
void CriticalSection::unlock() { ::LeaveCriticalSection(Section(m_section)); }

}  // namespace qor_platform
