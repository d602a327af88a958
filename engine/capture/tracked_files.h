// The tracked-file model: one TrackedFile per live file the engine watches,
// one HandleEntry per open-for-write of it, one VolumeFile per attached
// volume whose rules protect it (records in engine/capture/tracked_file.h).
// This module creates them from a path, counts references, destroys them,
// provides the recursive per-file lock, and keeps the handle bookkeeping.
//
// References (refCount) are held by each LockFile not yet undone, by each
// HandleEntry, and by each VolumeFile on RDYQ or WAIQ (taken and given back
// by the work queues). When the count returns to 0 the file is destroyed
// with its VolumeFiles. The tracked-file list holds at most one file for a
// path (paths compared with CompareNoCase).
//
// Concurrency. The lists, the counts and the lock fields are changed in
// short sequences without a waiting call, which run as a unit (the engine
// runs holding the processor; only waiting calls let other threads in). On
// this platform the heap is a waiting call too, so every allocation and
// every free below is a point where other threads may run; the operations
// are written so that nothing they rely on is assumed across one:
//
//   - A file whose count reached 0 is neither found nor locked again.
//     FileRelease, in the same step in which the count reaches 0 and before
//     any waiting call, unlinks the file from the tracked-file list, clears
//     its tag and takes each of its VolumeFiles off its work queue. Only
//     then does it destroy the VolumeFiles and close the live file (which
//     wait) and free the record. A file is reached only through the
//     tracked-file list (searches, FlushAll, ReleaseThreadLocks), through a
//     queued VolumeFile (the worker, the time-out, retiring a volume) or
//     through a reference its holder already has; after that step none of
//     these leads to it, and walks positioned on it move on (the lists'
//     cursors). A listed file has a count of at least 1 whenever another
//     thread can run (GetTrackedFile locks a new one in the step that lists
//     it; see CreateTrackedFile), so every LockFile runs on a file that
//     its caller reached while the count was at least 1, and LockFile takes
//     its reference before anything else: it cannot bring a dying file
//     back. A FileRelease that finds the count already 0 does nothing.
//   - GetTrackedFile locks the file it finds, or the one it creates (in the
//     step that lists it, so without waiting), before it decides or makes
//     any link. The lock's reference keeps the file across the waiting
//     calls of the link step, and a thread that finds the file meanwhile
//     waits in LockFile until the link step and the handler are over, so a
//     lock holder never sees a half-linked file. A creation looks the path
//     up again after its allocation returns, so two threads that miss the
//     same path at once still end with one file: the later one takes the
//     other's file as if its lookup had found it.
//   - While a VolumeFile is allocated for a volume, the volume is counted
//     as a user (Volume::users), so a detach waits for the new link and
//     then retires it; a volume that is being detached gets no new link.
#pragma once

#include <cstdint>

#include "engine/capture/tracked_file.h"
#include "engine/core/kernel_services.h"
#include "engine/volumes/volume.h"

