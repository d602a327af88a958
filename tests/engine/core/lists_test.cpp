#include "engine/core/lists.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/processor.h"

namespace vaultix {
namespace {

// Records shaped like the engine's listed records: link first, then the tag
// (Volume, TrackedFile, HandleEntry), and a VolumeFile's two links and tag.
struct Listed {
  ListLink links;
  uint32_t tag;
  int id;
};
struct Item {
  ListLink fileLink;
  ListLink queueLink;
  uint32_t tag;
  int id;
};
static_assert(offsetof(Listed, tag) == LISTED_TAG_OFFSET);
static_assert(offsetof(Item, queueLink) == QUEUE_LINK_OFFSET);
static_assert(offsetof(Item, tag) == QUEUED_TAG_OFFSET);

// Heads that a TrackedFile would own.
ListLink fileHandles = {&fileHandles, &fileHandles};
ListLink fileVolumeFiles = {&fileVolumeFiles, &fileVolumeFiles};

ListLink* RecordOf(QueueHead* queue) { return reinterpret_cast<ListLink*>(queue); }

// One kind of list: its head, its record shape and its traversal.
struct Kind {
  const char* name;
  uint32_t tag;
  ListLink* head;    // plain lists
  QueueHead* queue;  // work queues (walked through the queue link)
  bool items;        // records are Items (VolumeFile-shaped)
  uintptr_t (*walk)(ListCallback callback, uintptr_t data);
};

void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

const Kind kKinds[] = {
    {"Volumes", TAG_VOLUME, &volumeList.link, nullptr, false, ForEachVolume},
    {"TrackedFiles", TAG_TRACKED_FILE, &trackedFileList, nullptr, false, ForEachTrackedFile},
    {"HandleEntries", TAG_HANDLE_ENTRY, &fileHandles, nullptr, false,
     [](ListCallback cb, uintptr_t data) { return ForEachHandleEntry(&fileHandles, cb, data); }},
    {"VolumeFiles", TAG_VOLUME_FILE, &fileVolumeFiles, nullptr, true,
     [](ListCallback cb, uintptr_t data) { return ForEachVolumeFile(&fileVolumeFiles, cb, data); }},
    {"RDYQ", TAG_VOLUME_FILE, nullptr, &RDYQ, true,
     [](ListCallback cb, uintptr_t data) { return ForEachQueued(&RDYQ, cb, data); }},
    {"WAIQ", TAG_VOLUME_FILE, nullptr, &WAIQ, true,
     [](ListCallback cb, uintptr_t data) { return ForEachQueued(&WAIQ, cb, data); }},
    {"IDLQ", TAG_VOLUME_FILE, nullptr, &IDLQ, true,
     [](ListCallback cb, uintptr_t data) { return ForEachQueued(&IDLQ, cb, data); }},
};

// Ids of the records on a list, head to tail, read through the raw links;
// fails the test when a previous pointer does not mirror a next pointer.
std::vector<int> Contents(const Kind& kind) {
  ListLink* head = kind.queue ? RecordOf(kind.queue) : kind.head;
  size_t offset = kind.queue ? QUEUE_LINK_OFFSET : 0;
  auto link = [offset](ListLink* record) {
    return reinterpret_cast<ListLink*>(reinterpret_cast<char*>(record) + offset);
  };
  std::vector<int> ids;
  for (ListLink* r = link(head)->next; r != head && ids.size() < 100; r = link(r)->next) {
    EXPECT_EQ(link(link(r)->next)->previous, r) << kind.name << ": links do not mirror";
    ids.push_back(kind.items ? reinterpret_cast<Item*>(r)->id : reinterpret_cast<Listed*>(r)->id);
  }
  EXPECT_EQ(link(link(head)->previous)->next, head);
  return ids;
}

// What a walk saw, and what its callback is to do on the way.
struct Walk {
  explicit Walk(const Kind* k) : kind(k) {}
  const Kind* kind;
  std::vector<int> visited;
  int stopAt = 0;  // return the record itself from this id
  std::function<void(void* node, int id)> onVisit;
};

int IdOf(const Kind& kind, void* node) {
  return kind.items ? static_cast<Item*>(node)->id : static_cast<Listed*>(node)->id;
}

uintptr_t Record(void* node, uintptr_t data) {
  Walk* walk = reinterpret_cast<Walk*>(data);
  int id = IdOf(*walk->kind, node);
  walk->visited.push_back(id);
  if (walk->onVisit) walk->onVisit(node, id);
  return id == walk->stopAt ? reinterpret_cast<uintptr_t>(node) : 0;
}

// Owns the records of one test and leaves every list empty behind it.
class ListsTest : public ::testing::TestWithParam<Kind> {
 protected:
  void TearDown() override {
    for (auto& [record, kind] : live_) Unlink(kind, record), Delete(kind, record);
    live_.clear();
    for (const Kind& kind : kKinds) EXPECT_TRUE(Contents(kind).empty()) << kind.name << " left non-empty";
    EXPECT_EQ(ActiveTraversalCount(), 0u);
  }

