#include "engine/control/engine_stats.h"

#include "engine/background/copy_failures.h"
#include "engine/background/work_queues.h"
#include "engine/background/worker.h"
#include "engine/capture/folder_rename.h"
#include "engine/capture/tracked_file.h"
#include "engine/capture/unprotectable_names.h"
#include "engine/control/caller_memory.h"
#include "engine/core/lists.h"
#include "engine/volumes/volume.h"
#include "platform/win32_errors.h"

namespace vaultix {
namespace {

// The item is ignored, so one callback serves handle entries, queued items and volumes; `data` is
// the address of a uint32_t.
uintptr_t CountOne(void*, uintptr_t data) {
  ++*reinterpret_cast<uint32_t*>(data);
  return 0;
}

struct FileCounts {
  uint32_t files;
  uint32_t handles;
};

// Two files with 1 and 3 handle entries leave files = 2 and handles = 4.
uintptr_t CountFile(TrackedFile* file, uintptr_t data) {
  auto* counts = reinterpret_cast<FileCounts*>(data);
  ++counts->files;
  ForEachHandleEntry(&file->handles, CountOne, reinterpret_cast<uintptr_t>(&counts->handles));
  return 0;
}

uint32_t CountQueue(QueueHead* queue) {
  uint32_t n = 0;
  ForEachQueued(queue, CountOne, reinterpret_cast<uintptr_t>(&n));
  return n;
}

// Items whose work is failing, of one volume (null: all volumes).
struct BehindCount {
  const Volume* volume;
  uint32_t count;
};

uintptr_t CountBehind(VolumeFile* item, uintptr_t data) {
  auto* c = reinterpret_cast<BehindCount*>(data);
  if ((item->flags & VF_FAILING) != 0 && (c->volume == nullptr || item->volume == c->volume)) ++c->count;
  return 0;
}

// Both walks add to one counter: one failing item on RDYQ and two on WAIQ give 3.
uint32_t CopiesBehind(const Volume* volume) {
  BehindCount c{volume, 0};
  // A failing item always has work: it is on RDYQ or WAIQ.
  ForEachQueued(&RDYQ, AsListCallback<VolumeFile, CountBehind>, reinterpret_cast<uintptr_t>(&c));
  ForEachQueued(&WAIQ, AsListCallback<VolumeFile, CountBehind>, reinterpret_cast<uintptr_t>(&c));
  return c.count;
}

// Low dword first: 0x0000000100000002 stores 2 at `at` and 1 at `at + 4`.
void WriteQword(uint8_t* at, uint64_t v) {
  WriteCallerDword(at, static_cast<uint32_t>(v));
  WriteCallerDword(at + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace

uint32_t BuildEngineStats(uint8_t* out, uint32_t room) {
  if (room < ENGINE_STATS_HEADER) return ERROR_BAD_LENGTH;
  // No call below waits: every count and the volume walk see one moment.
  FileCounts counts{0, 0};
  ForEachTrackedFile(AsListCallback<TrackedFile, CountFile>, reinterpret_cast<uintptr_t>(&counts));
  uint32_t volumes = 0;
  ForEachVolume(CountOne, reinterpret_cast<uintptr_t>(&volumes));
  // 64-bit, so a large volume count cannot wrap. Three volumes need 48 + 3 * 24 = 120 bytes.
  uint64_t needed = ENGINE_STATS_HEADER + uint64_t{volumes} * ENGINE_STATS_VOLUME_SIZE;
  uint32_t written = 0;
  uint8_t* at = out + ENGINE_STATS_HEADER;
  for (ListLink* link = volumeList.link.next; link != &volumeList.link; link = link->next) {
    auto* volume = reinterpret_cast<Volume*>(link);
    if (volume->tag != TAG_VOLUME) break;
    // Tests the end of the entry about to be written. With room 100 the second ends at 96 and
    // fits, the third would end at 120, so `written` stays 2 and the answer is 111.
    if (ENGINE_STATS_HEADER + uint64_t{written + 1} * ENGINE_STATS_VOLUME_SIZE > room) break;
    WriteCallerDword(at, volume->handle);
    WriteCallerDword(at + 4, volume->updateCount);
    WriteQword(at + 8, volume->nextPurgeTime);
    WriteCallerDword(at + 16, CopiesBehind(volume));
    WriteCallerDword(at + 20, LastCopyError(volume->handle));
    at += ENGINE_STATS_VOLUME_SIZE;
    ++written;
  }
  // A total beyond 32 bits is reported as all ones rather than cut to a small number.
  WriteCallerDword(out, needed > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(needed));
  WriteCallerDword(out + 4, counts.files);
  WriteCallerDword(out + 8, counts.handles);
  WriteCallerDword(out + 12, CountQueue(&RDYQ));
  WriteCallerDword(out + 16, CountQueue(&WAIQ));
  WriteCallerDword(out + 20, CountQueue(&IDLQ));
  WriteCallerDword(out + 24, volumes);
  WriteCallerDword(out + 28, written);
  WriteQword(out + 32, workerState.nextPurgeDue);
  WriteCallerDword(out + 40, CopiesBehind(nullptr));
  WriteCallerDword(out + 44, LastCopyEventSequence());
  return written == volumes ? ERROR_SUCCESS : ERROR_BUFFER_OVERFLOW;
}

uint32_t CtlEngineStats(const vxd::DIOCParams* params) {
  if (params->cbOutBuffer < ENGINE_STATS_HEADER) return ERROR_BAD_LENGTH;
  auto* out = static_cast<uint8_t*>(CallerBytes(params->lpvOutBuffer, params->cbOutBuffer));
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  return BuildEngineStats(out, params->cbOutBuffer);
}

uint32_t CtlFolderRenames(const vxd::DIOCParams* params) {
  if (params->cbOutBuffer < FOLDER_RENAMES_SIZE) return ERROR_BAD_LENGTH;
  auto* out = static_cast<uint8_t*>(CallerBytes(params->lpvOutBuffer, params->cbOutBuffer));
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  const FolderRenameProgress both[2] = {CurrentFolderRenameProgress(), FolderRenameTotals()};
  for (int i = 0; i < 2; ++i) {
    const FolderRenameProgress& p = both[i];
    const uint32_t fields[6] = {p.running, p.filesFound, p.filesSettled, p.copiesMoved, p.copiesFiled, p.copiesBuilt};
    for (int f = 0; f < 6; ++f) WriteCallerDword(out + 24 * i + 4 * f, fields[f]);
  }
  return ERROR_SUCCESS;
}

uint32_t CtlCopyFailures(const vxd::DIOCParams* params) {
  if (params->cbInBuffer < 4 || params->cbOutBuffer < COPY_FAILURES_HEADER) return ERROR_BAD_LENGTH;
  const void* in = CallerBytes(params->lpvInBuffer, 4);
  auto* out = static_cast<uint8_t*>(CallerBytes(params->lpvOutBuffer, params->cbOutBuffer));
  if (in == nullptr || out == nullptr) return ERROR_INVALID_PARAMETER;
  // Taken before any output is written, so one buffer can serve as both input and output.
  uint32_t after = ReadCallerDword(in);
  // The length check above keeps the subtraction from wrapping. 1000 bytes give (1000 - 12) / 276
  // = 3 events.
  uint32_t room = (params->cbOutBuffer - COPY_FAILURES_HEADER) / COPY_EVENT_SIZE;
  if (room > COPY_EVENT_RING) room = COPY_EVENT_RING;
  // One event at a time; nothing below waits, so they are one moment.
  uint32_t oldest = 0, n = 0;
  CopyFailureEvent event{};
  while (n < room && ReadCopyEvents(after, &event, 1, &oldest) == 1) {
    __builtin_memcpy(out + COPY_FAILURES_HEADER + n * COPY_EVENT_SIZE, &event, COPY_EVENT_SIZE);
    after = event.sequence;
    ++n;
  }
  // With room for no event the loop body never runs, and this call for 0 events is the one that
  // asks for `oldest`.
  ReadCopyEvents(after, &event, 0, &oldest);
  WriteCallerDword(out, LastCopyEventSequence());
  WriteCallerDword(out + 4, oldest);
  WriteCallerDword(out + 8, n);
  return ERROR_SUCCESS;
}

uint32_t CtlUnprotectableNames(const vxd::DIOCParams* params) {
  if (params->cbInBuffer < 4 || params->cbOutBuffer < UNPROTECTABLE_HEADER) return ERROR_BAD_LENGTH;
  const void* in = CallerBytes(params->lpvInBuffer, 4);
  auto* out = static_cast<uint8_t*>(CallerBytes(params->lpvOutBuffer, params->cbOutBuffer));
  if (in == nullptr || out == nullptr) return ERROR_INVALID_PARAMETER;
  uint32_t after = ReadCallerDword(in);
  uint32_t room = (params->cbOutBuffer - UNPROTECTABLE_HEADER) / UNPROTECTABLE_RECORD_SIZE;
  if (room > UNPROTECTABLE_RING) room = UNPROTECTABLE_RING;
  uint32_t oldest = 0, n = 0;
  UnprotectableName name{};
  while (n < room && ReadUnprotectable(after, &name, 1, &oldest) == 1) {
    __builtin_memcpy(out + UNPROTECTABLE_HEADER + n * UNPROTECTABLE_RECORD_SIZE, &name, UNPROTECTABLE_RECORD_SIZE);
    after = name.sequence;
    ++n;
  }
  ReadUnprotectable(after, &name, 0, &oldest);
  WriteCallerDword(out, LastUnprotectableSequence());
  WriteCallerDword(out + 4, oldest);
  WriteCallerDword(out + 8, n);
  WriteCallerDword(out + 12, UnprotectableCount());
  return ERROR_SUCCESS;
}

}  // namespace vaultix
