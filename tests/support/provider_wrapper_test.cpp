// The wrapper in front of a provider table: what it forwards, what an
// override and an injected failure change, and that two wrappers at once
// keep to their own stores.
#include "tests/support/provider_wrapper.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/companions/provider_slots.h"
#include "platform/ifs/ioreq.h"
#include "platform/win32_errors.h"
#include "tests/support/fake_provider.h"

namespace vaultix::testing {
namespace {

// No test here opens a volume first; each call that should reach a fake store is expected to
// succeed with this handle all the same.
constexpr uint32_t kVolume = 0x7701;

// Answers the table's own code, with the handle in `file`; the action taken is dropped. The table
// is a parameter so that the same open can go through a wrapper or straight to the store.
uint32_t OpenExisting(const StorageProvider* table, const char* name, uint32_t* file) {
  uint32_t taken = 0;
  return table->openFile(kVolume, name, 0, ifs::ACTION_OPENEXISTING, 0, file, &taken);
}

TEST(ProviderWrapperTest, ForwardsEverySlotItDoesNotOverride) {
  FakeProvider store(1);
  store.Put("C\\A.DOC", "content");
  ProviderWrapper wrapper(store.Table());
  const StorageProvider* table = wrapper.Table();
  // If the wrapper handed out the store's own table, the checks below would pass without testing
  // any forwarding.
  ASSERT_NE(table, store.Table());
  uint32_t file = 0;
  ASSERT_EQ(OpenExisting(table, "C\\A.DOC", &file), 0u);
  // The store's own counter, 1 here and 0 after the close, shows that both calls arrived there.
  EXPECT_EQ(store.openFiles, 1u);
  char buffer[16] = {};
  uint32_t count = 0;
  EXPECT_EQ(table->read(file, buffer, sizeof buffer, &count), 0u);
  // Built from `count`, here 7, because the buffer is longer than the content.
  EXPECT_EQ(std::string(buffer, count), "content");
  EXPECT_EQ(table->closeFile(file), 0u);
  EXPECT_EQ(store.openFiles, 0u);
  EXPECT_EQ(table->rename(kVolume, "C\\A.DOC", "C\\B.DOC"), 0u);
  EXPECT_EQ(store.Entries().count("C\\B.DOC"), 1u);
}

TEST(ProviderWrapperTest, AnOverrideRunsInsteadAndCanPassTheCallOn) {
  FakeProvider store(1);
  store.Put("C\\A.DOC", "x");
  ProviderWrapper wrapper(store.Table());
  std::string renamedFrom;
  // Real() is the store's table. Calling wrapper.Table()->rename here instead would run this
  // override again without end.
  wrapper.on.rename = [&](uint32_t volume, const char* from, const char* to) {
    renamedFrom = from;
    return wrapper.Real().rename(volume, from, to);
  };
  wrapper.on.deleteEntry = [](uint32_t, const char*) { return uint32_t{ERROR_ACCESS_DENIED}; };
  EXPECT_EQ(wrapper.Table()->rename(kVolume, "C\\A.DOC", "C\\B.DOC"), 0u);
  EXPECT_EQ(renamedFrom, "C\\A.DOC");
  EXPECT_EQ(store.Entries().count("C\\B.DOC"), 1u);
  EXPECT_EQ(wrapper.Table()->deleteEntry(kVolume, "C\\B.DOC"), uint32_t{ERROR_ACCESS_DENIED});
  EXPECT_EQ(store.Entries().count("C\\B.DOC"), 1u) << "the overridden delete reached the store";

  // Wrapping again starts over: no override is left.
  wrapper.Wrap(store.Table());
  // The same call that was denied above now reaches the store, and the entry is gone.
  EXPECT_EQ(wrapper.Table()->deleteEntry(kVolume, "C\\B.DOC"), 0u);
  EXPECT_EQ(store.Entries().count("C\\B.DOC"), 0u);
}

TEST(ProviderWrapperTest, AnInjectedFailureAnswersItsCodeClearsTheOutputsAndSparesTheStore) {
  FakeProvider store(1);
  store.Put("C\\A.DOC", "content");
  ProviderWrapper wrapper(store.Table());
  std::vector<uint32_t> asked;
  // Each slot asked about is noted, including those let through with 0, so `asked` ends up as the
  // order of calls made through the wrapper.
  wrapper.failure = [&](uint32_t slot) {
    asked.push_back(slot);
    return slot == SLOT_OPEN_FILE || slot == SLOT_READ || slot == SLOT_QUERY_ENTRY ? uint32_t{ERROR_GEN_FAILURE} : 0u;
  };
  wrapper.on.openFile = [&](uint32_t, const char*, uint32_t, uint32_t, uint32_t, uint32_t*, uint32_t*) {
    ADD_FAILURE() << "the override of a failed call ran";
    return 0u;
  };
  const StorageProvider* table = wrapper.Table();
  // Non-zero to begin with, so that the zeros checked below can only come from the failed call.
  uint32_t file = 0xDEAD, taken = 0xDEAD;
  EXPECT_EQ(table->openFile(kVolume, "C\\A.DOC", 0, ifs::ACTION_OPENEXISTING, 0, &file, &taken),
            uint32_t{ERROR_GEN_FAILURE});
  EXPECT_EQ(file, 0u);
  EXPECT_EQ(taken, 0u);
  EXPECT_EQ(store.openFiles, 0u);

  EntryInfo info;
  // Filled with non-zero bytes for the same reason: a record left alone would show neither size 0
  // nor an empty name.
  std::memset(&info, 0xCC, sizeof info);
  EXPECT_EQ(table->queryEntry(kVolume, "C\\A.DOC", &info), uint32_t{ERROR_GEN_FAILURE});
  EXPECT_EQ(info.size, 0u);
  EXPECT_EQ(info.name[0], '\0');

  wrapper.on.openFile = nullptr;
  // Opened on the store's own table, since `failure` still refuses SLOT_OPEN_FILE. The read needs
  // a real handle, and this open leaves no entry in `asked`.
  ASSERT_EQ(OpenExisting(store.Table(), "C\\A.DOC", &file), 0u);
  char buffer[16];
  uint32_t count = 0xDEAD;
  EXPECT_EQ(table->read(file, buffer, sizeof buffer, &count), uint32_t{ERROR_GEN_FAILURE});
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(table->closeFile(file), 0u);
  // Four calls went through the wrapper; the direct open is absent and the successful close is
  // present.
  EXPECT_EQ(asked, (std::vector<uint32_t>{SLOT_OPEN_FILE, SLOT_QUERY_ENTRY, SLOT_READ, SLOT_CLOSE_FILE}));
}

TEST(ProviderWrapperTest, AFailedFindCloseStillClosesTheSearchInTheStore) {
  FakeProvider store(1);
  store.Put("C\\A.DOC", "x");
  ProviderWrapper wrapper(store.Table());
  uint32_t closes = 0;
  wrapper.on.findClose = [&](uint32_t find) {
    ++closes;
    return wrapper.Real().findClose(find);
  };
  wrapper.failure = [](uint32_t slot) { return slot == SLOT_FIND_CLOSE ? uint32_t{ERROR_GEN_FAILURE} : 0u; };
  EntryInfo info;
  uint32_t find = 0;
  ASSERT_EQ(wrapper.Table()->findFirst(kVolume, "*", 0, &info, &find), 0u);
  EXPECT_EQ(wrapper.Table()->findClose(find), uint32_t{ERROR_GEN_FAILURE});
  // Unlike the failed open above, a failed find close does run its override, which is how the
  // search gets closed.
  EXPECT_EQ(closes, 1u);
  // Asked of the store directly, because through the wrapper the injected failure would hide the
  // store's answer.
  EXPECT_EQ(store.Table()->findClose(find), uint32_t{ERROR_INVALID_HANDLE}) << "the search was left open";
}

TEST(ProviderWrapperTest, TwoWrappersAtOnceKeepToTheirOwnStores) {
  FakeProvider directory(1), volumeStore(2);
  directory.Put("C\\D.DOC", "d");
  volumeStore.Put("C\\V.DOC", "v");
  ProviderWrapper first(directory.Table());
  ProviderWrapper second(volumeStore.Table());
  uint32_t firstDeletes = 0;
  first.on.deleteEntry = [&](uint32_t volume, const char* name) {
    ++firstDeletes;
    return first.Real().deleteEntry(volume, name);
  };
  // The wrapper without an override goes first, so a count above 0 would mean its call had landed
  // in the other wrapper's override.
  EXPECT_EQ(second.Table()->deleteEntry(kVolume, "C\\V.DOC"), 0u);
  EXPECT_EQ(firstDeletes, 0u);
  EXPECT_EQ(first.Table()->deleteEntry(kVolume, "C\\D.DOC"), 0u);
  EXPECT_EQ(firstDeletes, 1u);
  EXPECT_EQ(directory.Entries().count("DELETED\\C\\D.DOC"), 1u);
  EXPECT_EQ(volumeStore.Entries().count("DELETED\\C\\V.DOC"), 1u);
}

}  // namespace
}  // namespace vaultix::testing