  // A new record with the kind's tag, linked at the tail of its list.
  void* Add(const Kind& kind, int id) {
    void* record;
    if (kind.items) {
      Item* item = new Item{};
      ListInit(&item->fileLink);
      QueueLinkInit(item);
      item->tag = kind.tag;
      item->id = id;
      record = item;
    } else {
      Listed* listed = new Listed{};
      ListInit(&listed->links);
      listed->tag = kind.tag;
      listed->id = id;
      record = listed;
    }
    if (kind.queue) {
      QueueAppend(kind.queue, record);
    } else {
      ListAppend(kind.head, static_cast<ListLink*>(record));
    }
    live_.push_back({record, kind});
    return record;
  }

  std::vector<void*> AddMany(const Kind& kind, int count) {
    std::vector<void*> records;
    for (int id = 1; id <= count; ++id) records.push_back(Add(kind, id));
    return records;
  }

  static void Unlink(const Kind& kind, void* record) {
    if (kind.queue) {
      QueueRemove(record);
    } else {
      ListRemove(static_cast<ListLink*>(record));
    }
  }

  static void SetTag(const Kind& kind, void* record, uint32_t tag) {
    if (kind.items) {
      static_cast<Item*>(record)->tag = tag;
    } else {
      static_cast<Listed*>(record)->tag = tag;
    }
  }

  static void Delete(const Kind& kind, void* record) {
    if (kind.items) {
      delete static_cast<Item*>(record);
    } else {
      delete static_cast<Listed*>(record);
    }
  }

