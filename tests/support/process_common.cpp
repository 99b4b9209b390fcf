// What both forms of the child processes share (process.cpp on Linux,
// windows/process.cpp under Wine).
#include "qortest/process.h"

namespace qortest {

Child::Child(Child&& other) noexcept : m_pid(other.m_pid), m_status(other.m_status), m_process(other.m_process) {
  other.m_pid = -1;
  other.m_process = nullptr;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Stop();
    m_pid = other.m_pid;
    m_status = other.m_status;
    m_process = other.m_process;
    other.m_pid = -1;
    other.m_process = nullptr;
  }
  return *this;
}

Child::~Child() { Stop(); }

}  // namespace qortest