namespace vaultix {

// VF_STATE values.
constexpr uint32_t VF_STATE_IDLE = 0;
constexpr uint32_t VF_STATE_READY = 1;
constexpr uint32_t VF_STATE_WAITING = 2;

// The deepest recursion of one file's lock (lockCount is 8 bits).
constexpr uint8_t LOCK_MAX_DEPTH = 255;
// LockFile's answer when its thread already holds the lock LOCK_MAX_DEPTH
// times (ERROR_POSSIBLE_DEADLOCK: waiting for itself would never end).
constexpr uint32_t ERROR_LOCK_DEPTH_EXCEEDED = 1131;

// Open mode and action of the live file's read handle: read-only access,
// deny-none sharing, open an existing file.
constexpr uint32_t LIVE_FILE_OPEN_MODE = 0x40;
constexpr uint32_t LIVE_FILE_OPEN_ACTION = 0x01;

// The tracked file whose path equals `path` without regard to ASCII case
// (the first in list order), or null. Does not wait.
TrackedFile* FindTrackedFile(const char* path);

// The file for `path`, locked (pair with UnlockFile), or null.
//   - A tracked file is locked and returned as it is when `forced` is
//     null; its links are not reconsidered.
//   - Otherwise, unless the path lies inside a store, is excluded or holds
//     "*" or "?", each attached volume in list order that has a
//     configuration, is not being detached and protects the path (the
//     forced volume without its rules) gets a new VolumeFile, Idle on IDLQ;
//     the file is created for the first such volume. A volume that already
//     links the file gets another link when it is forced.
//     The links are made while the file is already locked.
//   - No memory for the file: the next accepting volume tries again; no
//     memory for a link: that volume stays unlinked, the file is returned.
// Null when nothing is tracked or accepted, or when the calling thread
// already holds the file's lock LOCK_MAX_DEPTH times. Can wait.
TrackedFile* GetTrackedFile(const char* path, Volume* forced);

// A new TrackedFile for `path` (at most 259 characters), count 0, lock
// free, no handles or links, appended to the tracked-file list. Null, with
// nothing changed, when no memory, when `path` is too long, or when another
// thread tracked the same path while this call waited for memory (the path
// then keeps its one file; look it up again). The caller must take a
// reference (FileAddRef, LockFile) before its next waiting call, or the
// file stays tracked at count 0. Can wait (heap).
TrackedFile* CreateTrackedFile(const char* path);

// A new VolumeFile linking `file` to `volume`: Idle on IDLQ, store copy
// closed, no ranges, appended to the file's volumeFiles. Takes no
// reference. Null, with nothing changed, when no memory. The caller keeps
// `file` referenced and `volume` attached across the call. Can wait (heap).
VolumeFile* CreateVolumeFile(Volume* volume, TrackedFile* file);

// One more reference. Does not wait.
void FileAddRef(TrackedFile* file);

// One reference fewer; nothing when the count is already 0. At 0 the file
// is made unreachable at once (see Concurrency), then its VolumeFiles are
// destroyed, its live file closed (result ignored) and the record freed;
// the caller must not touch it afterwards. Waits only when it destroys.
void FileRelease(TrackedFile* file);

// Takes the file's recursive lock for the calling thread: a reference
// first, then waits while another thread holds the lock. Answers 0, or
// ERROR_LOCK_DEPTH_EXCEEDED when the calling thread already holds it
// LOCK_MAX_DEPTH times; then nothing is taken and the caller must not call
// UnlockFile for this attempt. (The engine's own callers never nest a
// file's lock, so for them it always answers 0.) Can wait.
uint32_t LockFile(TrackedFile* file);

// LockFile without waiting: takes the lock (and its reference) and
// answers true when it is free or already held by the calling thread below
// LOCK_MAX_DEPTH; otherwise changes nothing and answers false. Does not
// wait.
bool TryLockFile(TrackedFile* file);

// Undoes one LockFile: one level of the lock (the last level frees it and
// wakes every waiter; one of them takes it), and in every case, also when
// the lock was already free, gives back one reference, which may destroy
// the file. The caller must not touch the file afterwards. Waits only when
// it destroys.
void UnlockFile(TrackedFile* file);

// For a thread that ended: undoes every level of every file lock it still
// holds, leaving other threads' locks alone. Answers 0. Waits only when a
// file is destroyed.
uint32_t ReleaseThreadLocks(ThreadHandle thread);

// Records a successful open-for-write of `file`: a new HandleEntry at the
// tail of its handles, holding one reference. Null, with nothing changed,
// when no memory. The caller keeps `file` referenced across the call. Can
// wait (heap).
HandleEntry* AddHandle(TrackedFile* file, uint32_t resource, uint32_t fileHandle, uint32_t openFlags);

// AddHandle into `block` (sizeof(HandleEntry) bytes, zero-filled, from the
// heap), for a caller that allocates first and must record in a step that
// does not wait. Does not wait.
HandleEntry* AddHandleInto(void* block, TrackedFile* file, uint32_t resource, uint32_t fileHandle, uint32_t openFlags);

// The first entry, files in list order and each file's entries oldest
// first, whose fileHandle and resource both match; null otherwise. Does not
// wait.
HandleEntry* FindHandle(uint32_t fileHandle, uint32_t resource);

// Unlinks and frees the entry and gives back its reference, which may
// destroy its file. Can wait.
void RemoveHandle(HandleEntry* entry);

// RemoveHandle for every entry of the file. The file itself stays valid
// until the call returns (it may be destroyed on return when nothing else
// refers to it). Can wait.
void RemoveAllHandles(TrackedFile* file);

// A new link of the locked `file` to `volume` for a file whose path the
// volume protects now (after a folder rename): as GetTrackedFile links
// one, Idle on IDLQ. Null when the volume has no configuration, is being
// detached, or no memory. Can wait (heap).
VolumeFile* LinkVolumeFile(TrackedFile* file, Volume* volume);

// The file's first VolumeFile (creation order) for `volume`, or null. Does
// not wait.
VolumeFile* FindVolumeFile(TrackedFile* file, Volume* volume);

// Destroys one VolumeFile. It first leaves its work queue and its file's
// list (no waiting call before that, so no walk of either reaches it any
// more), then its store copy is closed (result ignored; a successful close
// ends its update bracket), any range set left on it is freed, and the
// record is freed. An item that was Ready or Waiting held a reference on
// its file: that reference is given back last, and it may destroy the file
// (the item is no longer among the file's links by then, so it is not
// destroyed twice). FileRelease destroys only items whose file has no
// references, which are all Idle and take it nowhere near a release.
// Answers 0 (so that it serves as a traversal step). The file must stay
// valid until the call returns: its caller holds a reference, or is
// FileRelease. Can wait.
uint32_t DestroyVolumeFile(VolumeFile* item);

// Opens the live file for reading unless it is open: answers 0 (also when
// it was open already, without opening it again), 5 when the scanner flags
// the file (nothing opened; an open liveHandle stays open, to be closed
// as usual), or the ring-0 open's error
// with bit 15 (liveHandle 0). When two threads open at once, one handle is
// kept and the other closed. While scanning is on, the scanner is asked
// before the first open and again whenever writes were recorded
// (writeCount) since it last found the file clean. Can wait.
uint32_t OpenLiveFile(TrackedFile* file);

// Closes the live file if open: answers 0 or the ring-0 close's error.
// liveHandle is 0 while the close runs, so a concurrent OpenLiveFile opens
// a handle of its own instead of using the closing one; after a failed
// close the handle is recorded again (unless a new one was opened
// meanwhile). Can wait.
uint32_t CloseLiveFile(TrackedFile* file);

}  // namespace vaultix
