/*
 * Turns the parsed store options into settings and carries out the store commands along two
 * routes. One works on the store's own records, through the helpers of store_files and the
 * provider modules that ModuleDir finds. The other sends a JSON request to the daemon of a running
 * engine and prints its answer. Store retention tries the daemon first and falls back to the
 * records. The commands check what was typed before a store is opened for writing, and each hands
 * back an exit code to its caller.
 */
#include "tools/vaultix/store_commands.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>

#include <unistd.h>

#include "tools/control/paths.h"
#include "tools/control/pg_store_path.h"
#include "tools/store_config/store_config.h"
#include "tools/vaultix/command_context.h"
#include "tools/vaultix/history_commands.h"
#include "tools/vaultix/offline_store.h"
#include "tools/vaultix/version_commands.h"

namespace vaultix::cli {

namespace fs = std::filesystem;
using control::Json;

namespace {

// The bounds of the store's numeric settings.
constexpr int64_t kMaxDelayMs = 24 * 3600 * 1000;  // a day
constexpr int64_t kMaxKeepSeconds = INT32_MAX;     // "$CFG" holds a signed 32-bit count

// The DOS path of a protected or excluded folder given as `path`: a DOS
// path on drive C: (the protected directory's drive), or a host path under
// the protected directory `hostDir` or the mountpoint (both empty for
// `store init`, which knows neither). Nothing, with *why, otherwise.
std::optional<std::string> SettingFolder(const std::string& path, const std::string& hostDir,
                                         const std::string& mountpoint, std::string* why) {
  // The drive letter is compared without regard to case, and an accepted path goes back just as it
  // was typed: c:\docs passes unchanged, while D:\DOCS is refused.
  if (control::IsDosPath(path)) {
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
    if (letter != 'C') {
      *why = "the folder " + path + " is on drive " + std::string(1, letter) +
             ":, which the machine does not protect: the protected directory is drive C: (the others hold the store, "
             "the driver and restores)";
      return std::nullopt;
    }
    return path;
  }
  // With no protected directory there is no root that could stand for drive C:, so a host path has
  // no DOS form. InitStore's default arguments lead here for any host path.
  if (hostDir.empty()) {
    *why = "the folder " + path +
           " is a host path, and store init knows no protected directory to place it in: give "
           "a DOS path on C: (C:\\DOCS), or give the host path to vaultix mount";
    return std::nullopt;
  }
  std::string host = control::AbsoluteHostPath(path);
  std::optional<std::string> dos;
  // Both roots stand for the same drive C:, and the first one that holds the path wins. With
  // hostDir /srv/docs, the path /srv/docs/a/b is translated against a drive map that holds only
  // that root and becomes C:\a\b. An empty mountpoint is skipped, so it can match nothing.
  for (const std::string& root : {hostDir, mountpoint}) {
    if (!dos && !root.empty() && control::HostPathWithin(host, root)) dos = control::HostToDos({{'C', root}}, host);
  }
  if (!dos) {
    *why = "the folder " + path + " is neither under the protected directory " + hostDir +
           " nor under the mountpoint " + mountpoint + " (drive C: of the machine)";
    return std::nullopt;
  }
  // Only the ASCII letters a to z are raised, so the bytes of a multi-byte UTF-8 character stay as
  // they are and the result does not depend on the locale: C:\docs becomes C:\DOCS.
  for (char& c : *dos) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return dos;
}

}  // namespace

// The result goes into messages and JSON output, which is why a PostgreSQL path, which may hold a
// password, passes through the redaction. Use it for display only; the providers need the path
// itself.
std::string ShownStore(const std::string& store) {
  return control::IsPgStorePath(store) ? control::RedactedPgStorePath(store) : control::AbsoluteHostPath(store);
}

// Any number other than 1 and kPgStoreType comes out as "vol", so a further store type would need
// a case of its own here.
const char* TypeWord(uint32_t type) { return type == 1 ? "dir" : type == control::kPgStoreType ? "pg" : "vol"; }

// The callers ask this before they open a store by path, so a mistyped path gets a plain "there is
// no store" instead of a provider's error.
bool StoreMissing(const std::string& store) { return !control::IsPgStorePath(store) && !fs::exists(store); }

// The order in which options are pushed into o->settings must match the enum in StoreOptions
// (kTypes, kProtect, kExclude, kDelay, kQuota, kKeep), because Given uses the enum as an index.
// Swapping the two calls for the delay and the quota would make --quota-percent count as
// --delay-ms. --type, --machine-name and --all-types stay out of the vector. CLI11 writes into *o
// while it parses and o keeps pointers to the app's options, so both must outlive the parsing.
void AddStoreOptions(CLI::App* app, StoreOptions* o, bool forMount) {
  app->add_option("--type", o->type,
                  "dir (a folder), vol (one container file) or pg (a PostgreSQL database); guessed from the store")
      ->check(CLI::IsMember({"dir", "vol", "pg"}));
  app->add_option("--machine-name", o->machineName,
                  "for a PostgreSQL store: the machine whose volume this is, one name per machine sharing the "
                  "database (default: the host name; or machine=NAME in the pg: path)");
  o->settings.push_back(app->add_option(
      "--types", o->types,
      std::string(forMount ? "for a new store: " : "") +
          "protected file extensions, split by commas or spaces, any case, a leading dot dropped (doc,txt); "
          "'' stands for files without an extension"));
  // The flag is parsed here but turned down in ApplyStoreOptions, which can explain the reason. As
  // it is not in o->settings, GivenSetting tests it separately.
  app->add_flag("--all-types", o->allTypes,
                "protect files of every type (refused: the engine protects listed extensions only)");
  o->settings.push_back(app->add_option("--protect", o->protect,
                                        "protected folder: a DOS path on C: or a host path under the protected "
                                        "directory or the mountpoint (default C:\\)"));
  o->settings.push_back(app->add_option("--exclude", o->exclude, "excluded folder, given like --protect"));
  o->settings.push_back(app->add_option("--delay-ms", o->delayMs,
                                        "work delay in milliseconds, 0 to 86400000 (0: copies are updated at once)")
                            ->check(CLI::Range(int64_t{0}, kMaxDelayMs)));
  o->settings.push_back(app->add_option("--quota-percent", o->quotaPercent,
                                        "share of the store's room above which deleted copies are purged, 0 to 100")
                            ->check(CLI::Range(int64_t{0}, int64_t{100})));
  o->settings.push_back(app->add_option("--keep-seconds", o->keepSeconds,
                                        "seconds added to a deleted copy's stamp by the purge, 0 to 2147483647")
                            ->check(CLI::Range(int64_t{0}, kMaxKeepSeconds)));
}

// Works on *files in place: for a partial change the caller fills it from the store first. A
// refusal can come after some members have been changed, for instance a bad --exclude after the
// types were replaced, so *files must be dropped on any exit other than kExitOk. The options must
// have gone through AddStoreOptions, as Given indexes o.settings without a check.
int ApplyStoreOptions(const StoreOptions& o, const std::string& hostDir, const std::string& mountpoint, bool whole,
                      cli::StoreFiles* files) {
  if (o.allTypes) {
    return UsageError(
        "--all-types cannot be honoured: the engine protects a file only when its extension is listed "
        "(it matches each extension exactly, and no rule stands for every file); list the extensions "
        "with --types (doc,txt,pdf), and '' for files without one");
  }
  // What counts is whether --types was on the line, not whether its value is empty, so --types ''
  // passes. A partial change without --types is let through and keeps the list already in *files.
  if (whole && !o.TypesGiven()) {
    return UsageError(
        "no file type is given, so no file would be protected: give --types EXT[,EXT...] (--types "
        "doc,txt), or --types '' for files without an extension");
  }
  if (o.TypesGiven()) {
    // Cleared once before the loop: the given lists replace the old types as a whole, while a
    // repeated --types keeps feeding the same vector.
    files->types.clear();
    for (const std::string& list : o.types) {
      store_config::Status parsed = store_config::ParseTypeList(list, &files->types);
      if (!parsed.ok()) return UsageError("--types: " + parsed.message);
    }
  }
  // One pass for each kind of folder, told apart by the flag `excluded`. In a partial change a
  // kind that is not on the line is skipped, so giving --exclude alone leaves the protected
  // folders as they were.
  for (const auto& [given, excluded] : {std::pair{&o.protect, false}, std::pair{&o.exclude, true}}) {
    if (!whole && !o.Given(excluded ? StoreOptions::kExclude : StoreOptions::kProtect)) continue;
    // Drops the old entries of this pass's kind only. The init capture gives the lambda an
    // ordinary variable, since not every compiler lets a lambda capture a structured binding.
    std::erase_if(files->directories, [excluded = excluded](const auto& d) { return d.excluded == excluded; });
    for (const std::string& p : given->empty() && !excluded ? std::vector<std::string>{"C:\\"} : *given) {
      std::string why;
      std::optional<std::string> dos = SettingFolder(p, hostDir, mountpoint, &why);
      if (!dos) return UsageError(std::string(excluded ? "--exclude: " : "--protect: ") + why);
      files->directories.push_back({*dos, excluded});
    }
  }
  // The narrowing casts lose nothing because the range checks in AddStoreOptions bound each value:
  // the largest keepSeconds is exactly INT32_MAX, and 86400000 ms fits in 32 bits. When `whole` is
  // set, options left off the line bring the defaults of StoreOptions: 90 percent, 0 ms and 604800
  // s.
  if (whole || o.Given(StoreOptions::kQuota)) files->settings.quotaPercent = static_cast<int32_t>(o.quotaPercent);
  if (whole || o.Given(StoreOptions::kDelay)) files->settings.workDelayMs = static_cast<uint32_t>(o.delayMs);
  if (whole || o.Given(StoreOptions::kKeep)) files->settings.keepSeconds = static_cast<int32_t>(o.keepSeconds);
  return kExitOk;
}

// The buffer is zeroed and gethostname is told of one byte less, so even a cut-off name ends in a
// zero. A failed call or an empty name gives "localhost", so the result is never empty.
std::string HostMachineName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "localhost";
  return name;
}

