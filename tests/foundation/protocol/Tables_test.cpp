// The protocol's tables: the operation kinds with their codes and record
// names, and the message types with the side that acts on each.
#include <gtest/gtest.h>

#include <set>
#include <string_view>
#include <utility>

#include "foundation/protocol/MessageTypes.h"
#include "foundation/protocol/OperationKinds.h"
#include "foundation/protocol/ServerType.h"

namespace tarsel {
namespace {

// Takes each kind from code to name and back from both, so that the lookups cannot drift apart.
// The names are compared as exact text.
TEST(ProtocolTables, OperationKindsKeepTheirCodesAndRecordNames) {
  struct Case {
    std::int64_t code;
    const char* name;
  };
  const Case cases[] = {{1, "Backup"},           {2, "Scheduled Backup"},     {3, "Restore"},
                        {4, "Search"},           {5, "Delete"},               {6, "Rename"},
                        {7, "Continuous Backup"}, {8, "Archive Cleanup"},     {9, "PutBack"},
                        {10, "Periodic Cleanup"}, {11, "Schedule Restore"},   {12, "Sync"},
                        {13, "Local Backup"},    {14, "Local Scheduled Backup"}, {15, "Local Restore"},
                        {16, "Local Delete"}};
  for (const auto& c : cases) {
    const auto kind = operationKindForCode(c.code);
    // The lines below dereference kind, so an unknown code has to end the test here.
    ASSERT_TRUE(kind) << c.code;
    EXPECT_EQ(operationKindName(*kind), c.name);
    // Compares two optionals: a name that is not found gives an empty one, which differs from kind
    // and fails.
    EXPECT_EQ(operationKindForName(c.name), kind);
    EXPECT_EQ(operationKindCode(*kind), c.code);
  }
  // 18, the unlimited-plan cleanup, is a kind without a record name.
  EXPECT_EQ(operationKinds().size(), std::size(cases) + 1);
  // With the sixteen rows above, this kind makes the seventeen that the size check counts.
  EXPECT_EQ(operationKindForCode(18), OperationKind::UnlimitedCleanup);
  EXPECT_EQ(operationKindName(OperationKind::UnlimitedCleanup), "");
  // The empty text must find nothing, even though it is what UnlimitedCleanup gives as its name; a
  // plain search for an equal name would return that kind.
  EXPECT_FALSE(operationKindForName(""));
  // 17 is a gap between the last named code, 16, and 18; the others lie just outside the range at
  // both ends.
  for (std::int64_t code : {0, 17, 19, -1}) EXPECT_FALSE(operationKindForCode(code)) << code;
  EXPECT_FALSE(operationKindForName("backup"));
  // A near miss of "Scheduled Backup". The restore, code 11, really is "Schedule Restore", so the
  // two cannot be made alike.
  EXPECT_FALSE(operationKindForName("Schedule Backup"));
}

TEST(ProtocolTables, MessageTypesHaveOneNumberAndOneNameEachPerSide) {
  std::set<std::string_view> names;
  // Numbers are checked for each side apart, as each side looks up only the messages it acts on;
  // names must be unique over the whole table.
  std::set<std::int32_t> daemonNumbers, monitorNumbers;
  for (const auto& e : message_types::table()) {
    // The second part of insert's result is false when the value was there already, so a duplicate
    // fails under its own name.
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
    EXPECT_TRUE(e.toDaemon || e.toMonitor) << e.name;
    if (e.toDaemon) {
      EXPECT_TRUE(daemonNumbers.insert(e.number).second) << e.name;
    }
    if (e.toMonitor) {
      EXPECT_TRUE(monitorNumbers.insert(e.number).second) << e.name;
    }
  }
  EXPECT_EQ(message_types::daemonNumber("clientCoreOperation"), 37);
  EXPECT_EQ(message_types::daemonNumber("SetPermisson"), 9);
  // Names match by exact case. A name the side does not act on gives 0, a number the wire table
  // below also gives to "OpenDesktopNotification".
  EXPECT_EQ(message_types::daemonNumber("setpermisson"), 0);
  EXPECT_EQ(message_types::daemonNumber("ResetProfileUser"), 0);  // only monitors act on it
  EXPECT_EQ(message_types::monitorNumber("ResetProfileUser"), 16);
  EXPECT_EQ(message_types::monitorNumber("clientCoreOperation"), 0);
  EXPECT_EQ(message_types::daemonName(14), "PingFromMonitor");
  // No message has the number 36, and a number without a message gives the empty name.
  EXPECT_EQ(message_types::daemonName(36), "");
}

// The numbers on the wire, written out: the peers of both programs depend on them.
TEST(ProtocolTables, EveryMessageKeepsItsWireNumber) {
  // The order counts as well as the numbers, since the loop below compares by position. Position
  // and number are not the same: 17, 18 and 36 are not used, so "RemoteManage" stands at index 17
  // with number 19. A new message has to be added here at the same place as in the table.
  const std::pair<std::string_view, std::int32_t> wire[] = {
      {"OpenDesktopNotification", 0}, {"ShowDesktopNotification", 1}, {"SetToolTip", 2}, {"PingMessage", 3},
      {"ScheduledBackupStatus", 4}, {"OpenWindowforUpgrade", 5}, {"OpenWindowToViewFile", 6}, {"SetPauseState", 7},
      {"SetResumeState", 8}, {"SetPermisson", 9}, {"InProgressLog", 10}, {"BackupRestore", 11},
      {"StopLocalBackupAndRestartOnlineBackup", 12}, {"ScThrottlechanged", 13}, {"PingFromMonitor", 14},
      {"Logout", 15}, {"ResetProfileUser", 16}, {"RemoteManage", 19}, {"AutoLogin", 20}, {"NormalLogin", 21},
      {"FullDiskAccess", 22}, {"LogReports", 23}, {"RegisterAlerts", 24}, {"Enumeration", 25},
      {"FileEnumeration", 26}, {"DeleteOperation", 27}, {"DeleteFilesFromDB", 28}, {"ExcludeChanged", 29},
      {"EnumerationNow", 30}, {"SaveRootDeviceInfo", 31}, {"ArchiveCleanup", 32}, {"FireBackupTimer", 33},
      {"BackupSetChanged", 34}, {"ResetBackupStatus", 35}, {"clientCoreOperation", 37},
      {"bandwidthThrottleChanged", 38}, {"CDPTimer", 39}, {"StopSizeCalculation", 40}, {"CalculateSize", 41},
      {"RecreateArchiveCleanupDB", 42}, {"LocalReIndexing", 43}, {"StopAllChannel", 44},
      {"logoutOnMachineDelete", 45}, {"UpdateLoginItem", 46}, {"DeduplicationState", 47}, {"FDAMessage", 48},
      {"MachineDelete", 49}, {"StopSync", 50}};
  // The loop indexes the table up to the length of this list, so a shorter table would be read
  // past its end if the test went on.
  ASSERT_EQ(message_types::table().size(), std::size(wire));
  for (std::size_t i = 0; i < std::size(wire); ++i) {
    EXPECT_EQ(message_types::table()[i].name, wire[i].first);
    EXPECT_EQ(message_types::table()[i].number, wire[i].second) << wire[i].first;
  }
  // The enum is a second place that holds the numbers; two samples tie it to the table.
  EXPECT_EQ(static_cast<std::int32_t>(message_types::Message::clientCoreOperation), 37);
  EXPECT_EQ(static_cast<std::int32_t>(message_types::Message::UpdateLoginItem), 46);
}

TEST(ProtocolTables, EachRequesterGivesAnAccountTypeItsServerType) {
  using R = ServerTypeRequester;
  struct Case {
    std::int32_t accountType;
    // One column per requester, with the server type expected for the account type. Account types
    // 1 and 2 both give 1, and type 3 gives 3 in every column but scheduledStop, where it gives 0.
    std::int32_t scheduledStart, scheduledStop, remote, continuous, localClient;
  };
  // Every start runs an rsync-protocol account (3) as one; only the
  // scheduler's stop names it a storage-service account.
  const Case cases[] = {
      {0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1}, {2, 1, 1, 1, 1, 1}, {3, 3, 0, 3, 3, 3},
      // A type the registry never gives counts as a storage-service account.
      {4, 0, 0, 0, 0, 0}, {-1, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serverTypeForAccount(c.accountType, R::ScheduledStart), c.scheduledStart) << c.accountType;
    EXPECT_EQ(serverTypeForAccount(c.accountType, R::ScheduledStop), c.scheduledStop) << c.accountType;
    EXPECT_EQ(serverTypeForAccount(c.accountType, R::RemoteManagement), c.remote) << c.accountType;
    EXPECT_EQ(serverTypeForAccount(c.accountType, R::ContinuousProtection), c.continuous) << c.accountType;
    EXPECT_EQ(serverTypeForAccount(c.accountType, R::LocalClient), c.localClient) << c.accountType;
  }
  // The account record from the login details: "isVexlo" present and false.
  EXPECT_EQ(serverTypeForLoginDetails(std::nullopt), StorageServiceServerType);
  // An absent value counts like true. Only an explicit false means rsync, so the optional must not
  // be collapsed to a plain bool that starts as false.
  EXPECT_EQ(serverTypeForLoginDetails(true), StorageServiceServerType);
  EXPECT_EQ(serverTypeForLoginDetails(false), RsyncServerType);
}

}  // namespace
}  // namespace tarsel
