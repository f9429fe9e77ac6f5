/*
 * Feeds short pieces of engine output to the error parser and checks the two ways its verdict
 * comes out: the model a parse call returns, and the records passed to the delegate. The returned
 * type reads 1 for critical, 2 for retry, 4 for unknown text and 0 when nothing was decided or
 * when a per-file record carries the decision instead. A line counts once its line end arrives, so
 * a text without one stays held until more text or finishParsing completes it. The parser
 * therefore keeps state between calls, and tests that need independent lines build a new one.
 */
#include "daemon/operations/errors/TarselUniversalErrorParserController.h"

#include <gtest/gtest.h>

#include "foundation/runtime/VirtualClock.h"
#include "tests/daemon/operations/FakeParserDelegate.h"

namespace tarsel {
namespace {

using test::mixedCase;
using test::placements;

constexpr const char* kTime = "03-05-2024 21:07:03";

// Keeps a copy of every record in arrival order, so a test can look at them after several calls.
// The notify answer stays empty until a test assigns it, which lets the parser see "no answer" as
// well as true or false.
class Listener : public TarselUniversalErrorParserProtocol {
 public:
  std::optional<bool> notify;
  std::vector<TarselOperationErrorDataModel> errors;
  void errorReceivedWithErrorData(const TarselOperationErrorDataModel& e) override { errors.push_back(e); }
  std::optional<bool> notifySpecialFailureState() const override { return notify; }
};

class UniversalErrorParser : public ::testing::Test {
 protected:
  void SetUp() override {
    // Expected descriptions contain a formatted clock time, so the zone has to be fixed before
    // anything is parsed.
    test::useUtc();
    parser.setDelegate(&listener);
  }
  // Callers hand the engine's error text over in lower case.
  int classOf(const std::string& text) {
    // Gives only the type of the returned model. A 0 from here does not mean that nothing was
    // reported, because a per-file failure shows up in the listener alone.
    return parser.parseErrorWithOutput(text).FailureType();
  }