// Also the validity check for PostgreSQL paths: one that does not parse is refused here, before
// any module is loaded. *resolved is meant for use only after kExitOk.
int ResolveStorePath(const std::string& store, const StoreOptions& o, std::string* resolved) {
  if (!control::IsPgStorePath(store)) {
    if (!o.machineName.empty()) return UsageError("--machine-name names the volume of a PostgreSQL store (pg:) only");
    *resolved = store;
    return kExitOk;
  }
  std::string why;
  std::optional<control::PgStorePath> p = control::ParsePgStorePath(store, &why);
  if (!p) return UsageError("the store " + control::RedactedPgStorePath(store) + ": " + why);
  // Only two different names clash: machine=alpha together with --machine-name alpha goes on,
  // while alpha with beta is refused.
  if (!p->machine.empty() && !o.machineName.empty() && p->machine != o.machineName)
    return UsageError("the store path names the machine " + p->machine + " and --machine-name " + o.machineName +
                      ": give one");
  *resolved = control::PgStorePathForMachine(store, o.machineName.empty() ? HostMachineName() : o.machineName);
  // Measured after the machine name has been put in, since that can push a path that fitted over
  // the bound: 259 bytes pass, 260 are refused.
  if (resolved->size() > 259)
    return UsageError("the store path is longer than the engine can name (259 bytes): " +
                      control::RedactedPgStorePath(*resolved) + "; name a service of pg_service.conf instead");
  return kExitOk;
}

