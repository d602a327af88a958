// The progress of the command's long work, driven by a clock of the
// test's own: a terminal's line rewritten in place, plain lines at most one
// per interval with the last state kept for the end, nothing when silent.
#include "tools/vaultix/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

namespace vaultix::testing {
namespace {

using namespace std::chrono_literals;
using cli::Progress;

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  Progress::Clock Get() {
    return [this] { return now; };
  }
};

TEST(ProgressTest, PlainLinesComeAtMostOncePerIntervalAndTheLastStateIsNotLost) {
  FakeClock clock;
  std::ostringstream out;
  {
    Progress p(Progress::Mode::kLines, &out, 3s, clock.Get());
    p.Show("1/10");
    clock.now += 1s;
    p.Show("2/10");  // held back: too soon
    clock.now += 1s;
    p.Show("3/10");
    clock.now += 2s;
    p.Show("4/10");  // 4 s after the first line
    clock.now += 1s;
    p.Show("10/10");
  }  // the end prints the state held back
  EXPECT_EQ(out.str(), "1/10\n4/10\n10/10\n");
}

TEST(ProgressTest, PlainLinesAddNothingAtTheEndWhenTheLastStateWasPrinted) {
  FakeClock clock;
  std::ostringstream out;
  Progress p(Progress::Mode::kLines, &out, 3s, clock.Get());
  p.Show("5/5");
  p.Finish();
  p.Show("after the end");
  p.Finish();
  EXPECT_EQ(out.str(), "5/5\n");
}

TEST(ProgressTest, ATerminalLineIsRewrittenInPlaceAndClosedOnce) {
  std::ostringstream out;
  {
    Progress p(Progress::Mode::kTerminal, &out);
    p.Show("1/2");
    p.Show("2/2");
  }
  EXPECT_EQ(out.str(), "\r\033[K1/2\r\033[K2/2\n");
  std::ostringstream none;
  { Progress unused(Progress::Mode::kTerminal, &none); }
  EXPECT_EQ(none.str(), "") << "no line shown, none closed";
}

TEST(ProgressTest, SilentProgressPrintsNothing) {
  std::ostringstream out;
  {
    Progress p(Progress::Mode::kSilent, &out);
    p.Show("1/2");
  }
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(Progress::ModeFor(true), Progress::Mode::kSilent);
}

// The bar's share: by bytes when the total holds any, else by files; empty
// while the total is still being listed; full only when all is done.
TEST(ProgressTest, TheBarShowsTheShareDoneAndIsFullOnlyAtTheEnd) {
  struct Case {
    cli::WorkCounts counts;
    std::string bar;
  };
  const Case cases[] = {
      {{0, 10, 0, 0, true}, "[----------]   0%"},
      {{5, 10, 0, 0, true}, "[#####-----]  50%"},
      {{1, 10, 900, 1000, true}, "[#########-]  90%"},  // bytes rule over files
      {{9, 10, 100, 1000, true}, "[#---------]  10%"},
      {{999, 1000, 0, 0, true}, "[#########-]  99%"},      // not full before the end
      {{10, 10, 1000, 1000, false}, "[----------]   0%"},  // the total may still grow
      {{10, 10, 1000, 1000, true}, "[##########] 100%"},
      {{0, 0, 0, 0, true}, "[##########] 100%"},  // nothing to do is done
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cli::ProgressBar(c.counts, 10), c.bar)
        << c.counts.files << "/" << c.counts.filesTotal << " files, " << c.counts.bytes << "/" << c.counts.bytesTotal;
  }
}

TEST(ProgressTest, AWorkLineCountsFilesAndBytesAndMarksATotalStillGrowing) {
  cli::WorkCounts counts{120, 400, 3 * 1024 * 1024 + 100 * 1024, 9 * 1024 * 1024, false};
  EXPECT_EQ(cli::WorkLine("verify", counts, "files", "checked", false),
            "verify: 120/400+ files, 3.1 MiB of 9.0 MiB+ checked");
  counts.totalComplete = true;
  EXPECT_EQ(cli::WorkLine("purge", counts, "deleted copies", "removed", true),
            "purge: [######--------------]  34% 120/400 deleted copies, 3.1 MiB of 9.0 MiB removed");
}

}  // namespace
}  // namespace vaultix::testing
