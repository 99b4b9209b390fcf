// Linux form: both starters are a std::thread (a pthread).
#include "platform/native_thread.h"

#include <system_error>

namespace qor_platform {

// Detaching instead of joining keeps destruction from blocking; a joinable std::thread would
// otherwise end the process.
NativeThread::~NativeThread() {
  if (m_thread.joinable()) m_thread.detach();
}

// The starter is ignored because both are a std::thread here, and the procedure's return value is
// dropped.
bool NativeThread::Start(Procedure procedure, void* argument, Starter) {
  try {
    m_thread = std::thread([procedure, argument] { procedure(argument); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool NativeThread::Joinable() const { return m_thread.joinable(); }

void NativeThread::Join() {
  if (m_thread.joinable()) m_thread.join();
}

void NativeThread::Detach() {
  if (m_thread.joinable()) m_thread.detach();
}

}  // namespace qor_platform