  // What the engine does to a record it destroys: unlink, clear the tag,
  // free. With `free` false the memory stays (tag cleared, self-linked), so
  // a walk that stepped onto it would stop there.
  void Destroy(const Kind& kind, void* record, bool free = true) {
    Unlink(kind, record);
    SetTag(kind, record, 0);
    if (!free) return;
    for (size_t i = 0; i < live_.size(); ++i) {
      if (live_[i].first == record) {
        live_.erase(live_.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
    Delete(kind, record);
  }

  std::vector<std::pair<void*, Kind>> live_;
};

TEST(ListHeads, StartEmptyAndSelfLinkedWithTheirLabels) {
  EXPECT_STREQ(volumeList.name, "volumes");
  EXPECT_EQ(volumeList.zero, 0u);
  EXPECT_EQ(volumeList.link.previous, &volumeList.link);
  EXPECT_EQ(volumeList.link.next, &volumeList.link);
  EXPECT_EQ(trackedFileList.next, &trackedFileList);
  EXPECT_EQ(exclusionList.next, &exclusionList);
  struct {
    QueueHead* queue;
    const char* name;
  } queues[] = {{&RDYQ, "RDYQ"}, {&WAIQ, "WAIQ"}, {&IDLQ, "IDLQ"}};
  for (auto& q : queues) {
    SCOPED_TRACE(q.name);
    EXPECT_EQ(std::memcmp(q.queue->label.text.name, q.name, 4), 0);
    EXPECT_EQ(q.queue->label.text.zero, 0u);
    // Queue links point at record starts: the head record, not its link.
    EXPECT_EQ(q.queue->link.previous, RecordOf(q.queue));
    EXPECT_EQ(q.queue->link.next, RecordOf(q.queue));
  }
}

TEST_P(ListsTest, EmptyListWalksWithoutCallingTheCallback) {
  Walk walk{&GetParam()};
  EXPECT_EQ(GetParam().walk(Record, reinterpret_cast<uintptr_t>(&walk)), 0u);
  EXPECT_TRUE(walk.visited.empty());
}

TEST_P(ListsTest, AppendKeepsInsertionOrderAndWalkFollowsIt) {
  const Kind& kind = GetParam();
  std::vector<void*> records = AddMany(kind, 3);
  EXPECT_EQ(Contents(kind), (std::vector<int>{1, 2, 3}));
  Walk walk{&kind};
  // The callback receives the record start, which carries the id.
  walk.onVisit = [&](void* node, int id) { EXPECT_EQ(node, records[static_cast<size_t>(id - 1)]); };
  EXPECT_EQ(kind.walk(Record, reinterpret_cast<uintptr_t>(&walk)), 0u);
  EXPECT_EQ(walk.visited, (std::vector<int>{1, 2, 3}));
}

TEST_P(ListsTest, RemoveUnlinksFromAnyPositionAndSelfLinksTheRecord) {
  const Kind& kind = GetParam();
  struct Case {
    int removed;
    std::vector<int> left;
  } cases[] = {{1, {2, 3}}, {2, {1, 3}}, {3, {1, 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removed);
    std::vector<void*> records = AddMany(kind, 3);
    void* record = records[static_cast<size_t>(c.removed - 1)];
    Unlink(kind, record);
    EXPECT_EQ(Contents(kind), c.left);
    // Removing it again (now self-linked) changes nothing.
    Unlink(kind, record);
    EXPECT_EQ(Contents(kind), c.left);
    for (void* r : records) Destroy(kind, r);
  }
}

TEST_P(ListsTest, CallbackMayFreeItsOwnRecordAndTheWalkGoesOn) {
  const Kind& kind = GetParam();
  AddMany(kind, 4);
  Walk walk{&kind};
  walk.onVisit = [&](void* node, int) { Destroy(kind, node); };
  EXPECT_EQ(kind.walk(Record, reinterpret_cast<uintptr_t>(&walk)), 0u);
  EXPECT_EQ(walk.visited, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(Contents(kind).empty());
}

TEST_P(ListsTest, NonZeroResultStopsTheWalkAndIsReturned) {
  const Kind& kind = GetParam();
  std::vector<void*> records = AddMany(kind, 3);
  Walk walk{&kind};
  walk.stopAt = 2;
  EXPECT_EQ(kind.walk(Record, reinterpret_cast<uintptr_t>(&walk)), reinterpret_cast<uintptr_t>(records[1]));
  EXPECT_EQ(walk.visited, (std::vector<int>{1, 2}));
}

TEST_P(ListsTest, WrongTagStopsTheWalkWithZero) {
  const Kind& kind = GetParam();
  // A cleared tag, another record type's tag, and the right tag with a
  // non-zero upper half all count as wrong.
  const uint32_t wrongTags[] = {0, kind.tag == TAG_VOLUME ? TAG_TRACKED_FILE : TAG_VOLUME, kind.tag | 0x10000};
  for (uint32_t wrong : wrongTags) {
    SCOPED_TRACE(wrong);
    std::vector<void*> records = AddMany(kind, 4);
    SetTag(kind, records[2], wrong);
    Walk walk{&kind};
    EXPECT_EQ(kind.walk(Record, reinterpret_cast<uintptr_t>(&walk)), 0u);
    EXPECT_EQ(walk.visited, (std::vector<int>{1, 2}));
    for (void* r : records) Destroy(kind, r);
  }
}

// Removals that the callback makes itself while the walk is at a record:
// the walk must continue with the first record still listed.
TEST_P(ListsTest, RemovalOfTheRememberedNextRecordMovesTheWalkOn) {
  const Kind& kind = GetParam();
  struct Case {
    const char* what;
    int at;
    std::vector<int> removed;
    bool free;
    bool reappend;  // put the first removed record back at the tail
    std::vector<int> visited;
  } cases[] = {
      {"next, freed", 1, {2}, true, false, {1, 3, 4}},
      {"next, kept with cleared tag", 1, {2}, false, false, {1, 3, 4}},
      {"next two", 1, {2, 3}, true, false, {1, 4}},
      {"next two, in reverse order", 1, {3, 2}, true, false, {1, 4}},
      {"own record and next", 1, {1, 2}, true, false, {1, 3, 4}},
      {"a later record", 1, {4}, true, false, {1, 2, 3}},
      {"the last, as next", 3, {4}, true, false, {1, 2, 3}},
      {"an earlier record", 2, {1}, true, false, {1, 2, 3, 4}},
      {"next, appended again", 1, {2}, false, true, {1, 3, 4, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<void*> records = AddMany(kind, 4);
    Walk walk{&kind};
    walk.onVisit = [&](void*, int id) {
      if (id != c.at) return;
      for (int r : c.removed) Destroy(kind, records[static_cast<size_t>(r - 1)], c.free);
      if (c.reappend) {
        void* back = records[static_cast<size_t>(c.removed[0] - 1)];
        SetTag(kind, back, kind.tag);
        if (kind.queue) {
          QueueAppend(kind.queue, back);
        } else {
          ListAppend(kind.head, static_cast<ListLink*>(back));
        }
      }
    };
    EXPECT_EQ(kind.walk(Record, reinterpret_cast<uintptr_t>(&walk)), 0u);
    EXPECT_EQ(walk.visited, c.visited);
    for (auto& [record, k] : live_) Unlink(k, record), Delete(k, record);
    live_.clear();
  }
}

// The same while the callback blocks and another thread removes records.
TEST_P(ListsTest, RemovalByAnotherThreadWhileTheCallbackBlocks) {
  const Kind& kind = GetParam();
  struct Case {
    const char* what;
    std::vector<int> removed;
    bool free;
    std::vector<int> visited;
  } cases[] = {
      {"next, freed", {2}, true, {1, 3, 4}},
      {"next, kept with cleared tag", {2}, false, {1, 3, 4}},
      {"next two, freed", {2, 3}, true, {1, 4}},
      {"all the rest, freed", {2, 3, 4}, true, {1}},
      {"the blocked record itself and next", {1, 2}, true, {1, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<void*> records = AddMany(kind, 4);
    struct Shared {
      bool walkerBlocked = false;
      bool removed = false;
    } shared;
    const platform::BlockId walkerId = reinterpret_cast<platform::BlockId>(&shared.removed);
    const platform::BlockId removerId = reinterpret_cast<platform::BlockId>(&shared.walkerBlocked);
    Walk walk{&kind};
    walk.onVisit = [&](void*, int id) {
      if (id != 1) return;
      shared.walkerBlocked = true;
      platform::SignalId(removerId);
      while (!shared.removed) platform::BlockOnId(walkerId);
    };
    uintptr_t result = 1;
    std::thread walker([&] {
      platform::Ring0Scope ring0;
      result = kind.walk(Record, reinterpret_cast<uintptr_t>(&walk));
    });
    std::thread remover([&] {
      platform::Ring0Scope ring0;
      while (!shared.walkerBlocked) platform::BlockOnId(removerId);
      for (int r : c.removed) Destroy(kind, records[static_cast<size_t>(r - 1)], c.free);
      shared.removed = true;
      platform::SignalId(walkerId);
    });
    walker.join();
    remover.join();
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(walk.visited, c.visited);
    for (auto& [record, k] : live_) Unlink(k, record), Delete(k, record);
    live_.clear();
  }
}

INSTANTIATE_TEST_SUITE_P(AllLists, ListsTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

// A VolumeFile sits on its file's list and on a queue at once, through two
// different links of the same record.
class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      items_[i].id = i + 1;
      items_[i].tag = TAG_VOLUME_FILE;
      ListInit(&items_[i].fileLink);
      QueueLinkInit(&items_[i]);
    }
  }
  void TearDown() override {
    for (Item& item : items_) {
      QueueRemove(&item);
      ListRemove(&item.fileLink);
    }
    EXPECT_EQ(RDYQ.link.next, RecordOf(&RDYQ));
    EXPECT_EQ(IDLQ.link.next, RecordOf(&IDLQ));
    EXPECT_EQ(fileVolumeFiles.next, &fileVolumeFiles);
  }
  static std::vector<int> Walked(uintptr_t (*walk)(ListCallback, uintptr_t)) {
    static const Kind kItems = {"items", TAG_VOLUME_FILE, nullptr, nullptr, true, nullptr};
    Walk w{&kItems};
    EXPECT_EQ(walk(Record, reinterpret_cast<uintptr_t>(&w)), 0u);
    return w.visited;
  }
  static uintptr_t WalkRdyq(ListCallback cb, uintptr_t data) { return ForEachQueued(&RDYQ, cb, data); }
  static uintptr_t WalkFile(ListCallback cb, uintptr_t data) { return ForEachVolumeFile(&fileVolumeFiles, cb, data); }

  Item items_[3];
};

TEST_F(QueueTest, QueueLinksPointAtRecordStarts) {
  QueueAppend(&RDYQ, &items_[0]);
  QueueAppend(&RDYQ, &items_[1]);
  // Following next from the head yields the VolumeFile itself; its queue
  // link and tag are read from there.
  Item* first = reinterpret_cast<Item*>(RDYQ.link.next);
  ASSERT_EQ(first, &items_[0]);
  EXPECT_EQ(first->tag, TAG_VOLUME_FILE);
  EXPECT_EQ(first->queueLink.previous, RecordOf(&RDYQ));
  EXPECT_EQ(first->queueLink.next, reinterpret_cast<ListLink*>(&items_[1]));
  EXPECT_EQ(items_[1].queueLink.next, RecordOf(&RDYQ));
  EXPECT_EQ(RDYQ.link.previous, reinterpret_cast<ListLink*>(&items_[1]));
  // The first link is not touched by queueing.
  EXPECT_EQ(first->fileLink.next, &first->fileLink);
  EXPECT_EQ(Walked(WalkRdyq), (std::vector<int>{1, 2}));
}

TEST_F(QueueTest, RemoveOfAFreshQueueLinkTouchesNothingElse) {
  QueueRemove(&items_[0]);
  EXPECT_EQ(items_[0].tag, TAG_VOLUME_FILE);
  EXPECT_EQ(items_[0].fileLink.next, &items_[0].fileLink);
  EXPECT_EQ(items_[0].queueLink.next, reinterpret_cast<ListLink*>(&items_[0]));
  EXPECT_EQ(items_[0].queueLink.previous, reinterpret_cast<ListLink*>(&items_[0]));
}

TEST_F(QueueTest, AppendMovesAnItemToTheTailOfItsOwnOrAnotherQueue) {
  for (Item& item : items_) QueueAppend(&RDYQ, &item);
  QueueAppend(&RDYQ, &items_[0]);
  EXPECT_EQ(Walked(WalkRdyq), (std::vector<int>{2, 3, 1}));
  QueueAppend(&RDYQ, &items_[0]);  // already the tail: stays there
  EXPECT_EQ(Walked(WalkRdyq), (std::vector<int>{2, 3, 1}));
  QueueAppend(&IDLQ, &items_[2]);
  EXPECT_EQ(Walked(WalkRdyq), (std::vector<int>{2, 1}));
  EXPECT_EQ(Walked([](ListCallback cb, uintptr_t data) { return ForEachQueued(&IDLQ, cb, data); }),
            (std::vector<int>{3}));
}

TEST_F(QueueTest, FileListAndQueueAreIndependent) {
  for (Item& item : items_) {
    ListAppend(&fileVolumeFiles, &item.fileLink);
    QueueAppend(&RDYQ, &item);
  }
  QueueRemove(&items_[1]);
  EXPECT_EQ(Walked(WalkFile), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(Walked(WalkRdyq), (std::vector<int>{1, 3}));
  ListRemove(&items_[0].fileLink);
  EXPECT_EQ(Walked(WalkFile), (std::vector<int>{2, 3}));
  EXPECT_EQ(Walked(WalkRdyq), (std::vector<int>{1, 3}));
}

// Taking the next record off one of its lists moves only the walks of that
// list on; a walk of its other list still visits it.
TEST_F(QueueTest, RemovalMovesOnlyWalksOfTheSameLink) {
  for (Item& item : items_) {
    ListAppend(&fileVolumeFiles, &item.fileLink);
    QueueAppend(&RDYQ, &item);
  }
  static Item* s_items;
  s_items = items_;
  auto walkQueue = [](ListCallback, uintptr_t data) {
    return ForEachQueued(
        &RDYQ,
        [](void* node, uintptr_t d) {
          if (node == &s_items[0]) ListRemove(&s_items[1].fileLink);  // off the file list only
          return Record(node, d);
        },
        data);
  };
  EXPECT_EQ(Walked(walkQueue), (std::vector<int>{1, 2, 3}));
  auto walkFile = [](ListCallback, uintptr_t data) {
    return ForEachVolumeFile(
        &fileVolumeFiles,
        [](void* node, uintptr_t d) {
          if (node == &s_items[0]) QueueRemove(&s_items[2]);  // off the queue only
          return Record(node, d);
        },
        data);
  };
  EXPECT_EQ(Walked(walkFile), (std::vector<int>{1, 3}));
}

// A TrackedFile-shaped record that owns a list of HandleEntry-shaped ones.
struct File {
  ListLink links;
  uint32_t tag;
  ListLink handles;
  int id;
  Listed entries[2];
};

struct NestedWalk {
  std::vector<std::string> seen;
  File* files;
  int stopFile = 0;  // inner search succeeds at this file's second entry
  uint32_t innerDepth = 0;
};

uintptr_t VisitEntry(void* node, uintptr_t data) {
  NestedWalk* w = reinterpret_cast<NestedWalk*>(data);
  Listed* entry = static_cast<Listed*>(node);
  w->innerDepth = ActiveTraversalCount();
  w->seen.push_back(std::to_string(entry->id));
  // While the outer walk is at file 1, take file 2 (its next) off the list.
  if (entry->id == 11) ListRemove(&w->files[1].links);
  return entry->id == w->stopFile * 10 + 2 ? reinterpret_cast<uintptr_t>(entry) : 0;
}

uintptr_t VisitFile(void* node, uintptr_t data) {
  File* file = static_cast<File*>(node);
  NestedWalk* w = reinterpret_cast<NestedWalk*>(data);
  w->seen.push_back("F" + std::to_string(file->id));
  if (w->seen.size() > 20) return 1;  // a walk going round in circles
  return ForEachHandleEntry(&file->handles, VisitEntry, data);
}

TEST(NestedTraversal, InnerWalksRunInsideTheOuterAndRemovalsReachBoth) {
  File files[3];
  for (int f = 0; f < 3; ++f) {
    File& file = files[f];
    file.id = f + 1;
    file.tag = TAG_TRACKED_FILE;
    ListInit(&file.links);
    ListInit(&file.handles);
    for (int e = 0; e < 2; ++e) {
      file.entries[e] = {{nullptr, nullptr}, TAG_HANDLE_ENTRY, file.id * 10 + e + 1};
      ListInit(&file.entries[e].links);
      ListAppend(&file.handles, &file.entries[e].links);
    }
    ListAppend(&trackedFileList, &file.links);
  }
  NestedWalk w;
  w.files = files;
  w.stopFile = 3;
  uintptr_t found = ForEachTrackedFile(VisitFile, reinterpret_cast<uintptr_t>(&w));
  EXPECT_EQ(found, reinterpret_cast<uintptr_t>(&files[2].entries[1]));
  EXPECT_EQ(w.seen, (std::vector<std::string>{"F1", "11", "12", "F3", "31", "32"}));
  EXPECT_EQ(w.innerDepth, 2u);
  EXPECT_EQ(ActiveTraversalCount(), 0u);
  for (File& file : files) ListRemove(&file.links);
  EXPECT_EQ(trackedFileList.next, &trackedFileList);
}

TEST(UntaggedList, WalksEveryRecordWithoutATagTest) {
  struct Exclusion {
    ListLink links;
    char name[8];
  } entries[3] = {{{nullptr, nullptr}, "A"}, {{nullptr, nullptr}, "B"}, {{nullptr, nullptr}, "C"}};
  for (Exclusion& e : entries) {
    ListInit(&e.links);
    ListAppend(&exclusionList, &e.links);
  }
  std::string seen;
  EXPECT_EQ(ForEachListed(
                &exclusionList,
                [](void* node, uintptr_t data) -> uintptr_t {
                  Exclusion* e = static_cast<Exclusion*>(node);
                  *reinterpret_cast<std::string*>(data) += e->name;
                  return 0;
                },
                reinterpret_cast<uintptr_t>(&seen)),
            0u);
  EXPECT_EQ(seen, "ABC");
  for (Exclusion& e : entries) ListRemove(&e.links);
  EXPECT_EQ(exclusionList.next, &exclusionList);
}

}  // namespace
}  // namespace vaultix
