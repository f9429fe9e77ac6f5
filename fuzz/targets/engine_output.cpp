// An engine's standard output as the output parser reads it, normal and link
// engines, under the operation, account and list-creation settings the first
// input byte picks. The per-file results must not depend on how the text was
// cut into reads: the whole text and the same text in pieces (cut where the
// second byte says) give the same records.
#include <algorithm>
#include <string_view>

#include "daemon/operations/progress/TarselCoreOperationOutputParserController.h"
#include "foundation/runtime/VirtualClock.h"
#include "fuzz/FuzzTarget.h"
#include "fuzz/EngineSettings.h"
#include "tests/daemon/operations/FakeParserDelegate.h"

namespace {

struct Run {
  std::vector<tarsel::test::RecordedProgress> progress;
  std::vector<std::string> skipped;
  std::vector<tarsel::TarselOperationErrorDataModel> errors;
};

bool sameProgress(const std::vector<tarsel::test::RecordedProgress>& a,
                  const std::vector<tarsel::test::RecordedProgress>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return x.record == y.record && x.syncFile == y.syncFile; });
}

Run parse(std::uint8_t settings, std::string_view text, std::size_t pieceSize) {
  tarsel::VirtualClock clock;
  tarsel::test::FakeParserDelegate engine;
  tarsel::fuzz::setEngineOperation(engine, settings);
  engine.slowDown = (settings >> 4) & 1;
  if ((settings >> 5) & 1) engine.creation = tarsel::TarselEngineFileCreationProgress{1, 2, 2, 1, 1};
  engine.backedUp = {"/a", "a", "/Users/a/b.txt"};
  engine.inSync = {"/a/b", "a/b"};
  tarsel::TarselCoreOperationOutputParserController parser(clock);
  parser.setPacingEnabled(false);
  parser.setOpDelegate(&engine);
  parser.setShouldSkipAlreadyProcessedPath((settings >> 7) & 1);
  const bool link = (settings >> 6) & 1;
  for (std::size_t at = 0; at < text.size(); at += pieceSize) {
    const auto piece = text.substr(at, pieceSize);
    if (link) parser.parseLinkOutputForEngine(piece);
    else parser.parseOutputForEngine(piece);
  }
  return {std::move(engine.progress), std::move(engine.skippedNonRegular), std::move(engine.errors)};
}

}  // namespace

TARSEL_FUZZ_TARGET(engine_output) {
  if (size < 2) return 0;
  tarsel::fuzz::useScratchRoot();
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const Run whole = parse(data[0], text, text.size() + 1);
  const Run pieces = parse(data[0], text, 1 + data[1] % 64);
  TARSEL_FUZZ_CHECK(sameProgress(whole.progress, pieces.progress));
  TARSEL_FUZZ_CHECK(whole.skipped == pieces.skipped);
  TARSEL_FUZZ_CHECK(whole.errors == pieces.errors);
  return 0;
}
