// The in-memory provider's table, as the volume code sees it: names reach
// the same entry whatever their case, as they do in the real stores.
#include "tests/support/fake_provider.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/ifs/ioreq.h"
#include "platform/win32_errors.h"

namespace vaultix::testing {
namespace {

constexpr uint32_t kVolume = 0x7701;

std::string ReadAll(const StorageProvider* table, uint32_t file) {
  char buffer[64] = {};
  uint32_t count = 0;
  EXPECT_EQ(table->read(file, buffer, sizeof buffer, &count), 0u);
  return std::string(buffer, count);
}

TEST(FakeProviderNames, AFileCreatedInOneCaseOpensInAnother) {
  FakeProvider store(1);
  const StorageProvider* table = store.Table();
  uint32_t file = 0, taken = 0;
  ASSERT_EQ(table->openFile(kVolume, "C\\A.TXT", 2, ifs::ACTION_CREATENEW, 0x20, &file, &taken), 0u);
  uint32_t count = 0;
  ASSERT_EQ(table->write(file, "content", 7, &count), 0u);
  ASSERT_EQ(table->closeFile(file), 0u);

  ASSERT_EQ(table->openFile(kVolume, "c\\a.txt", 0, ifs::ACTION_OPENEXISTING, 0, &file, &taken), 0u);
  EXPECT_EQ(ReadAll(table, file), "content");
  EXPECT_EQ(table->closeFile(file), 0u);
  EXPECT_EQ(store.Entries().size(), 1u) << "the second open made an entry of its own";
}

// Every slot that takes a name finds the entry "C\DOCS\A.DOC" by another
// spelling of it.
TEST(FakeProviderNames, EverySlotThatTakesANameIgnoresCase) {
  struct Case {
    const char* what;
    uint32_t (*call)(const StorageProvider*, const char* name);
  };
  const Case cases[] = {
      {"query entry",
       [](const StorageProvider* t, const char* name) {
         EntryInfo info;
         return t->queryEntry(kVolume, name, &info);
       }},
      {"attributes",
       [](const StorageProvider* t, const char* name) {
         uint32_t attributes = 0;
         return t->attributes(kVolume, name, 0, &attributes);
       }},
      {"set date/time",
       [](const StorageProvider* t, const char* name) {
         const uint32_t time[2] = {1, 2};
         return t->setDateTime(kVolume, name, DATETIME_LAST_WRITE, time);
       }},
      {"rename", [](const StorageProvider* t, const char* name) { return t->rename(kVolume, name, "C\\DOCS\\B.DOC"); }},
      {"delete", [](const StorageProvider* t, const char* name) { return t->deleteEntry(kVolume, name); }},
  };
  for (const Case& c : cases) {
    for (const char* spelling : {"C\\DOCS\\A.DOC", "c\\docs\\a.doc", "C\\Docs\\a.Doc"}) {
      FakeProvider store(1);
      store.Put("C\\DOCS\\A.DOC", "x");
      EXPECT_EQ(c.call(store.Table(), spelling), 0u) << c.what << " of " << spelling;
    }
  }
}

TEST(FakeProviderNames, ARenameOntoAnotherCaseOfAnExistingNameIsRefused) {
  FakeProvider store(1);
  store.Put("C\\A.DOC", "a");
  store.Put("C\\B.DOC", "b");
  EXPECT_EQ(store.Table()->rename(kVolume, "C\\A.DOC", "c\\b.doc"), static_cast<uint32_t>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(store.Entries().at("C\\B.DOC").content, "b");
}

TEST(FakeProviderNames, ReplacingAnEntryInAnotherCaseEmptiesTheOne) {
  FakeProvider store(1);
  store.Put("C\\A.DOC", "old content");
  uint32_t file = 0, taken = 0;
  ASSERT_EQ(store.Table()->openFile(kVolume, "c\\a.doc", 2, ifs::ACTION_CREATEALWAYS, 0x20, &file, &taken), 0u);
  EXPECT_EQ(store.Table()->closeFile(file), 0u);
  ASSERT_EQ(store.Entries().size(), 1u);
  EXPECT_EQ(store.Entries().at("C\\A.DOC").content, "");
}

}  // namespace
}  // namespace vaultix::testing
