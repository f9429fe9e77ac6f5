// The two-engine manager's reading of its engines' error text: the line
// classifier's rows, the critical errors (reported once), the descriptions,
// the bracketed path, the pieces while an engine runs (flags, counts, file
// reports, retries, duplicates, pieces cut by a read boundary), the error
// file at an engine's end and the pass over the kept text at the end.

#include "daemon/two_engine/shared_flows/TwoEngineErrors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "daemon/operations/engine/EngineErrorLines.h"
#include "daemon/operations/errors/TarselOperationErrorDataModel.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

using Kind = TwoEngineErrors::Kind;
const Kind kOnline{};
const Kind kLocal{.localBackup = true};
const Kind kRestore{.restore = true};

class Errors : public ::testing::Test {
 protected:
  Errors() { make(kLocal); }

  void make(Kind kind) {
    TwoEngineErrors::Hooks h;
    h.terminationStatus = [this](int engine) { return status[engine]; };
    h.stopBothEngines = [this] { ++stops; };
    h.critical = [this](std::int32_t code, const std::string& d) {
      EXPECT_EQ(code, errors->state().errorCode);
      criticals.push_back(d);
    };
    h.fileError = [this](const std::string& m, const std::string& f) { fileErrors.push_back(f + " | " + m); };
    h.sessionLog = [this](const std::string& d, bool restore) { sessionLog.push_back((restore ? "R " : "B ") + d); };
    h.markFailedFile = [this](const std::string& p, const std::string& t) { marks.push_back(t + " " + p); };
    h.sessionTime = [] { return std::string("03-05-2024 21:07:03"); };
    h.trace = [this](const std::string& l) { traces.push_back(l); };
    errors = std::make_unique<TwoEngineErrors>(h);
    errors->reset(kind, "/opt/tarsel/bin/Engine");
  }
  void chunk(const std::string& text, int engine = 1) { errors->getError(text, engine, cancelled, counts, retry); }
  std::string errorFile(const std::string& text) {
    const std::string path = root.at("work/err_" + std::to_string(++files));
    root.writeFile("work/err_" + std::to_string(files), text);
    return path;
  }
  const TwoEngineErrors::State& s() const { return errors->state(); }

  test::TempRoot root;
  std::map<int, int> status{{1, 0}, {2, 0}};
  bool cancelled = false;
  std::uint64_t forOp = 10, forBackup = 10;
  TwoEngineErrors::FileCounts counts{false, &forOp, &forBackup};
  TwoEngineRetryFlags retry;
  std::unique_ptr<TwoEngineErrors> errors;
  int stops = 0, files = 0;
  std::vector<std::string> criticals, fileErrors, sessionLog, marks, traces;
};

