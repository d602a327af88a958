// The answers of this driver's own control codes (control_codes.h): well
// outside the documented codes (-1 to 11), which keep their answers (any
// other code, 12 among them, answers 1). Not among the original driver's
// codes. Two more, for bringing copies back to their live files, are in
// copy_repair.h.
//
// CONTROL_ENGINE_STATS: a snapshot of the engine's own bookkeeping that the
// other codes do not report, for the daemon's status. Answer, little-
// endian, into the output buffer (cbOutBuffer bytes):
//   0  u32 needed     bytes the full answer needs: ENGINE_STATS_HEADER +
//                     ENGINE_STATS_VOLUME_SIZE per attached volume
//   4  u32 trackedFiles   TrackedFile records on the tracked-file list
//   8  u32 handleEntries  HandleEntry records of all tracked files
//  12  u32 ready          VolumeFiles on RDYQ
//  16  u32 waiting        VolumeFiles on WAIQ
//  20  u32 idle           VolumeFiles on IDLQ
//  24  u32 volumes        attached volumes
//  28  u32 written        volume entries written below
//  32  u64 nextPurgeDue   the worker's shared next purge time (file time;
//                         all ones = none due)
//  40  u32 copiesBehind   items whose work is failing (their copies are
//                         behind and marked), all volumes
//  44  u32 lastEvent      sequence number of the newest copy-failure event
//  48  written x { u32 handle; u32 updateCount; u64 nextPurgeTime;
//                  u32 copiesBehind; u32 lastError }
// in list order; the entries that do not fit are left out. lastError is
// the last error that made one of the volume's copies start failing (0
// when none did).
//
// CONTROL_COPY_FAILURES: the copy-failure events (copy_failures.h) newer
// than the u32 sequence number in the input buffer (0: all kept), oldest
// first. Answer:
//   0  u32 lastEvent   sequence number of the newest event (0 when none)
//   4  u32 oldest      sequence number of the oldest event kept
//   8  u32 written     events written below
//  12  written x CopyFailureEvent (COPY_EVENT_SIZE bytes each: u32
//      sequence, u32 kind, u32 volume handle, u32 error, char path[260])
// as many as fit; a reader asks again after the last one it got.
//
// CONTROL_UNPROTECTABLE_NAMES: the paths the engine could not name
// (unprotectable_names.h), newer than the u32 sequence number in the input
// buffer (0: all kept), oldest first. Answer:
//   0  u32 lastName    sequence number of the newest name (0 when none)
//   4  u32 oldest      sequence number of the oldest name kept
//   8  u32 written     names written below
//  12  u32 count       names recorded since load
//  16  written x UnprotectableName (UNPROTECTABLE_RECORD_SIZE bytes each:
//      u32 sequence, u32 reason, char name[512] UTF-8, zero-terminated)
// as many as fit; a reader asks again after the last one it got.
//
// CONTROL_HELD_BACK_FILES: the files the scanner holds back
// (held_back_files.h) newer than the u32 sequence number in the input
// buffer (0: all still held), oldest first. Answer:
//   0  u32 lastEntry   sequence number of the newest entry (0 when none)
//   4  u32 oldest      sequence number of the oldest entry kept
//   8  u32 written     entries written below
//  12  u32 heldNow     entries kept that are not released
//  16  u32 count       entries recorded since load
//  20  u32 scanning    1 while the scanner checks files before copying
//  24  written x HeldBackFile (HELD_BACK_RECORD_SIZE bytes each: u32
//      sequence, u32 released (0), u32 file time low, high, char path[260])
// as many as fit; a reader asks again after the last one it got.
//
// CONTROL_FOLDER_RENAMES: how far folder renames have got (folder_rename.h),
// no input buffer. Answer (FOLDER_RENAMES_SIZE bytes): the renames running
// now, then the totals since load, each six u32 in this order: running,
// filesFound, filesSettled, copiesMoved, copiesFiled, copiesBuilt (running
// of the totals is the number of folder renames done).
#pragma once

#include <cstdint>

#include "engine/control/control_codes.h"
#include "platform/vxd.h"

namespace vaultix {

constexpr uint32_t ENGINE_STATS_HEADER = 48;
constexpr uint32_t ENGINE_STATS_VOLUME_SIZE = 24;
constexpr uint32_t COPY_FAILURES_HEADER = 12;
constexpr uint32_t COPY_EVENT_SIZE = 276;
constexpr uint32_t UNPROTECTABLE_HEADER = 16;
constexpr uint32_t UNPROTECTABLE_RECORD_SIZE = 520;
constexpr uint32_t HELD_BACK_HEADER = 24;
constexpr uint32_t HELD_BACK_RECORD_SIZE = 276;
constexpr uint32_t FOLDER_RENAMES_SIZE = 48;

// Fills the answer above into `out` of `room` bytes. Counts and list walks
// run without a waiting call, so they describe one moment. Answers 0; 111
// when not every volume entry fits (the header and the entries that fit are
// written, `needed` says how much room the full answer takes); 24 when
// `room` is less than ENGINE_STATS_HEADER, nothing written. Does not wait.
uint32_t BuildEngineStats(uint8_t* out, uint32_t room);

// CONTROL_ENGINE_STATS: BuildEngineStats into the caller's output buffer; no input
// buffer. 24 for an output buffer under ENGINE_STATS_HEADER bytes, 87 when
// the buffer is not caller memory of cbOutBuffer bytes; both before
// anything is written. Does not wait.
uint32_t CtlEngineStats(const vxd::DIOCParams* params);

// CONTROL_UNPROTECTABLE_NAMES: the names after the input's sequence number
// into the output buffer. 24 for an input under 4 bytes or an output under
// UNPROTECTABLE_HEADER bytes, 87 when a buffer is not caller memory of its
// size; both before anything is written. Answers 0. Does not wait.
uint32_t CtlUnprotectableNames(const vxd::DIOCParams* params);

// CONTROL_HELD_BACK_FILES: the entries after the input's sequence number
// into the output buffer (held_back_control.cpp). 24 for an input under 4
// bytes or an output under HELD_BACK_HEADER bytes, 87 when a buffer is not
// caller memory of its size; both before anything is written. Answers 0.
// Does not wait.
uint32_t CtlHeldBackFiles(const vxd::DIOCParams* params);

// CONTROL_FOLDER_RENAMES: the answer above into the output buffer. 24 for an
// output under FOLDER_RENAMES_SIZE bytes, 87 when it is not caller memory of
// its size; both before anything is written. Answers 0. Does not wait.
uint32_t CtlFolderRenames(const vxd::DIOCParams* params);

}  // namespace vaultix

namespace vaultix {

// CONTROL_COPY_FAILURES: the events after the input's sequence number into
// the output buffer. 24 for an input under 4 bytes or an output under
// COPY_FAILURES_HEADER bytes, 87 when a buffer is not caller memory of its
// size; both before anything is written. Answers 0. Does not wait.
uint32_t CtlCopyFailures(const vxd::DIOCParams* params);

}  // namespace vaultix
