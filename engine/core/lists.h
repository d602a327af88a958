// Intrusive lists and tagged traversal.
//
// Every long-lived record of the engine (Volume, TrackedFile, HandleEntry,
// VolumeFile) sits on circular, doubly linked lists whose links are members
// of the record itself: listing a record allocates nothing. A list head is a
// ListLink that belongs to no record; an empty list is a head whose two
// pointers point at the head itself. Each listed record carries a 32-bit
// type tag, written when the record is created and cleared to 0 just before
// it is freed; the traversals test it before they hand a record to a
// callback and stop at the first record whose tag is wrong.
//
// Where the pointers point. A link's pointers always point at the START of
// the neighbouring record (or of the head), never into its middle:
//   - In the plain lists (volumes, tracked files, a file's handles and its
//     volume links, exclusions) the walked link is the record's first
//     member, so a pointer to the record is a pointer to its link.
//   - In the work queues the walked link is a VolumeFile's second member
//     (its queue link, at QUEUE_LINK_OFFSET); the pointers still point at the
//     VolumeFile itself, and at a queue head they point at the QueueHead
//     record, whose name and zero word take the place of a VolumeFile's first
//     link, so that the head's own link sits where a VolumeFile has its queue
//     link. Following next from a queue head yields a VolumeFile; its queue
//     link and tag are read at their offsets from there.
//
// Layout that listed records must follow (the records' own headers
// static_assert it against the offsets below):
//   Volume, TrackedFile, HandleEntry: { ListLink links; uint32_t tag; ... }
//   VolumeFile: { ListLink fileLink; ListLink queueLink; uint32_t tag; ... }
//   exclusion entry: { ListLink links; char name[]; }  (no tag)
//
// Concurrency. Nothing here allocates, blocks or takes a lock. Every
// operation is a short sequence with no waiting call in it, and relies on
// the engine's rule that such a sequence runs as a unit: ring-0 code runs
// only while its thread holds the processor (platform/processor.h,
// Ring0Scope), which it gives up only inside a waiting call (BlockOnId and
// the other services that can wait). Callers must hold the processor
// whenever other threads may touch the same lists.
//
// Callbacks that wait. A traversal's callback may wait (for instance to
// take a file's lock), and meanwhile other threads may unlink and free any
// record of the list, including the one the walk is to visit next. To keep
// the walk off unlinked records every running traversal registers a cursor
// for the duration of the walk: the record it visits next and the link it
// follows. The cursor lives in the traversal's own stack frame and sits on
// a global list of active cursors. ListRemove and QueueRemove of a record
// that an active cursor remembers as its next (through the same link) first
// move that cursor on to the removed record's next. A walk therefore never
// steps onto a record that has left its list, whatever its callbacks do
// while they wait, and traversals nest freely (a callback may walk another
// list, or the same one). Removal scans the active cursors, of which there
// are normally none, one or two. The rule this relies on: a record is
// unlinked with ListRemove or QueueRemove before it is freed (which also
// clears its tag, by the records' own rule), and a list head outlives every
// walk of it (the walker keeps the record that owns the head alive).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vaultix {

// Previous and next record of a list, in this order; each points at the
// start of the neighbouring record or of the head. Both point at the record
// itself while it is on no list.
struct ListLink {
  ListLink* previous;
  ListLink* next;
};

// A type tag: two ASCII characters, the first in the lowest byte, the upper
// 16 bits zero.
constexpr uint32_t MakeTag(char first, char second) {
  return static_cast<uint32_t>(static_cast<uint8_t>(first)) |
         (static_cast<uint32_t>(static_cast<uint8_t>(second)) << 8);
}

constexpr uint32_t TAG_VOLUME = MakeTag('O', 'V');          // "OV"
constexpr uint32_t TAG_TRACKED_FILE = MakeTag('O', 'F');    // "OF"
constexpr uint32_t TAG_HANDLE_ENTRY = MakeTag('H', 'D');    // "HD"
constexpr uint32_t TAG_VOLUME_FILE = MakeTag('V', 'F');     // "VF"
constexpr uint32_t TAG_UNTRACKED_OPEN = MakeTag('U', 'O');  // "UO"
static_assert(TAG_VOLUME == 0x564F && TAG_TRACKED_FILE == 0x464F);
static_assert(TAG_HANDLE_ENTRY == 0x4448 && TAG_VOLUME_FILE == 0x4656);