TEST_F(Errors, TheLineClassifierRowByRow) {
  struct Case {
    Kind kind;
    const char* line;
    bool recognised;
    std::int32_t code;
    std::int32_t failures;
  };
  const Case cases[] = {
      {kLocal, "IOERROR [/a/b], : Input/output error", true, 0, 1},
      {kLocal, "SFERROR [/a/b], : No such file or directory", true, 0, 1},
      {kOnline, "SFERROR [/a/b], : No such file or directory", true, 0, 0},  // a vanished file is no failure online
      {kOnline, "kovra: mkstemp \"x\" failed: Permission denied", true, 0, 1},
      {kLocal, "rsync: FILE NAME TOO LONG [x]", true, 0, 1},
      {kLocal, "delete: failed: directory not empty", true, 0, 1},
      {kLocal, "@ERROR: account is under maintenance", true, 1004, 0},
      {kLocal, "@ERROR: account has been cancelled", true, 1001, 0},
      {kLocal, "kovra error: Invalid device id", true, 1007, 0},
      {kLocal, "@ERROR: failed to get the device information", true, 1007, 0},
      {kLocal, "Unable to proceed: device is deleted/removed.", true, 1009, 0},
      {kLocal, "encryption verification failed", true, 1008, 0},
      {kLocal, "@ERROR: account has been blocked", true, 1006, 0},
      {kLocal, "@ERROR: protocol version mismatch", true, 1003, 0},
      {kLocal, "ERROR: account has been blocked", false, 0, 0},  // the account rows need "@ERROR:"
      {kLocal, "No space left on device", true, 0, 0},
      {kLocal, "kovra: write failed on \"x\"", true, 0, 0},
      {kLocal, "kovra error: error in file IO (code 11)", true, 0, 0},
      {kLocal, "mkdir \"x\" failed: No such file or directory", true, 0, 1},
      {kLocal, "not enough free space on device", true, 0, 0},
      {kLocal, "\"x\" is not a file", true, 0, 0},
      {kLocal, "kovra: failed to stat \"x\": Permission denied", true, 0, 0},
      {kLocal, "SEARCH: Path not Found", true, 0, 0},
      {kLocal, "Permission denied", true, 0, 0},
      {kLocal, "ERROR: out of memory", true, 0, 0},
      {kLocal, "permission denied", false, 0, 0},  // exact case
      {kLocal, "kovra: connection unexpectedly closed", false, 0, 0},
  };
  for (const Case& c : cases) {
    make(c.kind);
    EXPECT_EQ(errors->ParseERROR(c.line), c.recognised) << c.line;
    EXPECT_EQ(s().errorCode, c.code) << c.line;
    EXPECT_EQ(s().failureCount, c.failures) << c.line;
  }
  // Once the account is cancelled, blocked, under maintenance or out of step,
  // every text counts as recognised without a look.
  make(kLocal);
  errors->state().errorCode = 1006;
  EXPECT_TRUE(errors->ParseERROR("anything at all"));
  EXPECT_EQ(s().failureCount, 0);
  // The first account row of a line wins; a failed file on the same line still counts.
  make(kLocal);
  EXPECT_TRUE(errors->ParseERROR("IOERROR [/x], : @ERROR: account has been blocked\n@ERROR: account is under maintenance"));
  EXPECT_EQ(s().errorCode, 1006);
  EXPECT_EQ(s().failureCount, 1);
}

TEST_F(Errors, CriticalErrorsAreReportedOnceWithTheirDescription) {
  struct Case {
    const char* text;
    std::int32_t code;
    const char* description;
  };
  const Case cases[] = {
      {"@ERROR: account has been cancelled", 1001, "Error: Account has been cancelled"},
      {"kovra error: Invalid device id", 1007,
       "\nUnable to perform backup operation.\nReason: Failed to get the device information"},
      {"@ERROR: failed to get the device information", 1007,
       "\nUnable to perform backup operation.\nReason: Failed to get the device information"},
      {"@ERROR: account has been expired", 1001, "Error: Account has been expired"},
      {"@ERROR: password mismatch", 1005, "Error: Password Mismatch"},
      // The code needs the engine's lower-case "device"; the description any case.
      {"Unable to perform the backup operation.\nReason: device is deleted/removed.", 1009,
       "\nUnable to perform backup operation.\nReason: Device is deleted/removed"},
      {"encryption verification failed", 1008,
       "\nUnable to perform backup operation. \nReason : encryption verification failed"},
  };
  for (const Case& c : cases) {
    make(kOnline);
    criticals.clear();
    EXPECT_TRUE(errors->handleCritialErrors(c.text)) << c.text;
    EXPECT_EQ(s().errorCode, c.code) << c.text;
    EXPECT_EQ(criticals, (std::vector<std::string>{c.description})) << c.text;
    // Once reported, every later text is critical and nothing more is said.
    EXPECT_TRUE(errors->handleCritialErrors("no error here"));
    EXPECT_EQ(criticals.size(), 1u);
  }
  make(kOnline);
  criticals.clear();
  EXPECT_FALSE(errors->handleCritialErrors("Unable to perform the backup operation.\nReason: Device is deleted/removed."));
  EXPECT_FALSE(errors->handleCritialErrors("@ERROR: account has been blocked"));
  EXPECT_TRUE(criticals.empty());
}

