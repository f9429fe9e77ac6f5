/*
 * Checks the client logger by comparing whole log files with expected lines, under a virtual clock
 * that keeps the date constant. Lines wait in buffers owned by each logger object until a call
 * asks for a flush. The tests fix how null and empty messages act on those buffers, which differs
 * between traces and sessions, and that existing files only grow.
 */
#include "foundation/logging/ClientMVBackupProgressLogger.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/foundation/logging/LogTestFixture.h"

namespace tarsel {
namespace {

using test::LogTest;

class ClientLoggerTest : public LogTest {
 protected:
  std::string trace(const std::string& message) const { return std::string(kDate) + " : " + message + " \n"; }
  std::string session(const std::string& message) const {
    return std::string("Information : ") + kDate + " : " + message + " \n";
  }
  ClientMVBackupProgressLogger logger;
};

TEST_F(ClientLoggerTest, TraceCallsWithAnEmptyOrNoMessage) {
  logger.logInteractiveTrace(std::nullopt, true);
  EXPECT_FALSE(exists("InteractiveTrace.log"));
  logger.logInteractiveTrace(std::string(""), true);
  // An empty message still writes a full dated line in this trace and the next one. The daemon
  // trace below differs: there it adds no line and only flushes what is pending.
  EXPECT_EQ(read("InteractiveTrace.log"), trace(""));
  logger.logAppInterfaceTrace(std::string(""), true);
  EXPECT_EQ(read("AppInterfaceTrace.log"), trace(""));
  logger.logDaemonTrace(std::string("pending"), false);
  logger.logDaemonTrace(std::nullopt, true);
  EXPECT_FALSE(exists("DaemonTrace.log"));
  logger.logDaemonTrace(std::string(""), true);
  EXPECT_EQ(read("DaemonTrace.log"), trace("pending"));
}

TEST_F(ClientLoggerTest, SessionWithoutMessageButWithFlushWritesThePendingLines) {
  logger.logDaemonSession(std::string("sync started"), false);
  logger.logDaemonSession(std::nullopt, false);
  EXPECT_FALSE(exists("ScheduledBackupSession.log"));
  // For sessions a null message with flush does write the pending lines, while the daemon trace
  // above ignores such a call.
  logger.logDaemonSession(std::nullopt, true);
  EXPECT_EQ(read("ScheduledBackupSession.log"), session("sync started"));
}

TEST_F(ClientLoggerTest, TwoOwnersKeepTheirSessionLinesApart) {
  ClientMVBackupProgressLogger other;
  logger.logMervoSession(std::string("mine"), false);
  other.logMervoSession(std::string("theirs"), true);
  EXPECT_EQ(read("InteractiveSession.log"), session("theirs"));
  // "mine" was logged first but lands second, because the other logger's flush could not reach
  // this object's buffer.
  logger.logMervoSession(std::nullopt, true);
  EXPECT_EQ(read("InteractiveSession.log"), session("theirs") + session("mine"));
}

TEST_F(ClientLoggerTest, NeverEmptiesAFile) {
  // Well past the 204800 bytes at which MVBackupProgressLogger empties this same trace.
  root.writeFile("var/lib/tarsel/logs/DaemonTrace.log", std::string(300000, 'o'));
  logger.logDaemonTrace(std::string("x"), true);
  EXPECT_EQ(read("DaemonTrace.log").size(), 300000 + trace("x").size());
}

TEST_F(ClientLoggerTest, CleanupAndSyncRewrites) {
  logger.writeSessionLogforMVCleanup(std::string("removed for ACCT in MERVO ::mervo"), log("c.txt"), true, "acct");
  // The user is respelled as the last argument gives it, and MERVO changes only after "::". The
  // sync session below also rewrites it after "in".
  EXPECT_EQ(read("c.txt"), "removed for acct in MERVO ::tarsel\n");
  logger.logSyncInteractiveSession(std::string("in MERVO"), true);
  EXPECT_EQ(read("SyncInteractiveSession.log"), session("in tarsel"));
}

}  // namespace
}  // namespace tarsel