// Offsets of the walked link and of the tag inside listed records.
constexpr uint32_t LISTED_TAG_OFFSET = sizeof(ListLink);      // after the first link
constexpr uint32_t QUEUE_LINK_OFFSET = sizeof(ListLink);      // a VolumeFile's queue link
constexpr uint32_t QUEUED_TAG_OFFSET = 2 * sizeof(ListLink);  // a VolumeFile's tag

// The head record of the list "volumes": a pointer to the name text, a zero
// word, then the head link. The link's pointers point at `link` itself.
struct NamedListHead {
  const char* name;
  uint32_t zero;
  ListLink link;
};

// The head record of a work queue. The four-character name (no terminator)
// and the zero word fill the room of a VolumeFile's first link, so `link`
// sits at QUEUE_LINK_OFFSET; the link's pointers point at the record start.
struct QueueHead {
  union Label {
    struct Text {
      char name[4];
      uint32_t zero;
    } text;
    ListLink room;  // keeps `link` where a VolumeFile has its queue link
  } label;
  ListLink link;
};
static_assert(offsetof(QueueHead, link) == QUEUE_LINK_OFFSET);

// The global heads, initialised self-linked in static data (no start-up
// code). The name in front of a head only identifies it in memory.
extern NamedListHead volumeList;  // "volumes": Volume records, tag "OV"
extern ListLink trackedFileList;  // TrackedFile records, tag "OF"
extern QueueHead RDYQ;            // ready VolumeFiles, through the queue link
extern QueueHead WAIQ;            // waiting VolumeFiles
extern QueueHead IDLQ;            // idle VolumeFiles
extern ListLink exclusionList;    // exclusion entries, untagged

// Makes `link` an empty list head, or a link that is on no list: both
// pointers at itself. Zero-filled records must do this for each head and
// plain link they contain before it is used.
void ListInit(ListLink* link);

// Makes the queue link of `item` (a VolumeFile) a link on no queue: both
// pointers at the record start. Required before the first QueueAppend.
void QueueLinkInit(void* item);

// Inserts `node` in front of `head`, at the tail of the list, so a list
// holds its records oldest first. `node` must be on no list. Cannot fail.
void ListAppend(ListLink* head, ListLink* node);

// Unlinks `node` from its list and links it to itself; harmless on a node
// that is on no list. Walks about to visit `node` move on to its next.
void ListRemove(ListLink* node);

// ListRemove applied to the queue link of `item` (a VolumeFile).
void QueueRemove(void* item);

// Moves `item` to the tail of `queue`: QueueRemove, then the append that
// ListAppend does. Also moves an item already on `queue` to its tail.
void QueueAppend(QueueHead* queue, void* item);

// A traversal's callback: gets the record (its start) and the caller's data
// word; a non-zero result stops the walk and becomes the traversal's result.
// Searches return the matching record, bulk actions return 0. The data word
// and the result are pointer-wide so that they can carry a record address.
using ListCallback = uintptr_t (*)(void* node, uintptr_t data);

// Adapts a typed callback `uintptr_t Fn(Node*, uintptr_t)` to ListCallback:
// ForEachVolume(AsListCallback<Volume, MatchPath>, data).
template <typename Node, uintptr_t (*Fn)(Node*, uintptr_t)>
uintptr_t AsListCallback(void* node, uintptr_t data) {
  return Fn(static_cast<Node*>(node), data);
}

// The tagged traversals. Each walks its list from the oldest record, reads
// the next record before it calls the callback (so the callback may unlink
// and free its own record), and stops at the head, at the first non-zero
// callback result (returned) or at the first record whose tag is not the
// list's tag (0 returned). The callback may wait; see Concurrency above.
uintptr_t ForEachVolume(ListCallback callback, uintptr_t data);                    // "OV"
uintptr_t ForEachTrackedFile(ListCallback callback, uintptr_t data);               // "OF"
uintptr_t ForEachQueued(QueueHead* queue, ListCallback callback, uintptr_t data);  // "VF"

// The per-file traversals take the address of a TrackedFile's list head
// (its `handles` or its `volumeFiles`); the TrackedFile record adds the
// calls that take the file itself on top of these.
uintptr_t ForEachHandleEntry(ListLink* handles, ListCallback callback, uintptr_t data);  // "HD"
// Walks a file's VolumeFiles through their first link (fileLink).
uintptr_t ForEachVolumeFile(ListLink* volumeFiles, ListCallback callback, uintptr_t data);  // "VF"

// Walks a plain list of untagged records (link first, no tag test) with the
// same rules, for lists such as the exclusions.
uintptr_t ForEachListed(ListLink* head, ListCallback callback, uintptr_t data);

// Number of traversals in progress on all threads (for tests).
uint32_t ActiveTraversalCount();

}  // namespace vaultix