  // Declared before the parser, like the listener, because the parser is built from it and members
  // are destroyed in reverse order: the parser goes first.
  VirtualClock clock{VirtualClock::defaultStart()};  // read only: nothing here waits
  Listener listener;
  TarselUniversalErrorParserController parser{clock};
};

TEST_F(UniversalErrorParser, LowerCaseAccountErrorsAreCritical) {
  const std::vector<std::pair<std::string, std::int64_t>> rows = {
      {"account has been cancelled", 1001}, {"invalid device id", 1007}, {"account has been expired", 1001},
      {"password mismatch", 1005}, {"encryption verification failed", 1008},
      {"unable to proceed as device is deleted/removed", 1014}, {"skipped-over limit", 1009},
      {"account is under maintenance", 1004}, {"account has been blocked", 1006},
      {"no space left on device", 1010}, {"user information not found", 1013}, {"unauthorized user", 1011},
      {"protocol version mismatch", 1003},
  };
  for (const auto& [phrase, code] : rows) {
    for (const std::string& line : placements(phrase)) {
      // A new parser for each line keeps a type or held text from one placement out of the next.
      // It has no delegate, so the verdict is read from the returned model alone.
      TarselUniversalErrorParserController p(clock);
      const auto& m = p.parseErrorWithOutput(line + "\n");
      EXPECT_EQ(m.FailureType(), 1) << line;
      EXPECT_EQ(m.errorCode(), code) << line;
    }
  }
}

TEST_F(UniversalErrorParser, TimeoutInDataSendReceiveAsksForAnotherSearch) {
  for (const std::string& line : placements("timeout in data send/receive")) {
    TarselUniversalErrorParserController p(clock);
    EXPECT_EQ(p.parseErrorWithOutput(line + "\n").FailureType(), 2) << line;
  }
  // A per-file line beside it decides instead: the file fails, no new search.
  EXPECT_EQ(classOf("kovra: timeout in data send/receive\nIOERROR [/a/b], : permission denied\n"), 0);
  // One call with two lines handed over two records. The per-file one comes second, and its path
  // has lost the brackets of the input.
  ASSERT_EQ(listener.errors.size(), 2u);
  EXPECT_EQ(listener.errors[1].FailureType(), 4);
  EXPECT_EQ(listener.errors[1].errorFileName(), "/a/b");
}

TEST_F(UniversalErrorParser, LowerCaseTimedOutIsANetworkRetry) {
  const auto& m = parser.parseErrorWithOutput(mixedCase("kovra: operation timed out") + "\n");
  EXPECT_EQ(m.FailureType(), 2);
  // The description is the parser's own wording, without the input's prefix or its letter case.
  EXPECT_EQ(m.errorDescription(), "Reason: Operation timed out");
}

TEST_F(UniversalErrorParser, LowerCaseMissingFileIsAPerFileRecord) {
  const auto& m = parser.parseErrorWithOutput("sferror [/users/a/gone.txt], : no such file or directory\n");
  // The decision is the per-file record; the own model stays unclassified.
  EXPECT_EQ(m.FailureType(), 0);
  ASSERT_EQ(listener.errors.size(), 1u);
  const auto& e = listener.errors[0];
  EXPECT_EQ(e.FailureType(), 4);
  EXPECT_EQ(e.errorCode(), 3001);
  // Here the brackets stay part of the file name, unlike the IOERROR line in the timeout test,
  // which yields a bare path.
  EXPECT_EQ(e.errorFileName(), "[/users/a/gone.txt]");
  EXPECT_EQ(e.errorDescription(),
            std::string("Error Info: [") + kTime + "] [/users/a/gone.txt] Reason: File / Folder does not exist");

  // From here the delegate answers false instead of nothing. Records pile up in the listener, so
  // the new one is at index 1, with type 3 and code 3002 against 4 and 3001 before.
  listener.notify = false;
  parser.parseErrorWithOutput("kovra: [/users/a/old]: path not found\n");
  ASSERT_EQ(listener.errors.size(), 2u);
  EXPECT_EQ(listener.errors[1].FailureType(), 3);
  EXPECT_EQ(listener.errors[1].errorCode(), 3002);
}

TEST_F(UniversalErrorParser, SkippingNonRegularNamesThePathInsideTheQuotes) {
  parser.parseErrorWithOutput("skipping non-regular file \"users/a/fifo\"\n");
  ASSERT_EQ(listener.errors.size(), 1u);
  EXPECT_EQ(listener.errors[0].errorFileName(), "users/a/fifo");
}

TEST_F(UniversalErrorParser, FailureTypeIsClearedAtEveryCall) {
  EXPECT_EQ(classOf("kovra: timeout in data send/receive\n"), 2);
  // A later call that decides nothing must not hand the old retry back.
  EXPECT_EQ(classOf(""), 0);
  EXPECT_EQ(classOf("\n"), 0);
  EXPECT_EQ(classOf("kovra: timeout in data send/receive\n"), 2);
  // The missing file goes to the listener as a record, so the returned type falls back to 0 rather
  // than keeping the 2 of the call before.
  EXPECT_EQ(classOf("sferror [/a/b], : no such file or directory\n"), 0);
  EXPECT_EQ(classOf("kovra: timeout in data send/receive\n"), 2);
  // Once stopped, the parser classifies nothing: a phrase that is otherwise critical gives 0, and
  // the earlier retry is cleared as well.
  parser.setShouldStopParsing(true);
  EXPECT_EQ(classOf("kovra: account has been blocked\n"), 0);
}

TEST_F(UniversalErrorParser, EmptyTextLeavesTheModelUntouched) {
  classOf("kovra: some odd failure\n");
  // Taken by value, so the comparison below is against the earlier state whatever the next call
  // does to the parser's own model.
  auto before = parser.errorModel();
  EXPECT_EQ(before.FailureType(), 4);
  const auto& after = parser.parseErrorWithOutput("");
  // Description and code survive an empty text. The type is left out of the comparison because an
  // empty call resets it to 0.
  EXPECT_EQ(after.errorDescription(), before.errorDescription());
  EXPECT_EQ(after.errorCode(), before.errorCode());
}

TEST_F(UniversalErrorParser, PhraseSplitAcrossPiecesAndHeldLastLine) {
  // The first piece has no line end, so it is held with type 0; the next piece completes the line
  // to "account has been blocked" and only then does code 1006 appear.
  EXPECT_EQ(classOf("kovra: account has been blo"), 0);
  EXPECT_EQ(classOf("cked\n"), 1);
  EXPECT_EQ(parser.errorModel().errorCode(), 1006);

  EXPECT_EQ(classOf("kovra: protocol version mis"), 0);
  EXPECT_EQ(classOf("match"), 0);
  // Neither piece above ended its line, so the joined "protocol version mismatch" is still held.
  // Finishing is what gets that last line classified.
  const auto& m = parser.finishParsing();
  EXPECT_EQ(m.FailureType(), 1);
  EXPECT_EQ(m.errorCode(), 1003);
}

TEST_F(UniversalErrorParser, ExactCaseRetryTextsDoNotMatchLowerCase) {
  // "nodename nor servname ..." is lower case already and retries ...
  EXPECT_EQ(classOf("kovra: nodename nor servname provided, or not known\n"), 2);
  // ... a lower-cased "kovra error" line does too, the exit status plays no part.
  EXPECT_EQ(classOf("kovra error: unexplained error (code 1)\n"), 2);
  // Unknown text is a failure carrying the text.
  const auto& m = parser.parseErrorWithOutput("kovra: server said no\r\n");
  EXPECT_EQ(m.FailureType(), 4);
  // The text is kept as it came, except that the carriage return and line feed are cut off.
  EXPECT_EQ(m.errorDescription(), "kovra: server said no");
}

// The runners that only ask for the class of one engine text: a text with or
// without its last line end gets the class the dated parser gives it.
TEST(FailureTypeOfEngineText, AWholeTextGetsTheParsersClassWithOrWithoutItsLastLineEnd) {
  struct Case {
    const char* text;
    int type;
  };
  const Case cases[] = {
      {"kovra: account has been blocked\n", TarselOperationErrorDataModel::kFailureCritical},
      {"kovra: account has been blocked", TarselOperationErrorDataModel::kFailureCritical},
      {"kovra: timeout in data send/receive\n", TarselOperationErrorDataModel::kFailureRetry},
      {"kovra: timeout in data send/receive", TarselOperationErrorDataModel::kFailureRetry},
      {"kovra: some odd failure\n", TarselOperationErrorDataModel::kFailureFile},
      {"", TarselOperationErrorDataModel::kFailureNone},
      {"\n", TarselOperationErrorDataModel::kFailureNone},
  };
  // The helper takes a whole text in one call, so a last line without its end must be classified
  // too and not stay held as 0.
  for (const auto& c : cases) EXPECT_EQ(failureTypeOfEngineText(c.text), c.type) << c.text;
}

}  // namespace
}  // namespace tarsel
