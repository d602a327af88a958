// Renames of folders: one request to the engine that moves, for every
// attached volume, the store copies of the files beneath the old folder to
// the new folder, and the engine's records of those files with them.
//
// Per volume, the live files beneath the new folder are looked at once
// (a ring-0 search, no provider call) to learn whether the volume's rules
// treat every one of them alike under the old and the new folder. When
// they do, one provider rename moves the store folder with everything
// beneath it; when they do not (or that rename fails), each file is
// settled on its own: a copy whose new path the volume protects is
// renamed, a copy whose new path it no longer protects goes to the deleted
// area under its old name (as a delete files it), and a file that it
// protects only under the new path gets its copy built from the live file.
//
// Tracked files beneath the old folder keep their records: each takes its
// new path, its opens and its items' pending work stay with it. An item of
// a volume that no longer protects the file is dropped; a volume that
// protects it only now gets a new item and a resync.
//
// Requests against paths beneath a folder being renamed wait. Every open,
// delete and rename request counts itself in flight from its start until it
// ends (FolderRequestScope); one that names a path at or beneath either
// side of a running folder rename leaves the count and waits until that
// rename is over (AwaitFolderRenames), before it takes any file's lock. A
// folder rename marks its two folders first, then waits until no other
// request is in flight, so that every request that could have found or
// created a tracked file beneath its folder is either over or waiting; only
// then does it look for the tracked files beneath, lock them (never waiting
// for one lock while it holds another: when one is busy it gives back all
// it holds and waits for that one alone), flush them, and hold them locked
// until their paths have changed. No job of theirs runs meanwhile: the
// worker and every flush run jobs under the file's lock.
#pragma once

#include <cstdint>

#include "engine/core/hook.h"

namespace vaultix {

// Counts one open, delete or rename request in flight for its lifetime.
class FolderRequestScope {
 public:
  FolderRequestScope();
  ~FolderRequestScope();
  FolderRequestScope(const FolderRequestScope&) = delete;
  FolderRequestScope& operator=(const FolderRequestScope&) = delete;
};

// Waits, out of the in-flight count, while `path` or `other` (long-name
// paths; either may be null) lies at or beneath either folder of a folder
// rename that another thread runs. The caller holds no file's lock and is
// counted in flight by a FolderRequestScope. Can wait.
void AwaitFolderRenames(const char* path, const char* other = nullptr);

// The rename of the live folder `source` to `destination` (long-name
// paths, not equal without regard to case), performed here (PassDown) and
// followed as described above. `replace`: the destination is an existing
// (empty) folder that the rename replaces. Answers the file system's
// result. The caller is counted in flight. Can wait.
uint32_t TrackFolderRename(HookArgs* args, const char* source, const char* destination, bool replace);

// A folder has just arrived at `destination` (a long-name path) from a
// name the engine cannot spell, whose files it never protected: every file
// beneath that a volume protects gets its copy built from the live file.
// The caller holds no file's lock. Can wait.
void ProtectArrivedFolder(const char* destination);

// How far the folder renames running now have got (summed when several
// run at once): the live files found beneath the new folders, those settled
// so far, and of the store copies, those moved (a whole-folder move counts
// every file the volume protects beneath it), filed into a deleted area and
// built. All zero when none runs. A status report reads it, so that a large
// move shows its progress. Does not wait.
struct FolderRenameProgress {
  uint32_t running;     // folder renames in progress
  uint32_t filesFound;  // live files beneath the new folder, counted before they are settled
  uint32_t filesSettled;
  uint32_t copiesMoved;
  uint32_t copiesFiled;
  uint32_t copiesBuilt;
};
FolderRenameProgress CurrentFolderRenameProgress();

// Totals over every folder rename since the engine was loaded (the same
// counts, summed; `running` counts the folder renames done), for the
// engine's statistics. Does not wait.
FolderRenameProgress FolderRenameTotals();

}  // namespace vaultix
