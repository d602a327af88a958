/*
 * Lists the copies a store holds of a file, restores one of them or a whole tree, and purges
 * deleted ones. Register puts the options on the parser and must run first, because Chosen and Run
 * follow the pointers it keeps; after parsing, Chosen tells whether the command line belongs here
 * and Run picks one handler. Handlers either ask the daemon through HistoryTools or read the store
 * directly, with machine.ini for the drive table. The single-file handlers of both kinds get a
 * history answer of the same shape, so ChooseVersion and PrintHistory serve both. Each handler
 * returns the process's exit code.
 */
#include "tools/vaultix/history_commands.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <map>

#include "platform/machine_config.h"
#include "platform/win32_errors.h"
#include "tools/control/paths.h"
#include "tools/control/pg_store_path.h"
#include "tools/vaultix/cli_output.h"
#include "tools/vaultix/daemon_progress.h"
#include "tools/vaultix/offline_store.h"
#include "tools/vaultix/progress.h"
#include "tools/vaultixd/retention.h"

namespace vaultix::cli {
namespace {

namespace fs = std::filesystem;
using control::Json;

// The attribute bit of a store copy whose update is unfinished.
constexpr uint32_t kUpdateMarker = 0x80;

// Shows a Unix time in the user's own zone, the same zone ParseTime reads, so a printed time can
// be given back to --at. A value that is not an integer, null included, shows as "-" instead of
// making get throw.
std::string LocalTimeText(const Json& unixSeconds) {
  if (!unixSeconds.is_number_integer()) return "-";
  time_t t = static_cast<time_t>(unixSeconds.get<int64_t>());
  struct tm local {};
  localtime_r(&t, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// The destination of a restore of `dos` given --to (empty: the file).
std::string DestinationOf(const std::string& dos, const std::string& to) {
  if (to.empty()) return dos;
  // When there is no backslash, find_last_of answers npos and npos + 1 wraps to 0, so the whole
  // string is the name.
  std::string base = dos.substr(dos.find_last_of('\\') + 1);
  // A host path counts as a folder when it exists as one or ends in '/'. For a DOS path the
  // trailing backslash is the sign to rely on, since the host's file system is asked about the
  // text just as it was typed.
  bool folder = fs::is_directory(to) || (!control::IsDosPath(to) && to.back() == '/') ||
                (control::IsDosPath(to) && to.back() == '\\');
  // A relative host path has its meaning only in this command's working directory, so it is made
  // absolute before it can be handed to the daemon.
  if (!folder) return control::IsDosPath(to) ? to : control::AbsoluteHostPath(to);
  return control::IsDosPath(to) ? to + base : control::AbsoluteHostPath(to) + "/" + base;
}

// The copy a restore takes from a history answer: version `version` (0:
// the live copy), or the one current at `at`. False when there is none.
bool ChooseVersion(const Json& answer, std::optional<int64_t> at, uint32_t version, uint32_t* wanted,
                   const Json** chosen) {
  // *chosen points into `answer`, so the caller must keep the answer alive and unchanged while it
  // uses the copy.
  const Json& versions = answer["versions"];
  *wanted = version;
  // A time overrules `version`: the number is worked out from the deletion times alone, and may
  // come out as 0, the live copy.
  if (at) {
    std::vector<int64_t> deleted;
    for (const Json& v : versions) deleted.push_back(v["deletedUnix"].get<int64_t>());
    *wanted = VersionCurrentAt(deleted, *at);
  }
  *chosen = nullptr;
  // Numbers start at 1 while the array starts at 0, so version 3 is versions[2]. This relies on
  // the answer listing versions in the order of their numbers. A number past the end leaves
  // *chosen null, and *wanted still tells the caller what to report as missing.
  if (*wanted == 0) {
    if (!answer["live"].empty()) *chosen = &answer["live"][0];
  } else if (*wanted <= versions.size()) {
    *chosen = &versions[*wanted - 1];
  }
  return *chosen != nullptr;
}

// Words the refusal from the number ChooseVersion settled on, so after --at it can speak of a live
// copy the user never named. With 3 versions and 5 wanted it reads "no version 5 (there are 3; see
// vaultix history)".
Json NoSuchVersion(const std::string& dos, const Json& answer, uint32_t wanted) {
  std::string which = wanted == 0 ? "no live copy"
                                  : "no version " + std::to_string(wanted) + " (there are " +
                                        std::to_string(answer["versions"].size()) + "; see vaultix history)";
  return control::Failure(ERROR_FILE_NOT_FOUND, dos + " has " + which);
}

// Prints the versions of in-place edits of a copy, newest first, indented
// by `indent` spaces.
void PrintEdits(const Json& copy, size_t indent) {
  // A copy without an "edits" member counts as having none, so answers that leave it out print
  // nothing here.
  for (const Json& e : copy.value("edits", Json::array())) {
    std::string number = "edit " + std::to_string(e["edit"].get<uint32_t>());
    // Pads to ten characters so the sizes line up. The max keeps a longer label whole, where a
    // plain resize to 10 would cut digits off the number.
    number.resize(std::max<size_t>(number.size(), 10), ' ');
    std::cout << std::string(indent, ' ') << number << " " << e["size"].get<uint64_t>() << " bytes, before "
              << LocalTimeText(e["openedUnix"]) << ", " << e["bytesSaved"].get<uint64_t>() << " bytes saved"
              << (e["state"] == "incomplete" ? ", INCOMPLETE: " + e.value("problem", std::string()) : std::string())
              << "\n";
  }
}

// Prints a history answer: as JSON, or a line for the live copy and one
// for each version, each followed by the versions of its in-place edits.
int PrintHistory(const std::string& dos, const Json& answer, bool json) {
  // JSON output hands on the answer as it came, without the path line and the padding, so scripts
  // see the same members from the daemon and from a store read directly.
  if (json) {
    PrintJson(answer);
    return kExitOk;
  }
  std::cout << dos << "\n";
  if (answer["live"].empty()) std::cout << "  live       none\n";
  // "live" is an array and each entry gets its line with the store it lies in; a restore takes the
  // first of them.
  for (const Json& l : answer["live"]) {
    std::cout << "  live       " << l["size"].get<uint64_t>() << " bytes, written " << LocalTimeText(l["stampUnix"])
              << "  (" << l["store"].get<std::string>() << ")\n";
    PrintEdits(l, 2);
  }
  for (const Json& v : answer["versions"]) {
    std::string number = "version " + std::to_string(v["version"].get<uint32_t>());
    // "version 12" is exactly ten characters, so labels up to two digits share a column and longer
    // ones push their line to the right.
    number.resize(std::max<size_t>(number.size(), 10), ' ');
    std::cout << "  " << number << " " << v["size"].get<uint64_t>() << " bytes, deleted "
              << LocalTimeText(v["deletedUnix"]) << "  (" << v["store"].get<std::string>() << ")\n";
    // The versions of in-place edits filed with it.
    PrintEdits(v, 4);
  }
  if (answer["versions"].empty()) std::cout << "  no deleted versions\n";
  return kExitOk;
}

}  // namespace

// The number and its unit must make up the whole text. "90m" reads as 90 with "m" left over,
// giving 90 * 60 = 5400 seconds; "1.5h" reads as 1 with ".5h" left over, which is no unit, and is
// refused.
std::optional<uint64_t> ParseAge(const std::string& text) {
  // stoull would skip leading blanks and accept a sign, turning "-5" into a huge number. Asking
  // for a digit first rules out both.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
  size_t used = 0;
  uint64_t n = 0;
  try {
    // Throws when the digits do not fit 64 bits; that is answered like any other text that is not
    // an age.
    n = std::stoull(text, &used);
  } catch (...) {
    return std::nullopt;
  }
  const std::string unit = text.substr(used);
  uint64_t scale = 0;
  if (unit.empty() || unit == "s")
    scale = 1;
  else if (unit == "m")
    scale = 60;
  else if (unit == "h")
    scale = 3600;
  else if (unit == "d")
    scale = 86400;
  else
    return std::nullopt;
  // Checked by division before multiplying, so the product cannot wrap round to a short age, which
  // would purge far more than was asked. The extra halving keeps the result within a signed 64-bit
  // integer as well.
  if (n > UINT64_MAX / scale / 2) return std::nullopt;
  return n * scale;
}

std::optional<int64_t> ParseTime(const std::string& text) {
  if (!text.empty() && text[0] == '@') {
    // Digits only after the '@': a sign, a blank, a fraction or an '@' alone is refused.
    if (text.size() < 2 || text.find_first_not_of("0123456789", 1) != std::string::npos) return std::nullopt;
    return std::stoll(text.substr(1));
  }
  struct tm local {};
  std::string spaced = text;
  // Turning 'T' into a blank lets two formats cover all four accepted spellings.
  std::replace(spaced.begin(), spaced.end(), 'T', ' ');
  for (const char* format : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M"}) {
    // Cleared for each format, because a strptime that fails partway may already have set some
    // fields, and those would leak into the next try.
    local = {};
    const char* end = strptime(spaced.c_str(), format, &local);
    // strptime stops where the format ends, so the text must end there too. This is what makes
    // "2024-05-01 10:20:30" miss the format without seconds, and trailing words miss both.
    if (end != nullptr && *end == 0) {
      // A negative tm_isdst has mktime find out itself whether summer time applied on that date.
      // Left at 0, times in summer would come out shifted in zones that have it.
      local.tm_isdst = -1;
      return static_cast<int64_t>(mktime(&local));
    }
  }
  return std::nullopt;
}

// For deletions {300, 200, 100} and `at` 150, entries 1 and 2 are both later and the last match
// wins, so the answer is 2: those bytes were the file's from 100 to 200. At 300 no deletion is
// later, since the comparison is strict, and the answer is 0.
uint32_t VersionCurrentAt(const std::vector<int64_t>& deletedUnix, int64_t at) {
  // Newest first: the last one deleted after `at` is the earliest such.
  uint32_t found = 0;
  // The scan runs to the end without stopping at a match, and is right only for a newest-first
  // list; the first match would be the latest deletion after `at`, not the earliest.
  for (size_t i = 0; i < deletedUnix.size(); ++i) {
    if (deletedUnix[i] > at) found = static_cast<uint32_t>(i + 1);
  }
  return found;
}

// `restore` must already have its --recursive and --deleted options, since the exclusions below
// look them up by name. The strings and flags behind `restoreArguments` belong to the caller and
// have to outlive this object's use of them: they are filled by parsing and read in Run.
void HistoryCommands::Register(CLI::App& app, CLI::App* restore, const RestoreArguments& restoreArguments,
                               CLI::App* deleted) {
  history_ = app.add_subcommand("history", "list a file's live copy and every deleted version, newest first");
  history_->add_option("PATH", historyPath_, "the file (a DOS path or a path on a drive or mount of the machine)")
      ->required();
  history_->add_option("--store", historyStore_,
                       "read this store itself (no daemon needed; PATH a DOS path or on a drive of the machine)");

  restore_ = restore;
  restoreArguments_ = restoreArguments;
  restorePaths_ = restoreArguments.paths;
  restoreTo_ = restoreArguments.to;
  restoreOverwrite_ = restoreArguments.overwrite;
  // Only positive numbers pass, which leaves 0 in version_ free to mean that no version was given,
  // and so the live copy.
  versionOption_ = restore->add_option("--version", version_, "restore this version as `vaultix history` numbers it")
                       ->check(CLI::PositiveNumber);
  editOption_ = restore
                    ->add_option("--edit", edit_,
                                 "restore this version of an in-place edit as `vaultix history` numbers it (with "
                                 "--version N: of those filed with deleted version N)")
                    ->check(CLI::PositiveNumber);
  atOption_ = restore->add_option(
      "--at", at_, "restore the version that was current at this time (YYYY-MM-DD HH:MM[:SS] local, or @UNIXSECONDS)");
  // --at picks both the copy and the edit by itself, so it stands alone. --version and --edit are
  // left combinable on purpose.
  versionOption_->excludes(atOption_);
  // --version N --edit M: edit M of the versions filed with deleted copy N.
  editOption_->excludes(atOption_);
  restoreStoreOption_ = restore->add_option("--store", restoreStore_,
                                            "restore from this store itself, with no daemon (the store is only read; "
                                            "one file, or with --recursive every file below a folder)");
  // One version of one file: a whole tree, or "the latest deleted", is
  // another restore.
  for (CLI::Option* option : {versionOption_, editOption_, atOption_}) {
    // --store is not in this list, as a tree can be restored from a store directly. That is why
    // the handlers with no daemon check for --deleted themselves.
    for (const char* other : {"--recursive", "--deleted"}) option->excludes(other);
  }

  purge_ = deleted->add_subcommand("purge", "remove deleted copies for good (of PATH, or of every file)");
  purge_->add_option("PATH", purgePath_, "a file, or a folder for every file below it (default: all)");
  auto* older =
      purge_->add_option("--older-than", purgeOlderThan_, "only copies deleted longer ago than AGE (90m, 12h, 30d)");
  auto* all = purge_->add_flag("--all", purgeAll_, "every deleted copy");
  // Excluding covers only both being given; that one of them must be given is checked in Purge.
  older->excludes(all);
}

// A restore with none of these four options answers false and is left to the caller. Options are
// asked for their count rather than their values, so an option given with an empty value still
// counts.
bool HistoryCommands::Chosen() const {
  return history_->parsed() || purge_->parsed() ||
         (restore_->parsed() && (versionOption_->count() > 0 || editOption_->count() > 0 || atOption_->count() > 0 ||
                                 restoreStoreOption_->count() > 0));
}

// Expects Chosen to have answered true: whatever is neither history nor purge is run as a restore.
// A store given with --store selects the handlers that use no daemon.
int HistoryCommands::Run(const HistoryTools& tools) {
  if (history_->parsed()) return historyStore_.empty() ? History(tools) : OfflineHistory(tools);
  if (purge_->parsed()) return Purge(tools);
  if (restoreStore_.empty()) return RestoreVersion(tools);
  return *restoreArguments_.recursive ? OfflineTreeRestore(tools) : OfflineRestore(tools);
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
  platform::MachineConfigFailure ignored;
  // A machine.ini that cannot be loaded is no failure here: the drive table stays empty and a DOS
  // path still works. Callers that need a host place for the file report the missing drive
  // themselves.
  if (platform::LoadMachineConfigFile(tools.machine + "/machine.ini", &config, &ignored) == 0) {
    for (const platform::DriveMapping& d : config.drives) {
      // A drive folder not starting with '/' is relative to the machine folder, not to the working
      // directory: "drive_c" in machine /srv/m becomes /srv/m/drive_c.
      std::string host = d.hostDir[0] == '/' ? d.hostDir : tools.machine + "/" + d.hostDir;
      drives->push_back({d.letter, control::AbsoluteHostPath(host)});
    }
  }
  // Reached after the table is filled, even for a DOS path, because a restore without --to needs
  // the table to find the file's place on the host. Entries are appended to *drives, so a caller
  // that calls again clears it first.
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
  // A path in the form IsPgStorePath accepts is not looked up on the host's file system. For other
  // stores, a mistyped path is told apart here from a store that fails to open.
  if (!control::IsPgStorePath(historyStore_) && !fs::exists(historyStore_))
    return tools.refused(control::Failure(ERROR_PATH_NOT_FOUND, "there is no store " + historyStore_));
  Json answer;
  platform::Failure error;
  // The cli:: is needed: inside the class the bare name finds the member function and hides the
  // free one that reads the store.
  if (!cli::OfflineHistory(historyStore_, tools.storeType(historyStore_), *modules, *dos, &answer, &error)) {
    // A failure with code 0 gets a general code in its place, so that a refusal never carries the
    // code for success.
    return tools.refused(
        control::Failure(error.code ? error.code : ERROR_INVALID_PARAMETER, "history " + *dos + ": " + error.text));
  }
  return PrintHistory(*dos, answer, tools.json);
}

int HistoryCommands::OfflineRestore(const HistoryTools& tools) {
  if (restorePaths_->size() != 1) return tools.usage("restore --store takes one file (or folders with --recursive)");
  // The options this handler cannot serve are refused before the store is touched, each with a
  // message saying what to use instead.
  if (*restoreArguments_.deleted)
    return tools.usage("restore --store --deleted takes folders with --recursive (for one file: --version 1)");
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
  // With --to, createFrom stays empty; it gets a value only when the file goes back to its own
  // place.
  if (!restoreTo_->empty()) {
    if (control::IsDosPath(*restoreTo_)) return tools.usage("restore --store needs --to as a host path");
    destination = DestinationOf(*dos, *restoreTo_);
  } else if (std::optional<std::string> host = control::DosToHost(drives, *dos)) {
    destination = *host;
    // The file's own place: its folders are made again below the drive's
    // folder (a disk replaced after it died holds none of them).
    for (const control::HostDrive& d : drives) {
      // Drive letters are compared without regard to case, since the path may say c: where
      // machine.ini says C. The cast keeps toupper within the range it is defined for.
      if (std::toupper(static_cast<unsigned char>(d.letter)) == std::toupper(static_cast<unsigned char>((*dos)[0])))
        createFrom = d.hostDir;
    }
  } else {
    return tools.usage("restore --store needs --to: " + *dos + " is on no drive of the machine " + tools.machine);
  }
  std::optional<std::string> modules = tools.moduleDir();
  if (!modules) return tools.refused(control::Failure(ERROR_FILE_NOT_FOUND, "the provider modules are not found"));
  if (!control::IsPgStorePath(restoreStore_) && !fs::exists(restoreStore_))
    return tools.refused(control::Failure(ERROR_PATH_NOT_FOUND, "there is no store " + restoreStore_));
  const uint32_t type = tools.storeType(restoreStore_);
  Json answer;
  platform::Failure error;
  if (!cli::OfflineHistory(restoreStore_, type, *modules, *dos, &answer, &error)) {
    return tools.refused(
        control::Failure(error.code ? error.code : ERROR_INVALID_PARAMETER, "restore " + *dos + ": " + error.text));
  }
  const Json* chosen = nullptr;
  uint32_t wanted = 0;
  // With neither --version nor --at this asks for version 0, so a plain `restore --store` takes
  // the live copy.
  if (!ChooseVersion(answer, at, versionOption_->count() > 0 ? version_ : 0, &wanted, &chosen)) {
    return tools.refused(NoSuchVersion(*dos, answer, wanted));
  }
  uint64_t bytes = 0;
  // The copy is named by the "name" its history entry carries, not by the DOS path, which the live
  // copy and all deleted versions share.
  if (!cli::OfflineRestore(restoreStore_, type, *modules, (*chosen)["name"], destination, createFrom,
                           *restoreOverwrite_, &bytes, &error)) {
    return tools.refused(
        control::Failure(error.code ? error.code : ERROR_INVALID_PARAMETER, "restore " + *dos + ": " + error.text));
  }
  if (tools.json) {
    // "offline" marks the result as made without the daemon, and "version" is 0 when the live copy
    // was taken.
    PrintJson(control::Success(
        {{"path", *dos}, {"version", wanted}, {"destination", destination}, {"bytes", bytes}, {"offline", true}}));
  } else {
    std::cout << "restored " << *dos << " "
              << (wanted == 0 ? std::string("(live copy)") : "version " + std::to_string(wanted)) << " from "
              << control::AbsoluteHostPath(restoreStore_) << " to " << destination << "\n";
  }
  return kExitOk;
}

namespace {

// A folder a tree restore with no daemon was given, and how it picks the
// store's copies: a DOS folder by the copies' DOS paths (case folded), a
// host folder by their host paths through the machine's drive table (so a
// name the drive escapes is matched as Linux spells it).
struct TreeRoot {
  // The path as the user typed it, kept for messages. Of the two fields below exactly one is
  // filled, and Holds picks its way of matching by whether dosPrefix is empty.
  std::string given;
  std::string dosPrefix;  // upper case, ending in '\'; empty for a host folder
  std::string hostDir;    // absolute; empty for a DOS folder

  // Whether the copy of `dos` lies below the folder; *relative its place
  // below it as a host path ('/'-separated, each name as Linux spells it).
  bool Holds(const std::vector<control::HostDrive>& drives, const std::string& dos, std::string* relative) const {
    if (!dosPrefix.empty()) {
      if (dos.size() <= dosPrefix.size() || control::UpperAscii(dos.substr(0, dosPrefix.size())) != dosPrefix)
        return false;
      *relative = control::ReadableDrivePath(dos.substr(dosPrefix.size()));
      std::replace(relative->begin(), relative->end(), '\\', '/');
      return true;
    }
    // A copy on a drive the table lacks has no host path and is not held.
    std::optional<std::string> host = control::DosToHost(drives, dos);
    if (!host || *host == hostDir || !control::HostPathWithin(*host, hostDir)) return false;
    *relative = host->substr(hostDir == "/" ? 1 : hostDir.size() + 1);
    return true;
  }
};

}  // namespace

int HistoryCommands::OfflineTreeRestore(const HistoryTools& tools) {
  const bool deleted = *restoreArguments_.deleted;
  const bool overwrite = *restoreOverwrite_;
  std::vector<control::HostDrive> drives;
  std::vector<TreeRoot> roots;
  for (const std::string& path : *restorePaths_) {
    // OfflineDos appends the drive table on each call; without this the drives would be listed
    // once more for every folder given.
    drives.clear();
    // For a tree the DOS path only proves that the folder can be placed; matching uses the root
    // built below.
    std::optional<std::string> dos = OfflineDos(tools, path, &drives);
    if (!dos) return tools.usage(path + " is neither a DOS path nor on a drive of the machine");
    TreeRoot root;
    root.given = path;
    if (control::IsDosPath(path)) {
      root.dosPrefix = control::UpperAscii(path);
      if (root.dosPrefix.back() != '\\') root.dosPrefix += '\\';
    } else {
      root.hostDir = control::AbsoluteHostPath(path);
    }
    roots.push_back(root);
  }
  // Where the files go: below --to, or each to its own place on the host
  // (machine.ini), its folders made again below its drive's folder.
  std::string to;
  if (!restoreTo_->empty()) {
    if (control::IsDosPath(*restoreTo_)) return tools.usage("restore --store needs --to as a host path");
    to = control::AbsoluteHostPath(*restoreTo_);
    // The destination folder of a tree must exist beforehand. Only folders below it are made, so a
    // mistyped --to does not grow a new tree somewhere else.
    if (!fs::is_directory(to)) {
      return tools.refused(control::Failure(ERROR_PATH_NOT_FOUND, "the destination folder " + to + " does not exist"));
    }
  }
  std::optional<std::string> modules = tools.moduleDir();
  if (!modules) return tools.refused(control::Failure(ERROR_FILE_NOT_FOUND, "the provider modules are not found"));
  if (!control::IsPgStorePath(restoreStore_) && !fs::exists(restoreStore_))
    return tools.refused(control::Failure(ERROR_PATH_NOT_FOUND, "there is no store " + restoreStore_));
  const uint32_t type = tools.storeType(restoreStore_);
  const std::string storeText = control::AbsoluteHostPath(restoreStore_);

  std::vector<OfflineFile> files;
  std::vector<std::string> relatives;
  std::vector<StoreCopy> copies;
  platform::Failure error;
  // The folder below which missing folders may be made: --to when given, otherwise still empty and
  // set to the drive's folder by the first file placed.
  std::string createFrom = to;
  for (const TreeRoot& root : roots) {
    std::map<std::string, std::string> relativeOf;  // by DOS path
    // Used as the filter for the store's listing, and notes each accepted file's relative place on
    // the way, so that the destination can be built later without matching again.
    auto below = [&](const std::string& dos) {
      std::string relative;
      if (!root.Holds(drives, dos, &relative)) return false;
      relativeOf[dos] = relative;
      return true;
    };
    if (!OfflineCopies(restoreStore_, type, *modules, deleted, below, &copies, &error)) {
      return tools.refused(control::Failure(error.code ? error.code : ERROR_INVALID_PARAMETER,
                                            "restore " + root.given + ": " + error.text));
    }
    // One folder without a match refuses the whole command. Nothing has been written yet, since
    // all folders are gathered before the first file is restored.
    if (copies.empty()) {
      return tools.refused(control::Failure(ERROR_FILE_NOT_FOUND, std::string("no ") + (deleted ? "deleted" : "live") +
                                                                      " copy of a file below " + root.given + " in " +
                                                                      storeText));
    }
    for (const StoreCopy& c : copies) {
      OfflineFile f;
      f.copy = c;
      if (!to.empty()) {
        // The folder's own name is not kept: with C:\Docs given, C:\Docs\a\b.txt goes to a/b.txt
        // directly below --to.
        f.destination = to + "/" + relativeOf[c.path];
      } else if (std::optional<std::string> host = control::DosToHost(drives, c.path)) {
        f.destination = *host;
        for (const control::HostDrive& d : drives) {
          if (std::toupper(static_cast<unsigned char>(d.letter)) ==
              std::toupper(static_cast<unsigned char>(c.path[0]))) {
            // One createFrom serves the whole run, so files from drives with different host
            // folders cannot share it. The first file sets it, and a later one that differs ends
            // the command before any file is written.
            if (!createFrom.empty() && createFrom != d.hostDir) {
              return tools.usage("restore --store without --to restores one drive at a time; give --to");
            }
            createFrom = d.hostDir;
          }
        }
      } else {
        return tools.usage("restore --store needs --to: " + c.path + " is on no drive of the machine " + tools.machine);
      }
      files.push_back(std::move(f));
    }
  }
  // Walk order, so that a folder's files come together and the output is
  // the same from one run to the next.
  std::sort(files.begin(), files.end(),
            [](const OfflineFile& a, const OfflineFile& b) { return a.destination < b.destination; });

  // A copy still marked as being brought up to date may hold older bytes
  // in places: handed out only when asked for, as online.
  std::vector<OfflineFile> behind;
  if (!*restoreArguments_.evenIfBehind) {
    // One test serves both for filling `behind` and for erasing, so each file ends up in exactly
    // one of the two lists.
    auto marked = [](const OfflineFile& f) { return (f.copy.attributes & kUpdateMarker) != 0; };
    for (OfflineFile& f : files) {
      if (!marked(f)) continue;
      // The code and detail are set as a failed restore would set them, so the report below treats
      // these files like any other that was not restored.
      f.code = ERROR_NOT_READY;
      f.detail =
          "the store copy carries the update marker (its update was not finished); give --even-if-behind to restore "
          "what it holds";
      behind.push_back(f);
    }
    files.erase(std::remove_if(files.begin(), files.end(), marked), files.end());
  }

  Progress progress(Progress::ModeFor(tools.json));
  const bool bar = progress.mode() == Progress::Mode::kTerminal;
  WorkCounts counts;
  // Files held back count towards the total and as already dealt with, so the count can reach its
  // end: with 10 files of which 2 are held back it starts at 2 of 10. The byte total leaves them
  // out, as none of their bytes will be copied.
  counts.filesTotal = files.size() + behind.size();
  counts.files = behind.size();
  for (const OfflineFile& f : files) counts.bytesTotal += f.copy.size;
  uint64_t restored = 0;
  // A file that failed still moves the file count on, but adds no bytes and is not counted as
  // restored; hence the separate number in brackets.
  auto done = [&](const OfflineFile& f) {
    ++counts.files;
    if (f.code == 0) {
      counts.bytes += f.bytes;
      ++restored;
    }
    progress.Show(WorkLine("restoring", counts, "files", "restored", bar) + " (" + std::to_string(restored) +
                  " restored)");
  };
  // False means the run as a whole could not be done. A failure of a single file is found in that
  // file's own code and detail instead, and does not end up here.
  if (!OfflineRestoreFiles(restoreStore_, type, *modules, &files, createFrom, overwrite, done, &error)) {
    return tools.refused(control::Failure(error.code ? error.code : ERROR_INVALID_PARAMETER, "restore: " + error.text));
  }
  progress.Finish();
  // Appended after the sorted files, so the copies held back come last in the report and are part
  // of the "of N" totals.
  for (OfflineFile& f : behind) files.push_back(std::move(f));

  Json results = Json::array();
  Json firstError;
  size_t failed = 0;
  for (const OfflineFile& f : files) {
    Json result{{"path", f.copy.path}, {"entry", f.copy.entry}, {"destination", f.destination}, {"ok", f.code == 0}};
    if (f.code == 0) {
      result["bytes"] = f.bytes;
    } else {
      ++failed;
      // The detail names the destination, or is told it.
      const bool named = f.detail.find(f.destination) != std::string::npos;
      result["error"] = ErrorObject(f.code, named ? f.detail : f.destination + ": " + f.detail, FailureKind::kRefused);
      if (firstError.is_null()) firstError = result["error"];
      // Each failure goes to standard error as a line of its own, which leaves standard output
      // with just the closing summary. With JSON output the same text is in the results.
      if (!tools.json) std::cerr << "vaultix: not restored: " << ErrorLine(result["error"]) << "\n";
    }
    results.push_back(result);
  }
  if (tools.json) {
    Json out{{"ok", failed == 0}, {"results", results}, {"store", storeText}, {"offline", true}};
    if (failed != 0) {
      // A copy, so the count put in front of its detail does not alter the first file's own entry
      // in `results`.
      Json e = firstError;
      e["detail"] =
          std::to_string(failed) + " of " + std::to_string(files.size()) +
          " files not restored (each result says why); the first: " + firstError.value("detail", std::string());
      out["error"] = e;
    }
    PrintJson(out);
  } else {
    std::cout << "restored " << restored << " of " << files.size() << " files from " << storeText
              << (failed == 0 ? "" : ", " + std::to_string(failed) + " not restored (listed above)") << "\n";
  }
  // One file not restored is enough for the refused exit code, even though the others are in
  // place.
  return failed == 0 ? kExitOk : kExitRefused;
}

int HistoryCommands::RestoreVersion(const HistoryTools& tools) {
  if (restorePaths_->size() != 1) return tools.usage("restore --version and --at take one file");
  std::optional<int64_t> at;
  if (atOption_->count() > 0) {
    // Read before the daemon is asked, so a malformed time is reported as a usage error even when
    // no daemon is running.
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
  // When --edit is given, the choice of a copy waits until it is known whether a live or a deleted
  // one is meant, and `chosen` stays null until then.
  if (editOption_->count() > 0) edit = edit_;
  const Json* chosen = nullptr;
  uint32_t wanted = 0;
  // version_ is 0 unless --version was given, and a time replaces it. Past this point `chosen` is
  // set whenever no edit was named.
  if (!edit && !ChooseVersion(answer, at, version_, &wanted, &chosen))
    return tools.refused(NoSuchVersion(*dos, answer, wanted));
  // For a time, within the copy current then (live or deleted), the oldest
  // edit opened after it: the file as it stood at that time.
  bool atDeleted = false;
  if (at && (wanted != 0 || !answer["live"].empty())) {
    const Json& current = wanted == 0 ? answer["live"][0] : *chosen;
    // The edits come newest first, so the last one that matches is the oldest opened after the
    // time. With edits opened at 500, 400 and 300 and a time of 350, the loop settles on the one
    // of 400. When none matches, `edit` stays empty and the copy itself is restored whole.
    for (const Json& e : current.value("edits", Json::array())) {
      if (e["openedUnix"].get<int64_t>() > *at) {
        edit = e["edit"].get<uint32_t>();
        atDeleted = wanted != 0;
      }
    }
  }
  if (edit) {
    // The copy whose versions are meant: the live one, or with --version
    // (or a time in its days) the deleted copy they were filed with.
    const bool ofDeleted = versionOption_->count() > 0 || atDeleted;
    // After a time, `chosen` already points at the deleted copy; only --version with --edit still
    // needs the lookup. No time is passed, so version_ is taken as given.
    if (ofDeleted && !atDeleted && !ChooseVersion(answer, std::nullopt, version_, &wanted, &chosen))
      return tools.refused(NoSuchVersion(*dos, answer, wanted));
    if (!ofDeleted && answer["live"].empty())
      return tools.refused(control::Failure(ERROR_FILE_NOT_FOUND, *dos + " has no live copy"));
    // Both the handle and the name of this copy go into the request, because an edit's number
    // counts only within the copy it was filed with.
    const Json& copy = ofDeleted ? *chosen : answer["live"][0];
    Json rebuilt;
    if (!tools.ask({{"op", "version-restore"},
                    {"handle", copy["handle"]},
                    {"name", copy["name"]},
                    {"edit", *edit},
                    {"destination", destination},
                    {"overwrite", *restoreOverwrite_}},
                   &rebuilt)) {
      return kExitUnreachable;
    }
    if (!rebuilt.value("ok", false)) return tools.refused(rebuilt);
    // The daemon's answer is completed with what was chosen here, so JSON output names the file
    // and the edit as well as the outcome.
    rebuilt["edit"] = *edit;
    rebuilt["path"] = *dos;
    if (ofDeleted) rebuilt["version"] = wanted;
    if (tools.json) {
      PrintJson(rebuilt);
    } else {
      std::cout << "restored " << *dos << (ofDeleted ? " version " + std::to_string(wanted) : std::string()) << " edit "
                << *edit << " (" << rebuilt["bytes"].get<uint64_t>() << " bytes) to "
                << control::ReadableDrivePath(destination) << "\n";
    }
    return kExitOk;
  }
  // The whole copy is restored by the plain "restore" request; here its name travels as "entry",
  // where "version-restore" calls it "name".
  Json request{{"op", "restore"},
               {"handle", (*chosen)["handle"]},
               {"entry", (*chosen)["name"]},
               {"destination", destination},
               {"overwrite", *restoreOverwrite_}};
  Json restored;
  if (!tools.ask(request, &restored)) return kExitUnreachable;
  if (!restored.value("ok", false)) return tools.refused(restored);
  // Reported even as 0, so after --at a script can see which copy the time led to.
  restored["version"] = wanted;
  restored["path"] = *dos;
  if (tools.json) {
    PrintJson(restored);
  } else {
    std::cout << "restored " << *dos << " "
              << (wanted == 0 ? std::string("(live copy)") : "version " + std::to_string(wanted)) << " to "
              << control::ReadableDrivePath(destination) << "\n";
  }
  return kExitOk;
}

int HistoryCommands::Purge(const HistoryTools& tools) {
  // A path alone is not enough: `deleted purge PATH` is refused rather than taken to mean every
  // deleted copy below it.
  if (purgeOlderThan_.empty() && !purgeAll_) return tools.usage("deleted purge needs --older-than AGE or --all");
  Json request{{"op", "deleted-purge"}};
  // Register made --all and --older-than exclude each other, so the branch taken here drops
  // nothing the user gave.
  if (purgeAll_) {
    request["all"] = true;
  } else {
    std::optional<uint64_t> age = ParseAge(purgeOlderThan_);
    if (!age) return tools.usage("--older-than needs an age such as 90m, 12h or 30d, not " + purgeOlderThan_);
    request["olderThanSeconds"] = *age;
  }
  // Without a path the request has no "path" member and covers every file. The ping is needed only
  // to translate a path, so it is left out otherwise.
  if (!purgePath_.empty()) {
    Json ping;
    if (!tools.ask({{"op", "ping"}}, &ping)) return kExitUnreachable;
    std::optional<std::string> dos = tools.toDos(ping, purgePath_);
    if (!dos) return tools.usage(purgePath_ + " is neither a DOS path nor on a drive or mount of the machine");
    request["path"] = *dos;
  }
  Json answer;
  {
    // A purge of many copies takes a while: its counts are shown as it goes.
    Progress progress(Progress::ModeFor(tools.json));
    // The surrounding block ends the life of the progress display before the result or a refusal
    // is printed.
    const bool bar = progress.mode() == Progress::Mode::kTerminal;
    auto show = [&](const Json& work) {
      const WorkCounts counts = CountsOfWork(work);
      // A total of 0 that is not yet complete means the count is still being made; a complete
      // total of 0 is a real result and gets the usual line.
      progress.Show(counts.filesTotal == 0 && !counts.totalComplete
                        ? "purge: listing the deleted copies"
                        : WorkLine("purge", counts, "deleted copies", "removed", bar));
    };
    if (!tools.askShowingProgress(request, &answer, show)) return kExitUnreachable;
  }
  if (!answer.value("ok", false)) return tools.refused(answer);
  if (tools.json) {
    PrintJson(answer);
  } else {
    uint64_t n = answer["removed"].get<uint64_t>();
    // Only a count of exactly 1 reads "copy"; 0 reads "0 deleted copies" and still ends in
    // success.
    std::cout << "removed " << n << " deleted cop" << (n == 1 ? "y" : "ies") << ", " << answer["bytes"].get<uint64_t>()
              << " bytes freed\n";
  }
  return kExitOk;
}

}  // namespace vaultix::cli
