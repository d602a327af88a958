#include "tools/vaultix/restore_commands.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>

#include "tools/control/paths.h"
#include "tools/vaultix/command_context.h"
#include "tools/vaultix/progress.h"

namespace vaultix::cli {

namespace fs = std::filesystem;
using control::Json;

int Where(const std::string& machine, const std::string& path) {
  std::string dos;
  if (int r = DosPathOnDrive(machine, path, " is neither a DOS path nor on a drive or mount of the machine", &dos);
      r != kExitOk) {
    return r;
  }
  return Run(machine, {{"op", "where"}, {"path", dos}}, [&](const Json& r) {
    if (r["copies"].empty()) {
      std::cout << control::ReadableDrivePath(dos) << ": no stored copy\n";
      return;
    }
    for (const Json& c : r["copies"]) {
      std::cout << (c["deleted"].get<bool>() ? "deleted " : "live    ") << c["store"].get<std::string>() << " (volume "
                << c["handle"] << ")\t" << control::ReadableDrivePath(c["name"].get<std::string>()) << "\t" << c["size"]
                << " bytes\t" << FileTimeText(c["stampUnix"]) << "\n";
    }
  });
}

namespace {

// The update marker on a store copy: the copy is being brought up to date
// and is not whole yet (its work is pending, or its store refuses it).
constexpr uint32_t kUpdateMarker = 0x80;

// The copy to restore among `copies` (all of one file, as `where` lists
// them): the latest of the kind asked for, the live copy or the newest
// deleted one (the unnumbered DELETED\ name), from the first store whose
// copy is whole; a copy still marked as being updated may hold older bytes
// in places, so it is given back only when asked for. Null with *failure.
const Json* PickCopy(const Json& copies, bool deleted, bool evenIfBehind, Json* failure) {
  const Json* copy = nullptr;
  const Json* behind = nullptr;
  for (const Json& c : copies) {
    if (c["deleted"].get<bool>() != deleted) continue;
    bool marked = (c.value("attributes", 0u) & kUpdateMarker) != 0;
    if (!marked && copy == nullptr) copy = &c;
    if (marked && behind == nullptr) behind = &c;
  }
  if (copy == nullptr && behind != nullptr) {
    if (evenIfBehind) return behind;
    *failure = control::Failure(ERROR_NOT_READY,
                                "the store copy in " + (*behind)["store"].get<std::string>() +
                                    " is behind its live file (its update is pending, or the store refuses it: see "
                                    "vaultix status); wait until it has caught up, or give --even-if-behind to restore "
                                    "what it holds");
    return nullptr;
  }
  if (copy == nullptr) {
    *failure = control::Failure(ERROR_FILE_NOT_FOUND,
                                std::string("no ") + (deleted ? "deleted" : "live") + " copy in any store");
  }
  return copy;
}

// One file of a restore: what the user named, its DOS path, its copies,
// where it goes and (for a tree) the folder below which missing folders
// are made; or why it cannot be restored.
struct RestoreJob {
  std::string path;
  std::string dos;
  Json copies = Json::array();
  std::string destination;
  std::string folders;
  Json failure;
};

// The DOS path `relative` ('\'-separated, below a restored folder) put
// under the destination folder `to`, a DOS or a host one.
std::string UnderDestination(const std::string& to, const std::string& relative) {
  if (control::IsDosPath(to)) return (to.back() == '\\' ? to : to + "\\") + relative;
  std::string host = control::ReadableDrivePath(relative);
  for (char& c : host) c = c == '\\' ? '/' : c;
  return control::AbsoluteHostPath(to) + "/" + host;
}

}  // namespace

int Restore(const std::string& machine, const RestoreRequest& asked) {
  const std::vector<std::string>& paths = asked.paths;
  const bool deleted = asked.deleted;
  const std::string& to = asked.to;
  const bool overwrite = asked.overwrite;
  const bool evenIfBehind = asked.evenIfBehind;
  const bool recursive = asked.recursive;
  Json ping;
  if (!Ask(machine, {{"op", "ping"}}, &ping)) return kExitUnreachable;
  bool toDirectory =
      !to.empty() && (paths.size() > 1 || fs::is_directory(to) || (!control::IsDosPath(to) && to.back() == '/'));
  std::vector<RestoreJob> jobs;
  for (const std::string& path : paths) {
    RestoreJob job;
    job.path = path;
    std::optional<std::string> dos = ToDos(ping, path);
    if (!dos) {
      job.failure =
          control::Failure(ERROR_INVALID_PARAMETER, "neither a DOS path nor on a drive or mount of the machine");
      jobs.push_back(job);
      continue;
    }
    job.dos = *dos;
    if (!recursive) {
      Json where;
      if (!Ask(machine, {{"op", "where"}, {"path", *dos}}, &where)) return kExitUnreachable;
      if (!where.value("ok", false)) {
        job.failure = where;
      } else {
        job.copies = where["copies"];
        std::string base = dos->substr(dos->find_last_of('\\') + 1);
        if (to.empty()) {
          job.destination = *dos;
        } else if (toDirectory) {
          job.destination = control::IsDosPath(to) ? (to.back() == '\\' ? to : to + "\\") + base
                                                   : control::AbsoluteHostPath(to) + "/" + base;
        } else {
          job.destination = control::IsDosPath(to) ? to : control::AbsoluteHostPath(to);
        }
      }
      jobs.push_back(job);
      continue;
    }
    // A tree: every file below the folder with a copy of the kind asked
    // for, each put at the same place below the destination folder (the
    // folder itself, or --to), whose missing subfolders are made.
    std::string folder = dos->size() > 3 && dos->back() == '\\' ? dos->substr(0, dos->size() - 1) : *dos;
    Json listed;
    if (!Ask(machine, {{"op", "copies"}, {"path", folder}, {"deleted", deleted}}, &listed)) return kExitUnreachable;
    if (!listed.value("ok", false)) {
      job.failure = listed;
      jobs.push_back(job);
      continue;
    }
    std::vector<RestoreJob> files;
    for (const Json& c : listed["copies"]) {
      std::string file = c["path"];
      auto same = std::find_if(files.begin(), files.end(), [&](const RestoreJob& j) { return j.dos == file; });
      if (same == files.end()) {
        RestoreJob f;
        f.dos = file;
        f.path = control::ReadableDrivePath(file);
        std::string relative = file.substr(folder.size() + (folder.back() == '\\' ? 0 : 1));
        f.destination = to.empty() ? file : UnderDestination(to, relative);
        f.folders = to.empty() ? folder : control::IsDosPath(to) ? to : control::AbsoluteHostPath(to);
        files.push_back(f);
        same = files.end() - 1;
      }
      same->copies.push_back(c);
    }
    if (files.empty()) {
      job.failure = control::Failure(ERROR_FILE_NOT_FOUND, std::string("no ") + (deleted ? "deleted" : "live") +
                                                               " copy of a file below " + folder + " in any store");
      jobs.push_back(job);
    }
    for (RestoreJob& f : files) jobs.push_back(std::move(f));
  }

  Json results = Json::array();
  std::vector<std::string> refusals;  // a tree's, told at the end
  size_t done = 0, restoredCount = 0;
  int exit = kExitOk;
  Json firstError;  // the first refusal, the error of the whole command
  cli::Progress progress(recursive ? cli::Progress::ModeFor(jsonOutput) : cli::Progress::Mode::kSilent);
  const bool bar = progress.mode() == cli::Progress::Mode::kTerminal;
  // The bytes to restore: each file's copy as the loop below picks it.
  cli::WorkCounts counts;
  counts.filesTotal = jobs.size();
  for (const RestoreJob& job : jobs) {
    Json ignored;
    const Json* copy = job.failure.is_null() ? PickCopy(job.copies, deleted, evenIfBehind, &ignored) : nullptr;
    if (copy != nullptr) counts.bytesTotal += copy->value("size", uint64_t{0});
  }
  for (RestoreJob& job : jobs) {
    Json result{{"path", job.path}};
    auto fail = [&](const Json& response) {
      result["ok"] = false;
      result["error"] = cli::ErrorOfAnswer(response);
      if (firstError.is_null()) firstError = result["error"];
      exit = kExitRefused;
      std::string line = job.path + ": " + cli::ErrorLine(result["error"]);
      if (recursive) {
        refusals.push_back(line);
      } else if (!jsonOutput) {
        std::cerr << "vaultix: " << line << "\n";
      }
    };
    const Json* copy = nullptr;
    if (job.failure.is_null()) copy = PickCopy(job.copies, deleted, evenIfBehind, &job.failure);
    if (copy == nullptr) {
      fail(job.failure);
    } else {
      Json request{{"op", "restore"},
                   {"handle", (*copy)["handle"]},
                   {"entry", (*copy)["name"]},
                   {"destination", job.destination},
                   {"overwrite", overwrite}};
      if (!job.folders.empty()) request["folders"] = job.folders;
      Json restored;
      if (!Ask(machine, request, &restored)) return kExitUnreachable;
      if (!restored.value("ok", false)) {
        fail(restored);
      } else {
        ++restoredCount;
        counts.bytes += (*copy).value("size", uint64_t{0});
        result["ok"] = true;
        result["destination"] = job.destination;
        result["store"] = (*copy)["store"];
        result["entry"] = (*copy)["name"];
        if (!jsonOutput && !recursive) {
          std::cout << "restored " << job.dos << " from " << (*copy)["store"].get<std::string>() << " to "
                    << job.destination << "\n";
        }
      }
    }
    results.push_back(result);
    ++done;
    counts.files = done;
    progress.Show(cli::WorkLine("restoring", counts, "files", "restored", bar) + " (" + std::to_string(restoredCount) +
                  " restored)");
  }
  progress.Finish();
  if (recursive && !jsonOutput) {
    for (const std::string& line : refusals) std::cerr << "vaultix: not restored: " << line << "\n";
    std::cout << "restored " << restoredCount << " of " << jobs.size() << " files"
              << (refusals.empty() ? "" : ", " + std::to_string(refusals.size()) + " not restored (listed above)")
              << "\n";
  }
  if (jsonOutput) {
    Json out{{"ok", exit == kExitOk}, {"results", results}};
    if (exit != kExitOk) {
      const size_t failed = jobs.size() - restoredCount;
      Json error = firstError;
      error["detail"] =
          std::to_string(failed) + " of " + std::to_string(jobs.size()) +
          " files not restored (each result says why); the first: " + firstError.value("detail", std::string());
      out["error"] = error;
    }
    PrintJson(out);
  }
  return exit;
}

int Deleted(const std::string& machine, const std::string& deletedStore) {
  Json request{{"op", "deleted"}};
  if (!deletedStore.empty()) {
    bool isHandle = false;
    std::optional<Json> store = StoreNamed(machine, deletedStore, &isHandle);
    if (!store) return kExitUnreachable;
    request["store"] = *store;
  }
  return Run(machine, request, [](const Json& r) {
    for (const Json& s : r["stores"]) {
      std::cout << s["path"].get<std::string>() << " (volume " << s["handle"] << "): " << s["entries"].size()
                << " deleted cop" << (s["entries"].size() == 1 ? "y" : "ies") << "\n";
      for (const Json& e : s["entries"]) {
        std::cout << "  " << control::ReadableDrivePath(e["path"].get<std::string>()) << "\t" << e["size"]
                  << " bytes\tdeleted " << FileTimeText(e["stampUnix"]) << "\tpurge limit "
                  << FileTimeText(e["purgeLimitUnix"]) << "\t"
                  << control::ReadableDrivePath(e["name"].get<std::string>()) << "\n";
      }
    }
  });
}

}  // namespace vaultix::cli
