/*
 * Formats counts of work as text and paces its output. WorkLine puts the counts, and a bar if
 * asked, into one string, which a caller may extend before handing it to Show. Show writes it at
 * once or holds it in pending_, and Finish flushes what is held and makes later calls of Show do
 * nothing.
 */
#include "tools/vaultix/progress.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "tools/control/protocol.h"

namespace vaultix::cli {

std::string ProgressBar(const WorkCounts& c, size_t width) {
  const bool byBytes = c.bytesTotal != 0;
  const uint64_t done = byBytes ? c.bytes : c.files, total = byBytes ? c.bytesTotal : c.filesTotal;
  // A share out of a total still being listed, or of nothing, is not known
  // yet: the bar stays empty rather than claim a share.
  double share =
      total == 0 || !c.totalComplete ? 0.0 : static_cast<double>(std::min(done, total)) / static_cast<double>(total);
  // Files and bytes must both be complete, so 399 of 400 files gives a share of 0.9975, cut to
  // 0.99: 19 of 20 cells and 99%. A complete total of nothing counts as finished and draws a full
  // bar.
  const bool finished = c.totalComplete && c.files >= c.filesTotal && done >= total;
  if (!finished && share > 0.99) share = 0.99;
  if (finished) share = 1.0;
  const size_t filled = static_cast<size_t>(share * static_cast<double>(width));
  std::string percent = std::to_string(static_cast<int>(share * 100));
  percent.insert(0, 3 - std::min<size_t>(3, percent.size()), ' ');
  return "[" + std::string(filled, '#') + std::string(width - filled, '-') + "] " + percent + "%";
}

std::string WorkLine(const std::string& what, const WorkCounts& c, const std::string& unit, const std::string& doneWord,
                     bool bar) {
  const std::string more = c.totalComplete ? "" : "+";
  std::string line = what + ": ";
  if (bar) line += ProgressBar(c) + " ";
  line += std::to_string(c.files) + "/" + std::to_string(c.filesTotal) + more + " " + unit + ", " +
          control::BytesText(c.bytes) + " of " + control::BytesText(c.bytesTotal) + more + " " + doneWord;
  return line;
}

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
  // lastLine_ means something only once shown_ is set, so the first line goes out at once. Within
  // the interval each new state replaces the held one.
  if (shown_ && now - lastLine_ < interval_) {
    pending_ = line;
    return;
  }
  *out_ << line << "\n" << std::flush;
  shown_ = true;
  lastLine_ = now;
  // A state held earlier is now outdated; left here, Finish would print it after the newer line.
  pending_.clear();
}

void Progress::Finish() {
  // An explicit Finish is followed by the destructor's, which must not end the line twice.
  if (finished_) return;
  finished_ = true;
  if (mode_ == Mode::kTerminal && shown_) *out_ << "\n" << std::flush;
  if (mode_ == Mode::kLines && !pending_.empty()) *out_ << pending_ << "\n" << std::flush;
}

}  // namespace vaultix::cli
