/*
 * Starts worker threads through a heap record that a trampoline unpacks on the new thread. A
 * joinable worker also puts its argument in a thread-local slot, which is how
 * CurrentWorkerArgument recognises calls made on a player's own threads. JoinThread frees a
 * joinable record after the join, and a detached thread frees its own. ScopedWorkerArgument
 * replaces that slot for the length of a scope.
 */
#include "core/thread_record.h"

#include <new>

#include "tamrel_logger.h"

namespace {

thread_local void* t_workerArgument = nullptr;

void Trampoline(QorThreadRecord* record, bool detached) {
  // Detached threads leave the slot null, so they never answer as a player's worker.
  if (!detached) t_workerArgument = record->argument;
  if (record->procedure) record->procedure(record->argument);
  t_workerArgument = nullptr;
  // This comes last because the record must outlive the procedure, which may still read its
  // argument.
  if (detached) delete record;
}

unsigned RunJoinable(void* record) {
  Trampoline(static_cast<QorThreadRecord*>(record), false);
  return 0;
}

unsigned RunDetached(void* record) {
  Trampoline(static_cast<QorThreadRecord*>(record), true);
  return 0;
}

constexpr auto kStarter = qor_platform::NativeThread::Starter::kBeginThreadEx;

}  // namespace

QorThreadRecord* StartThread(const char* name, QorThreadProc procedure, void* argument) {
  QorThreadRecord* record = new (std::nothrow) QorThreadRecord;
  if (!record) return nullptr;
  record->name = name;
  record->procedure = procedure;
  record->argument = argument;
  // The thread owns the record only once Start succeeds; on failure it never ran, so it is freed
  // here.
  if (!record->handle.Start(RunJoinable, record, kStarter)) {
    TAMREL_LOG(TAMREL_LOG_ERROR, "StartThread", "start thread %s failed", name ? name : "");
    delete record;
    return nullptr;
  }
  return record;
}

void JoinThread(QorThreadRecord* record) {
  if (!record) return;
  record->handle.Join();
  delete record;
}

bool StartDetachedThread(const char* name, QorThreadProc procedure, void* argument) {
  QorThreadRecord* record = new (std::nothrow) QorThreadRecord;
  if (!record) return false;
  record->name = name;
  record->procedure = procedure;
  record->argument = argument;
  // The thread owns the record; only the system's handle is let go here.
  qor_platform::NativeThread thread;
  if (!thread.Start(RunDetached, record, kStarter)) {
    TAMREL_LOG(TAMREL_LOG_ERROR, "StartDetachedThread", "start thread %s failed", name ? name : "");
    delete record;
    return false;
  }
  thread.Detach();
  return true;
}

void* CurrentWorkerArgument() { return t_workerArgument; }

// Keeping the previous value lets nested scopes unwind in reverse order.
ScopedWorkerArgument::ScopedWorkerArgument(void* argument) : m_previous(t_workerArgument) {
  t_workerArgument = argument;
}

ScopedWorkerArgument::~ScopedWorkerArgument() { t_workerArgument = m_previous; }
