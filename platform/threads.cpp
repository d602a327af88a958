#include "platform/threads.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/processor.h"
#include "platform/sim_scheduler.h"
#include "platform/thread_safety.h"
#include "platform/win32_errors.h"

namespace vaultix::platform {
namespace {

struct ThreadRecord {
  ThreadHandle handle = 0;
  uint32_t priority = 0;
  bool ended = false;
  bool ring0 = false;  // created by CreateRing0Thread, joinable once
  std::thread host;
  ScheduledThreadRecord* scheduled = nullptr;  // created under the seeded scheduler
};

struct ThreadTable {
  Mutex mutex;
  std::unordered_map<ThreadHandle, ThreadRecord*> records GUARDED_BY(mutex);
  uint32_t nextHandle GUARDED_BY(mutex) = 0xC0001000;
  bool failNextCreate GUARDED_BY(mutex) = false;
  std::atomic<ThreadEndHandler> endHandler{nullptr};
};

ThreadTable& Table() {
  static ThreadTable* table = new ThreadTable;  // outlives every thread
  return *table;
}

// Hands out a handle that is neither 0 nor in use. Table mutex held.
ThreadHandle NewHandleLocked(ThreadTable& t) REQUIRES(t.mutex) {
  for (;;) {
    ThreadHandle h = t.nextHandle;
    t.nextHandle += 0x10;
    if (h != 0 && t.records.find(h) == t.records.end()) return h;
  }
}

// Per-thread record of the handle; its destructor delivers the end of the
// thread to the handler, in ring 0, after the thread's own code is done,
// unless FinishCurrentThread did so already.
struct CurrentThreadRecord {
  ThreadHandle handle = 0;
  void Finish() {
    if (handle == 0) return;
    ThreadHandle ending = handle;
    ThreadTable& t = Table();
    if (ThreadEndHandler handler = t.endHandler.load()) {
      Ring0Scope ring0;
      handler(ending);
    }
    handle = 0;
    MutexLock lock(t.mutex);
    auto it = t.records.find(ending);
    if (it != t.records.end()) {
      it->second->ended = true;
      if (!it->second->ring0) {  // nobody will join it: forget it now
        delete it->second;
        t.records.erase(it);
      }
    }
  }
  ~CurrentThreadRecord() { Finish(); }
};

thread_local CurrentThreadRecord t_current;

struct Ring0Start {
  Ring0ThreadEntry entry;
  uintptr_t referenceData;
  ThreadHandle handle;
  ScheduledThreadRecord* scheduled;
};

void Ring0ThreadBody(Ring0Start start) {
  if (start.scheduled != nullptr) AttachScheduledThread(start.scheduled);
  t_current.handle = start.handle;
  {
    Ring0Scope ring0;
    start.entry(start.referenceData);
  }
  if (start.scheduled != nullptr) {
    // Its end is delivered while the scheduler still runs it.
    t_current.Finish();
    DetachScheduledThread();
  }
}

}  // namespace

ThreadHandle CreateRing0Thread(Ring0ThreadEntry entry, uintptr_t referenceData) {
  ProcessorReleased released;  // creating a thread can wait
  ThreadTable& t = Table();
  MutexLock lock(t.mutex);
  if (t.failNextCreate) {
    t.failNextCreate = false;
    return 0;
  }
  auto* record = new ThreadRecord;
  record->handle = NewHandleLocked(t);
  record->ring0 = true;
  record->scheduled = RegisterScheduledThread();
  t.records.emplace(record->handle, record);
  record->host = std::thread(Ring0ThreadBody, Ring0Start{entry, referenceData, record->handle, record->scheduled});
  return record->handle;
}

void FailNextThreadCreate() {
  ThreadTable& t = Table();
  MutexLock lock(t.mutex);
  t.failNextCreate = true;
}

uint32_t JoinRing0Thread(ThreadHandle thread) {
  ThreadTable& t = Table();
  std::thread host;
  ScheduledThreadRecord* scheduled = nullptr;
  {
    MutexLock lock(t.mutex);
    auto it = t.records.find(thread);
    if (it == t.records.end() || !it->second->ring0 || !it->second->host.joinable()) return ERROR_INVALID_HANDLE;
    host = std::move(it->second->host);
    scheduled = it->second->scheduled;
    it->second->scheduled = nullptr;
  }
  // A thread started under the seeded scheduler is waited for as a
  // scheduled wait: it can only end when it is chosen to run.
  if (scheduled != nullptr && SeededSchedulingActive()) AwaitScheduledThread(scheduled);
  host.join();
  MutexLock lock(t.mutex);
  auto it = t.records.find(thread);
  if (it != t.records.end()) {
    delete it->second;
    t.records.erase(it);
  }
  return ERROR_SUCCESS;
}

bool IsLiveThread(ThreadHandle thread) {
  ThreadTable& t = Table();
  MutexLock lock(t.mutex);
  auto it = t.records.find(thread);
  return it != t.records.end() && !it->second->ended;
}

uint32_t ThreadWin32Priority(ThreadHandle thread) {
  ThreadTable& t = Table();
  MutexLock lock(t.mutex);
  auto it = t.records.find(thread);
  return it == t.records.end() ? 0 : it->second->priority;
}

void SetThreadEndHandler(ThreadEndHandler handler) { Table().endHandler.store(handler); }

void FinishCurrentThread() { t_current.Finish(); }

}  // namespace vaultix::platform

namespace vaultix::vmm {

ThreadHandle Get_Cur_Thread_Handle() {
  using namespace platform;
  if (t_current.handle != 0) return t_current.handle;
  ThreadTable& t = Table();
  MutexLock lock(t.mutex);
  auto* record = new ThreadRecord;
  record->handle = NewHandleLocked(t);
  t.records.emplace(record->handle, record);
  t_current.handle = record->handle;
  return record->handle;
}

uint32_t Set_Thread_Win32_Pri(ThreadHandle thread, uint32_t priority) {
  using namespace platform;
  ThreadTable& t = Table();
  MutexLock lock(t.mutex);
  auto it = t.records.find(thread);
  if (it == t.records.end() || it->second->ended) return ERROR_INVALID_HANDLE;
  it->second->priority = priority;
  return ERROR_SUCCESS;
}

}  // namespace vaultix::vmm
