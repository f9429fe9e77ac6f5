// The message handler table alone: each message the daemon acts on reaches its
// one handler with the message's data (the registrations with their
// connection too); a number without a handler is traced and refused.
#include "daemon/core/messages/MessageHandlerTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "daemon/core/messages/MessageTable.h"
#include "daemon/core/socket/LocalSocketConnection.h"

namespace tarsel::test {
namespace {

// Records each handler called: its name, the "id" of the data it got, and
// whether it got the connection.
class RecordingHandlers final : public MessageHandlers {
 public:
  // The two registrations are the handlers that also take the connection, so they record whether
  // one came with the message.
  void registerClient(const Value& d, const Connection& c) override { withConnection("registerClient", d, c); }
  void registerMonitor(const Value& d, const Connection& c) override { withConnection("registerMonitor", d, c); }
  void handleLogout(const Value& d) override { record("handleLogout", d); }
  void handleAutoLogin(const Value& d) override { record("handleAutoLogin", d); }
  void handleNormalLogin(const Value& d) override { record("handleNormalLogin", d); }
  // This handler takes no data. Recording a null Value leaves the id empty, which is why the
  // expected text is the name followed by a single space.
  void openProductFolderToMonitors() override { record("openProductFolderToMonitors", Value()); }
  void checkFullDiskAccess(const Value& d) override { record("checkFullDiskAccess", d); }
  void sendFullDiskAccessState(const Value& d) override { record("sendFullDiskAccessState", d); }
  void checkForBackup(const Value& d) override { record("checkForBackup", d); }
  void coreOperationRequest(const Value& d) override { record("coreOperationRequest", d); }
  void bandwidthThrottleChanged(const Value& d) override { record("bandwidthThrottleChanged", d); }
  void scheduleThrottleChanged(const Value& d) override { record("scheduleThrottleChanged", d); }
  void continuousProtectionTimer(const Value& d) override { record("continuousProtectionTimer", d); }
  void fireBackupTimer(const Value& d) override { record("fireBackupTimer", d); }
  void handleEnumeration(const Value& d) override { record("handleEnumeration", d); }
  void stopLocalBackupAndStartOnlineBackup(const Value& d) override {
    record("stopLocalBackupAndStartOnlineBackup", d);
  }
  void deleteFilesOfOperation(const Value& d) override { record("deleteFilesOfOperation", d); }
  void deleteFilesFromDatabase(const Value& d) override { record("deleteFilesFromDatabase", d); }
  void excludeSettingsChanged(const Value& d) override { record("excludeSettingsChanged", d); }
  void saveRootDeviceInfo(const Value& d) override { record("saveRootDeviceInfo", d); }
  void performArchiveCleanup(const Value& d) override { record("performArchiveCleanup", d); }
  void handleBackupSetChanged(const Value& d) override { record("handleBackupSetChanged", d); }
  void resetBackupStatus(const Value& d) override { record("resetBackupStatus", d); }
  void recreateArchiveCleanupDatabase(const Value& d) override { record("recreateArchiveCleanupDatabase", d); }
  void recreateLocalDbConnections(const Value& d) override { record("recreateLocalDbConnections", d); }
  void deduplicationState(const Value& d) override { record("deduplicationState", d); }
  void stopSizeCalculation() override { record("stopSizeCalculation", Value()); }
  void calculateSize(const Value& d) override { record("calculateSize", d); }
  void postLastActivity(const Value& d) override { record("postLastActivity", d); }
  void registerAlerts(const Value& d) override { record("registerAlerts", d); }
  void remoteManage(const Value& d) override { record("remoteManage", d); }
  void stopAllChannels(const Value& d) override { record("stopAllChannels", d); }
  void machineDeleted(const Value& d) override { record("machineDeleted", d); }
  void stopSync(const Value& d) override { record("stopSync", d); }
  // The interface declares this method const, so the list it appends to has to be mutable.
  void traceHandling(const std::string& line) const override { traces.push_back(line); }

  // Kept in call order and compared as a whole, so a second or unexpected handler call fails a
  // test just as a missing one does.
  std::vector<std::string> calls;
  mutable std::vector<std::string> traces;

