#pragma once
// What the runner tests (TSRProcessLib, TarselProcessLib, TSCommandExcecuter)
// share: the stand-in engine's world in a temporary folder, a virtual clock
// stepped in the background, a recorder of what the runner told its listener,
// and the check that lines written in halves arrive whole.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/runtime/VirtualClock.h"
#include "tests/foundation/process/Recorder.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/Kovra.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {

struct RunnerFixture {
  TempRoot root;
  KovraWorld world{root.at("world")};
  // Driven by hand: stepped from one waiting deadline to the next while the
  // fixture lives (a run reads its files on the clock's ticks while the engine works).
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(VirtualClock::defaultStart());
  BackgroundClockDriver stepper{*clock};
  Recorder rec;
};

// Lines the engine wrote in halves reached the listener whole: every piece of
// output ends with "\n" and each of its lines is a whole record (ends with
// "/>"), `records` of them in all, and the standard error came as the one
// piece `errorPiece`.
inline void expectSplitLinesArrivedWhole(const Recorder& rec, size_t records, const std::string& errorPiece) {
  for (const auto& piece : rec.outputPieces()) {
    ASSERT_EQ(piece.back(), '\n');
    for (const auto& line : Recorder::split(piece)) EXPECT_EQ(line.substr(line.size() - 2), "/>") << line;
  }
  EXPECT_EQ(rec.outputLines().size(), records);
  EXPECT_EQ(rec.errorPieces(), std::vector<std::string>{errorPiece});
}

}  // namespace tarsel::test
