/*
 * Checks the logger's output character by character: dated trace lines, plain lines, session
 * files, the tail reader and the retention switch. Each test runs on a temporary root that holds
 * the users alice and bob, whose state folders are made before the monitor path is set. That path
 * is static state shared by the tests, so the fixture points it at alice's file at the start, and
 * a test that needs another monitor sets it again. Expected dates are literals, which needs a
 * clock standing at 5 March 2024, 21:07:03.
 */
#include "foundation/logging/MVLogger.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "foundation/keys/UserStateFolder.h"
#include "foundation/logging/RetainLogs.h"
#include "tests/foundation/logging/LogTestFixture.h"

namespace tarsel {
namespace {

using test::LogTest;

class MVLoggerTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    root.addUser("alice", 1000, 1000);
    root.addUser("bob", 1001, 1001);
    ASSERT_TRUE(UserStateFolder::ensure("alice", 1000, 1000).isOk());
    ASSERT_TRUE(UserStateFolder::ensure("bob", 1001, 1001).isOk());
    // As alice's monitor starts.
    MVLogger::setMonitorTracePath(UserStateFolder::file("alice", "MonitorTrace.log"));
  }
  void TearDown() override {
    // The path is static and outlives the fixture; left set, it would go on naming a file under
    // this test's root after the base class has torn down.
    MVLogger::setMonitorTracePath("");
    LogTest::TearDown();
  }
  // Day and time carry no leading zeros here: 21:07:03 reads "9:7:3 PM".
  static constexpr const char* kClassDate = "Tue Mar 5 2024 9:7:3 PM";
  static constexpr const char* kAliceTrace = "var/lib/tarsel/user-state/alice/MonitorTrace.log";
  static constexpr const char* kBobTrace = "var/lib/tarsel/user-state/bob/MonitorTrace.log";
};

TEST_F(MVLoggerTest, ClassTraceLinesAreWrittenAtOnceWithTheShortDate) {
  // The marker ::MERVO comes out as ::tarsel; a later test expects the same of ::Mervo in a
  // session line, so both spellings are replaced.
  MVLogger::logDaemonTrace(std::string("started ::MERVO"));
  MVLogger::logInteractiveTrace(std::string("i"));
  MVLogger::logMonitorTrace(std::string("m"));
  MVLogger::logAppInterfaceTrace(std::string("a"));
  // An absent message adds no line, not even a dated empty one: the daemon file is expected to
  // hold the first line alone.
  MVLogger::logDaemonTrace(std::nullopt);
  // A trace line is the date, " : ", the message and a space before the line break. The files are
  // read with no flush in between, so lines still held in a buffer would be missing here.
  EXPECT_EQ(read("DaemonTrace.log"), std::string(kClassDate) + " : started ::tarsel \n");
  EXPECT_EQ(read("InteractiveTrace.log"), std::string(kClassDate) + " : i \n");
  EXPECT_EQ(root.readFile(kAliceTrace), std::string(kClassDate) + " : m \n");
  EXPECT_EQ(read("AppInterfaceTrace.log"), std::string(kClassDate) + " : a \n");
}

