#include "core/thread_record.h"

#include <new>
#include <system_error>

#include "tamrel_logger.h"

namespace {

thread_local void* t_workerArgument = nullptr;

void Trampoline(QorThreadRecord* record, bool detached) {
  if (!detached) t_workerArgument = record->argument;
  if (record->procedure) record->procedure(record->argument);
  t_workerArgument = nullptr;
  if (detached) delete record;
}

}  // namespace

QorThreadRecord* StartThread(const char* name, QorThreadProc procedure, void* argument) {
  QorThreadRecord* record = new (std::nothrow) QorThreadRecord;
  if (!record) return nullptr;
  record->name = name;
  record->procedure = procedure;
  record->argument = argument;
  try {
    record->handle = std::thread(Trampoline, record, false);
  } catch (const std::system_error& e) {
    tamrel_logger_log(TAMREL_LOG_ERROR, "[%s,%d]start thread %s failed: %s", "StartThread", __LINE__,
                      name ? name : "", e.what());
    delete record;
    return nullptr;
  }
  return record;
}

void JoinThread(QorThreadRecord* record) {
  if (!record) return;
  if (record->handle.joinable()) record->handle.join();
  delete record;
}

bool StartDetachedThread(const char* name, QorThreadProc procedure, void* argument) {
  QorThreadRecord* record = new (std::nothrow) QorThreadRecord;
  if (!record) return false;
  record->name = name;
  record->procedure = procedure;
  record->argument = argument;
  try {
    std::thread thread(Trampoline, record, true);
    thread.detach();
  } catch (const std::system_error& e) {
    tamrel_logger_log(TAMREL_LOG_ERROR, "[%s,%d]start thread %s failed: %s", "StartDetachedThread", __LINE__,
                      name ? name : "", e.what());
    delete record;
    return false;
  }
  return true;
}

void* CurrentWorkerArgument() { return t_workerArgument; }

ScopedWorkerArgument::ScopedWorkerArgument(void* argument) : m_previous(t_workerArgument) {
  t_workerArgument = argument;
}

ScopedWorkerArgument::~ScopedWorkerArgument() { t_workerArgument = m_previous; }