// Refusals that need only the command line come first, then the search for the modules, and the
// write comes last. `files` starts empty and ApplyStoreOptions runs with `whole` set, so nothing
// is carried over from a store that exists already. The type is worked out from the resolved path.
int InitStore(const std::string& givenStore, const StoreOptions& o, const std::string& hostDir,
              const std::string& mountpoint, bool quiet) {
  std::string store;
  if (int r = ResolveStorePath(givenStore, o, &store); r != kExitOk) return r;
  cli::StoreFiles files;
  if (int r = ApplyStoreOptions(o, hostDir, mountpoint, true, &files); r != kExitOk) return r;
  std::string tried;
  std::optional<std::string> modules = ModuleDir(&tried);
  if (!modules)
    return LocalFailure(ERROR_FILE_NOT_FOUND,
                        "the provider modules are not found (tried " + tried + "; set VAULTIX_MODULE_DIR)");
  uint32_t type = StoreType(o.type, store);
  platform::Failure error;
  if (!cli::WriteStoreFiles(store, type, *modules, files, &error)) {
    // Some failures carry no Win32 code, such as a temporary folder that cannot be made. Replacing
    // the 0 keeps a failure from being reported with the code for success.
    return LocalFailure(error.code ? error.code : ERROR_INVALID_PARAMETER,
                        "store init " + ShownStore(store) + ": " + error.text);
  }
  // Comes before the JSON branch, so a quiet call prints nothing in either form and the caller's
  // own answer stands alone.
  if (quiet) return kExitOk;
  if (jsonOutput) {
    PrintJson({{"ok", true}, {"store", ShownStore(store)}, {"type", TypeWord(type)}, {"types", files.types}});
  } else {
    // An empty entry stands for files without an extension and is spelled out. No piece added here
    // is empty, so an empty typesText reliably marks the first entry.
    std::string typesText;
    for (const std::string& t : files.types)
      typesText += (typesText.empty() ? "" : ", ") + (t.empty() ? std::string("(no extension)") : t);
    std::cout << "initialised the "
              << (type == 1                       ? "directory"
                  : type == control::kPgStoreType ? "PostgreSQL"
                                                  : "volume")
              << " store " << ShownStore(store) << "\n"
              << "it protects files with the extensions " << typesText << "\n";
  }
  return kExitOk;
}

