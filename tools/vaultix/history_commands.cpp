#include "tools/vaultix/history_commands.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>

#include "platform/machine_config.h"
#include "platform/win32_errors.h"
#include "tools/vaultix/offline_store.h"
#include "tools/control/paths.h"
#include "tools/vaultixd/retention.h"

namespace vaultix::cli {
namespace {

namespace fs = std::filesystem;
using control::Json;

constexpr int kExitOk = 0;
constexpr int kExitUnreachable = 2;

std::string LocalTimeText(const Json& unixSeconds) {
  if (!unixSeconds.is_number_integer()) return "-";
  time_t t = static_cast<time_t>(unixSeconds.get<int64_t>());
  struct tm local{};
  localtime_r(&t, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

void PrintJson(const Json& j) { std::cout << j.dump(2, ' ', false, Json::error_handler_t::replace) << "\n"; }

// The destination of a restore of `dos` given --to (empty: the file).
std::string DestinationOf(const std::string& dos, const std::string& to) {
  if (to.empty()) return dos;
  std::string base = dos.substr(dos.find_last_of('\\') + 1);
  bool folder = fs::is_directory(to) || (!control::IsDosPath(to) && to.back() == '/') ||
                (control::IsDosPath(to) && to.back() == '\\');
  if (!folder) return control::IsDosPath(to) ? to : control::AbsoluteHostPath(to);
  return control::IsDosPath(to) ? to + base : control::AbsoluteHostPath(to) + "/" + base;
}

// The copy a restore takes from a history answer: version `version` (0:
// the live copy), or the one current at `at`. False when there is none.
bool ChooseVersion(const Json& answer, std::optional<int64_t> at, uint32_t version, uint32_t* wanted, const Json** chosen) {
  const Json& versions = answer["versions"];
  *wanted = version;
  if (at) {
    std::vector<int64_t> deleted;
    for (const Json& v : versions) deleted.push_back(v["deletedUnix"].get<int64_t>());
    *wanted = VersionCurrentAt(deleted, *at);
  }
  *chosen = nullptr;
  if (*wanted == 0) {
    if (!answer["live"].empty()) *chosen = &answer["live"][0];
  } else if (*wanted <= versions.size()) {
    *chosen = &versions[*wanted - 1];
  }
  return *chosen != nullptr;
}

Json NoSuchVersion(const std::string& dos, const Json& answer, uint32_t wanted) {
  std::string which = wanted == 0 ? "no live copy" : "no version " + std::to_string(wanted) + " (there are " +
                                                         std::to_string(answer["versions"].size()) + "; see vaultix history)";
  return control::Failure(ERROR_FILE_NOT_FOUND, dos + " has " + which);
}

// Prints a history answer: as JSON, or a line for the live copy and one
// for each version.
int PrintHistory(const std::string& dos, const Json& answer, bool json) {
  if (json) {
    PrintJson(answer);
    return kExitOk;
  }
  std::cout << dos << "\n";
  if (answer["live"].empty()) std::cout << "  live       none\n";
  for (const Json& l : answer["live"]) {
    std::cout << "  live       " << l["size"].get<uint64_t>() << " bytes, written " << LocalTimeText(l["stampUnix"])
              << "  (" << l["store"].get<std::string>() << ")\n";
    // The versions of its in-place edits, newest first.
    for (const Json& e : l.value("edits", Json::array())) {
      std::string number = "edit " + std::to_string(e["edit"].get<uint32_t>());
      number.resize(std::max<size_t>(number.size(), 10), ' ');
      std::cout << "  " << number << " " << e["size"].get<uint64_t>() << " bytes, before " << LocalTimeText(e["openedUnix"])
                << ", " << e["bytesSaved"].get<uint64_t>() << " bytes saved"
                << (e["state"] == "incomplete" ? ", INCOMPLETE: " + e.value("problem", std::string()) : std::string()) << "\n";
    }
  }
  for (const Json& v : answer["versions"]) {
    std::string number = "version " + std::to_string(v["version"].get<uint32_t>());
    number.resize(std::max<size_t>(number.size(), 10), ' ');
    std::cout << "  " << number << " " << v["size"].get<uint64_t>() << " bytes, deleted " << LocalTimeText(v["deletedUnix"])
              << "  (" << v["store"].get<std::string>() << ")\n";
  }
  if (answer["versions"].empty()) std::cout << "  no deleted versions\n";
  return kExitOk;
}

}  // namespace

std::optional<uint64_t> ParseAge(const std::string& text) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
  size_t used = 0;
  uint64_t n = 0;
  try {
    n = std::stoull(text, &used);
  } catch (...) {
    return std::nullopt;
  }
  const std::string unit = text.substr(used);
  uint64_t scale = 0;
  if (unit.empty() || unit == "s") scale = 1;
  else if (unit == "m") scale = 60;
  else if (unit == "h") scale = 3600;
  else if (unit == "d") scale = 86400;
  else return std::nullopt;
  if (n > UINT64_MAX / scale / 2) return std::nullopt;
  return n * scale;
}

std::optional<int64_t> ParseTime(const std::string& text) {
  if (!text.empty() && text[0] == '@') {
    if (text.size() < 2 || text.find_first_not_of("0123456789", 1) != std::string::npos) return std::nullopt;
    return std::stoll(text.substr(1));
  }
  struct tm local{};
  std::string spaced = text;
  std::replace(spaced.begin(), spaced.end(), 'T', ' ');
  for (const char* format : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M"}) {
    local = {};
    const char* end = strptime(spaced.c_str(), format, &local);
    if (end != nullptr && *end == 0) {
      local.tm_isdst = -1;
      return static_cast<int64_t>(mktime(&local));
    }
  }
  return std::nullopt;
}

uint32_t VersionCurrentAt(const std::vector<int64_t>& deletedUnix, int64_t at) {
  // Newest first: the last one deleted after `at` is the earliest such.
  uint32_t found = 0;
  for (size_t i = 0; i < deletedUnix.size(); ++i) {
    if (deletedUnix[i] > at) found = static_cast<uint32_t>(i + 1);
  }
  return found;
}

void HistoryCommands::Register(CLI::App& app, CLI::App* restore, std::vector<std::string>* restorePaths,
                               std::string* restoreTo, bool* restoreOverwrite, CLI::App* deleted) {
  history_ = app.add_subcommand("history", "list a file's live copy and every deleted version, newest first");
  history_->add_option("PATH", historyPath_, "the file (a DOS path or a path on a drive or mount of the machine)")->required();
  history_->add_option("--store", historyStore_, "read this store itself (no daemon needed; PATH a DOS path or on a drive of the machine)");

  restore_ = restore;
  restorePaths_ = restorePaths;
  restoreTo_ = restoreTo;
  restoreOverwrite_ = restoreOverwrite;
  versionOption_ = restore->add_option("--version", version_, "restore this version as `vaultix history` numbers it")
                       ->check(CLI::PositiveNumber);
  editOption_ = restore->add_option("--edit", edit_, "restore this version of an in-place edit as `vaultix history` numbers it")
                    ->check(CLI::PositiveNumber);
  atOption_ = restore->add_option("--at", at_, "restore the version that was current at this time (YYYY-MM-DD HH:MM[:SS] local, or @UNIXSECONDS)");
  versionOption_->excludes(atOption_);
  editOption_->excludes(atOption_);
  editOption_->excludes(versionOption_);
  restoreStoreOption_ = restore->add_option("--store", restoreStore_,
                                            "restore from this store itself, with no daemon (the store is only read)");
  // One version of one file: a whole tree, or "the latest deleted", is
  // another restore.
  for (CLI::Option* option : {versionOption_, editOption_, atOption_, restoreStoreOption_}) {
    for (const char* other : {"--recursive", "--deleted"}) option->excludes(other);
  }

  purge_ = deleted->add_subcommand("purge", "remove deleted copies for good (of PATH, or of every file)");
  purge_->add_option("PATH", purgePath_, "a file, or a folder for every file below it (default: all)");
  auto* older = purge_->add_option("--older-than", purgeOlderThan_, "only copies deleted longer ago than AGE (90m, 12h, 30d)");
  auto* all = purge_->add_flag("--all", purgeAll_, "every deleted copy");
  older->excludes(all);
}

bool HistoryCommands::Chosen() const {
  return history_->parsed() || purge_->parsed() ||
         (restore_->parsed() && (versionOption_->count() > 0 || editOption_->count() > 0 || atOption_->count() > 0 ||
                                 restoreStoreOption_->count() > 0));
}

int HistoryCommands::Run(const HistoryTools& tools) {
  if (history_->parsed()) return historyStore_.empty() ? History(tools) : OfflineHistory(tools);
  if (purge_->parsed()) return Purge(tools);
  return restoreStore_.empty() ? RestoreVersion(tools) : OfflineRestore(tools);
}

int HistoryCommands::History(const HistoryTools& tools) {
  Json ping, answer;
  if (!tools.ask({{"op", "ping"}}, &ping)) return kExitUnreachable;
  std::optional<std::string> dos = tools.toDos(ping, historyPath_);
  if (!dos) return tools.usage(historyPath_ + " is neither a DOS path nor on a drive or mount of the machine");
  if (!tools.ask({{"op", "history"}, {"path", *dos}}, &answer)) return kExitUnreachable;
  if (!answer.value("ok", false)) return tools.refused(answer);
  return PrintHistory(*dos, answer, tools.json);
}

namespace {

// The DOS path of a path given for a store read with no daemon: a DOS path
// as it is, a host path through the machine's drive table.
std::optional<std::string> OfflineDos(const HistoryTools& tools, const std::string& path,
                                      std::vector<control::HostDrive>* drives) {
  platform::MachineConfig config;
  platform::MachineConfigError ignored;
  if (platform::LoadMachineConfigFile(tools.machine + "/machine.ini", &config, &ignored) == 0) {
    for (const platform::DriveMapping& d : config.drives) {
      std::string host = d.hostDir[0] == '/' ? d.hostDir : tools.machine + "/" + d.hostDir;
      drives->push_back({d.letter, control::AbsoluteHostPath(host)});
    }
  }
  if (control::IsDosPath(path)) return path;
  return control::HostToDos(*drives, control::AbsoluteHostPath(path));
}

}  // namespace

int HistoryCommands::OfflineHistory(const HistoryTools& tools) {
  std::vector<control::HostDrive> drives;
  std::optional<std::string> dos = OfflineDos(tools, historyPath_, &drives);
  if (!dos) return tools.usage(historyPath_ + " is neither a DOS path nor on a drive of the machine");
  std::optional<std::string> modules = tools.moduleDir();
  if (!modules) return tools.refused(control::Failure(ERROR_FILE_NOT_FOUND, "the provider modules are not found"));
  if (!fs::exists(historyStore_)) return tools.refused(control::Failure(ERROR_PATH_NOT_FOUND, "there is no store " + historyStore_));
  Json answer;
  StoreError error;
  if (!cli::OfflineHistory(historyStore_, tools.storeType(historyStore_), *modules, *dos, &answer, &error)) {
    return tools.refused(control::Failure(error.code ? error.code : ERROR_INVALID_PARAMETER, "history " + *dos + ": " + error.text));
  }
  return PrintHistory(*dos, answer, tools.json);
}

int HistoryCommands::OfflineRestore(const HistoryTools& tools) {
  if (restorePaths_->size() != 1) return tools.usage("restore --store takes one file");
  if (editOption_->count() > 0) return tools.usage("restore --edit rebuilds through the daemon: it takes no --store");
  std::optional<int64_t> at;
  if (atOption_->count() > 0) {
    at = ParseTime(at_);
    if (!at) return tools.usage("--at needs a time as YYYY-MM-DD HH:MM[:SS] or @UNIXSECONDS, not " + at_);
  }
  const std::string& path = restorePaths_->front();
  std::vector<control::HostDrive> drives;
  std::optional<std::string> dos = OfflineDos(tools, path, &drives);
  if (!dos) return tools.usage(path + " is neither a DOS path nor on a drive of the machine");
  // The destination is a host path: --to, else where the file's drive
  // lies on the host (machine.ini).
  std::string destination, createFrom;
  if (!restoreTo_->empty()) {
    if (control::IsDosPath(*restoreTo_)) return tools.usage("restore --store needs --to as a host path");
    destination = DestinationOf(*dos, *restoreTo_);
  } else if (std::optional<std::string> host = control::DosToHost(drives, *dos)) {
    destination = *host;
    // The file's own place: its folders are made again below the drive's
    // folder (a disk replaced after it died holds none of them).
    for (const control::HostDrive& d : drives) {
      if (std::toupper(static_cast<unsigned char>(d.letter)) == std::toupper(static_cast<unsigned char>((*dos)[0]))) createFrom = d.hostDir;
    }
  } else {
    return tools.usage("restore --store needs --to: " + *dos + " is on no drive of the machine " + tools.machine);
  }
  std::optional<std::string> modules = tools.moduleDir();
  if (!modules) return tools.refused(control::Failure(ERROR_FILE_NOT_FOUND, "the provider modules are not found"));
  if (!fs::exists(restoreStore_)) return tools.refused(control::Failure(ERROR_PATH_NOT_FOUND, "there is no store " + restoreStore_));
  const uint32_t type = tools.storeType(restoreStore_);
  Json answer;
  StoreError error;
  if (!cli::OfflineHistory(restoreStore_, type, *modules, *dos, &answer, &error)) {
    return tools.refused(control::Failure(error.code ? error.code : ERROR_INVALID_PARAMETER, "restore " + *dos + ": " + error.text));
  }
  const Json* chosen = nullptr;
  uint32_t wanted = 0;
  if (!ChooseVersion(answer, at, versionOption_->count() > 0 ? version_ : 0, &wanted, &chosen)) {
    return tools.refused(NoSuchVersion(*dos, answer, wanted));
  }
  uint64_t bytes = 0;
  if (!cli::OfflineRestore(restoreStore_, type, *modules, (*chosen)["name"], destination, createFrom, *restoreOverwrite_, &bytes, &error)) {
    return tools.refused(control::Failure(error.code ? error.code : ERROR_INVALID_PARAMETER, "restore " + *dos + ": " + error.text));
  }
  if (tools.json) {
    PrintJson(control::Success({{"path", *dos}, {"version", wanted}, {"destination", destination}, {"bytes", bytes}, {"offline", true}}));
  } else {
    std::cout << "restored " << *dos << " " << (wanted == 0 ? std::string("(live copy)") : "version " + std::to_string(wanted))
              << " from " << control::AbsoluteHostPath(restoreStore_) << " to " << destination << "\n";
  }
  return kExitOk;
}

int HistoryCommands::RestoreVersion(const HistoryTools& tools) {
  if (restorePaths_->size() != 1) return tools.usage("restore --version and --at take one file");
  std::optional<int64_t> at;
  if (atOption_->count() > 0) {
    at = ParseTime(at_);
    if (!at) return tools.usage("--at needs a time as YYYY-MM-DD HH:MM[:SS] or @UNIXSECONDS, not " + at_);
  }
  Json ping, answer;
  if (!tools.ask({{"op", "ping"}}, &ping)) return kExitUnreachable;
  const std::string& path = restorePaths_->front();
  std::optional<std::string> dos = tools.toDos(ping, path);
  if (!dos) return tools.usage(path + " is neither a DOS path nor on a drive or mount of the machine");
  if (!tools.ask({{"op", "history"}, {"path", *dos}}, &answer)) return kExitUnreachable;
  if (!answer.value("ok", false)) return tools.refused(answer);
  const std::string destination = DestinationOf(*dos, *restoreTo_);
  // A version of an in-place edit: chosen by number, or for a time that
  // falls in the live copy's days, the oldest edit opened after it.
  std::optional<uint32_t> edit;
  if (editOption_->count() > 0) edit = edit_;
  const Json* chosen = nullptr;
  uint32_t wanted = 0;
  if (!edit && !ChooseVersion(answer, at, version_, &wanted, &chosen)) return tools.refused(NoSuchVersion(*dos, answer, wanted));
  if (at && wanted == 0 && !answer["live"].empty()) {
    for (const Json& e : answer["live"][0].value("edits", Json::array())) {
      if (e["openedUnix"].get<int64_t>() > *at) edit = e["edit"].get<uint32_t>();
    }
  }
  if (edit) {
    if (answer["live"].empty()) return tools.refused(control::Failure(ERROR_FILE_NOT_FOUND, *dos + " has no live copy"));
    const Json& live = answer["live"][0];
    Json rebuilt;
    if (!tools.ask({{"op", "version-restore"}, {"handle", live["handle"]}, {"name", live["name"]}, {"edit", *edit},
                    {"destination", destination}, {"overwrite", *restoreOverwrite_}}, &rebuilt)) {
      return kExitUnreachable;
    }
    if (!rebuilt.value("ok", false)) return tools.refused(rebuilt);
    rebuilt["edit"] = *edit;
    rebuilt["path"] = *dos;
    if (tools.json) {
      PrintJson(rebuilt);
    } else {
      std::cout << "restored " << *dos << " edit " << *edit << " (" << rebuilt["bytes"].get<uint64_t>() << " bytes) to "
                << control::ReadableDrivePath(destination) << "\n";
    }
    return kExitOk;
  }
  Json request{{"op", "restore"}, {"handle", (*chosen)["handle"]}, {"entry", (*chosen)["name"]},
               {"destination", destination}, {"overwrite", *restoreOverwrite_}};
  Json restored;
  if (!tools.ask(request, &restored)) return kExitUnreachable;
  if (!restored.value("ok", false)) return tools.refused(restored);
  restored["version"] = wanted;
  restored["path"] = *dos;
  if (tools.json) {
    PrintJson(restored);
  } else {
    std::cout << "restored " << *dos << " " << (wanted == 0 ? std::string("(live copy)") : "version " + std::to_string(wanted))
              << " to " << control::ReadableDrivePath(destination) << "\n";
  }
  return kExitOk;
}

int HistoryCommands::Purge(const HistoryTools& tools) {
  if (purgeOlderThan_.empty() && !purgeAll_) return tools.usage("deleted purge needs --older-than AGE or --all");
  Json request{{"op", "deleted-purge"}};
  if (purgeAll_) {
    request["all"] = true;
  } else {
    std::optional<uint64_t> age = ParseAge(purgeOlderThan_);
    if (!age) return tools.usage("--older-than needs an age such as 90m, 12h or 30d, not " + purgeOlderThan_);
    request["olderThanSeconds"] = *age;
  }
  if (!purgePath_.empty()) {
    Json ping;
    if (!tools.ask({{"op", "ping"}}, &ping)) return kExitUnreachable;
    std::optional<std::string> dos = tools.toDos(ping, purgePath_);
    if (!dos) return tools.usage(purgePath_ + " is neither a DOS path nor on a drive or mount of the machine");
    request["path"] = *dos;
  }
  Json answer;
  if (!tools.ask(request, &answer)) return kExitUnreachable;
  if (!answer.value("ok", false)) return tools.refused(answer);
  if (tools.json) {
    PrintJson(answer);
  } else {
    uint64_t n = answer["removed"].get<uint64_t>();
    std::cout << "removed " << n << " deleted cop" << (n == 1 ? "y" : "ies") << ", " << answer["bytes"].get<uint64_t>()
              << " bytes freed\n";
  }
  return kExitOk;
}

}  // namespace vaultix::cli
