// The volume registry: the list "volumes" of attached protected volumes,
// attaching (open the store through its provider, read its configuration),
// detaching, and finding volumes by handle or by path.
#pragma once

#include <cstdint>

#include "engine/volumes/volume.h"

namespace vaultix {

// Attaches the store at `path` (NUL-terminated, at most 259 characters) of
// `type`; for type 2 the provider gets `parameter` << 8. Stores the new
// handle in *handle (0 until success). Answers 0, 5 (a volume with that
// path, compared without case, is attached), 8 (no memory), 2 (no
// provider for the type) or the provider's open-volume error. Can wait.
uint32_t AttachVolume(const char* path, uint32_t type, uint32_t parameter, uint32_t* handle);

// Detaches the volume named by `handle`: waits until no request uses it,
// retires its work items, closes "$CFG" and the provider's volume, frees
// it. Answers 0, 6 (not an attached volume, or one being detached), or the
// provider's close-volume error (the volume then stays attached, without
// its "$CFG"). Can wait.
uint32_t DetachVolume(uint32_t handle);

// Completes all pending work, then detaches every volume in list order;
// errors are ignored. Can wait.
void DetachAllVolumes();

// The attached volume named by a ring-3 handle, found by walking the list
// (a handle is never read through), or null. Does not wait.
Volume* FindVolumeByHandle(uint32_t handle);

// FindVolumeByHandle for a request that uses the volume across waiting
// calls: the volume stays attached until ReleaseVolume. Null for an
// unknown handle or a volume being detached. Does not wait.
Volume* AcquireVolume(uint32_t handle);
void ReleaseVolume(Volume* volume);

// The first volume, in list order, whose whole path is a prefix of `path`
// without regard to ASCII case, or null. Does not wait.
Volume* FindVolumeContaining(const char* path);

// True when a volume whose path equals `path` without regard to case is
// attached. Does not wait.
bool IsPathAttached(const char* path);

// Number of attached volumes. Does not wait.
uint32_t CountVolumes();

}  // namespace vaultix
