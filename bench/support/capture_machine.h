// A machine for the capture benchmarks: the driver VAULTIX.VXD with one
// directory store, C:\VAULT (VXDir95.VXD), attached, that protects the DOC
// files under C:\DOCS\ with a chosen work delay. It lives in a temporary
// folder (under $TMPDIR, else /tmp), so the live files, the store copies and
// anything a benchmark puts beside them share one disk. Programs use it
// through the ring-3 API (platform/win32/win32_api.h); the benchmark reads
// the store back from the host files of the store folder, so the engine
// plays no part in what it sees.
//
// The platform exists once per process: one CaptureMachine at a time.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/driver_machine.h"
#include "bench/support/host_files.h"

namespace vaultix::bench {

class CaptureMachine {
 public:
  // Builds the folder (drive C:, the driver and the provider installed in
  // C:\VAULTIX, the store's "$CFG", "$TYPES" and "$BACKUP"), starts the
  // machine and attaches the store. ok() says whether all of it worked;
  // error() says what failed.
  explicit CaptureMachine(uint32_t workDelayMs);
  // Stops the machine (its shutdown flushes all pending work and detaches
  // the store) and removes the folder.
  ~CaptureMachine();
  CaptureMachine(const CaptureMachine&) = delete;
  CaptureMachine& operator=(const CaptureMachine&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  uint32_t WorkDelayMs() const { return workDelayMs_; }

  // The host path of a DOS path on drive C: ("C:\DOCS\A.DOC").
  std::string Host(const std::string& dosPath) const { return machine_.Host(dosPath); }
  // The host path of the store copy of a live DOS path on drive C: (the
  // store holds C:\DOCS\A.DOC as C\DOCS\A.DOC in its folder).
  std::string StoreCopy(const std::string& dosPath) const { return machine_.StoreCopy(dosPath); }

  // The store's in-use flag as "$CFG" on disk holds it: 1 while some update
  // bracket is open (a store copy is being brought up to date or has work
  // pending), 0 when every store copy is at rest, -1 when it cannot be read.
  int StoreInUse() const { return machine_.StoreInUse(); }
  // Polls every `pollMicroseconds` until StoreInUse answers 0 and `done`
  // (when given) answers true as well. The flag alone does not say that
  // all work is done: a store copy that is recreated ends its bracket and
  // opens a new one, and the flag on disk is clear in between. Answers
  // false when StoreInUse answered -1 or `timeoutMs` went by first.
  bool WaitUntilStoreAtRest(uint32_t timeoutMs, uint32_t pollMicroseconds = 100,
                            const std::function<bool()>& done = {}) const;
  // WaitUntilStoreAtRest until, besides, the store copy of `dosPath` equals
  // its live file (for small files: each poll compares them).
  bool WaitUntilCopyCurrent(const std::string& dosPath, uint32_t timeoutMs) const;

  // Switches the driver's watching on or off (CONTROL_ENABLE). Switched
  // off, its hook passes every request on at its first test, as near to a
  // chain without the driver as a machine with the driver loaded gets.
  // Answers false when the device refused.
  bool SetWatching(bool on) const;

  // Turns versions of in-place edits on (with the quiet period in seconds)
  // or off for the store (CONTROL_VERSION_SETTINGS). False when the device
  // refused.
  bool SetVersions(bool on, uint32_t quietSeconds) const;

 private:
  uint32_t workDelayMs_;
  std::string error_;
  DriverMachine machine_;
};

// The writer of the per-write benchmarks: writes of kWriteBytes that go
// front to back through the first kRegionBytes of a file and start over at
// the front, as a program rewriting a file in place does.
constexpr uint32_t kWriteBytes = 4096;
constexpr uint32_t kRegionBytes = 1u << 20;

// Writes the whole region of `dosPath` through the ring-3 API (creating the
// file when it is missing), closes it and waits until the store is at rest
// and, for a protected file, its store copy equal to it, so that every run
// starts from a file whose store copy is current. Answers "" or what
// failed.
std::string PrepareRegion(const CaptureMachine& machine, const std::string& dosPath, bool protectedFile);

// What a run of region writes must leave in the store; the run fails
// otherwise, since a benchmark that measured the wrong path is worthless.
enum class StoreCopyAfterWrites {
  kNone,       // the file is not protected: it has no store copy at all
  kUntouched,  // deferred: right after the last write the store copy was not
               // written since the first (its last-write time stands) and
               // work is pending; once the store is at rest it equals the
               // live file
  kCurrent,    // written through: right after the last write, before the
               // close, the store copy equals the live file
};

// Opens `dosPath` for writing (an existing file, kept), times one write of
// kWriteBytes per iteration, then, untimed, checks `expect`, closes the
// file and waits until the store is at rest again (so that no deferred work
// of this run is copied while another benchmark is measured). A failing
// call or check fails the run.
void TimeRegionWrites(benchmark::State& state, const CaptureMachine& machine, const std::string& dosPath,
                      StoreCopyAfterWrites expect);

}  // namespace vaultix::bench
