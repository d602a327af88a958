#include "engine/core/lists.h"

namespace vaultix {

constinit NamedListHead volumeList = {"volumes", 0, {&volumeList.link, &volumeList.link}};
constinit ListLink trackedFileList = {&trackedFileList, &trackedFileList};
constinit QueueHead RDYQ = {{.text = {{'R', 'D', 'Y', 'Q'}, 0}}, {&RDYQ.label.room, &RDYQ.label.room}};
constinit QueueHead WAIQ = {{.text = {{'W', 'A', 'I', 'Q'}, 0}}, {&WAIQ.label.room, &WAIQ.label.room}};
constinit QueueHead IDLQ = {{.text = {{'I', 'D', 'L', 'Q'}, 0}}, {&IDLQ.label.room, &IDLQ.label.room}};
constinit ListLink exclusionList = {&exclusionList, &exclusionList};

namespace {

// The link at `offset` inside the record that starts at `record`.
ListLink* LinkAt(ListLink* record, uint32_t offset) {
  return reinterpret_cast<ListLink*>(reinterpret_cast<char*>(record) + offset);
}

uint32_t TagAt(ListLink* record, uint32_t offset) {
  return *reinterpret_cast<const uint32_t*>(reinterpret_cast<const char*>(record) + offset);
}

// Marks "no tag test" in a list's shape.
constexpr uint32_t NO_TAG_TEST = 0xFFFFFFFF;

// How one kind of list is walked: where the link and the tag sit in its
// records, and the tag they must carry.
struct ListShape {
  uint32_t linkOffset;
  uint32_t tagOffset;
  uint32_t tag;
};

// A running traversal: the record it visits next and the link it follows.
// Lives in the traversal's stack frame, on the list of active cursors while
// the walk runs. `links` comes first so that the cursor is its own record.
struct WalkCursor {
  ListLink links;
  ListLink* next;
  uint32_t linkOffset;
};

// The active cursors, in order of registration (links point at cursors).
constinit ListLink activeCursors = {&activeCursors, &activeCursors};

void LinkAtTail(ListLink* headRecord, ListLink* nodeRecord, uint32_t offset) {
  ListLink* head = LinkAt(headRecord, offset);
  ListLink* node = LinkAt(nodeRecord, offset);
  node->previous = head->previous;
  node->next = headRecord;
  LinkAt(head->previous, offset)->next = nodeRecord;
  head->previous = nodeRecord;
}

// Unlinks without looking at cursors; a self-linked node stays as it is.
void Unlink(ListLink* nodeRecord, uint32_t offset) {
  ListLink* node = LinkAt(nodeRecord, offset);
  LinkAt(node->previous, offset)->next = node->next;
  LinkAt(node->next, offset)->previous = node->previous;
  node->previous = nodeRecord;
  node->next = nodeRecord;
}

// Moves every walk about to visit `nodeRecord` through the link at `offset`
// on to the record after it, then unlinks it.
void RemoveAt(ListLink* nodeRecord, uint32_t offset) {
  ListLink* after = LinkAt(nodeRecord, offset)->next;
  for (ListLink* c = activeCursors.next; c != &activeCursors; c = c->next) {
    WalkCursor* cursor = reinterpret_cast<WalkCursor*>(c);
    if (cursor->next == nodeRecord && cursor->linkOffset == offset) cursor->next = after;
  }
  Unlink(nodeRecord, offset);
}

uintptr_t Walk(ListLink* headRecord, const ListShape& shape, ListCallback callback, uintptr_t data) {
  WalkCursor cursor;
  cursor.next = LinkAt(headRecord, shape.linkOffset)->next;
  cursor.linkOffset = shape.linkOffset;
  LinkAtTail(&activeCursors, &cursor.links, 0);

  uintptr_t result = 0;
  while (result == 0 && cursor.next != headRecord &&
         (shape.tagOffset == NO_TAG_TEST || TagAt(cursor.next, shape.tagOffset) == shape.tag)) {
    ListLink* node = cursor.next;
    // Read before the callback runs: it may unlink and free its record.
    // Removals of the remembered record while the callback waits move the
    // cursor on (RemoveAt).
    cursor.next = LinkAt(node, shape.linkOffset)->next;
    result = callback(node, data);
  }

  Unlink(&cursor.links, 0);
  return result;
}

constexpr ListShape VOLUMES = {0, LISTED_TAG_OFFSET, TAG_VOLUME};
constexpr ListShape TRACKED_FILES = {0, LISTED_TAG_OFFSET, TAG_TRACKED_FILE};
constexpr ListShape HANDLE_ENTRIES = {0, LISTED_TAG_OFFSET, TAG_HANDLE_ENTRY};
constexpr ListShape FILE_VOLUME_LINKS = {0, QUEUED_TAG_OFFSET, TAG_VOLUME_FILE};
constexpr ListShape QUEUED = {QUEUE_LINK_OFFSET, QUEUED_TAG_OFFSET, TAG_VOLUME_FILE};
constexpr ListShape UNTAGGED = {0, NO_TAG_TEST, 0};

}  // namespace

void ListInit(ListLink* link) {
  link->previous = link;
  link->next = link;
}

void QueueLinkInit(void* item) {
  ListLink* record = static_cast<ListLink*>(item);
  ListLink* link = LinkAt(record, QUEUE_LINK_OFFSET);
  link->previous = record;
  link->next = record;
}

void ListAppend(ListLink* head, ListLink* node) { LinkAtTail(head, node, 0); }

void ListRemove(ListLink* node) { RemoveAt(node, 0); }

void QueueRemove(void* item) { RemoveAt(static_cast<ListLink*>(item), QUEUE_LINK_OFFSET); }

void QueueAppend(QueueHead* queue, void* item) {
  QueueRemove(item);
  LinkAtTail(&queue->label.room, static_cast<ListLink*>(item), QUEUE_LINK_OFFSET);
}

uintptr_t ForEachVolume(ListCallback callback, uintptr_t data) {
  return Walk(&volumeList.link, VOLUMES, callback, data);
}

uintptr_t ForEachTrackedFile(ListCallback callback, uintptr_t data) {
  return Walk(&trackedFileList, TRACKED_FILES, callback, data);
}

uintptr_t ForEachQueued(QueueHead* queue, ListCallback callback, uintptr_t data) {
  return Walk(&queue->label.room, QUEUED, callback, data);
}

uintptr_t ForEachHandleEntry(ListLink* handles, ListCallback callback, uintptr_t data) {
  return Walk(handles, HANDLE_ENTRIES, callback, data);
}

uintptr_t ForEachVolumeFile(ListLink* volumeFiles, ListCallback callback, uintptr_t data) {
  return Walk(volumeFiles, FILE_VOLUME_LINKS, callback, data);
}

uintptr_t ForEachListed(ListLink* head, ListCallback callback, uintptr_t data) {
  return Walk(head, UNTAGGED, callback, data);
}

uint32_t ActiveTraversalCount() {
  uint32_t count = 0;
  for (ListLink* c = activeCursors.next; c != &activeCursors; c = c->next) ++count;
  return count;
}

}  // namespace vaultix
