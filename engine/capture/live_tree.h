// The live file system as the engine reads it on its own account through
// the ring-0 file service: whether a path names a folder, and the files
// beneath a folder. Nothing here is intercepted by the engine's own hook
// (attribute queries and searches are not watched requests).
#pragma once

#include <cstdint>

namespace vaultix {

// Whether a live object `path` ("X:\dir\name", any spelling) exists and
// is a folder. False when it is a file, absent, or cannot be queried. Can
// wait.
bool IsLiveFolder(const char* path);

// Called for one live file; answers false to end the walk.
using LiveFileVisitor = bool (*)(const char* path, void* context);

// Calls `visit` for every file (not folder) beneath the live folder
// `folder`, at any depth, with its path "folder\sub\name" in the long names
// the search hands out, folders in search order, each folder's files
// before the folders inside it. Paths that would need more than 259
// characters are skipped. Answers false when a visit ended the walk. Can
// wait (every search step is a file system request).
bool ForEachLiveFileBeneath(const char* folder, LiveFileVisitor visit, void* context);

}  // namespace vaultix
