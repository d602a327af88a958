// Control code 12, a vendor addition to the driver's codes: a snapshot of
// the engine's own bookkeeping that the other codes do not report, for the
// daemon's status. Not among the original driver's codes.
//
// Answer, little-endian, into the output buffer (cbOutBuffer bytes):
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
//  40  written x { u32 handle; u32 updateCount; u64 nextPurgeTime }
// in list order; the entries that do not fit are left out.
#pragma once

#include <cstdint>

#include "platform/vxd.h"

namespace vaultix {

constexpr int32_t CONTROL_ENGINE_STATS = 12;
constexpr uint32_t ENGINE_STATS_HEADER = 40;
constexpr uint32_t ENGINE_STATS_VOLUME_SIZE = 16;

// Fills the answer above into `out` of `room` bytes. Counts and list walks
// run without a waiting call, so they describe one moment. Answers 0; 111
// when not every volume entry fits (the header and the entries that fit are
// written, `needed` says how much room the full answer takes); 24 when
// `room` is less than ENGINE_STATS_HEADER, nothing written. Does not wait.
uint32_t BuildEngineStats(uint8_t* out, uint32_t room);

// Code 12: BuildEngineStats into the caller's output buffer; no input
// buffer. 24 for an output buffer under ENGINE_STATS_HEADER bytes, 87 when
// the buffer is not caller memory of cbOutBuffer bytes; both before
// anything is written. Does not wait.
uint32_t CtlEngineStats(const vxd::DIOCParams* params);

}  // namespace vaultix