TEST_F(MVLoggerTest, EachMonitorTracesIntoItsOwnUsersFolderOnlyOnceItsPathIsSet) {
  // Lines before the start-up sets the path go nowhere.
  MVLogger::setMonitorTracePath("");
  MVLogger::logMonitorTrace(std::string("too early /home/bob/secret.txt"));
  // Bob's monitor: his lines name his files and stay in his 0700 folder, 0600.
  MVLogger::setMonitorTracePath(UserStateFolder::file("bob", "MonitorTrace.log"));
  MVLogger::logMonitorTrace(std::string("backing up /home/bob/secret.txt"));
  // Comparing the whole file also shows that the early line was dropped, not held back until a
  // path was known.
  EXPECT_EQ(root.readFile(kBobTrace), std::string(kClassDate) + " : backing up /home/bob/secret.txt \n");
  struct stat st {};
  ASSERT_EQ(::stat(root.at(kBobTrace).c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits, so a stray one fails the check
  // just as a wrong permission does.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(root.at("var/lib/tarsel/user-state/bob").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 1001u) << "bob's folder, which alice cannot enter";
  // Alice's monitor writes only to her own file; nothing lands in the shared folder.
  MVLogger::setMonitorTracePath(UserStateFolder::file("alice", "MonitorTrace.log"));
  MVLogger::logMonitorTrace(std::string("alice's line"));
  EXPECT_EQ(root.readFile(kAliceTrace), std::string(kClassDate) + " : alice's line \n");
  EXPECT_EQ(root.readFile(kBobTrace).find("alice"), std::string::npos);
  EXPECT_FALSE(root.exists("var/lib/tarsel/shared/MonitorTrace.log"));
}

TEST_F(MVLoggerTest, PlainLinesAndFormatsNeverGoThroughPrintf) {
  const std::string file = log("op.log");
  // The %@ places are filled in order and a filled-in value is not scanned again, so "%s%n%x"
  // lands as text. Through printf, %n would write to memory by way of an argument that was never
  // passed.
  MVLogger::logInfoToFile(file, "copied %@ of %@", {"%s%n%x", "10"});
  MVLogger::logErrorToFile(file, "stray %d %s %n in the format");
  MVLogger::logMsg(std::nullopt, 0, file);
  MVLogger::writeSessionLog(std::string("session ::Mervo"), file);
  EXPECT_EQ(read("op.log"), "copied %s%n%x of 10\nstray %d %s %n in the format\nsession ::tarsel\n");
}

TEST_F(MVLoggerTest, SessionWritersUseTheFixedFiles) {
  MVLogger::logDaemonSession(std::string("d"));
  MVLogger::logMervoSession(std::string("m"));
  MVLogger::writeErrorMessageForScheduledBackup(std::string("e"));
  EXPECT_EQ(read("ScheduledBackupSession.log"), "d\n");
  EXPECT_EQ(read("InteractiveSession.log"), "m\n");
  EXPECT_EQ(MVLogger::getErrorLogContentForScheduledBackup(), "e\n");
  MVLogger::clearErrorLogForScheduledBackup();
  EXPECT_FALSE(exists("SchedulerError.log"));
  // Clearing removes the file, and reading it afterwards gives empty text instead of an error.
  EXPECT_EQ(MVLogger::getErrorLogContentForScheduledBackup(), "");
}

TEST_F(MVLoggerTest, MonitorTraceAndInteractiveSessionAreEmptiedAt512001BytesWhateverTheRetention) {
  // Retention is switched on to show that it does not spare these two files from the size limit.
  retainLogs("1");
  struct Case {
    std::size_t size;
    bool emptied;
  };
  for (const Case c : {Case{512000, false}, Case{512001, true}}) {
    root.writeFile(kAliceTrace, std::string(c.size, 'o'));
    root.writeFile("var/lib/tarsel/logs/InteractiveSession.log", std::string(c.size, 'o'));
    // A call with no message still runs the size check but adds no text, so the size afterwards is
    // exactly 0 or what was written: 512000 bytes stay, 512001 are emptied.
    MVLogger::logMonitorTrace(std::nullopt);
    MVLogger::logMervoSession(std::nullopt);
    EXPECT_EQ(root.readFile(kAliceTrace).size(), c.emptied ? 0 : c.size) << c.size;
    EXPECT_EQ(read("InteractiveSession.log").size(), c.emptied ? 0 : c.size) << c.size;
  }
}

// A name is the operation followed by month-day-year-hour-minute-second in 24-hour time. Only the
// month is padded, so 5 March, 21:07:03 gives 03-5-2024-21-7-3. Numbers outside 1 to 11 give an
// empty name, which a caller has to expect.
TEST_F(MVLoggerTest, SessionFileNames) {
  const std::pair<int, const char*> cases[] = {
      {0, ""},
      {1, "Backup03-5-2024-21-7-3"},
      {2, "Restore03-5-2024-21-7-3"},
      {3, "Schedule03-5-2024-21-7-3"},
      {4, "Delete03-5-2024-21-7-3"},
      {5, "Automatic_Sync03-5-2024-21-7-3"},
      {6, "Sync03-5-2024-21-7-3"},
      {7, "Put_Back03-5-2024-21-7-3"},
      {8, "Empty_Trash03-5-2024-21-7-3"},
      {9, "Rename03-5-2024-21-7-3"},
      {10, "Delete_Forever03-5-2024-21-7-3"},
      {11, "Continuous_Backup03-5-2024-21-7-3"},
      {12, ""},
      {-1, ""},
  };
  for (const auto& [type, name] : cases) EXPECT_EQ(MVLogger::constructSessionFileNameforOperarion(type), name);
}

TEST_F(MVLoggerTest, TailReaderReturnsAtMostTheLast13312Characters) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string body(13312, 'b');
  // Length is counted in UTF-16 units, not in bytes or code points: 13311 letters plus an emoji of
  // two units make 13313, so one letter is dropped and 13310 remain. One byte that is not valid
  // UTF-8 makes the whole result empty.
  const Case cases[] = {
      {"a" + body, body},
      {body, body},
      {"short", "short"},
      {"", ""},
      {std::string(13311, 'c') + "\xF0\x9F\x98\x80", std::string(13310, 'c') + "\xF0\x9F\x98\x80"},
      {"bad \xFF byte", ""},
  };
  for (const Case& c : cases) {
    root.writeFile("var/lib/tarsel/logs/tail.log", c.text);
    EXPECT_EQ(MVLogger::getUTT8StringFromFile(log("tail.log")), c.expected) << c.text.size();
  }
  EXPECT_EQ(MVLogger::getUTT8StringFromFile(log("missing.log")), "");
}

TEST_F(MVLoggerTest, ContinuousBackupLinesGoInFrontOfTheSessionLog) {
  root.writeFile("var/lib/tarsel/logs/cdp.txt", "cdp 1\ncdp 2\n");
  root.writeFile("var/lib/tarsel/logs/session.txt", "old session");
  // The old text lacks a final line break and gets one. The continuous backup file is removed once
  // its lines are moved, so the same lines cannot be inserted twice.
  MVLogger::insertCDPSessionLogFile(log("cdp.txt"), log("session.txt"));
  EXPECT_EQ(read("session.txt"), "cdp 1\ncdp 2\nold session\n");
  EXPECT_FALSE(exists("cdp.txt"));

  // With no session log yet, one is created that holds just the new lines.
  root.writeFile("var/lib/tarsel/logs/cdp.txt", "only cdp\n");
  MVLogger::insertCDPSessionLogFile(log("cdp.txt"), log("none.txt"));
  EXPECT_EQ(read("none.txt"), "only cdp\n");
}

TEST_F(MVLoggerTest, RetentionSwitchReadsTheRetainDetailsFile) {
  EXPECT_FALSE(shouldRetainLogs());
  retainLogs("1");
  EXPECT_TRUE(shouldRetainLogs());
  retainLogs("0");
  EXPECT_FALSE(shouldRetainLogs());
  Value numeric;
  numeric.set("ShouldRetainLogs", 1);
  ASSERT_TRUE(writePlistFile(root.at("var/lib/tarsel/RetainDetails.plist"), numeric).isOk());
  EXPECT_FALSE(shouldRetainLogs());  // the member must be the string "1"
}

}  // namespace
}  // namespace tarsel
