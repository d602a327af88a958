// The deleted-file area of a store and the purge that keeps it within the
// volume's quota. Deleting a store copy through its provider files the copy
// under "DELETED\" followed by its store name; the purge, run by the worker
// thread, deletes entries of that area until the store is back within
// quotaPercent of its size, never taking an entry younger than keepSeconds.
//
// Sizes. A store on a large disk reports kilobyte counts whose product with
// a quota percent does not fit 32 bits, and single entries may exceed
// 2 GiB, so every kilobyte and byte figure here is computed in 64 bits
// (entry sizes and the provider's kilobyte counts taken as unsigned); for
// figures that fit 32 signed bits the results are those of 32-bit
// arithmetic.
//
// Threads. The checks, the purge and ScheduleNextPurge run on the worker
// thread only, one at a time; nextPurgeDue is the worker's.
#pragma once

#include <cstdint>

#include "engine/volumes/volume.h"

namespace vaultix {

// Writes the name under which the stores file the deleted copy of
// `storeName` into the 260-byte `destination`: "DELETED\" followed by the
// store name, or, where that would pass 259 characters, the shortened form
// the providers give it (deleted_names.h: cut, "~" and a hash of the whole
// name). Answers 1; 0 with nothing written for a store name over 259
// characters. Does not wait.
uint32_t MakeDeletedName(const char* storeName, char* destination);

// Runs PurgeCheck on every attached volume in list order. A volume is held
// as a user while its check runs, so a detach arriving meanwhile waits for
// the check to end; a volume already being detached is skipped. Called by
// the worker when it has no ready work and nextPurgeDue has come (the
// worker sets nextPurgeDue to all ones first). Can wait.
void PurgeCheckAll();

// One volume's check: nothing without "$CFG"; a volume not yet due only
// makes sure nextPurgeDue covers its own time. Otherwise reads the store's
// usage (volume information), purges the deleted area by the excess over
// totalKB × quotaPercent / 100 kilobytes, and schedules the next check 60
// seconds later (300 for a store of 20480 KB or more). When the volume
// information fails, nextPurgeTime stays all ones: the volume schedules
// nothing more. When the deleted area cannot free the excess, a volume
// that keeps versions gives the rest from the versions beside its live
// copies, oldest first (PurgeOldestVersions). Always answers 0. The caller
// keeps the volume attached (a user of it). Can wait.
uint32_t PurgeCheck(Volume* volume);

// Lowers the volume's nextPurgeTime and the worker's nextPurgeDue to `t`
// (a file time) where `t` is earlier, and wakes the worker when the shared
// time was lowered to a time that has already come. Does not wait.
void ScheduleNextPurge(Volume* volume, uint64_t t);

// Deletes entries of the deleted area to free `amount` bytes, favouring the
// entries with the latest limit (stamp + keepSeconds); entries whose limit
// has passed are never deleted. Stores the bytes freed in *freed and, in
// *earliest, the earliest limit that has passed (all ones when none), on
// every path. A filed version chosen (versions.h) is never deleted itself
// unless it is the oldest of its copy: the oldest filed version of that
// copy whose limit lies ahead goes in its place. In a volume that keeps
// versions a deleted copy chosen goes only once no such filed version of
// it is left: they go first, oldest first.
// Answers 0, 18 when the area has no entry, or the error of the
// enumeration or of the deletion that ended the purge (entries deleted by
// then stay deleted). Heap exhaustion while collecting is not an error: the
// entries gathered so far are deleted. Can wait.
uint32_t PurgeDeleted(Volume* volume, int32_t keepSeconds, uint64_t amount, uint64_t* freed, uint64_t* earliest);

}  // namespace vaultix
