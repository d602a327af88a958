// The commands on stores: `store init`, `store retention`, `store show`
// (on the store's files directly, through its provider), and the store
// commands of a running engine: `attach`, `detach`, `exclude`. The store
// options shared with `mount` and `enable-service` are here too.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/vaultix/store_files.h"

namespace vaultix::cli {

// The store options as given on the line (--type, --types, --protect, ...).
struct StoreOptions {
  std::string type;
  std::vector<std::string> types;  // as given: each a list split by ParseTypeList
  bool allTypes = false;
  std::vector<std::string> protect;
  std::vector<std::string> exclude;
  int64_t delayMs = 0;
  int64_t quotaPercent = 90;
  int64_t keepSeconds = 7 * 86400;
  // For a PostgreSQL store: the machine whose volume it is (--machine-name);
  // empty: the host name.
  std::string machineName;
  std::vector<const CLI::Option*> settings;  // the options that set a store's settings

  bool Given(size_t setting) const { return settings[setting]->count() != 0; }
  bool TypesGiven() const { return Given(kTypes); }
  enum : size_t { kTypes, kProtect, kExclude, kDelay, kQuota, kKeep };
  // The first store setting given on the line, by name; empty when none.
  std::string GivenSetting() const {
    for (const CLI::Option* o : settings) {
      if (o->count() != 0) return o->get_name();
    }
    return allTypes ? "--all-types" : "";
  }
};

// Adds the store options to `app` (`forMount`: their help says they are
// for a new store).
void AddStoreOptions(CLI::App* app, StoreOptions* o, bool forMount);

// Puts the settings the options give into *files: all of them (defaults
// for those not given) when `whole`, else only those given on the line,
// keeping the others. `hostDir` and `mountpoint` place host paths of
// folders (empty for `store init`). kExitOk, or the exit of the refusal
// it reported.
int ApplyStoreOptions(const StoreOptions& o, const std::string& hostDir, const std::string& mountpoint, bool whole,
                      StoreFiles* files);

// The store path a command works on: a PostgreSQL store's path naming its
// machine (--machine-name, else the host name, unless the path names one
// with machine=; both at once is refused), any other store's as given.
// kExitOk with *resolved, or the exit of the refusal it reported.
int ResolveStorePath(const std::string& store, const StoreOptions& o, std::string* resolved);

// How a store is named to the user: a host path made absolute, a
// PostgreSQL store's path without any password keyword.
std::string ShownStore(const std::string& store);

// "dir", "vol" or "pg".
const char* TypeWord(uint32_t type);

// Whether `store` is a host path with nothing there (a PostgreSQL store is
// never missing here: its server answers for it).
bool StoreMissing(const std::string& store);

// The host name: a PostgreSQL store's machine when none is given.
std::string HostMachineName();

// Writes a store's settings from the options (store init, and mount of a
// new store); `quiet` leaves the success unsaid (mount says its own).
int InitStore(const std::string& store, const StoreOptions& o, const std::string& hostDir = "",
              const std::string& mountpoint = "", bool quiet = false);

// `store init`: InitStore, then the longest age of deleted copies when
// `maxDeletedAge` is given (checked before anything is written).
int StoreInit(const std::string& store, const StoreOptions& o, const std::string& maxDeletedAge);

// Sets (AGE) or removes ("off") the store's longest age of deleted copies
// in its files.
int SetRetention(const std::string& store, const std::string& typeOption, const std::string& age);

// `store retention`: through the daemon of `machine` when it has the store
// attached (its engine holds it), else in the store's files.
int StoreRetention(const std::string& machine, const std::string& store, const std::string& typeOption,
                   const std::string& age);

// `store versions`: writes the store's setting for versions of in-place
// edits (on, the quiet period, the count and age bounds); the daemon hands
// it to the engine when it next attaches the store.
int SetVersions(const std::string& store, const std::string& typeOption, bool on, const std::string& quiet,
                uint32_t keep, const std::string& maxAge);

// `store show`: the store's settings and rules.
int ShowStore(const std::string& store, const std::string& typeOption);

// `attach`: attaches the store `path` (a DOS path or a host path on a
// drive) to the engine of `machine`.
int Attach(const std::string& machine, const std::string& path, const std::string& typeOption, uint32_t parameter);

// `detach`: detaches the store named by its handle or path.
int Detach(const std::string& machine, const std::string& what);

// `exclude add|remove|list`: the path exclusions of the running engine.
int Exclude(const std::string& machine, const std::string& action, const std::string& path);

}  // namespace vaultix::cli
