/*
 * Asks a machine's daemon for its state and prints the answers as text. Each command gives Run a
 * request object with an "op" and a function that prints the answer; Status also takes the answer
 * back to choose its exit code. The printers treat many fields as optional: a missing figure is
 * shown as unknown with the daemon's reason rather than as zero, and an absent section is mostly
 * left out.
 */
#include "tools/vaultix/status_commands.h"

#include <iostream>

#include "tools/control/paths.h"
#include "tools/vaultix/command_context.h"
#include "tools/vaultix/verify_commands.h"

namespace vaultix::cli {

using control::Json;

namespace {

std::string TypeText(const Json& v) { return v.value("typeName", std::string("?")); }

// A figure of an answer's object as text by `show`, or, when the daemon
// could not read it, "unknown: <why>" from the object's "unknown" list.
template <typename Show>
std::string FigureText(const Json& object, const char* name, Show show) {
  // Only a number counts as a known figure. A null or missing one falls through to the "unknown"
  // object, which maps the figure's name to the reason: {"unknown": {"usedKB": "no access"}}
  // prints "unknown: no access".
  auto it = object.find(name);
  if (it != object.end() && it->is_number()) return show(*it);
  auto unknown = object.find("unknown");
  if (unknown != object.end() && unknown->is_object() && unknown->contains(name)) {
    return "unknown: " + (*unknown)[name].get<std::string>();
  }
  return "unknown: the daemon did not say";
}
std::string FigureText(const Json& object, const char* name) {
  return FigureText(object, name, [](const Json& v) { return v.dump(); });
}
// The figure has to be a byte count that is not negative, since it is read as an unsigned 64-bit
// number before it is formatted.
std::string BytesFigure(const Json& object, const char* name) {
  return FigureText(object, name, [](const Json& v) { return control::BytesText(v.get<uint64_t>()); });
}

// A health facet {state, why?} in a word or with its why.
std::string FacetText(const Json& facet, const char* okText) {
  // A facet without a state counts as "unknown", so an empty object prints as "no (unknown): the
  // daemon did not say why" and never as the good text.
  std::string state = facet.value("state", std::string("unknown"));
  if (state == "ok") return okText;
  return "no (" + state + "): " + facet.value("why", std::string("the daemon did not say why"));
}

// A PostgreSQL store's server: where, the connection, the replication lag.
void PrintPgServer(const Json& pg) {
  // The empty object as default matters: value() may only be called on an object, and the lookups
  // below rely on that.
  const Json connection = pg.value("connection", Json::object());
  const Json replication = pg.value("replication", Json::object());
  std::cout << "  server     " << pg.value("server", std::string("?")) << ", database "
            << pg.value("database", std::string("?")) << "\n"
            << "  connection "
            << (connection.value("state", std::string()) == "connected"
                    ? "connected (" + pg.value("role", std::string("?")) + ", PostgreSQL " +
                          pg.value("serverVersion", std::string("?")) + ")"
                    : "failed: " + connection.value("why", std::string("the daemon did not say why")))
            << "\n";
  const Json engine = pg.value("engineConnections", Json::object());
  // The line is left out unless both numbers are there, as one without the other would say nothing
  // about how many connections are down.
  if (engine.contains("held") && engine.contains("connected")) {
    std::cout << "  engine     " << engine["connected"] << " of " << engine["held"] << " store connections up, "
              << engine.value("reconnects", 0u) << " made again since the start\n";
  }
  std::cout << "  lag        ";
  std::string lag;
  if (replication.contains("lagSeconds"))
    lag = "this standby replayed its last transaction " + replication["lagSeconds"].dump() + " s ago";
  // The standbys are joined with "; " after the server's own lag, if it has one. A standby a in
  // state streaming, with 2 seconds and no byte count, adds "standby a (streaming): 2 s".
  for (const Json& s : replication.value("standbys", Json::array())) {
    lag += (lag.empty() ? "" : "; ") + std::string("standby ") + s.value("name", std::string("?")) + " (" +
           s.value("state", std::string("?")) + "): " +
           (s.contains("replayLagSeconds") ? s["replayLagSeconds"].dump() + " s" : std::string("time not reported")) +
           (s.contains("replayLagBytes") ? ", " + control::BytesText(s["replayLagBytes"].get<uint64_t>()) + " behind"
                                         : std::string());
  }
  // Reached with an empty text when the server neither reported its own lag nor listed a standby;
  // the daemon's reason is then shown if it gave one.
  if (lag.empty()) lag = replication.value("notReported", std::string("not reported"));
  std::cout << lag << "\n";
}

// `vaultix status` in text: what is wrong first (unreachable stores, then
// degraded ones, then protection switched off), one line each; then the
// engine's figures; then each store with its health.
void PrintStatus(const Json& r) {
  const Json volumes = r.value("volumes", Json::array());
  // The volumes are gone through once for each state, so that unreachable stores come before
  // degraded ones whatever their order in the answer. A store in such a state without listed
  // problems prints no line here but is still counted below.
  for (const char* wanted : {"unreachable", "degraded"}) {
    for (const Json& v : volumes) {
      const Json health = v.value("health", Json::object());
      if (health.value("state", std::string()) != wanted) continue;
      for (const Json& line : health.value("problems", Json::array())) {
        std::cout << (std::string(wanted) == "unreachable" ? "UNREACHABLE  " : "DEGRADED     ")
                  << v["path"].get<std::string>() << " (volume " << v["handle"] << "): " << line.get<std::string>()
                  << "\n";
      }
    }
  }
  size_t unwell = 0;
  // The comparison adds 1 for each store whose state is not "ok". A volume without health has an
  // empty state and so counts as unwell too.
  for (const Json& v : volumes) unwell += v.value("health", Json::object()).value("state", std::string()) != "ok";
  const bool enabled = r.value("enabled", false);
  // The order of the cases decides what is said: an engine switched off outranks unwell stores.
  // With one of three stores degraded the line reads "incomplete: 1 of 3 stores". An empty list
  // has no unwell store, so it needs its own case before "on".
  if (!enabled) {
    std::cout << "protection     off: the engine is switched off (vaultix enable on)\n";
  } else if (unwell != 0) {
    std::cout << "protection     incomplete: " << unwell << " of " << volumes.size()
              << " stores degraded or unreachable (see above)\n";
  } else if (volumes.empty()) {
    std::cout << "protection     none: no store is attached, so no file has a store copy\n";
  } else {
    std::cout << "protection     on\n";
  }
  // Fields read with [] have to be in the answer, since [] on a const object cannot add a missing
  // key. Those read through value() may be absent and then count as 0.
  std::cout << "tracked files  " << r["trackedFiles"] << " (" << r["handleEntries"] << " open for writing)\n"
            << "queued work    " << r["queued"]["ready"] << " ready, " << r["queued"]["waiting"] << " waiting, "
            << r["queued"]["idle"] << " idle\n"
            << "copies behind  " << r.value("copiesBehind", 0u)
            << (r.value("copiesBehind", 0u) != 0 ? " (the store refuses their work; it is kept and retried)" : "")
            << "\n"
            << "not protectable " << r.value("namesNotProtectable", 0u)
            << (r.value("namesNotProtectable", 0u) != 0 ? " names (their files have no store copy; see vaultix verify)"
                                                        : "")
            << "\n";
  // The first 12 characters of BaselineText are cut off to make room for this label. The text has
  // to be at least that long, because substr throws when the start lies past the end.
  for (const Json& b : r.value("baseline", Json::array()))
    std::cout << "baseline       " << BaselineText(b).substr(12) << "\n";
  // The default is a null value, for which is_object() is false, so value() is not called on it. A
  // move is shown only while one is running.
  if (const Json& moves = r.value("folderRenames", Json()); moves.is_object() && moves.value("running", 0u) != 0) {
    std::cout << "folder move    " << moves["filesSettled"] << " of " << moves["filesFound"] << " files settled ("
              << moves["copiesMoved"] << " copies moved, " << moves["copiesFiled"] << " filed as deleted, "
              << moves["copiesBuilt"] << " built)\n";
  }
  if (const Json& held = r.value("heldBack", Json()); held.is_object()) {
    std::cout << "scanning       " << (held["scanning"].get<bool>() ? "on" : "off") << "\n";
    // A signature that is not a string, such as null, leaves out the bracketed part.
    for (const Json& f : held["files"]) {
      std::cout << "held back by the scanner " << control::ReadableDrivePath(f["path"].get<std::string>()) << " since "
                << FileTimeText(f["flaggedUnix"])
                << (f["signature"].is_string() ? " (signature " + f["signature"].get<std::string>() + ")" : "")
                << ": no store copy\n";
    }
  }
  if (r["mount"].is_object()) {
    std::cout << "mount          " << r["mount"]["drive"].get<std::string>() << ": at "
              << r["mount"]["mountpoint"].get<std::string>() << "\n";
  }
  for (const Json& v : volumes) {
    std::cout << "volume " << v["handle"] << "\t" << TypeText(v) << "\t" << v["path"].get<std::string>()
              << "\topen brackets " << v.value("updateCount", 0u) << "\tnext purge "
              << FileTimeText(v.value("nextPurgeUnix", Json()));
    // The error name is added only to a store that is behind, so an old error of a store that has
    // caught up is not printed.
    if (v.value("copiesBehind", 0u) != 0) {
      std::cout << "\tcopies behind " << v["copiesBehind"];
      if (v.contains("lastErrorName")) std::cout << " (last error " << v["lastErrorName"].get<std::string>() << ")";
    }
    std::cout << "\n";
    // Without health only the volume's first line can be printed; the indented block below reads
    // from it throughout.
    if (!v.contains("health")) continue;
    const Json& h = v["health"];
    const Json space = h.value("space", Json::object());
    const Json copies = h.value("copies", Json::object());
    // The facets are independent of the overall state and of each other. A missing one is passed
    // on as an empty object, which FacetText shows as unknown.
    std::cout << "  health     " << h.value("state", std::string("unknown")) << "\n"
              << "  host path  "
              << (h.contains("hostPath")
                      ? h["hostPath"].get<std::string>()
                      : "unknown: " + h.value("unknown", Json::object()).value("hostPath", std::string("?")))
              << "\n"
              << "  reachable  " << FacetText(h.value("reachable", Json::object()), "yes") << "\n"
              << "  writable   " << FacetText(h.value("writable", Json::object()), "yes") << "\n"
              << "  space      " << FacetText(space, "ok") << "\n"
              << "             " << BytesFigure(space, "storeFreeBytes") << " free for the store, "
              << BytesFigure(space, "storeUsedBytes") << " used, " << BytesFigure(space, "fsFreeBytes")
              << " free on its file system\n"
              << "  quota      " << FigureText(space, "quotaPercent", [](const Json& q) { return q.dump() + "%"; })
              << " (" << BytesFigure(space, "quotaBytes") << "); the purge would free "
              << BytesFigure(space, "purgeCanFreeBytes") << " now";
    // Three cases: the amount is known and printed, the daemon gave a reason for not knowing it,
    // or neither is there and nothing is added. The line is still open here and is ended below in
    // each case.
    if (space.contains("purgeableBytes")) {
      std::cout << ", of " << control::BytesText(space["purgeableBytes"].get<uint64_t>())
                << " of deleted copies it may take";
    } else if (space.value("unknown", Json::object()).contains("purgeableBytes")) {
      std::cout << " (deleted copies it may take: " << space["unknown"]["purgeableBytes"].get<std::string>() << ")";
    }
    std::cout << "\n"
              << "  copies     " << FacetText(copies, "none behind") << "\n";
    // The server's lines come last, under their own store, and only for a volume that carries this
    // object.
    if (v.contains("postgresql")) PrintPgServer(v["postgresql"]);
  }
}

void PrintVolumes(const Json& r) {
  if (r["volumes"].empty()) {
    std::cout << "no store attached\n";
    return;
  }
  for (const Json& v : r["volumes"]) {
    std::cout << v["handle"] << "\t" << TypeText(v) << "\t" << v["path"].get<std::string>() << "\n";
  }
}

}  // namespace

int Status(const std::string& machine) {
  Json lastAnswer;
  int exit = Run(machine, {{"op", "status"}}, PrintStatus, &lastAnswer);
  // A request that failed keeps its own exit code, so kExitUnhealthy is returned only after a
  // status was answered.
  if (exit != kExitOk) return exit;
  // An answer without "healthy" counts as unhealthy, so a caller that tests the exit code is not
  // told that all is well by default.
  return lastAnswer.value("healthy", false) ? kExitOk : kExitUnhealthy;
}

int Stats(const std::string& machine) {
  return Run(machine, {{"op", "stats"}}, [](const Json& r) {
    for (const Json& s : r["stores"]) {
      // Entry and byte counts are printed as they come, while figures the daemon may be unable to
      // read go through FigureText. The used percentage is cut, not rounded: 41.9 shows as 41%.
      std::cout << s["path"].get<std::string>() << " (volume " << s["handle"] << ")\n"
                << "  live     " << s["liveEntries"] << " copies, " << s["liveBytes"] << " bytes\n"
                << "  deleted  " << s["deletedEntries"] << " copies, " << s["deletedBytes"] << " bytes\n"
                << "  used     " << FigureText(s, "usedKB") << " of " << FigureText(s, "totalKB") << " KB ("
                << FigureText(s, "usedPercent",
                              [](const Json& p) { return std::to_string(static_cast<int>(p.get<double>())) + "%"; })
                << "), quota " << FigureText(s, "quotaPercent", [](const Json& q) { return q.dump() + "%"; }) << "\n"
                << "  purge    next check "
                << FigureText(s, "nextPurgeUnix", [](const Json& t) { return FileTimeText(t); }) << "\n";
    }
    if (r["stores"].empty()) std::cout << "no store attached\n";
  });
}

int ListStores(const std::string& machine) { return Run(machine, {{"op", "list"}}, PrintVolumes); }

int Enable(const std::string& machine, const std::string& state) {
  // The text printed comes from the state in the daemon's answer and not from the argument, which
  // is sent on as it was given.
  return Run(machine, {{"op", "enable"}, {"state", state}},
             [](const Json& r) { std::cout << "protection is " << (r["enabled"].get<bool>() ? "on" : "off") << "\n"; });
}

}  // namespace vaultix::cli