// An empty `seconds` means "off" from here on, both for WriteRetention and for the output. The
// age, the modules and the store's existence are checked in that order before anything is written.
int SetRetention(const std::string& store, const std::string& typeOption, const std::string& age) {
  std::optional<uint64_t> seconds;
  if (age != "off") {
    seconds = cli::ParseAge(age);
    if (!seconds)
      return UsageError("the longest age of deleted copies needs an age such as 90m, 12h or 30d (or off), not " + age);
  }
  std::string tried;
  std::optional<std::string> modules = ModuleDir(&tried);
  if (!modules) return LocalFailure(ERROR_FILE_NOT_FOUND, "the provider modules are not found (tried " + tried + ")");
  if (StoreMissing(store)) return LocalFailure(ERROR_PATH_NOT_FOUND, "there is no store " + store);
  platform::Failure error;
  if (!cli::WriteRetention(store, StoreType(typeOption, store), *modules, seconds, &error)) {
    return LocalFailure(error.code ? error.code : ERROR_INVALID_PARAMETER,
                        "store retention " + ShownStore(store) + ": " + error.text);
  }
  // With "off" the JSON value is null rather than 0, so a script can tell "no bound" from a bound
  // of zero seconds.
  if (jsonOutput) {
    PrintJson({{"ok", true},
               {"store", ShownStore(store)},
               {"maxDeletedAgeSeconds", seconds ? Json(*seconds) : Json(nullptr)}});
  } else {
    std::cout << (seconds ? "deleted copies of " + ShownStore(store) + " are kept at most " + std::to_string(*seconds) +
                                " s\n"
                          : "deleted copies of " + ShownStore(store) + " are kept without an age bound\n");
  }
  return kExitOk;
}

