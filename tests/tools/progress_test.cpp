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

}  // namespace
}  // namespace vaultix::testing
