// `vaultix demo`: a self-contained tour of the product. A directory store,
// a protected directory and a mountpoint in one folder; the real daemon
// and the real FUSE mount (through `vaultix mount`); real shell programs
// working under the mount; the store's copies and deleted area shown and
// checked after each step; a restore, a verify, an unmount; and a last
// line that says "demo: OK — ..." or "demo: FAILED — <what>".
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace vaultix::cli {

struct DemoOptions {
  std::string dir;    // the folder to work in (missing or empty); a temporary one when empty
  bool keep = false;  // leave the folder in place after a successful run
};

// Adds the `demo` subcommand to `app`; its options land in *options.
CLI::App* AddDemoCommand(CLI::App* app, DemoOptions* options);

// Runs the demo, printing every step. Answers the exit code: 0 when every
// step did what it should, 1 otherwise (FUSE unusable here included).
int RunDemo(const DemoOptions& options);

}  // namespace vaultix::cli