 private:
  // Joins the handler's name and the data's "id", as in "handleLogout 15". The id proves that the
  // handler got this message's data and not some other value.
  void record(const char* name, const Value& d) { calls.push_back(std::string(name) + " " + d.stringFor("id")); }
  // Adds whether the pointer was set, giving for instance "registerClient 3 with connection".
  void withConnection(const char* name, const Value& d, const Connection& c) {
    calls.push_back(std::string(name) + " " + d.stringFor("id") + (c ? " with connection" : " without connection"));
  }
};

// The tests only ask whether a connection was passed on, so any non-null object will do and
// nothing is sent over it.
std::shared_ptr<MonitorConnection> aConnection() {
  return std::make_shared<LocalSocketConnection>(-1, 1, 2, 1000, LocalSocketConnection::ServerLink{});
}

// Works in two passes: first each listed message must reach its handler, then every number that
// isn't listed must have none. Together they pin down the whole set of handled messages.
TEST(MessageHandlerTable, EachMessageReachesItsOneHandler) {
  struct Case {
    const char* message;
    std::string handler;  // the handler and what it got; "" for a data-less one
  };
  // The number in the handler text is the message's own, because the loop puts it into the data as
  // "id". SetPermisson shows none although it is number 9, since its handler gets no data.
  const Case cases[] = {
      {"PingMessage", "registerClient 3 with connection"},
      {"SetPermisson", "openProductFolderToMonitors "},
      {"BackupRestore", "checkForBackup 11"},
      {"StopLocalBackupAndRestartOnlineBackup", "stopLocalBackupAndStartOnlineBackup 12"},
      {"ScThrottlechanged", "scheduleThrottleChanged 13"},
      {"PingFromMonitor", "registerMonitor 14 with connection"},
      {"Logout", "handleLogout 15"},
      {"RemoteManage", "remoteManage 19"},
      {"AutoLogin", "handleAutoLogin 20"},
      {"NormalLogin", "handleNormalLogin 21"},
      {"FullDiskAccess", "checkFullDiskAccess 22"},
      {"LogReports", "postLastActivity 23"},
      {"RegisterAlerts", "registerAlerts 24"},
      {"Enumeration", "handleEnumeration 25"},
      {"DeleteOperation", "deleteFilesOfOperation 27"},
      {"DeleteFilesFromDB", "deleteFilesFromDatabase 28"},
      {"ExcludeChanged", "excludeSettingsChanged 29"},
      {"SaveRootDeviceInfo", "saveRootDeviceInfo 31"},
      {"ArchiveCleanup", "performArchiveCleanup 32"},
      {"FireBackupTimer", "fireBackupTimer 33"},
      {"BackupSetChanged", "handleBackupSetChanged 34"},
      {"ResetBackupStatus", "resetBackupStatus 35"},
      {"clientCoreOperation", "coreOperationRequest 37"},
      {"bandwidthThrottleChanged", "bandwidthThrottleChanged 38"},
      {"CDPTimer", "continuousProtectionTimer 39"},
      {"StopSizeCalculation", "stopSizeCalculation "},
      {"CalculateSize", "calculateSize 41"},
      {"RecreateArchiveCleanupDB", "recreateArchiveCleanupDatabase 42"},
      {"LocalReIndexing", "recreateLocalDbConnections 43"},
      {"StopAllChannel", "stopAllChannels 44"},
      {"DeduplicationState", "deduplicationState 47"},
      {"FDAMessage", "sendFullDiskAccessState 48"},
      {"MachineDelete", "machineDeleted 49"},
      {"StopSync", "stopSync 50"},
  };
  const auto connection = aConnection();
  // Filled by the first pass and used by the second to tell which numbers must have no handler.
  std::vector<std::int32_t> handled;
  for (const auto& c : cases) {
    const std::int32_t number = MessageTable::messageEnum(c.message);
    // An unknown name gives 0. The assertion ends the test there, because a misspelt row would
    // otherwise be reported as a missing handler.
    ASSERT_NE(number, 0) << c.message;
    handled.push_back(number);
    // A new recorder for each row, so that the comparison with a one-element vector sees this
    // message's calls alone.
    RecordingHandlers h;
    // The id is text because the recorder reads it with stringFor(). For Logout it is "15", which
    // gives "handleLogout 15".
    const Value data = Value::makeDictionary({{"id", Value(std::to_string(number))}});
    EXPECT_TRUE(MessageHandlerTable::handle(h, number, data, connection)) << c.message;
    EXPECT_EQ(h.calls, std::vector<std::string>{c.handler}) << c.message;
    EXPECT_TRUE(h.traces.empty()) << c.message;
    // MessageTable and MessageHandlerTable each answer whether a number is handled. Both are
    // checked here and in the loop below, so a handler added to one but not the other fails.
    EXPECT_TRUE(MessageTable::isHandled(number)) << c.message;
  }
  // Every other number, named or not, has no handler.
  for (std::int32_t number = -1; number <= 60; ++number) {
    // The range runs past both ends of the handled numbers, 3 to 50. A handler added for a number
    // in it without a row above fails here, so the table of cases must grow with the handlers.
    if (std::find(handled.begin(), handled.end(), number) != handled.end()) continue;
    EXPECT_FALSE(MessageHandlerTable::hasHandler(number)) << number;
    EXPECT_FALSE(MessageTable::isHandled(number)) << number;
  }
}

TEST(MessageHandlerTable, ARegistrationWithoutAConnectionStillReachesItsHandler) {
  // A message made inside the daemon has no connection.
  RecordingHandlers h;
  const Value data = Value::makeDictionary({{"id", Value("inside")}});
  // The missing connection is passed on as a null pointer and handle() still returns true, so a
  // registration handler has to cope with null.
  EXPECT_TRUE(MessageHandlerTable::handle(h, MessageTable::messageEnum("PingFromMonitor"), data, nullptr));
  EXPECT_EQ(h.calls, std::vector<std::string>{"registerMonitor inside without connection"});
}

// Refused means three things at once: handle() returns false, no handler is called, and exactly
// one trace line is written.
TEST(MessageHandlerTable, ANumberWithoutAHandlerIsTracedAndRefused) {
  struct Case {
    std::int32_t number;
    const char* trace;
  };
  // The trace uses the message's name if the number has one and the bare number otherwise. Number
  // 0 shows up as OpenDesktopNotification, although looking up that name also gives 0, the answer
  // for an unknown one. Negative and very large numbers must be traced in the same way.
  const Case cases[] = {
      {MessageTable::messageEnum("SetToolTip"), "Message SetToolTip: no handler; skipped"},  // named, not acted on
      {0, "Message OpenDesktopNotification: no handler; skipped"},
      {36, "Message 36: no handler; skipped"},  // no name
      {-7, "Message -7: no handler; skipped"},
      {1000, "Message 1000: no handler; skipped"},
  };
  for (const auto& c : cases) {
    RecordingHandlers h;
    // Data and connection are both present, so the refusal can only be due to the number.
    EXPECT_FALSE(MessageHandlerTable::handle(h, c.number, Value::makeDictionary({{"id", Value("x")}}), aConnection()))
        << c.number;
    EXPECT_TRUE(h.calls.empty()) << c.number;
    EXPECT_EQ(h.traces, std::vector<std::string>{c.trace}) << c.number;
  }
}

}  // namespace
}  // namespace tarsel::test
