/*
 * Checks the buffered logger through the files it leaves in a temporary logs folder, with the
 * clock held still so that dates are constant. A message is rewritten, formatted and added to a
 * buffer; a flush, or a buffer grown past its limit, appends the buffer to its file, and a trace
 * file that is then too large may be emptied. Traces, fixed sessions and session files named by
 * path treat null messages differently, so the tests cover each group. Later tests check that
 * buffers stay apart and that threads lose nothing.
 */
#include "foundation/logging/MVBackupProgressLogger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/foundation/logging/LogTestFixture.h"

namespace tarsel {
namespace {

using test::LogTest;
using Logger = MVBackupProgressLogger;

class BufferedLoggerTest : public LogTest {
 protected:
  std::string trace(const std::string& message) const { return std::string(kDate) + " : " + message + " \n"; }
  std::string session(const std::string& message) const {
    return std::string("Information : ") + kDate + " : " + message + " \n";
  }
  Logger logger;
};

TEST_F(BufferedLoggerTest, FlushNoThenYesPutsBothLinesInOrderWithOneAppend) {
  logger.logDaemonTrace(std::string("first"), false);
  // The first line exists only in memory at this point; the second call must write both, oldest
  // first.
  EXPECT_FALSE(exists("DaemonTrace.log"));
  logger.logDaemonTrace(std::string("second"), true);
  EXPECT_EQ(read("DaemonTrace.log"), trace("first") + trace("second"));
}

TEST_F(BufferedLoggerTest, EachTraceKindWritesItsOwnFile) {
  struct Kind {
    void (Logger::*write)(const Logger::Message&, bool);
    const char* file;
  };
  const Kind kinds[] = {
      {&Logger::logDaemonTrace, "DaemonTrace.log"},         {&Logger::logInteractiveTrace, "InteractiveTrace.log"},
      {&Logger::logAppInterfaceTrace, "AppInterfaceTrace.log"}, {&Logger::logOperationTrace, "OperationTrace.log"},
      {&Logger::logRemoteTrace, "RemoteTrace.log"},         {&Logger::logDedupTrace, "DeduplicationTrace.log"},
      {&Logger::logScheduleTrace, "ScheduleTrace.log"},
  };
  // Each message is its own file name, and all are written before any is read, so a line sent to
  // the wrong file shows up as a mismatch.
  for (const Kind& k : kinds) (logger.*k.write)(std::string(k.file), true);
  for (const Kind& k : kinds) EXPECT_EQ(read(k.file), trace(k.file)) << k.file;
}

TEST_F(BufferedLoggerTest, BufferIsWrittenOnceItHoldsMoreThan51199Characters) {
  // The limit applies to the formatted line, not the bare message. The fixed part is 31
  // characters: 26 for the date, 3 for the separator and 2 for the ending.
  const std::size_t overhead = trace("").size();  // date, " : ", " \n"
  struct Case {
    std::string message;
    bool written;
  };
  // The edge lies between 51199 and 51200 characters, so 51168 letters stay buffered and 51169 are
  // written. Lengths count UTF-16 units: the emoji takes four bytes but counts two, and the
  // accented letter takes two but counts one. Counting bytes would write both of the cases
  // expected to stay.
  const Case cases[] = {
      {std::string(51199 - overhead, 'a'), false},
      {std::string(51200 - overhead, 'a'), true},
      // A character outside the basic plane counts two.
      {std::string(51199 - overhead - 2, 'a') + "\xF0\x9F\x98\x80", false},
      {std::string(51200 - overhead - 2, 'a') + "\xF0\x9F\x98\x80", true},
      // Two-byte characters count one.
      {std::string(51199 - overhead - 1, 'a') + "\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    // A new logger and a removed file for each case, so that neither pending text nor an earlier
    // write can affect the result.
    Logger fresh;
    std::filesystem::remove(log("DeduplicationTrace.log"));
    fresh.logDedupTrace(c.message, false);
    EXPECT_EQ(exists("DeduplicationTrace.log"), c.written) << c.message.size();
    if (c.written) EXPECT_EQ(read("DeduplicationTrace.log"), trace(c.message));
    else EXPECT_EQ(fresh.mDedupTraceMsgs(), trace(c.message));
  }
}

TEST_F(BufferedLoggerTest, BurstsOfUnflushedLinesGoOutTogetherWhenTheLimitIsPassed) {
  const std::string message(1000, 'x');
  int calls = 0;
  while (!exists("ScheduleTrace.log")) {
    logger.logScheduleTrace(message, false);
    ++calls;
    // Stops the loop if the limit never triggers a write.
    ASSERT_LT(calls, 100);
  }
  // Each line is 1031 characters. 49 lines make 50519, still under the limit, and the 50th brings
  // 51550 and the write: 51200 / 1031 is 49, plus 1.
  EXPECT_EQ(static_cast<std::size_t>(calls), 51200 / trace(message).size() + 1);
  EXPECT_EQ(read("ScheduleTrace.log").size(), calls * trace(message).size());
  EXPECT_EQ(logger.mScheduleTraceMsgs(), "");
}

TEST_F(BufferedLoggerTest, FlushWithoutMessageWritesNothingExceptOnTheRemoteTrace) {
  logger.logDaemonTrace(std::string("pending"), false);
  // A null message makes the daemon trace skip the flush too. The remote trace is the exception
  // and writes its pending line.
  logger.logDaemonTrace(std::nullopt, true);
  EXPECT_FALSE(exists("DaemonTrace.log"));
  logger.logRemoteTrace(std::string("pending"), false);
  logger.logRemoteTrace(std::nullopt, true);
  EXPECT_EQ(read("RemoteTrace.log"), trace("pending"));
}

TEST_F(BufferedLoggerTest, EmptyMessageAddsNoLineButItsFlushWrites) {
  logger.logInteractiveTrace(std::string("pending"), false);
  // Empty is not the same as null: it adds no line, but its flush is honoured.
  logger.logInteractiveTrace(std::string(""), true);
  EXPECT_EQ(read("InteractiveTrace.log"), trace("pending"));
}

TEST_F(BufferedLoggerTest, AFlushWithNothingPendingCreatesNoFile) {
  logger.logDaemonTrace(std::string(""), true);
  logger.logRemoteTrace(std::nullopt, true);
  logger.logDaemonSessionforMVCleanup(std::nullopt, true, "acct");
  logger.writeSessionLog(std::nullopt, log("session.txt"), true);
  // Looks at the whole folder, so an empty file created by any of the four calls would fail the
  // test.
  EXPECT_TRUE(std::filesystem::is_empty(root.at("var/lib/tarsel/logs")));
}

TEST_F(BufferedLoggerTest, ModuleNameIsRewrittenEverywhereButInTheRemoteTrace) {
  logger.logDaemonTrace(std::string("kovra user@host::MERVO/path"), true);
  logger.logRemoteTrace(std::string("kovra user@host::MERVO/path"), true);
  EXPECT_EQ(read("DaemonTrace.log"), trace("kovra user@host::tarsel/path"));
  // The remote trace keeps the text exactly as passed, including the capitals.
  EXPECT_EQ(read("RemoteTrace.log"), trace("kovra user@host::MERVO/path"));
}

TEST_F(BufferedLoggerTest, TraceIsEmptiedAfterTheWriteThatTakesItPastTheLimit) {
  retainLogs("0");
  root.writeFile("var/lib/tarsel/logs/DaemonTrace.log", std::string(204700, 'o'));
  // The new line is 231 bytes, taking the file from 204700 to 204931, past the limit of 204800.
  // Emptying follows the append, so this line is lost with the old content.
  logger.logDaemonTrace(std::string(200, 'n'), true);
  EXPECT_EQ(read("DaemonTrace.log"), "");
  logger.logDaemonTrace(std::string("after"), true);
  EXPECT_EQ(read("DaemonTrace.log"), trace("after"));
}

TEST_F(BufferedLoggerTest, SizeCheckLimitsAndRetention) {
  struct Case {
    const char* retain;  // nullptr: no retention file
    std::size_t size;
    bool emptied;
  };
  // A file of exactly 204800 bytes stays; one more byte empties it. Only the flag "1" keeps a
  // larger file: "0", "yes" and a missing retention file all allow emptying.
  const Case cases[] = {
      {nullptr, 204800, false}, {nullptr, 204801, true}, {"0", 204801, true},
      {"1", 204801, false},     {"1", 900000, false},    {"yes", 300000, true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(root.at("var/lib/tarsel/RetainDetails.plist"));
    if (c.retain) retainLogs(c.retain);
    root.writeFile("var/lib/tarsel/logs/OperationTrace.log", std::string(c.size, 'o'));
    logger.logOperationTrace(std::nullopt, false);  // no line, only the size check
    EXPECT_EQ(read("OperationTrace.log").size(), c.emptied ? 0 : c.size)
        << (c.retain ? c.retain : "none") << " " << c.size;
  }
}

// A line that only joins the buffer leaves the file alone; the size check
// comes with the write that follows.
TEST_F(BufferedLoggerTest, SizeIsCheckedWhenTheBufferIsWritten) {
  retainLogs("0");
  root.writeFile("var/lib/tarsel/logs/OperationTrace.log", std::string(204801, 'o'));
  logger.logOperationTrace(std::string("buffered"), false);
  // The file was over the limit before the call, yet joining the buffer must not touch it.
  EXPECT_EQ(read("OperationTrace.log").size(), 204801u);
  logger.logOperationTrace(std::string("written"), true);
  // The flush appended both the buffered and the written line before the check, so both go with
  // the old content.
  EXPECT_EQ(read("OperationTrace.log"), "");
  logger.logOperationTrace(std::string("next"), true);
  EXPECT_EQ(read("OperationTrace.log"), trace("next"));
}

TEST_F(BufferedLoggerTest, RemoteTraceIsNeverEmptied) {
  // Over the limit that empties the other traces, and with no retention file to protect it.
  root.writeFile("var/lib/tarsel/logs/RemoteTrace.log", std::string(300000, 'o'));
  logger.logRemoteTrace(std::string("x"), true);
  EXPECT_EQ(read("RemoteTrace.log").size(), 300000 + trace("x").size());
}

TEST_F(BufferedLoggerTest, SessionLinesCarryTheInformationPrefix) {
  logger.logDaemonSession(std::string("Backup started"), true);
  EXPECT_EQ(read("ScheduledBackupSession.log"), session("Backup started"));
}

// Regression: the three fixed-file session writers once shared one buffer, so a
// pending line of one session landed in another session's file.
TEST_F(BufferedLoggerTest, SessionWritersDoNotShareABuffer) {
  logger.logMervoSession(std::string("interactive line"), false);
  logger.logSyncInteractiveSession(std::string("sync line"), false);
  logger.logDaemonSession(std::string("daemon line"), true);
  // Two other sessions still have lines pending here; neither may appear in this file, and each
  // must come out later in its own.
  EXPECT_EQ(read("ScheduledBackupSession.log"), session("daemon line"));
  logger.logMervoSession(std::string("second"), true);
  EXPECT_EQ(read("InteractiveSession.log"), session("interactive line") + session("second"));
  logger.logSyncInteractiveSession(std::string("done"), true);
  EXPECT_EQ(read("SyncInteractiveSession.log"), session("sync line") + session("done"));
}

TEST_F(BufferedLoggerTest, FixedSessionCallWithoutMessageDoesNothing) {
  logger.logDaemonSession(std::string("pending"), false);
  // For these fixed sessions a null message cancels the flush. ClientMVBackupProgressLogger writes
  // the pending line on the same call.
  logger.logDaemonSession(std::nullopt, true);
  EXPECT_FALSE(exists("ScheduledBackupSession.log"));
}

TEST_F(BufferedLoggerTest, SyncSessionRewritesTheProductName) {
  logger.logSyncInteractiveSession(std::string("Files in MERVO at ::mervo by Tarsel"), true);
  // Both "in MERVO" and "::mervo" are rewritten, while "Tarsel" keeps its capital because it is
  // the current application name.
  EXPECT_EQ(read("SyncInteractiveSession.log"), session("Files in tarsel at ::tarsel by Tarsel"));
}

TEST_F(BufferedLoggerTest, SyncSessionUnderTheOlderProductNameKeepsItsModuleAndRenamesTarsel) {
  // A replacement table with another application name and an untidy log path. No folder named sync
  // is created, so the path must be reduced to logs/Sync.log before the file is opened.
  root.writeFile("table.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>ApplicationName</key><string>Mervo</string>
  <key>SyncInteractiveSessionLogFilePath</key><string>/var/lib/tarsel/logs//sync/../Sync.log</string>
</dict></plist>)");
  setenv("TARSEL_KEY_TABLE", root.at("table.plist").c_str(), 1);
  // The reset must follow the setenv, so that the next lookup uses the new table.
  resetKeyTableForTesting();
  logger.logSyncInteractiveSession(std::string("Files in mervo at ::MERVO by TARSEL"), true);
  EXPECT_EQ(read("Sync.log"), session("Files in mervo at ::mervo by mervo"));
}

TEST_F(BufferedLoggerTest, SessionFileWithoutMessageWritesPendingLinesEvenWithoutFlush) {
  const std::string file = log("Backup03-5-2024-21-7-3");
  logger.writeSessionLog(std::string("one"), file, false);
  logger.writeSessionLog(std::string("two::Mervo"), file, false);
  EXPECT_FALSE(std::filesystem::exists(file));
  // Null means write what is pending, even though flush is false. Lines in these files carry no
  // date or prefix.
  logger.writeSessionLog(std::nullopt, file, false);
  EXPECT_EQ(root.readFile("var/lib/tarsel/logs/Backup03-5-2024-21-7-3"), "one\ntwo::tarsel\n");
}

TEST_F(BufferedLoggerTest, SessionFilesKeepTheirLinesApartAndRefreshDropsThem) {
  logger.writeSessionLog(std::string("for a"), log("a"), false);
  logger.writeSessionLog(std::string("for b"), log("b"), true);
  EXPECT_EQ(read("b"), "for b\n");
  // Drops the line still waiting for file a, so the null call below has nothing to write and
  // creates no file.
  logger.refreshSessionLogBuffer();
  logger.writeSessionLog(std::nullopt, log("a"), true);
  EXPECT_FALSE(exists("a"));
}

TEST_F(BufferedLoggerTest, CleanupLinesSpellTheUserAsTheCallerDoesAndKeepApart) {
  logger.logDaemonSession(std::string("backup pending"), false);
  logger.logDaemonSessionforMVCleanup(std::string("Cleanup for JOHN.DOE and john.doe"), false, "John.Doe");
  // This null call does flush, unlike logDaemonSession. Both write to the same file from separate
  // buffers, so "backup pending" stays behind and appears only after the cleanup line.
  logger.logDaemonSessionforMVCleanup(std::nullopt, true, "John.Doe");
  EXPECT_EQ(read("ScheduledBackupSession.log"), session("Cleanup for John.Doe and John.Doe"));
  logger.writeSessionLogforMVCleanup(std::string("deleted for JOHN.DOE"), log("cleanup"), true, "John.Doe");
  EXPECT_EQ(read("cleanup"), "deleted for John.Doe\n");
  // Null without flush must neither write nor discard the pending line, which the next call still
  // brings out.
  logger.logDaemonSession(std::nullopt, false);
  logger.logDaemonSession(std::string("backup done"), true);
  EXPECT_EQ(read("ScheduledBackupSession.log"),
            session("Cleanup for John.Doe and John.Doe") + session("backup pending") + session("backup done"));
}

TEST_F(BufferedLoggerTest, TraceBuffersAreReadableAndWritable) {
  // Text set this way goes out exactly as given, without a date, ahead of the next line; the write
  // then clears the buffer.
  logger.setMDaemonTraceMsgs("carried over\n");
  logger.logDaemonTrace(std::string("next"), true);
  EXPECT_EQ(read("DaemonTrace.log"), "carried over\n" + trace("next"));
  EXPECT_EQ(logger.mDaemonTraceMsgs(), "");
}

TEST_F(BufferedLoggerTest, ConcurrentWritersOfOneKindLoseNoLine) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([this, t] {
      // Flushing on every seventh line mixes buffered and written lines, so appends to the buffer
      // and writes to the file overlap between threads.
      for (int i = 0; i < 50; ++i) logger.logDedupTrace("t" + std::to_string(t) + " i" + std::to_string(i), i % 7 == 0);
    });
  for (auto& th : threads) th.join();
  // Brings out whatever the threads left pending. 8 times 50 lines plus this one is 401, roughly
  // 15000 bytes, so the size limit can't empty the file and spoil the count.
  logger.logDedupTrace(std::string("end"), true);
  std::string text = read("DeduplicationTrace.log");
  EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), 401u);
}

TEST_F(BufferedLoggerTest, TheSharedInstanceIsOne) {
  // Compares addresses, so a function that returned a new object or a copy on each call would
  // fail.
  EXPECT_EQ(&Logger::progressLogger(), &Logger::progressLogger());
}

}  // namespace
}  // namespace tarsel
