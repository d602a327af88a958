// A directory store and a volume store side by side on drive C: of one
// temporary folder, opened through their providers' method tables, for the
// benchmarks that compare what the two stores cost for the same calls. The
// engine plays no part: each call is the one the engine makes for a copy.
//
// The platform's drives exist once per process: one StorePair at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bench/support/ratio.h"

#include "engine/companions/storage_provider.h"

namespace vaultix::bench {

enum class StoreKind { kDirectory, kVolume };

class StorePair {
 public:
  // Mounts drive C: on a new temporary folder (under $TMPDIR, else /tmp)
  // and opens both stores (C:\VAULT, a folder; C:\VAULT.VXV, a container,
  // made empty). ok() says whether all of it worked; error() what failed.
  StorePair();
  // Closes both volumes, unmounts the drive and removes the folder.
  ~StorePair();
  StorePair(const StorePair&) = delete;
  StorePair& operator=(const StorePair&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  const StorageProvider& Provider(StoreKind kind) const;
  uint32_t Volume(StoreKind kind) const { return kind == StoreKind::kDirectory ? dirVolume_ : volVolume_; }

  // Opens (creating or keeping) the entry `name` for reading and writing
  // through the store's table; answers the provider's code.
  uint32_t OpenEntry(StoreKind kind, const char* name, bool truncate, uint32_t* file) const;
  // Sets or clears the update marker (attribute 0x80) on the entry `name`,
  // as the engine brackets each update of a store copy; answers the
  // provider's code.
  uint32_t MarkEntry(StoreKind kind, const char* name, bool set) const;
  // The whole entry `name` read back through the store's table into
  // *bytes; answers the provider's code.
  uint32_t ReadEntry(StoreKind kind, const char* name, std::string* bytes) const;
  // "" when the entry `name` reads back as exactly the `size` bytes at
  // `expected`, else what is wrong with it; `what` names those bytes in
  // the answer ("the bytes written").
  std::string CheckEntry(StoreKind kind, const char* name, const char* expected, size_t size,
                         const std::string& what) const;

 private:
  std::string folder_;
  std::string error_;
  bool mounted_ = false;
  uint32_t dirVolume_ = 0;
  uint32_t volVolume_ = 0;
};

// Opens a StorePair, stores it in *pair for the registered benchmarks and
// runs them with RunRatioBenchmark; answers its status, or 2 (the reason
// on stderr) when the stores do not open.
int RunStorePairRatio(int argc, char** argv, const RatioSetup& setup, StorePair** pair);

}  // namespace vaultix::bench
