// Progress of the command's long work (resync, restore --recursive, the wait
// of verify --wait, the baseline after mount), on stderr: on a terminal one
// line rewritten in place; elsewhere plain lines, at most one per interval
// (and the last state when the work ends); nothing with --json, whose
// output is the result alone.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

namespace vaultix::cli {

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