// Follows the same order as SetRetention: ages first, then modules, then the store. The quiet
// period is parsed even when `on` is false, so a caller that switches versions off must still pass
// a valid age.
int SetVersions(const std::string& store, const std::string& typeOption, bool on, const std::string& quiet,
                uint32_t keep, const std::string& maxAge) {
  daemon::VersionSetting setting;
  setting.on = on;
  std::optional<uint64_t> quietSeconds = cli::ParseAge(quiet);
  // 0xFFFFFFFF / 1000 is 4294967, so the longest period accepted is about 49 days. That many
  // seconds still fit in 32 bits when counted in milliseconds, and the cast below cannot cut the
  // value.
  if (!quietSeconds || *quietSeconds > 0xFFFFFFFFull / 1000)
    return UsageError("--quiet needs an age such as 30s, 10m or 1h, not " + quiet);
  setting.quietSeconds = static_cast<uint32_t>(*quietSeconds);
  setting.keep = keep;
  // Without --max-age the setting keeps the default that VersionSetting itself gives to
  // maxAgeSeconds.
  if (!maxAge.empty()) {
    std::optional<uint64_t> age = cli::ParseAge(maxAge);
    if (!age) return UsageError("--max-age needs an age such as 90m, 12h or 30d, not " + maxAge);
    setting.maxAgeSeconds = *age;
  }
  std::string tried;
  std::optional<std::string> modules = ModuleDir(&tried);
  if (!modules) return LocalFailure(ERROR_FILE_NOT_FOUND, "the provider modules are not found (tried " + tried + ")");
  if (StoreMissing(store)) return LocalFailure(ERROR_PATH_NOT_FOUND, "there is no store " + store);
  platform::Failure error;
  if (!cli::WriteVersionSetting(store, StoreType(typeOption, store), *modules, setting, &error)) {
    return LocalFailure(error.code ? error.code : ERROR_INVALID_PARAMETER,
                        "store versions " + ShownStore(store) + ": " + error.text);
  }
  if (jsonOutput) {
    PrintJson({{"ok", true},
               {"store", ShownStore(store)},
               {"versions", on},
               {"quietSeconds", setting.quietSeconds},
               {"keep", setting.keep},
               {"maxAgeSeconds", setting.maxAgeSeconds}});
  } else if (on) {
    std::cout << "files in " << ShownStore(store) << " keep versions of in-place edits (a new one after "
              << setting.quietSeconds << " s without a change); the daemon applies it when it attaches the store\n";
  } else {
    std::cout << "files in " << ShownStore(store) << " keep no versions of in-place edits from the next attach on\n";
  }
  return kExitOk;
}

