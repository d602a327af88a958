// The work queues RDYQ, WAIQ and IDLQ and the state of their items. The
// opening and closing of an item's store copy are in store_copies.h, the
// flushing of pending work and the retiring of a volume's items in flush.h.
//
// An item's queue is its state (VF_STATE): Ready on RDYQ (a job can run
// now), Waiting on WAIQ (work is pending, but its delay runs or its files
// cannot be opened now), Idle on IDLQ (nothing pending). An item on RDYQ or
// WAIQ holds one reference on its file; an item on IDLQ holds none.
//
// Concurrency. ComputeState opens and closes files, so a Requeue waits in
// the middle, and Requeues of one item come from the worker, from flushes,
// from the writer's thread (without the file's lock) and from the time-out
// work. They are serialised per item (VF_REQUEUE_BUSY): a second Requeue
// waits until the first has moved the item, then makes its own evaluation,
// so the last evaluation always sees the last change of the job bits. The
// move itself (queue, VF_STATE, reference) is one step without a waiting
// call, based on the state recorded at that moment. A Requeue pins the file
// with a reference of its own for its whole run and gives it back as its
// very last access, so the release that sends an item Idle never frees the
// item under it.
//
// Every use of an item's store handle (open, close, seek and write, and the
// seek, read and write of one copied chunk) holds the item's store-handle
// lock (VF_STORE_BUSY), so two steps on one store copy never interleave.
// Opening and ending an item's update bracket are serialised the same way
// (VF_BRACKET_BUSY), so that two writers never count one item's bracket
// twice.
//
// Callers that work on an item without its file's lock (the write actions,
// the time-out work) hold the item's volume as a user (AcquireVolume) while
// they do, so a detach waits for them before it retires the volume's items;
// with the file's lock or a reference held, nothing else destroys an item.
//
// Lock order, outermost first: a file's lock, an item's Requeue, an item's
// bracket change, an item's store handle, the copy buffer. Nothing waits
// for an outer one while it holds an inner one.
//
// Bits of the flag word above VF_IN_UPDATE are this module's own (below);
// DiscardWork never touches them, and the busy bits are set only while an
// operation runs.
#pragma once

#include <cstdint>

#include "engine/capture/tracked_file.h"
#include "engine/volumes/volume.h"

namespace vaultix {

// The job bits before which ComputeState opens the live file and the store
// copy.
constexpr uint32_t VF_NEEDS_FILES = VF_COPY_RANGES | VF_SET_SIZE | VF_WHOLE_FILE;
// Bits 2 to 7: the four job bits and VF_DELAYED; what DiscardWork clears.
constexpr uint32_t VF_WORK_BITS = 0xFC;
constexpr uint32_t VF_JOB_BITS = VF_RECREATE | VF_COPY_RANGES | VF_SET_SIZE | VF_WHOLE_FILE;

// Engine-internal bits above VF_IN_UPDATE; DiscardWork never touches them.
constexpr uint32_t VF_STORE_BUSY = 0x200;    // the store-handle lock is held
constexpr uint32_t VF_REQUEUE_BUSY = 0x400;  // a Requeue of the item is running
constexpr uint32_t VF_ITEM_WAITERS = 0x800;  // a thread waits for a busy bit (on the item's address)
// A change of the item's update bracket is running (BeginItemUpdate, or
// the end in CloseStoreCopy). Opening a bracket may create an absent store
// copy, whose own close must not end the bracket being opened.
constexpr uint32_t VF_BRACKET_BUSY = 0x4000;
// The item's work is failing: its failure has been recorded once
// (copy_failures.h) and its catching up will be.
constexpr uint32_t VF_FAILING = 0x1000;
// The running delay (VF_DELAYED) is the pause after a failure, not the
// volume's work delay: a new write does not shorten it, and a flush stops
// at it once it has tried again (see FlushItem).
constexpr uint32_t VF_RETRY_PAUSE = 0x2000;
// How many pauses the item's failing work has waited since it was last
// Idle, up to VF_RETRY_MAX_STEP: each pause is twice the one before.
constexpr uint32_t VF_RETRY_SHIFT = 16;
constexpr uint32_t VF_RETRY_MASK = 0x70000;
constexpr uint32_t VF_RETRY_MAX_STEP = 7;

// All ones: no running delay.
constexpr uint32_t NO_WAKE_DELAY = 0xFFFFFFFF;

// The state the item should be in (VF_STATE_IDLE, _READY or _WAITING),
// first rule that applies: a running delay waits; a recreate is ready (the
// store copy is closed first); a job that needs the files opens the live
// file (failure waits) and the store copy (open: ready; absent: adds
// VF_RECREATE and VF_WHOLE_FILE, ready; other failure waits); no job
// closes the store copy and, when no other item of the file needs it and
// no other thread holds the file's lock, the live file: idle. Moves
// nothing. A store copy is never to be made anew for a path that no live
// file has any more (deleted or renamed after the work was recorded): a
// recreate, or an absent copy, then waits instead (a flush drops it).
// Can wait.
uint32_t ComputeState(VolumeFile* item);

// Ends an expired delay, computes the state and moves the item to the
// queue of that state (a Ready item stays in place, keeping the head of
// RDYQ), taking the file reference when it leaves IDLQ and giving it back
// when it returns there; when it goes Idle resets the retry count and, for
// an item that was failing, records that its copy caught up. Wakes
// the worker when RDYQ is not empty. The file may be destroyed by the end
// of the call (with the item), when nothing else refers to it: the caller
// must not touch either afterwards unless it holds a reference or the lock.
// Can wait.
void Requeue(VolumeFile* item);

// Starts the volume's work delay again from now (when it has one: sets
// VF_DELAYED and delayExpiry, arms the time-out), then Requeue. A pause
// after a failure that ends later is kept: new work does not make failing
// work try again sooner. Can wait.
void Schedule(VolumeFile* item);

// The item's work could not be done now (`error`: a job failed, or the
// store copy would not open). The work is kept, never dropped while the
// live file exists: it becomes a copy of the whole live file (pending
// ranges and size are replaced by it; a pending recreate stays), tried
// again after a pause of RetryPause(step, work delay), each pause twice
// the one before. The item's update bracket stays open meanwhile (jobs are
// pending), so its copy keeps the update marker and its volume the in-use
// flag. The first failure since the item was last Idle is recorded
// (COPY_EVENT_FAILING). Moves nothing. Can wait (heap).
void PostponeFailedWork(VolumeFile* item, uint32_t error);

// Whether a live file has the file's path now (its information can be
// read). Can wait.
bool LiveFileExists(TrackedFile* file);

// Drops the item's work for good because its live file is gone: ends a
// running delay or pause, then DiscardWork. Can wait (heap).
void DropWork(VolumeFile* item);

// Requeue of every item on WAIQ whose volume is not being detached. Can
// wait.
void RecheckWaiting();

// Milliseconds until the earliest running delay on WAIQ ends (0 when one
// has ended), or NO_WAKE_DELAY when none runs. Does not wait.
uint32_t NextWakeDelay();

// The work of a fired time-out, run on the worker thread: RecheckWaiting,
// then the time-out is armed for the earliest remaining delay. Can wait.
void OnWaitTimeout();

// Drops the item's pending work: frees its ranges and clears bits 2 to 7
// (the job bits and VF_DELAYED); a failing item records COPY_EVENT_DROPPED
// and is failing no more. The item is not moved; VF_STATE, VF_IN_UPDATE
// and the other bits above stay. Can wait (heap).
void DiscardWork(VolumeFile* item);

}  // namespace vaultix
