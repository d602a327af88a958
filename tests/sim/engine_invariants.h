// The engine's bookkeeping rules, checked on its live records: found on the
// heap by size and tag (the driver is a loaded module, so its globals are
// reached through the records' own links), each VolumeFile's state compared
// with the queue its link leads to, and each TrackedFile's reference count
// with what holds it.
//
// Rules checked wherever every engine thread stands at a waiting call:
//   - an item's VF_STATE is never 3 and names the queue it is on (the
//     queue head is found by following the item's queue link);
//   - an item on no queue is being destroyed (off its file's list too, or
//     its file is dying) and has VF_STATE 0;
//   - an item's file is a live or dying TrackedFile and lists the item;
//   - a HandleEntry is on its file's list, and its file is live;
//   - a file's reference count covers its Ready and Waiting items (one
//     each), its HandleEntries (one each) and its lock (one per level);
//     threads in the middle of an operation may hold more;
//   - a locked file has an owner.
// At rest (no engine thread in the middle of anything), also: the count is
// exactly that sum, no file is locked, RDYQ is empty (the worker sleeps
// only when it is), and no running delay has run out without a time-out
// armed to notice.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/capture/tracked_file.h"
#include "engine/core/lists.h"
#include "platform/clock.h"
#include "platform/heap.h"
#include "platform/processor.h"
#include "platform/timeouts.h"

