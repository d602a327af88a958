// Two vendor control codes for bringing store copies back to their live
// files, beside those of engine_stats.h (same range, same conventions).
//
// CONTROL_RESYNC_PATH: the whole-copy resync of live files, on one volume
// or on every volume whose rules protect each: each copy is brought level
// with its live file now, on the caller's thread, whatever the volume's
// work delay (ResyncPath). Input buffer, little-endian (8 + 4 x count
// bytes):
//   0  u32 handle   the volume's handle; 0: for each path, every attached
//                   volume that protects it (CONTROL_PROTECTING_VOLUMES)
//   4  u32 count    paths, 1 to RESYNC_MAX_PATHS
//   8  count x u32  flat addresses of NUL-terminated DOS paths (each at
//                   most 259 characters)
// With a handle, the volume's update bracket is held open across all the
// paths, so its in-use flag is written once for the lot, not twice per
// file. Answer, into the output buffer (12 bytes):
//   0  u32 volumes  copies resynced
//   4  u32 level    of those, copies level with the live file now
//   8  u32 queued   of those, copies left as queued work (a copy that
//                   failed, kept as failing work and tried again)
// Codes: 0 when every copy was resynced (level or queued); 24 for short
// buffers or a count out of range, 87 when a buffer or a path is not
// caller memory, 206 for a path over 259 characters, all before anything
// is done; 6 for a handle that names no attached volume (or one being
// detached). Otherwise the first path's failure: 2 when no live file has
// the path, 5 when the engine tracks no such path or no volume protects it
// (handle 0), or ResyncPath's code; the other paths are still resynced
// and counted.
//
// CONTROL_PROTECTING_VOLUMES: which attached volumes protect a path: those
// with a configuration, not being detached, whose rules protect the path
// (IsProtectedBy), for a path the engine tracks (not inside a store, not
// excluded, no wildcard). Input (4 bytes): u32 flat address of the
// NUL-terminated DOS path. Answer:
//   0  u32 count    volumes that protect the path
//   4  u32 written  handles written below
//   8  written x u32 handle, in list order
// 0, or 111 when not every handle fits (count says how many there are);
// 24, 87 and 206 as above. Does not wait.
#pragma once

#include <cstdint>

#include "engine/control/control_codes.h"
#include "platform/vxd.h"

namespace vaultix {

constexpr uint32_t RESYNC_PATH_HEADER = 8;
constexpr uint32_t RESYNC_MAX_PATHS = 64;
constexpr uint32_t RESYNC_PATH_ANSWER = 12;
constexpr uint32_t PROTECTING_HEADER = 8;

// CONTROL_RESYNC_PATH into the caller's buffers; holds a thread slot while
// it copies, as the copy-out code does, so the engine's own reads and
// writes on this thread are not taken for a program's. Can wait.
uint32_t CtlResyncPath(const vxd::DIOCParams* params);

// CONTROL_PROTECTING_VOLUMES into the caller's buffers. Does not wait.
uint32_t CtlProtectingVolumes(const vxd::DIOCParams* params);

}  // namespace vaultix
