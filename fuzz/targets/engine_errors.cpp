// An engine's error text as the error parsers read it: the engine error
// parser (normal and link engines, with an exit status) and the universal
// error parser of downloads and searches. The first input byte picks the
// settings; the text arrives in pieces whose size the second byte picks, then
// the end of the run classifies a last line without its line end.
#include <string_view>

#include "daemon/operations/errors/TarselCoreOperationErrorParserController.h"
#include "daemon/operations/errors/TarselUniversalErrorParserController.h"
#include "foundation/runtime/VirtualClock.h"
#include "fuzz/FuzzTarget.h"
#include "fuzz/EngineSettings.h"
#include "tests/daemon/operations/FakeParserDelegate.h"

namespace {

class Listener : public tarsel::TarselUniversalErrorParserProtocol {
 public:
  explicit Listener(std::optional<bool> notify) : notify_(notify) {}
  void errorReceivedWithErrorData(const tarsel::TarselOperationErrorDataModel& e) override { (void)e.FailureType(); }
  std::optional<bool> notifySpecialFailureState() const override { return notify_; }

 private:
  std::optional<bool> notify_;
};

}  // namespace

TARSEL_FUZZ_TARGET(engine_errors) {
  if (size < 2) return 0;
  tarsel::fuzz::useScratchRoot();
  const std::uint8_t settings = data[0];
  const std::size_t pieceSize = 1 + data[1] % 128;
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  tarsel::VirtualClock clock;

  tarsel::test::FakeParserDelegate engine;
  tarsel::fuzz::setEngineOperation(engine, settings);
  engine.notifySpecial = (settings >> 4) & 1;
  engine.backupSets = {{"BackupsetPath", {"/Users/a", "/Users/a/b.txt"}},
                       {"LocalBackupsetPath", {"/media/d"}},
                       {"NetworkBackupsetPath", {"/mnt/n"}}};
  const bool link = (settings >> 5) & 1;
  const int status = (settings >> 6) & 1 ? 23 : 0;
  tarsel::TarselCoreOperationErrorParserController parser(clock);
  parser.setOpDelegate(&engine);

  const std::optional<bool> notify =
      (settings >> 7) & 1 ? std::optional<bool>(engine.notifySpecial) : std::optional<bool>();
  Listener listener(notify);
  tarsel::TarselUniversalErrorParserController universal(clock);
  universal.setDelegate(&listener);

  for (std::size_t at = 0; at < text.size(); at += pieceSize) {
    const auto piece = text.substr(at, pieceSize);
    if (link) parser.parseLinkErrorString(piece, 0);
    else parser.parseErrorString(piece, 0);
    (void)universal.parseErrorWithOutput(piece);
  }
  if (link) parser.finishLinkErrorString(status);
  else parser.finishErrorString(status);
  (void)universal.finishParsing();
  return 0;
}
