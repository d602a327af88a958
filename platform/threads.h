// Threads as the kernel sees them: every host thread that runs ring-0 code
// gets a 32-bit thread handle the first time it asks for one, and ring-0
// threads are created by the platform for the driver.
#pragma once

#include <cstdint>

namespace vaultix::vmm {

// A thread handle; 0 is never a thread.
using ThreadHandle = uint32_t;

// Handle of the calling thread (Get_Cur_Thread_Handle); assigned on the
// thread's first call and kept until it ends. Never 0. Does not wait.
ThreadHandle Get_Cur_Thread_Handle();

// Records the Win32 priority of `thread`. Answers 0, or 6 (invalid handle)
// for a handle that is not a live thread.
uint32_t Set_Thread_Win32_Pri(ThreadHandle thread, uint32_t priority);

}  // namespace vaultix::vmm

namespace vaultix::platform {

using vmm::ThreadHandle;

// Entry of a ring-0 thread; runs holding the processor.
using Ring0ThreadEntry = void (*)(uintptr_t referenceData);

// Starts a ring-0 thread that runs `entry(referenceData)` holding the
// processor and ends when it returns. Answers its handle, or 0 when the
// thread cannot be created (or an injected failure, see FailNextThreadCreate).
// Can wait.
ThreadHandle CreateRing0Thread(Ring0ThreadEntry entry, uintptr_t referenceData);

// Makes the next CreateRing0Thread fail, for tests of the start-up path.
void FailNextThreadCreate();

// Waits until the ring-0 thread `thread` has ended (the machine's teardown
// uses it; the driver itself never joins its threads). Answers 0, or 6 when
// `thread` is not a ring-0 thread created here or was joined already. Must
// be called without the processor.
uint32_t JoinRing0Thread(ThreadHandle thread);

// True while `thread` is a live thread that has a handle.
bool IsLiveThread(ThreadHandle thread);

// The Win32 priority last set for `thread`, or 0 when none was set.
uint32_t ThreadWin32Priority(ThreadHandle thread);

// Called once for every thread with a handle when it ends, holding the
// processor, after the thread's own code has finished (the kernel's
// Terminate_Thread delivery). One handler; nullptr removes it.
using ThreadEndHandler = void (*)(ThreadHandle ending);
void SetThreadEndHandler(ThreadEndHandler handler);

// Delivers the end of the calling thread now, as its exit would (the
// handler in ring 0, then its handle is forgotten), so that the exit has
// nothing left to deliver; nothing when the thread has no handle. For
// threads that must be done with ring 0 while the seeded scheduler still
// runs them. Can wait.
void FinishCurrentThread();

}  // namespace vaultix::platform
