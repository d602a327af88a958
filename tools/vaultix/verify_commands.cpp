/*
 * Asks the daemon to check or repair store copies and turns its answers into text, or JSON when
 * jsonOutput is set, and an exit code; no file is compared here. Verify may first poll the status
 * until the machine is quiet, then sends one long request and prints its findings. Resync gathers
 * its whole list of files first, then sends it in batches and adds up the answers. The wait and
 * the progress shown after a mount both read the status answer, with BaselinesFinished deciding
 * the end and BaselineText giving the words.
 */
#include "tools/vaultix/verify_commands.h"

#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <thread>

#include "tools/control/paths.h"
#include "tools/vaultix/command_context.h"
#include "tools/vaultix/daemon_progress.h"
#include "tools/vaultix/progress.h"

namespace vaultix::cli {

using control::Json;

// Missing counts read as zero and missing names as empty text, so a sparse answer still gives a
// line. The queued count and the error appear only when there is something to tell.
std::string BaselineText(const Json& b) {
  std::string text = "baseline of " + b.value("store", std::string()) + ": " + b.value("state", std::string()) + ", " +
                     std::to_string(b.value("checked", uint64_t{0})) + "/" +
                     std::to_string(b.value("total", uint64_t{0})) + " files checked, " +
                     std::to_string(b.value("made", uint64_t{0})) + " copies made";
  if (b.value("queued", uint64_t{0}) != 0) text += ", " + std::to_string(b["queued"].get<uint64_t>()) + " left queued";
  if (b.contains("error")) text += " (" + b["error"].get<std::string>() + ")";
  return text;
}

namespace {

// Any state but running and waiting counts as finished, whatever its name, so a baseline that
// stopped early does not hold up the callers. A status without baselines is finished too.
bool BaselinesFinished(const Json& status) {
  for (const Json& b : status.value("baseline", Json::array())) {
    std::string state = b.value("state", std::string());
    if (state == "running" || state == "waiting") return false;
  }
  return true;
}

// Waits until no work is queued and every baseline has finished, at most
// `seconds`, showing progress on a terminal. False when it gave up.
bool WaitForQuiet(const std::string& machine, double seconds) {
  // The steady clock keeps a change of the system's time from stretching or cutting the wait.
  // Fractions count to the millisecond: 2.5 seconds become 2500.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  cli::Progress progress(cli::Progress::ModeFor(jsonOutput));
  for (;;) {
    Json status;
    std::string error;
    // A daemon that cannot be reached or refuses the status ends the wait at once, with the same
    // answer as a timeout. Verify then still sends its own request, which meets the failure itself
    // if it lasts.
    if (!control::CallDaemon(machine, {{"op", "status"}}, &status, &error) || !status.value("ok", false)) return false;
    // The status also carries an idle count, which is left out of this sum.
    uint64_t queued = status["queued"].value("ready", 0u) + status["queued"].value("waiting", 0u);
    bool done = queued == 0 && BaselinesFinished(status);
    std::string line = "waiting: " + std::to_string(queued) + " items of work queued";
    for (const Json& b : status.value("baseline", Json::array())) line += "; " + BaselineText(b);
    progress.Show(line);
    // The time is looked at after the status, so even a tiny limit gets one poll, and work found
    // finished on the last poll still counts as done.
    if (done || std::chrono::steady_clock::now() >= until) return done;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace

int Verify(const std::string& machine, double waitSeconds) {
  bool gaveUp = false;
  // Giving up does not stop the check; it is only remembered for the output.
  if (waitSeconds >= 0) gaveUp = !WaitForQuiet(machine, waitSeconds == 0 ? 600 : waitSeconds);
  Json response;
  {
    // The check streams every protected file and its copy: its counts are
    // shown while the one request runs.
    cli::Progress progress(cli::Progress::ModeFor(jsonOutput));
    const bool bar = progress.mode() == cli::Progress::Mode::kTerminal;
    auto show = [&](const Json& work) {
      const cli::WorkCounts counts = cli::CountsOfWork(work);
      // Zero files without a complete total means the daemon is still listing. Zero with a
      // complete total means there is nothing to check, and gets the ordinary line.
      progress.Show(counts.filesTotal == 0 && !counts.totalComplete
                        ? "verify: listing the protected files"
                        : cli::WorkLine("verify", counts, "files", "checked", bar));
    };
    if (!AskShowingProgress(machine, {{"op", "verify"}}, &response, show)) return kExitUnreachable;
  }
  if (!response.value("ok", false)) return Refused(response);
  bool drift = response.value("drift", false);
  const uint32_t unprotectable = response.value("namesNotProtectable", 0u);
  const uint32_t behind = response.value("copiesBehind", 0u);
  // The daemon sends null here when the engine's record cannot be read. That becomes an empty
  // list, which prints nothing and leaves the exit code alone.
  const Json heldBack = response.value("heldBack", Json()).is_object() ? response["heldBack"]["files"] : Json::array();
  if (jsonOutput) {
    if (waitSeconds >= 0) response["waitGaveUp"] = gaveUp;
    PrintJson(response);
  } else {
    for (const Json& p : response["problems"]) {
      std::cout << p["kind"].get<std::string>() << "\t" << control::ReadableDrivePath(p["path"].get<std::string>());
      // The element is const, so operator[] needs the key to be present: a problem without a store
      // must carry null, and the test is for the type.
      if (p["store"].is_string()) std::cout << " in " << p["store"].get<std::string>();
      std::cout << ": " << p["detail"].get<std::string>() << "\n";
    }
    for (const Json& n : response.value("notProtectable", Json::array())) {
      std::cout << "not-protectable\t" << control::ReadableDrivePath(n["path"].get<std::string>()) << ": "
                << n["reason"].get<std::string>() << "; the file has no store copy\n";
    }
    for (const Json& f : heldBack) {
      std::cout << "held-back\t" << control::ReadableDrivePath(f["path"].get<std::string>())
                << ": held back by the scanner"
                << (f["signature"].is_string() ? " (signature " + f["signature"].get<std::string>() + ")" : "")
                << "; the file has no store copy\n";
    }
    for (const Json& store : response.value("stores", Json::array())) {
      for (const Json& f : store.value("findings", Json::array())) {
        std::cout << f["kind"].get<std::string>() << "\t" << store["store"].get<std::string>() << ": "
                  << f["detail"].get<std::string>() << "\n";
      }
      // A store without this field counts as checked; only an explicit false gives the line.
      if (!store.value("checked", true)) {
        std::cout << "unchecked\t" << store["store"].get<std::string>()
                  << ": its files are not checked while it is absent\n";
      }
    }
    for (const Json& b : response.value("behind", Json::array())) {
      std::cout << "behind\t" << b["store"].get<std::string>() << ": " << b["copies"]
                << " store copies behind their live files or missing; the store refuses them ("
                << b["lastErrorName"].get<std::string>() << ": " << b["lastErrorMessage"].get<std::string>()
                << "); see the daemon's log for the files\n";
    }
    uint64_t files = response.value("protectedFiles", uint64_t{0}), equal = response.value("equal", uint64_t{0});
    // With 10 protected files and 9 equal, the sentence says that not every file has an equal
    // copy, even if no drift was reported and no store is behind.
    std::cout << files << " protected files, " << equal << " with an equal store copy; " << response["checked"]
              << " store copies checked: "
              << (drift || behind != 0 || equal != files ? "not every protected file has an equal copy"
                                                         : "all equal to their live files");
    std::cout << "\n";
    if (response.value("baselinePending", uint64_t{0}) != 0) {
      std::cout << response["baselinePending"]
                << " files wait for the baseline (it runs in the background; verify --wait waits for it)\n";
    }
    if (response.value("pendingWork", 0u) != 0) {
      std::cout << response["pendingWork"] << " items of work still queued\n";
    }
    if (gaveUp) std::cout << "the work or the baseline had not finished when --wait gave up\n";
    if (unprotectable != 0) {
      std::cout << unprotectable << " names could not be protected";
      size_t listed = response.value("notProtectable", Json::array()).size();
      // The list can be shorter than the count: with 70 names counted and 64 sent, this says that
      // the last 64 are listed.
      if (listed < unprotectable) std::cout << " (the last " << listed << " are listed; the daemon's log has them all)";
      std::cout << "\n";
    }
    if (behind != 0) std::cout << behind << " store copies are behind: the store refuses their work\n";
  }
  // Names not protectable and held-back files give the drift code as well, though the summary
  // sentence does not weigh them. A wait that gave up does not change the code by itself.
  return drift || unprotectable != 0 || behind != 0 || !heldBack.empty() ? kExitDrift : kExitOk;
}

// Files per resync request: progress is shown between them.
constexpr size_t kResyncBatch = 32;

int Resync(const std::string& machine, const std::vector<std::string>& paths) {
  Json ping;
  if (!Ask(machine, {{"op", "ping"}}, &ping)) return kExitUnreachable;
  // The protected files to go through: all, or those at or below each PATH.
  std::vector<std::string> files;
  std::vector<std::string> unders;
  for (const std::string& p : paths) {
    std::string why;
    // All paths are translated before the first resync request, so one bad path ends the command
    // with nothing repaired.
    std::optional<std::string> dos = ToDos(ping, p, &why);
    if (!dos)
      return UsageError(p +
                        (why.empty() ? " is neither a DOS path nor on a drive or mount of the machine" : ": " + why));
    unders.push_back(*dos);
  }
  // The empty entry stands for everything: the request below then goes out without "under".
  if (unders.empty()) unders.push_back("");
  for (const std::string& under : unders) {
    Json listed;
    Json request{{"op", "protected"}};
    if (!under.empty()) request["under"] = under;
    if (!Ask(machine, request, &listed)) return kExitUnreachable;
    if (!listed.value("ok", false)) return Refused(listed);
    size_t before = files.size();
    // Nothing removes duplicates, so a file below two overlapping paths is listed, sent and
    // counted twice.
    for (const Json& f : listed["files"]) files.push_back(f["path"].get<std::string>());
    // A path given that is no protected file still gets its answer.
    if (!under.empty() && files.size() == before) files.push_back(under);
  }
  Json results = Json::array();
  uint64_t repaired = 0, differing = 0, checked = 0;
  cli::Progress progress(cli::Progress::ModeFor(jsonOutput));
  // 70 files go out as batches of 32, 32 and 6; with no files, no request is sent.
  for (size_t at = 0; at < files.size(); at += kResyncBatch) {
    Json batch = Json::array();
    for (size_t i = at; i < files.size() && i < at + kResyncBatch; ++i) batch.push_back(files[i]);
    Json response;
    if (!Ask(machine, {{"op", "resync"}, {"paths", batch}}, &response)) return kExitUnreachable;
    // A refusal part way ends the command without printing the results gathered so far, but
    // repairs made by earlier batches stay made.
    if (!response.value("ok", false)) return Refused(response);
    for (const Json& r : response["results"]) results.push_back(r);
    repaired += response.value("repaired", uint64_t{0});
    differing += response.value("differing", uint64_t{0});
    checked += batch.size();
    progress.Show("resync: " + std::to_string(checked) + "/" + std::to_string(files.size()) + " files checked, " +
                  std::to_string(repaired) + " copies repaired");
  }
  progress.Finish();
  if (jsonOutput) {
    PrintJson({{"ok", true},
               {"results", results},
               {"files", files.size()},
               {"repaired", repaired},
               {"differing", differing}});
  } else {
    for (const Json& r : results) {
      // Copies that were equal from the start are left out of the text, but still count among the
      // files checked; the JSON answer holds them all.
      if (r["before"] == "equal") continue;
      std::cout << (r["after"] == "equal" ? "repaired\t" : "differs\t")
                << control::ReadableDrivePath(r["path"].get<std::string>());
      if (r["store"].is_string()) std::cout << " in " << r["store"].get<std::string>();
      std::cout << ": was " << r["before"].get<std::string>();
      if (r["after"] != "equal")
        std::cout << ", now " << r["after"].get<std::string>() << " (" << r.value("detail", std::string()) << ")";
      std::cout << "\n";
    }
    std::cout << files.size() << " files checked, " << repaired << " copies repaired, "
              << (differing == 0 ? "all equal to their live files" : std::to_string(differing) + " still differ")
              << "\n";
  }
  // Repaired copies alone still give success; only those that differ after the attempt change the
  // code.
  return differing == 0 ? kExitOk : kExitDrift;
}

void ShowBaselineUntilDone(const std::string& machine) {
  // The terminal mode is set without asking ModeFor, so the caller must have made sure of a
  // terminal.
  cli::Progress progress(cli::Progress::Mode::kTerminal);
  for (;;) {
    Json status;
    std::string error;
    if (!control::CallDaemon(machine, {{"op", "status"}}, &status, &error) || !status.value("ok", false)) break;
    std::string line;
    for (const Json& b : status.value("baseline", Json::array())) line += (line.empty() ? "" : "; ") + BaselineText(b);
    // The line is shown before the test for the end, so the final counts are seen. It covers the
    // baselines of all stores in the status.
    if (!line.empty()) progress.Show(line);
    if (BaselinesFinished(status)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace vaultix::cli