// Reads through ReadStoreFiles, so a store with a damaged record is reported as a failure and no
// part of its settings is shown.
int ShowStore(const std::string& store, const std::string& typeOption) {
  std::string tried;
  std::optional<std::string> modules = ModuleDir(&tried);
  if (!modules) return LocalFailure(ERROR_FILE_NOT_FOUND, "the provider modules are not found (tried " + tried + ")");
  uint32_t type = StoreType(typeOption, store);
  cli::StoreFiles files;
  platform::Failure error;
  if (StoreMissing(store)) return LocalFailure(ERROR_PATH_NOT_FOUND, "there is no store " + store);
  if (!cli::ReadStoreFiles(store, type, *modules, &files, &error)) {
    return LocalFailure(error.code ? error.code : ERROR_INVALID_PARAMETER,
                        "store show " + ShownStore(store) + ": " + error.text);
  }
  Json protect = Json::array(), exclude = Json::array();
  // The store keeps both kinds of folder in one list with a flag; the JSON form splits them, while
  // the text form below keeps the stored order.
  for (const auto& d : files.directories) (d.excluded ? exclude : protect).push_back(d.path);
  Json out{{"ok", true},
           {"store", ShownStore(store)},
           {"type", TypeWord(type)},
           {"quotaPercent", files.settings.quotaPercent},
           {"delayMs", files.settings.workDelayMs},
           {"keepSeconds", files.settings.keepSeconds},
           {"inUse", (files.settings.flags & store_config::kConfigInUse) != 0},
           {"types", files.types},
           {"protect", protect},
           {"exclude", exclude}};
  if (jsonOutput) {
    PrintJson(out);
    return kExitOk;
  }
  std::cout << "store        " << out["store"].get<std::string>() << " (" << out["type"].get<std::string>() << ")\n"
            << "quota        " << files.settings.quotaPercent << "%\n"
            << "work delay   " << files.settings.workDelayMs << " ms\n"
            << "keep         " << files.settings.keepSeconds << " s\n"
            << "in use       " << (out["inUse"].get<bool>() ? "yes (left while copies were changing)" : "no") << "\n"
            << "types        ";
  // An entry for files without an extension prints as nothing between the commas: the types doc
  // and '' show as "doc,".
  for (size_t i = 0; i < files.types.size(); ++i) std::cout << (i ? "," : "") << files.types[i];
  std::cout << "\n";
  for (const auto& d : files.directories)
    std::cout << (d.excluded ? "exclude      " : "protect      ") << d.path << "\n";
  return kExitOk;
}

// The age is parsed ahead of InitStore because that call already writes: a bad age found
// afterwards would leave a new store without the bound that was asked for.
int StoreInit(const std::string& store, const StoreOptions& o, const std::string& maxDeletedAge) {
  if (!maxDeletedAge.empty() && !ParseAge(maxDeletedAge))
    return UsageError("--max-deleted-age needs an age such as 90m, 12h or 30d");
  int exit = InitStore(store, o);
  return exit != kExitOk || maxDeletedAge.empty() ? exit : SetRetention(store, o.type, maxDeletedAge);
}

int StoreRetention(const std::string& machine, const std::string& store, const std::string& typeOption,
                   const std::string& age) {
  // A store the daemon has attached is held by its engine: the daemon
  // writes the setting through that hold; any other store is written here.
  Json ping;
  std::string unreachable;
  std::optional<uint64_t> seconds = ParseAge(age);
  // A daemon that does not answer is a normal case here, so its error text is dropped and the
  // store's files are used. An age that does not parse skips the daemon too, and SetRetention at
  // the end reports it.
  if ((seconds || age == "off") && control::CallDaemon(machine, {{"op", "ping"}}, &ping, &unreachable) &&
      ping.value("ok", false)) {
    // A PostgreSQL path is sent as it stands, while a host path is translated with the help of the
    // ping's answer. One that has no DOS form for the machine goes to the file route.
    std::optional<std::string> dos =
        control::IsPgStorePath(store) ? std::optional<std::string>(store) : ToDos(ping, store);
    if (dos) {
      Json set;
      if (!Ask(machine, {{"op", "retention"}, {"store", *dos}, {"seconds", seconds ? Json(*seconds) : Json(nullptr)}},
               &set)) {
        // The daemon answered the ping a moment ago, so its engine may well hold the store. The
        // command ends here and does not go on to the files.
        return kExitUnreachable;
      }
      if (set.value("ok", false)) {
        if (jsonOutput)
          PrintJson(set);
        else
          std::cout << "deleted copies of " << set["path"].get<std::string>() << " are kept "
                    << (seconds ? "at most " + std::to_string(*seconds) + " s" : std::string("without an age bound"))
                    << "\n";
        return kExitOk;
      }
      // ERROR_INVALID_HANDLE is taken to mean that the daemon does not have this store attached,
      // and only then are the files tried. Any other refusal is final.
      if (set.value("code", 0u) != ERROR_INVALID_HANDLE) return Refused(set);
    }
  }
  return SetRetention(store, typeOption, age);
}

