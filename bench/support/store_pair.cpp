#include "bench/support/store_pair.h"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "bench/support/host_files.h"
#include "platform/fsd/host_fsd.h"
#include "platform/ifs/ioreq.h"
#include "providers/dir_store/dir_store.h"
#include "providers/vol_store/vol_store.h"

namespace vaultix::bench {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kDriveC = 3;
constexpr const char* kDirStorePath = "C:\\VAULT";
constexpr const char* kVolStorePath = "C:\\VAULT.VXV";
constexpr uint32_t kReadWrite = ifs::ACCESS_READWRITE | ifs::SHARE_DENYNONE;
constexpr uint32_t kReadOnly = ifs::ACCESS_READONLY | ifs::SHARE_DENYNONE;

}  // namespace

StorePair::StorePair() {
  folder_ = MakeTempFolder("vaultix-bench", &error_);
  if (!ok()) return;
  std::error_code e;
  fs::create_directories(folder_ + "/c/VAULT", e);
  if (e) {
    error_ = "cannot create " + folder_ + "/c/VAULT: " + e.message();
    return;
  }
  if (uint32_t r = fsd::MountHostDrive(kDriveC, (folder_ + "/c").c_str())) {
    error_ = "drive C: does not mount (" + std::to_string(r) + ")";
    return;
  }
  mounted_ = true;
  if (uint32_t r = Provider(StoreKind::kDirectory).openVolume(kDirStorePath, 0, &dirVolume_)) {
    error_ = "the directory store does not open (" + std::to_string(r) + ")";
    return;
  }
  if (uint32_t r = Provider(StoreKind::kVolume).openVolume(kVolStorePath, volstore::kOpenVolumeCreate, &volVolume_)) {
    error_ = "the volume store does not open (" + std::to_string(r) + ")";
  }
}

StorePair::~StorePair() {
  if (dirVolume_ != 0) Provider(StoreKind::kDirectory).closeVolume(dirVolume_);
  if (volVolume_ != 0) Provider(StoreKind::kVolume).closeVolume(volVolume_);
  if (mounted_) fsd::UnmountHostDrive(kDriveC);
  if (folder_.empty()) return;
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

const StorageProvider& StorePair::Provider(StoreKind kind) const {
  return kind == StoreKind::kDirectory ? *dirstore::DirStoreTable() : volstore::ProviderTable();
}

uint32_t StorePair::OpenEntry(StoreKind kind, const char* name, bool truncate, uint32_t* file) const {
  uint32_t taken = 0;
  return Provider(kind).openFile(Volume(kind), name, kReadWrite,
                                 truncate ? ifs::ACTION_CREATEALWAYS : ifs::ACTION_OPENALWAYS, 0, file, &taken);
}

uint32_t StorePair::MarkEntry(StoreKind kind, const char* name, bool set) const {
  constexpr uint32_t kUpdateMarker = 0x80;
  const StorageProvider& p = Provider(kind);
  uint32_t attributes = 0;
  if (uint32_t e = p.attributes(Volume(kind), name, 0, &attributes)) return e;
  attributes = set ? attributes | kUpdateMarker : attributes & ~kUpdateMarker;
  return p.attributes(Volume(kind), name, 1, &attributes);
}

uint32_t StorePair::ReadEntry(StoreKind kind, const char* name, std::string* bytes) const {
  bytes->clear();
  uint32_t file = 0, taken = 0;
  const StorageProvider& p = Provider(kind);
  if (uint32_t e = p.openFile(Volume(kind), name, kReadOnly, ifs::ACTION_OPENEXISTING, 0, &file, &taken)) return e;
  char chunk[65536];
  uint32_t count = 0, e = 0;
  while ((e = p.read(file, chunk, sizeof chunk, &count)) == 0 && count != 0) bytes->append(chunk, count);
  uint32_t closed = p.closeFile(file);
  return e != 0 ? e : closed;
}

std::string StorePair::CheckEntry(StoreKind kind, const char* name, const char* expected, size_t size,
                                  const std::string& what) const {
  std::string copy;
  if (uint32_t e = ReadEntry(kind, name, &copy)) return "the store copy does not read back: " + std::to_string(e);
  if (copy.size() != size || copy.compare(0, size, expected, size) != 0) return "the store copy does not hold " + what;
  return "";
}

int RunStorePairRatio(int argc, char** argv, const RatioSetup& setup, StorePair** pair) {
  StorePair stores;
  if (!stores.ok()) {
    std::fprintf(stderr, "%s: %s\n", setup.name, stores.error().c_str());
    return 2;
  }
  *pair = &stores;
  int status = RunRatioBenchmark(argc, argv, setup);
  *pair = nullptr;
  return status;
}

}  // namespace vaultix::bench
