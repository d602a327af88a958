// Progress of the command's long work (resync, restore --recursive, the wait
// of verify --wait, the baseline after mount), on stderr: on a terminal one
// line rewritten in place; elsewhere plain lines, at most one per interval
// (and the last state when the work ends); nothing with --json, whose
// output is the result alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace vaultix::cli {

// Work counted in files and the bytes they hold, out of totals that may
// still grow (totalComplete false while more is being listed).
struct WorkCounts {
  uint64_t files = 0;
  uint64_t filesTotal = 0;
  uint64_t bytes = 0;
  uint64_t bytesTotal = 0;
  bool totalComplete = true;
};

// The share done as a bar of `width` cells and a percentage,
// "[#####---------------]  25%": by bytes when the total holds any, else by
// files; never full before everything is done.
std::string ProgressBar(const WorkCounts& counts, size_t width = 20);

// One line for the work `what` ("verify: 120/400 files, 3.1 MiB of 9.0
// MiB checked"), the bar before the counts when `bar`. A total that may
// still grow is shown as "400+"; `unit` names what is counted ("files",
// "copies"), `doneWord` what was done to them ("checked", "removed").
std::string WorkLine(const std::string& what, const WorkCounts& counts, const std::string& unit,
                     const std::string& doneWord, bool bar);

class Progress {
 public:
  enum class Mode { kTerminal, kLines, kSilent };
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The mode for this process: silent with JSON output, a terminal line
  // when stderr is a terminal, else plain lines.
  static Mode ModeFor(bool json);

  explicit Progress(Mode mode, std::ostream* out = nullptr,
                    std::chrono::milliseconds lineInterval = std::chrono::seconds(3), Clock clock = nullptr);
  ~Progress();

  // How it shows (a bar is drawn only on a terminal).
  Mode mode() const { return mode_; }

  // The work's state now ("12/40 files checked, 3 copies repaired").
  void Show(const std::string& line);
  // Ends the progress: a terminal's line is closed; in plain lines the last
  // state is printed when it was held back. Called by the destructor.
  void Finish();

 private:
  Mode mode_;
  std::ostream* out_;
  std::chrono::milliseconds interval_;
  Clock clock_;
  bool shown_ = false;
  bool finished_ = false;
  std::string pending_;
  std::chrono::steady_clock::time_point lastLine_{};
};

}  // namespace vaultix::cli