// Works out the path under which the engine will know the store, looks for it among the attached
// volumes, then sends the request. The look-up serves the message only: another attach can slip in
// between, and then the engine's own refusal is what the user sees.
int Attach(const std::string& machine, const std::string& attachPath, const std::string& attachType,
           uint32_t attachParameter) {
  std::string dos;
  if (control::IsPgStorePath(attachPath)) {
    // Default options carry no machine name, so a path without machine= gets the host name. Given
    // must not be called on such an object, as its settings vector is empty.
    if (int r = ResolveStorePath(attachPath, StoreOptions(), &dos); r != kExitOk) return r;
  } else if (int r = DosPathOnDrive(machine, attachPath, " is neither a DOS path nor on a drive of the machine", &dos);
             r != kExitOk) {
    return r;
  }
  // The engine refuses a second attach of a store with a bare "access
  // denied": say what it is.
  Json listed;
  if (!Ask(machine, {{"op", "list"}}, &listed)) return kExitUnreachable;
  for (const Json& v : listed.value("volumes", Json::array())) {
    std::string attached = v.value("path", std::string());
    // DOS names do not depend on case, so C:\Store and c:\STORE count as the same. The sizes are
    // compared first because this form of std::equal would read past the end of a shorter `dos`.
    if (attached.size() == dos.size() && std::equal(attached.begin(), attached.end(), dos.begin(), [](char a, char b) {
          return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
        })) {
      return LocalFailure(ERROR_ALREADY_EXISTS,
                          "the store " + dos + " is attached already, as volume " + v["handle"].dump());
    }
  }
  // A DOS path names something on the machine's drives, so the type is taken from the option
  // alone: "vol" gives 2, and anything else, no option included, gives 1.
  uint32_t type = control::IsDosPath(attachPath) ? (attachType == "vol" ? 2 : 1) : StoreType(attachType, attachPath);
  // The path decides for PostgreSQL, whatever --type says.
  if (control::IsPgStorePath(attachPath)) type = control::kPgStoreType;
  return Run(machine, {{"op", "attach"}, {"path", dos}, {"type", type}, {"parameter", attachParameter}},
             [](const Json& r) {
               std::cout << "attached " << r["path"].get<std::string>() << " as volume " << r["handle"] << "\n";
             });
}

// StoreNamed tells through isHandle whether the word is a volume's handle or a path, and the
// request carries it under the one matching key. No result is treated as a daemon that cannot be
// reached.
int Detach(const std::string& machine, const std::string& detachWhat) {
  Json request{{"op", "detach"}};
  bool isHandle = false;
  std::optional<Json> store = StoreNamed(machine, detachWhat, &isHandle);
  if (!store) return kExitUnreachable;
  request[isHandle ? "handle" : "path"] = *store;
  return Run(machine, request, [](const Json& r) { std::cout << "detached volume " << r["handle"] << "\n"; });
}

// "list" is served first because it is the one action that takes no path.
int Exclude(const std::string& machine, const std::string& excludeAction, const std::string& excludePath) {
  if (excludeAction == "list") {
    return Run(machine, {{"op", "exclude-list"}}, [](const Json& r) {
      for (const Json& p : r["paths"]) std::cout << p.get<std::string>() << "\n";
      if (r["paths"].empty()) std::cout << "no exclusion\n";
    });
  }
  if (excludePath.empty()) return UsageError("exclude " + excludeAction + " needs a PATH");
  std::string path;
  if (int r =
          DosPathOnDrive(machine, excludePath, " is neither a DOS path nor on a drive or mount of the machine", &path);
      r != kExitOk) {
    return r;
  }
  // Every word other than "add" becomes a removal here, so the caller has to limit the action to
  // add, remove and list.
  return Run(machine, {{"op", excludeAction == "add" ? "exclude-add" : "exclude-remove"}, {"path", path}},
             [&](const Json&) {
               std::cout << (excludeAction == "add" ? "excluded " : "no longer excluded: ") << path << "\n";
             });
}

}  // namespace vaultix::cli
