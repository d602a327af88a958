#include "tools/vaultix/progress.h"

#include <unistd.h>

#include <iostream>

namespace vaultix::cli {

Progress::Mode Progress::ModeFor(bool json) {
  if (json) return Mode::kSilent;
  return isatty(STDERR_FILENO) == 1 ? Mode::kTerminal : Mode::kLines;
}

Progress::Progress(Mode mode, std::ostream* out, std::chrono::milliseconds lineInterval, Clock clock)
    : mode_(mode),
      out_(out != nullptr ? out : &std::cerr),
      interval_(lineInterval),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

Progress::~Progress() { Finish(); }

void Progress::Show(const std::string& line) {
  if (finished_ || mode_ == Mode::kSilent) return;
  if (mode_ == Mode::kTerminal) {
    *out_ << "\r\033[K" << line << std::flush;
    shown_ = true;
    return;
  }
  const auto now = clock_();
  if (shown_ && now - lastLine_ < interval_) {
    pending_ = line;
    return;
  }
  *out_ << line << "\n" << std::flush;
  shown_ = true;
  lastLine_ = now;
  pending_.clear();
}

void Progress::Finish() {
  if (finished_) return;
  finished_ = true;
  if (mode_ == Mode::kTerminal && shown_) *out_ << "\n" << std::flush;
  if (mode_ == Mode::kLines && !pending_.empty()) *out_ << pending_ << "\n" << std::flush;
}

}  // namespace vaultix::cli
