// The commands about a file's versions and the deleted area's upkeep:
// `history PATH` (the live copy and every deleted version, newest first),
// `restore PATH --version N | --edit N | --version N --edit M | --at TIME`
// (one of those versions, a version of an in-place edit of the live copy
// or of the deleted copy N, through the daemon), `deleted purge [PATH] --older-than AGE | --all`.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/control/protocol.h"

namespace vaultix::cli {

// What the command line lends these commands: its way to ask the daemon
// (false when unreachable, after saying why), to report a refusal or a
// usage error (each answering the exit code), to name a user's path as a
// DOS path (nothing when it is on no drive), and its output choice.
struct HistoryTools {
  std::function<bool(const control::Json& request, control::Json* response)> ask;
  // ask for a long request, handing `show` the daemon's progress of it as
  // it runs (daemon_progress.h).
  std::function<bool(const control::Json& request, control::Json* response,
                     const std::function<void(const control::Json& work)>& show)>
      askShowingProgress;
  std::function<int(const control::Json& failure)> refused;
  std::function<int(const std::string& text)> usage;
  std::function<std::optional<std::string>(const control::Json& ping, const std::string& path)> toDos;
  bool json = false;
  // For a store read with no daemon: the provider modules' folder (nothing
  // when they are not found), the type of a store at a host path (1 dir,
  // 2 vol), and the machine folder whose machine.ini maps DOS paths to
  // host paths for a restore without --to.
  std::function<std::optional<std::string>()> moduleDir;
  std::function<uint32_t(const std::string& store)> storeType;
  std::string machine;
};

// A span of time given as a number and a unit: 90s, 90m, 12h, 30d (a bare
// number is seconds). Nothing when it is not one.
std::optional<uint64_t> ParseAge(const std::string& text);

// A point in time as a user gives it: "YYYY-MM-DD HH:MM[:SS]" or
// "YYYY-MM-DDTHH:MM[:SS]" in local time, or "@UNIXSECONDS". Unix seconds.
std::optional<int64_t> ParseTime(const std::string& text);

// Which of a file's versions the time `at` was current for: the deleted
// version with the earliest deletion after `at` (its bytes were the file's
// until then), else the live copy (version 0). `deletedUnix` lists the
// versions newest first as history numbers them (1 upwards).
uint32_t VersionCurrentAt(const std::vector<int64_t>& deletedUnix, int64_t at);

// Where the restore command keeps its own arguments.
struct RestoreArguments {
  std::vector<std::string>* paths = nullptr;
  std::string* to = nullptr;
  bool* overwrite = nullptr;
  bool* recursive = nullptr;
  bool* deleted = nullptr;
  bool* evenIfBehind = nullptr;
};

class HistoryCommands {
 public:
  // Adds `history`, `deleted purge` and restore's --version, --at and
  // --store (read the store itself, no daemon: one file, or a folder's
  // tree with --recursive) to the commands given; restore's own arguments
  // are read from where its command keeps them.
  void Register(CLI::App& app, CLI::App* restore, const RestoreArguments& restoreArguments, CLI::App* deleted);

  // Whether the command line chose one of them (restore only with
  // --version, --at or --store).
  bool Chosen() const;

  // Runs the chosen one; its exit code.
  int Run(const HistoryTools& tools);

 private:
  int History(const HistoryTools& tools);
  int RestoreVersion(const HistoryTools& tools);
  int Purge(const HistoryTools& tools);
  int OfflineHistory(const HistoryTools& tools);
  int OfflineRestore(const HistoryTools& tools);
  int OfflineTreeRestore(const HistoryTools& tools);

  CLI::App* history_ = nullptr;
  CLI::App* restore_ = nullptr;
  CLI::App* purge_ = nullptr;
  std::string historyPath_;
  std::string historyStore_;
  std::string restoreStore_;
  CLI::Option* restoreStoreOption_ = nullptr;
  RestoreArguments restoreArguments_;
  std::vector<std::string>* restorePaths_ = nullptr;
  std::string* restoreTo_ = nullptr;
  bool* restoreOverwrite_ = nullptr;
  CLI::Option* versionOption_ = nullptr;
  CLI::Option* atOption_ = nullptr;
  CLI::Option* editOption_ = nullptr;
  uint32_t version_ = 0;
  uint32_t edit_ = 0;
  std::string at_;
  std::string purgePath_;
  std::string purgeOlderThan_;
  bool purgeAll_ = false;
};

}  // namespace vaultix::cli
