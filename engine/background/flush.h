// Running an item's pending work at once on the calling thread (before a
// delete, a rename or a create-type open of its file, at a control call's
// request) and retiring a detached volume's items.
#pragma once

#include <cstdint>

#include "engine/capture/tracked_file.h"
#include "engine/volumes/volume.h"

namespace vaultix {

// Runs the item's pending work now on the calling thread, which holds the
// file's lock: cancels the delay (also a pause after a failure), requeues,
// runs jobs while the item is Ready, then requeues once more, so the item
// ends Idle unless work is left. It always ends: work that fails again
// after one more try at once stays recorded with its pause (the item stays
// Waiting, its copy marked, see PostponeFailedWork). Work left because the
// live file would not open, while the live file still exists under the
// item's path, becomes a whole-file copy after JOB_RETRY_DELAY_MS; work of
// a live file that is gone is dropped. Answers 0. Can wait.
uint32_t FlushItem(VolumeFile* item);

// FlushItem for every item of the file (the caller holds its lock), closing
// the store copy (and so ending the bracket) of every item left at rest,
// then closes the live file unless a write-through is reading it. A delete,
// a rename or a create-type open of the path follows a flush: it must find
// the copies closed and unmarked, and no handle may go on reading a renamed
// or deleted live file (work recorded meanwhile opens the files again by
// their names). Answers 0. Can wait.
uint32_t FlushFile(TrackedFile* file);

// LockFile, FlushFile, UnlockFile for every tracked file. Answers 0. Can
// wait.
uint32_t FlushAll();

// Flushes one item under its file's lock and destroys it (a reference it
// still held on its file is given back). An item whose work still fails
// records COPY_EVENT_LEFT_BEHIND: its copy stays marked, its volume's
// in-use flag set. Answers 0. Can wait.
uint32_t RetireItem(VolumeFile* item);

// Retires every item of `volume`: RDYQ first, then WAIQ, then IDLQ, each
// search starting again at the head of RDYQ. The caller has marked the
// volume as being detached and waited for its users, so no new item or
// unlocked user comes. Answers 0. Can wait.
uint32_t RetireVolume(Volume* volume);

}  // namespace vaultix