namespace vaultix::testing {

struct EngineRecordCounts {
  uint32_t trackedFiles = 0;
  uint32_t handleEntries = 0;
  uint32_t volumeFiles = 0;
};

// Answers one line per broken rule (empty when all hold) and counts the
// records in `counts`. Takes the processor, so the caller must not hold it
// and no other thread may be changing engine records (under the seeded
// scheduler: call it from the scheduled observer or a scheduled thread).
inline std::vector<std::string> CheckEngineRecords(platform::HeapMark mark, bool atRest,
                                                   EngineRecordCounts* counts = nullptr) {
  struct Block {
    const void* start;
    uint32_t size;
  };
  std::vector<Block> blocks;
  std::vector<std::string> problems;
  platform::Ring0Scope ring0;
  blocks.reserve(256);
  platform::HeapForEachSince(
      mark,
      [](const void* block, uint32_t size, uint64_t, void* c) {
        static_cast<std::vector<Block>*>(c)->push_back({block, size});
      },
      &blocks);

  auto tagAt = [](const void* record, size_t offset) {
    uint32_t tag;
    std::memcpy(&tag, static_cast<const uint8_t*>(record) + offset, 4);
    return tag;
  };
  std::set<const void*> files, dyingFiles, items;
  std::vector<const HandleEntry*> entries;
  for (const Block& b : blocks) {
    if (b.size == sizeof(TrackedFile)) {
      uint32_t tag = tagAt(b.start, LISTED_TAG_OFFSET);
      if (tag == TAG_TRACKED_FILE) files.insert(b.start);
      if (tag == 0) dyingFiles.insert(b.start);
    }
    if (b.size == sizeof(VolumeFile) && tagAt(b.start, QUEUED_TAG_OFFSET) == TAG_VOLUME_FILE) items.insert(b.start);
    if (b.size == sizeof(HandleEntry) && tagAt(b.start, LISTED_TAG_OFFSET) == TAG_HANDLE_ENTRY) {
      entries.push_back(static_cast<const HandleEntry*>(b.start));
    }
  }
  auto pathOf = [](const TrackedFile* f) { return std::string(f->path, strnlen(f->path, sizeof f->path)); };
  auto itemName = [&](const VolumeFile* item) {
    std::ostringstream out;
    out << "VolumeFile flags 0x" << std::hex << item->flags << std::dec;
    if (files.count(item->file) != 0 || dyingFiles.count(item->file) != 0) out << " of " << pathOf(item->file);
    return out.str();
  };

  // Queue membership: follow next links to the first node that is no item.
  auto queueState = [&](const VolumeFile* item, std::string* why) -> int {
    const uint8_t* node = reinterpret_cast<const uint8_t*>(item);
    for (size_t steps = 0; steps <= items.size(); ++steps) {
      const auto* link = reinterpret_cast<const ListLink*>(node + QUEUE_LINK_OFFSET);
      const auto* next = reinterpret_cast<const uint8_t*>(link->next);
      const auto* back = reinterpret_cast<const ListLink*>(next + QUEUE_LINK_OFFSET);
      if (reinterpret_cast<const uint8_t*>(back->previous) != node) {
        *why = "its queue's links disagree (next's previous is not the node)";
        return -1;
      }
      if (items.count(next) == 0) {
        const auto* head = reinterpret_cast<const QueueHead*>(next);
        std::string name(head->label.text.name, 4);
        if (head->label.text.zero != 0) break;
        if (name == "IDLQ") return 0;  // the VF_STATE values of the three queues
        if (name == "RDYQ") return 1;
        if (name == "WAIQ") return 2;
        break;
      }
      node = next;
    }
    *why = "its queue link leads to no queue head";
    return -1;
  };

  std::map<const void*, uint32_t> queuedRefs;  // Ready and Waiting items per file
  uint32_t now = static_cast<uint32_t>(platform::ClockMs());
  uint32_t ready = 0;
  bool runningDelays = false;
  for (const void* start : items) {
    const auto* item = static_cast<const VolumeFile*>(start);
    uint32_t state = item->flags & VF_STATE;
    bool fileLive = files.count(item->file) != 0;
    bool fileDying = dyingFiles.count(item->file) != 0;
    if (!fileLive && !fileDying) {
      problems.push_back(itemName(item) + ": its file is no TrackedFile record");
      continue;
    }
    if (state == 3) problems.push_back(itemName(item) + ": VF_STATE is 3");
    const auto* queueLink =
        reinterpret_cast<const ListLink*>(reinterpret_cast<const uint8_t*>(item) + QUEUE_LINK_OFFSET);
    bool onNoQueue = reinterpret_cast<const void*>(queueLink->next) == start;
    bool onFileList = item->fileLink.next != &item->fileLink;
    if (onNoQueue) {
      // Destruction takes an item off its queue (and its file's list, or
      // its whole file off the file list) in one step, with VF_STATE 0.
      if (state != 0) problems.push_back(itemName(item) + ": on no queue but VF_STATE is not Idle");
      if (onFileList && fileLive)
        problems.push_back(itemName(item) + ": on no queue while its live file still lists it");
      continue;
    }
    std::string why;
    int queue = queueState(item, &why);
    if (queue < 0) {
      problems.push_back(itemName(item) + ": " + why);
      continue;
    }
    if (static_cast<uint32_t>(queue) != state) {
      static const char* const kNames[] = {"IDLQ", "RDYQ", "WAIQ", "?"};
      problems.push_back(itemName(item) + ": VF_STATE names " + kNames[state] + " but it is on " + kNames[queue]);
    }
    if (fileLive) {
      bool listed = false;
      const auto* file = item->file;
      for (const ListLink* l = file->volumeFiles.next; l != &file->volumeFiles && !listed; l = l->next) {
        listed = reinterpret_cast<const void*>(l) == start;
      }
      if (!listed) problems.push_back(itemName(item) + ": on a queue but not on its file's list");
    }
    if (queue == 1 || queue == 2) ++queuedRefs[item->file];
    if (queue == 1) ++ready;
    if ((item->flags & VF_DELAYED) != 0) {
      runningDelays = true;
      if (atRest && static_cast<int32_t>(item->delayExpiry - now) < 0) {
        problems.push_back(itemName(item) + ": its delay ran out and nothing requeued it");
      }
    }
  }

  std::map<const void*, uint32_t> handleRefs;
  for (const HandleEntry* entry : entries) {
    if (files.count(entry->file) == 0) {
      problems.push_back("HandleEntry of a file that is no live TrackedFile");
      continue;
    }
    bool listed = false;
    for (const ListLink* l = entry->file->handles.next; l != &entry->file->handles && !listed; l = l->next) {
      listed = l == &entry->links;
    }
    if (!listed) problems.push_back("HandleEntry of " + pathOf(entry->file) + " is not on its file's list");
    ++handleRefs[entry->file];
  }

  for (const void* start : files) {
    const auto* file = static_cast<const TrackedFile*>(start);
    uint32_t held = queuedRefs[start] + handleRefs[start] + file->lockCount;
    std::ostringstream line;
    line << "TrackedFile " << pathOf(file) << ": refCount " << file->refCount << ", held by " << queuedRefs[start]
         << " queued item(s), " << handleRefs[start] << " handle(s), lock depth " << unsigned{file->lockCount};
    if (file->refCount < held) problems.push_back(line.str() + ": fewer references than holders");
    if (atRest && file->refCount != held) problems.push_back(line.str() + ": at rest the count must be exact");
    if (file->lockCount != 0 && file->lockOwner == 0) problems.push_back(line.str() + ": locked without an owner");
    if (atRest && file->lockCount != 0) problems.push_back(line.str() + ": still locked at rest");
  }
  if (atRest && ready != 0) {
    problems.push_back(std::to_string(ready) + " item(s) on RDYQ while the worker sleeps");
  }
  if (atRest && runningDelays && platform::ArmedTimeoutCount() == 0) {
    problems.push_back("delays are running but no time-out is armed");
  }
  if (counts != nullptr) {
    counts->trackedFiles = static_cast<uint32_t>(files.size());
    counts->handleEntries = static_cast<uint32_t>(entries.size());
    counts->volumeFiles = static_cast<uint32_t>(items.size());
  }
  return problems;
}

}  // namespace vaultix::testing