TEST(ErrorDescriptions, TheFirstPhraseFoundGivesTheText) {
  struct Case {
    const char* text;
    const char* description;
  };
  const Case cases[] = {
      {"the device is NOT CONNECTED", "Reason: Device is not connected"},
      {"WARNING: x failed verification -- update retained (will try again).", "Reason: update retained"},
      {"kovra: syntax or usage error (code 1)", "Unable to proceed. Reason : Command compatibility issue with syntax error."},
      {"SFERROR [/a], : No such file or directory", "Reason : No such file or directory"},
      {"SFERROR [/a], : Path not Found", "Reason: Path not Found"},
      {"open: Permission denied", "Reason: permission denied"},
      {"File name too long", "Reason: File path too long"},
      {"[skipped-over limit]", "Reason: Quota exceeded. For further backups, upgrade your account"},
      {"Device or resource busy", "Reason: Read error, file possibly open for access"},
      {"mount device busy", "Reason: Read error, file possibly open for access"},
      {"not enough free space on device", "Reason: Not enough free space on device"},
      {"No space left on device", "Reason: Not enough free space on device"},
      {"@ERROR: account has been cancelled", "Error: Account has been cancelled"},
      {"Invalid device id", "\nUnable to perform backup operation.\nReason: Failed to get the device information"},
      {"Unable to perform the restore operation.\nReason: Device is deleted/removed.",
       "\nUnable to perform restore operation.\nReason: Device is deleted/removed"},
      {"account has been expired", "Error: Account has been expired"},
      {"password mismatch", "Error: Password Mismatch"},
      {"error in file write for [x]", "Reason: error in file write"},
      {"kovra error: some files could not be transferred (code 23)", "Error: some files could not be transferred"},
      {"connect: Network is unreachable (101)", "Error: Network is unreachable"},
      {"Network is down", "Error: Network is down"},
      {"failed to connect: Connection refused (111)", "Error: Connection refused"},
      {"read error: Operation timed out (110)", "Error: Operation timed out"},
      {"encryption verification failed", "\nUnable to perform backup operation. \nReason : encryption verification failed"},
      {"unauthorized user", "\nUnable to continue the backup operation. \nReason : Unexpected error."},
      {"@ERROR: protocol version mismatch", "Error: Protocol version mismatch."},
      {"ERROR: account has been blocked", "Error: Account has been blocked."},
      {"@ERROR: account is under maintenance", "Account is under maintenance."},
      // Earlier rows win: a missing file whose write also failed.
      {"error in file write: No such file or directory", "Reason : No such file or directory"},
      {"something else entirely", "something else entirely"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TarselOperationErrorDataModel::getErrorDescription(c.text), c.description) << c.text;
}

TEST(ErrorLineShapes, BracketedPathsAndFileReasons) {
  using engine_lines::fileReasonOf;
  using engine_lines::pathInBrackets;
  EXPECT_EQ(pathInBrackets("IOERROR [/a/b [1].txt], : x"), "/a/b [1].txt");
  EXPECT_EQ(pathInBrackets("x [] y"), "");
  EXPECT_EQ(pathInBrackets("no brackets"), std::nullopt);
  EXPECT_EQ(pathInBrackets("] wrong order ["), std::nullopt);
  EXPECT_EQ(pathInBrackets("only [ open"), std::nullopt);
  using P = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(fileReasonOf("IOERROR [/a/b], : Input/output error"), (P{{"/a/b", "Reason: Input/output error"}}));
  EXPECT_EQ(fileReasonOf("SFERROR [/a], :Reason: Path not Found"), (P{{"/a", "Reason: Path not Found"}}));
  EXPECT_EQ(fileReasonOf("IOERROR [/a/x] (in mervo), Reason: gone"), (P{{"/a/x", "Reason: gone"}}));
  EXPECT_EQ(fileReasonOf("error in file write [/d/f], : disk full"), (P{{"/d/f", "Reason: disk full"}}));
  EXPECT_EQ(fileReasonOf("kovra: [/very/long] File name too long"), (P{{"[/very/long]", "Reason: file name too long"}}));
  EXPECT_EQ(fileReasonOf("x delete_file: rmdir [/d] failed: Directory not empty"),
            (P{{"[/d]", "Reason: Directory not empty"}}));
  EXPECT_EQ(fileReasonOf("IOERROR without a second field"), std::nullopt);
  EXPECT_EQ(fileReasonOf("IOERROR no path, : reason"), std::nullopt);
  EXPECT_EQ(fileReasonOf("a plain line, : with fields"), std::nullopt);
}

TEST(ErrorLineShapes, UpdateRetainedLines) {
  using M = TarselOperationErrorDataModel;
  EXPECT_TRUE(M::updateVerificationFailed("WARNING: x.txt failed verification -- update retained (will try again)."));
  EXPECT_EQ(M::updateVerificationFailed("x failed verification -- update discarded"), std::nullopt);
}

TEST_F(Errors, AnUnknownPieceFailsAFileWhileTheEngineRunsAndRetriesItOnceItFailed) {
  chunk("something odd happened\n");
  EXPECT_EQ(s().failureCount, 1);
  EXPECT_EQ(retry, TwoEngineRetryFlags{});
  EXPECT_EQ(sessionLog, (std::vector<std::string>{"B something odd happened\n"}));
  status[1] = 12;
  chunk("something else went wrong\n");
  EXPECT_EQ(s().failureCount, 1);
  EXPECT_TRUE(retry.oneRetry && retry.oneInProgress);
  EXPECT_FALSE(retry.twoRetry);
}

TEST_F(Errors, AnEngineErrorRetriesEvenWhileRunningUnlessItNamesAFailedFile) {
  chunk("kovra error: protocol incompatibility (code 2)\n", 2);
  EXPECT_TRUE(retry.twoRetry && retry.twoInProgress);
  EXPECT_EQ(s().failureCount, 0);
  TwoEngineRetryFlags none;
  retry = none;
  chunk("IOERROR [/a/b], : Input/output error\nkovra error: some files could not be transferred (code 23)\n");
  EXPECT_EQ(retry, none);
  EXPECT_EQ(s().failureCount, 1);
  EXPECT_EQ(fileErrors,
            (std::vector<std::string>{"/a/b | Error Info: [03-05-2024 21:07:03] /a/b Reason: Input/output error"}));
}

TEST_F(Errors, AccountConditionsSetTheirFlags) {
  struct Case {
    Kind kind;
    const char* text;
    bool TwoEngineErrors::State::*flag;
    std::int32_t failures;
    int stops;
  };
  const Case cases[] = {
      {kLocal, "@ERROR: account is under maintenance", &TwoEngineErrors::State::accountUnderMaintenance, 0, 0},
      {kLocal, "ERROR: account has been blocked", &TwoEngineErrors::State::accountBlocked, 0, 0},
      {kOnline, "ERROR: account has been blocked", &TwoEngineErrors::State::accountBlocked, 0, 0},
      {kLocal, "rsync: write failed: No space left on device (28)", &TwoEngineErrors::State::spaceError, 0, 0},
      {kLocal, "@ERROR: unauthorized user", &TwoEngineErrors::State::unauthorizedUser, 0, 0},
      {kLocal, "encryption verification failed", &TwoEngineErrors::State::isInCorrectEncryptionKey, 1, 0},
      {kOnline, "[skipped-over limit]", &TwoEngineErrors::State::vexloQuotaExceeded, 0, 1},
      {kLocal, "some files could not be transferred due to quota over limit", &TwoEngineErrors::State::vexloQuotaExceeded,
       0, 1},
  };
  for (const Case& c : cases) {
    make(c.kind);
    stops = 0;
    criticals.clear();
    fileErrors.clear();
    chunk(std::string(c.text) + "\n");
    EXPECT_TRUE(errors->state().*c.flag) << c.text;
    EXPECT_EQ(s().failureCount, c.failures) << c.text;
    EXPECT_EQ(stops, c.stops) << c.text;
    EXPECT_TRUE(criticals.empty()) << c.text;  // none of these ends the run from here
    EXPECT_TRUE(fileErrors.empty()) << c.text;
  }
  // A password mismatch is flagged and reported as critical.
  make(kLocal);
  chunk("@ERROR: password mismatch\n");
  EXPECT_TRUE(s().isInCorrectPassword);
  EXPECT_EQ(s().errorCode, 1005);
  EXPECT_EQ(criticals, (std::vector<std::string>{"Error: Password Mismatch"}));
  // An expired account is reported once; a second piece does nothing more.
  make(kOnline);
  criticals.clear();
  chunk("@ERROR: account has been expired\n");
  chunk("@ERROR: account has been expired again\n", 2);
  EXPECT_EQ(s().errorCode, 1001);
  EXPECT_EQ(criticals, (std::vector<std::string>{"Error: Account has been expired"}));
  // An online "unauthorized user" of a failed run is flagged, not retried,
  // and goes on to the reports.
  make(kOnline);
  sessionLog.clear();
  retry = {};
  status[1] = 5;
  chunk("@ERROR: unauthorized user\n");
  EXPECT_TRUE(s().unauthorizedUser);
  EXPECT_FALSE(retry.oneRetry);
  EXPECT_EQ(sessionLog,
            (std::vector<std::string>{"B \nUnable to continue the backup operation. \nReason : Unexpected error."}));
  // Nothing happens once the operation is cancelled.
  make(kLocal);
  cancelled = true;
  status[1] = 0;
  chunk("kovra error: whatever\n");
  EXPECT_EQ(s().failureCount, 0);
  EXPECT_FALSE(retry.oneRetry);
}

TEST_F(Errors, FileReasonsAreReportedAndVanishedFilesLeaveTheCounts) {
  counts.shouldDecreaseCount = true;
  chunk(
      "IOERROR [/a/b c.txt], : Input/output error\n"
      "SFERROR [/gone.txt], : No such file or directory\n"
      "x delete_file: rmdir \"/d\" [/d] failed: Directory not empty\n"
      "IOERROR [/a/b c.txt], : second try failed\n");
  EXPECT_EQ(fileErrors, (std::vector<std::string>{
                            "/a/b c.txt | Error Info: [03-05-2024 21:07:03] /a/b c.txt Reason: second try failed",
                            "/gone.txt | Error Info: [03-05-2024 21:07:03] /gone.txt Reason: No such file or directory",
                            "[/d] | Error Info: [03-05-2024 21:07:03] [/d] Reason: Directory not empty"}));
  // Four failed-file lines counted; the vanished file then leaves the file
  // counts and the failures.
  EXPECT_EQ(s().failureCount, 3);
  EXPECT_EQ(forOp, 9u);
  EXPECT_EQ(forBackup, 9u);
  EXPECT_EQ(s().tempFileCount, 0);
  EXPECT_TRUE(sessionLog.empty());
}

TEST_F(Errors, TextOfAFinishedRunIsNeitherCountedNorReportedAgain) {
  make(kOnline);
  status[1] = 23;
  chunk("IOERROR [/a/x], : Input/output error\n");
  errors->parseErrorFileforEngine(1, errorFile("IOERROR [/a/x], : Input/output error\n"), false, retry);
  // The retried run says the same.
  chunk("IOERROR [/a/x], : Input/output error\n");
  errors->parseErrorFileforEngine(1, errorFile("IOERROR [/a/x], : Input/output error\n"), false, retry);
  EXPECT_EQ(s().failureCount, 1);
  EXPECT_EQ(fileErrors.size(), 1u);
  EXPECT_EQ(retry, TwoEngineRetryFlags{});
  // Stored once.
  EXPECT_EQ(errors->keptText(1), "IOERROR [/a/x], : Input/output error\n\n");
}

TEST_F(Errors, ADeduplicatingAccountMarksEachFailedPathOnce) {
  make({.userType = 1});
  status[2] = 23;
  chunk("IOERROR [/a/x], : Input/output error\nIOERROR [/a/y$$$77$$$abc], : Input/output error\n", 2);
  chunk("IOERROR [/a/x], : Broken pipe\nIOERROR [noslash], : x\n", 2);
  errors->parseErrorFileforEngine(2, errorFile("IOERROR [/a/x], : Input/output error\n"), false, retry);
  EXPECT_EQ(marks, (std::vector<std::string>{"Online /a/x", "Online /a/y"}));
  EXPECT_EQ(s().failureCount, 4);  // four different lines
  EXPECT_EQ(errors->failedBackupFiles().size(), 2u);
  make({.localBackup = true, .userType = 1});
  marks.clear();
  chunk("IOERROR [/v/f], : Input/output error\n");
  EXPECT_EQ(marks, (std::vector<std::string>{"Local /v/f"}));
  // Other account types mark nothing.
  make({.userType = 2});
  marks.clear();
  chunk("IOERROR [/v/f], : Input/output error\n");
  EXPECT_TRUE(marks.empty());
}

TEST_F(Errors, APhraseCutByAReadBoundaryIsClassifiedWhole) {
  make(kOnline);
  chunk("@ERROR: account has been exp");
  EXPECT_TRUE(criticals.empty());
  EXPECT_EQ(s().failureCount, 0);
  chunk("ired\n");
  EXPECT_EQ(criticals, (std::vector<std::string>{"Error: Account has been expired"}));
  EXPECT_EQ(s().failureCount, 0);
}

TEST_F(Errors, ANetworkFailureOfAnOnlineBackupIsRetried) {
  make(kOnline);
  chunk("kovra: read error: operation timed out (110)\n", 2);
  EXPECT_TRUE(retry.twoRetry);
  EXPECT_EQ(s().failureCount, 0);
}

TEST_F(Errors, ARetriedEngineThatFailsTheSameWayAsksAgainWithoutCountingAgain) {
  make(kOnline);
  status[1] = 10;
  const std::string refused = "kovra: failed to connect to S: connection refused (111)\n";
  chunk(refused);
  EXPECT_TRUE(retry.oneRetry);
  retry = {};  // the retry started
  chunk(refused);
  EXPECT_TRUE(retry.oneRetry && retry.oneInProgress);
  EXPECT_EQ(s().failureCount, 0);
  EXPECT_EQ(sessionLog.size(), 1u);
}

TEST_F(Errors, TheRunsLinesStandInForAnErrorFileTheRunnerRemoved) {
  // The runner handed the lines on and removed its file: the pass at the
  // run's end reads what came (a failed run is retried, the kept copy names
  // the engine by its path); a second pass has nothing left.
  make(kOnline);
  chunk("kovra error: unexplained ");
  chunk("(code 12)\n");
  status[1] = 12;
  retry = {};
  errors->parseErrorFileforEngine(1, root.at("work/gone"), false, retry);
  EXPECT_TRUE(retry.oneRetry);
  EXPECT_EQ(errors->keptText(1), "/opt/tarsel/bin/Engine error: unexplained (code 12)\n\n");
  // The engine's next run ended well: its pass has nothing left to read.
  status[1] = 0;
  retry = {};
  errors->parseErrorFileforEngine(1, root.at("work/gone"), false, retry);
  EXPECT_FALSE(retry.oneRetry);
  // Ended badly without a word (killed mid-batch): the batch is asked again;
  // not when the run was cancelled.
  status[1] = 6;
  errors->parseErrorFileforEngine(1, root.at("work/gone"), true, retry);
  EXPECT_FALSE(retry.oneRetry);
  errors->parseErrorFileforEngine(1, root.at("work/gone"), false, retry);
  EXPECT_TRUE(retry.oneRetry);
  retry = {};
  // A file that is there is read instead.
  chunk("kovra error: other\n", 2);
  status[2] = 12;
  errors->parseErrorFileforEngine(2, errorFile("kovra error: from the file\n"), false, retry);
  EXPECT_EQ(errors->keptText(2), "/opt/tarsel/bin/Engine error: from the file\n\n");
}

TEST_F(Errors, RestoresDescribeTheirErrorsInTheRestoreLog) {
  make(kRestore);
  chunk("SFERROR [/a], : Path not Found\n");
  EXPECT_EQ(sessionLog, (std::vector<std::string>{"R Reason: Path not Found"}));
  EXPECT_TRUE(fileErrors.empty());
  EXPECT_EQ(s().failureCount, 1);
}

TEST_F(Errors, TheErrorFileOfAFinishedRun) {
  // A failed run that only says "kovra error:" is retried; the kept copy
  // names the engine by its path.
  make(kLocal);
  status[1] = 12;
  std::string path = errorFile("kovra error: unexplained (code 12)\n");
  errors->parseErrorFileforEngine(1, path, false, retry);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(retry.oneRetry && retry.oneInProgress);
  EXPECT_EQ(errors->keptText(1), "/opt/tarsel/bin/Engine error: unexplained (code 12)\n");
  // No space: the flag, and no retry for either engine.
  make(kLocal);
  retry.mark(1);
  retry.mark(2);
  status[2] = 11;
  errors->parseErrorFileforEngine(2, errorFile("rsync: write failed: No space left on device (28)\n"), false, retry);
  EXPECT_TRUE(s().spaceError);
  EXPECT_EQ(retry, TwoEngineRetryFlags{});
  // A clean end with an unexplained line fails one file.
  make(kOnline);
  status[1] = 0;
  errors->parseErrorFileforEngine(1, errorFile("some warning\n"), false, retry);
  EXPECT_EQ(s().failureCount, 1);
  EXPECT_EQ(retry, TwoEngineRetryFlags{});
  // An online network failure is retried; an unauthorized user is not.
  make(kOnline);
  errors->parseErrorFileforEngine(2, errorFile("kovra: connect: Network is unreachable (101)\n"), false, retry);
  EXPECT_TRUE(retry.twoRetry);
  retry = {};
  status[1] = 5;
  errors->parseErrorFileforEngine(1, errorFile("@ERROR: unauthorized user\n"), false, retry);
  EXPECT_TRUE(s().unauthorizedUser);
  EXPECT_FALSE(retry.oneRetry);
  // A cancelled operation still reads and removes the file, and changes nothing.
  make(kLocal);
  path = errorFile("kovra error: x\n");
  errors->parseErrorFileforEngine(1, path, true, retry);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(retry.oneRetry, false);
  EXPECT_EQ(errors->keptText(1), "");
  // A missing or empty file changes nothing.
  errors->parseErrorFileforEngine(1, root.at("work/none"), false, retry);
  errors->parseErrorFileforEngine(1, errorFile(""), false, retry);
  EXPECT_EQ(s().failureCount, 0);
}

TEST_F(Errors, TheEndOfRunPass) {
  make(kOnline);
  status[1] = status[2] = 23;
  errors->parseErrorFileforEngine(
      1, errorFile("WARNING: /a failed verification -- update retained (will try again).\n"), false, retry);
  errors->parseErrorFileforEngine(
      2, errorFile("WARNING: /b failed verification -- update retained (will try again).\n"), false, retry);
  const auto before = s().failureCount;
  errors->parseError();
  EXPECT_EQ(s().verificationFailedCount, 2);
  EXPECT_EQ(s().failureCount, before + 2);
  EXPECT_EQ(s().errorCode, 1002);
  EXPECT_EQ(errors->keptText(1), "");
  EXPECT_EQ(errors->keptText(2), "");
  // The last matching line decides the code.
  make(kOnline);
  errors->parseErrorFileforEngine(1, errorFile("x failed verification -- update discarded\n"), false, retry);
  errors->parseErrorFileforEngine(2, errorFile("@ERROR: account has been blocked\n"), false, retry);
  errors->parseError();
  EXPECT_EQ(s().errorCode, 1006);
  EXPECT_EQ(s().verificationFailedCount, 0);
  // Local backups only drop their kept text.
  make(kLocal);
  errors->parseErrorFileforEngine(1, errorFile("@ERROR: account has been blocked\n"), false, retry);
  const auto code = s().errorCode;
  errors->parseError();
  EXPECT_EQ(errors->keptText(1), "");
  EXPECT_EQ(s().errorCode, code);
}

}  // namespace
}  // namespace tarsel
