// What one operation of the pipeline shows on its profile's remote dashboard:
// preparing items every 10 s until the first progress, throttled progress
// items that never go back, the stop item, and a backup's status with the
// account's pending-status file when the server does not take it.
#include "daemon/schedule_logs/reports/RemoteDashboardLogs.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/runtime/VirtualClock.h"
#include "foundation/utils/urlEncode.h"
#include "tests/support/Eventually.h"
#include "tests/support/StubServer.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

using namespace std::chrono_literals;

// A profile's remote client: one progress queue, the status pushes it was
// asked to send, answered as the test says.
class Client final : public RemoteProgressChannels {
 public:
  void replacePendingProgressItems(const std::string& item) override {
    std::lock_guard lock(mu);
    queue.assign(1, item);
  }
  void appendProgressItem(const std::string& item) override {
    std::lock_guard lock(mu);
    queue.push_back(item);
  }
  void emptyPendingProgressItems() override {
    std::lock_guard lock(mu);
    queue.clear();
  }
  std::optional<std::string> serverTime() const override { return time; }
  std::optional<std::string> machineId() const override { return "M1"; }
  void sendBackupStatusPush(const std::string& pathAndQuery, std::function<void(bool)> answered) override {
    {
      std::lock_guard lock(mu);
      pushes.push_back(pathAndQuery);
    }
    answered(deliver);
  }
  std::vector<std::string> items() {
    std::lock_guard lock(mu);
    return queue;
  }
  // The decoded contents of the status pushes.
  std::vector<std::string> statuses() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& p : pushes) {
      const auto from = p.find("content=") + 8;
      out.push_back(urlEncode::decodePerRequirement(test::percentDecoded(p.substr(from, p.find('&', from) - from))));
    }
    return out;
  }

  std::optional<std::string> time = urlEncode::encryptServerTime(std::int64_t{1709672800});
  bool deliver = true;
  std::mutex mu;
  std::vector<std::string> queue;
  std::vector<std::string> pushes;
};

class Dashboard final : public RemoteDashboard {
 public:
  std::shared_ptr<RemoteProgressChannels> channelsForProfile(const std::string& profile) const override {
    return profile == "alice" ? client : nullptr;
  }
  std::shared_ptr<Client> client = std::make_shared<Client>();
};

Value progress(const std::string& percentage, const std::string& file = "/home/alice/a.txt") {
  return Value::makeDictionary(
      {{"progressData", Value::makeDictionary({{"filename", Value(file)},
                                               {"tansferMode", Value("[Full Backup]")},
                                               {"Remotefilesize", Value("1 KB")},
                                               {"RemoteCumulativeSize", Value("2 KB")},
                                               {"RemoteTotalSize", Value("4096")},
                                               {"RemoteTransferSpeed", Value("1 KB/s")},
                                               {"RemotePercentage", Value(percentage)},
                                               {"elapsedtime", Value("00:00:06")},
                                               {"estimatedTime", Value("00:00:06")},
                                               {"dedupCompletedFiles", Value("3")},
                                               {"dedupRemainingFiles", Value("5")}})},
       {"enumCompleted", Value(true)}});
}

class RemoteDashboardLogsTest : public ::testing::Test {
 protected:
  std::unique_ptr<RemoteDashboardLogs> make(std::int32_t type = 0, std::int32_t logsUpdateType = 0) {
    RemoteDashboardLogs::Services s;
    s.clock = &clock;
    s.dashboard = dashboard;
    s.runningOperation = [this](const std::string& user, std::int64_t t, const std::string& profile) {
      return running && user == "acct" && t == 0 && profile == "alice";
    };
    s.operationTrace = [this](const std::string& line) {
      std::lock_guard lock(traceMu);
      traces.push_back(line);
    };
    RemoteDashboardLogs::Facts f;
    f.operationType = type;
    f.logsUpdateType = logsUpdateType;
    f.userName = "acct";
    f.profile = "alice";
    return std::make_unique<RemoteDashboardLogs>(std::move(s), std::move(f));
  }
  Client* client() { return dashboard->client.get(); }
  std::string pendingFile() const { return "var/lib/tarsel/users/acct/LastBackupStatus.txt"; }

  test::TempRoot root;
  VirtualClock clock;
  std::shared_ptr<Dashboard> dashboard = std::make_shared<Dashboard>();
  bool running = false;
  std::mutex traceMu;
  std::vector<std::string> traces;
};

const std::string kPreparing =
    "<item desc=\"MSG_PREP_FILE_LIST\" fname=\"\" type=\"\" fsize=\"\" cumsize=\"\" totrfsize=\"\" trfrate=\"\" "
    "totpers=\"\" telapse=\"\" tleft=\"\" bckstart=\"0\" opType=\"Backup\" username=\"acct\" prgtype=\"1\" "
    "backedupFilesCount=\"\" remainingFilesCount=\"\" bkpSetName=\"Default BackupSet_alice\" />";

std::string progressItem(const std::string& percentage) {
  return "<item desc=\"\" fname=\"/home/alice/a.txt\" type=\"1\" fsize=\"1 KB\" cumsize=\"2 KB\" totrfsize=\"4096\" "
         "trfrate=\"1 KB/s\" totpers=\"" + percentage +
         "\" telapse=\"00:00:06\" tleft=\"00:00:06\" bckstart=\"0\" opType=\"Backup\" username=\"acct\" prgtype=\"1\" "
         "backedupFilesCount=\"3\" remainingFilesCount=\"5\" bkpSetName=\"Default BackupSet_alice\" />";
}

// Preparing items every 10 s until the first progress item replaces them;
// then at most one item every 5 s, and none with a lower percentage.
TEST_F(RemoteDashboardLogsTest, PreparingThenThrottledProgressThenStop) {
  auto logs = make();
  logs->startUpdatingRemoteWithPreparingFileList();
  EXPECT_EQ(client()->items(), std::vector<std::string>{kPreparing});
  ASSERT_TRUE(clock.waitForWaiters(1));
  clock.advance(10s);
  ASSERT_TRUE(test::eventually([&] { return client()->items().size() == 2; }));
  ASSERT_TRUE(clock.waitForWaiters(1));

  clock.advance(1s);
  logs->sendRemoteOperationProgressWithData(progress("10.00"));  // 11 s after the start: sent
  EXPECT_EQ(client()->items(), std::vector<std::string>{progressItem("10.00")});
  clock.advance(3s);
  logs->sendRemoteOperationProgressWithData(progress("20.00"));  // 3 s later: throttled
  clock.advance(3s);
  logs->sendRemoteOperationProgressWithData(progress("5.00"));   // 6 s after the last, lower: none
  EXPECT_EQ(client()->items(), std::vector<std::string>{progressItem("10.00")});
  clock.advance(6s);
  logs->sendRemoteOperationProgressWithData(progress("30.00"));
  EXPECT_EQ(client()->items(), (std::vector<std::string>{progressItem("10.00"), progressItem("30.00")}));
  // The preparing items have ended: no more after 20 s.
  clock.advance(20s);
  EXPECT_EQ(client()->items().size(), 2u);

  logs->completeUpdatingRemoteProgressChannel();
  EXPECT_EQ(client()->items(),
            std::vector<std::string>{
                "<item desc=\"?stop\" fname=\"\" type=\"\" fsize=\"\" cumsize=\"\" totrfsize=\"\" trfrate=\"\" "
                "totpers=\"\" telapse=\"\" tleft=\"\" bckstart=\"0\" opType=\"Backup\" username=\"acct\" "
                "prgtype=\"1\" backedupFilesCount=\"\" remainingFilesCount=\"\" bkpSetName=\"Default BackupSet_alice\" />"});
}

// A restore's items say so; its end sends no dashboard status.
TEST_F(RemoteDashboardLogsTest, ARestoreCarriesItsKindAndSendsNoStatus) {
  auto logs = make(3);
  logs->createDashboardLogs();
  logs->startUpdatingRemoteWithPreparingFileList();
  clock.advance(6s);
  logs->sendRemoteOperationProgressWithData(progress("50", "/x\"<y"));
  const auto items = client()->items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_NE(items[0].find("fname=\"/x&quot;&lt;y\""), std::string::npos) << items[0];
  EXPECT_NE(items[0].find("opType=\"Restore\" username=\"acct\" prgtype=\"3\""), std::string::npos);
  EXPECT_NE(items[0].find("bkpSetName=\"LocalBackupSet_alice\""), std::string::npos);
  logs->completeWithStatus(0);
  EXPECT_TRUE(client()->statuses().empty());
}

// "In progress" at the start, the final status at the end; a final status the
// server did not take waits in the account's file, a failed "in progress"
// leaves that file as it was.
TEST_F(RemoteDashboardLogsTest, StatusPushesAndThePendingFile) {
  auto logs = make(1);
  logs->createDashboardLogs();
  client()->deliver = false;
  logs->completeWithStatus(2);
  EXPECT_EQ(client()->statuses(),
            (std::vector<std::string>{"<item inprogress=\"1\" status=\"0\" time=\"1709672800\"/>",
                                      "<item inprogress=\"0\" status=\"2\" time=\"1709672800\"/>"}));
  EXPECT_EQ(root.readFile(pendingFile()), "<item inprogress=\"0\" status=\"2\" time=\"1709672800\"/>");
  EXPECT_EQ(traces.back(), "Could not update Interactive backup status for remote manage ");
  EXPECT_EQ(client()->pushes[0].find("con=1"), std::string::npos);

  auto next = make(0);
  next->createDashboardLogs();  // refused too: the file stays
  EXPECT_EQ(root.readFile(pendingFile()), "<item inprogress=\"0\" status=\"2\" time=\"1709672800\"/>");
  client()->deliver = true;
  next->completeWithStatus(0);  // taken: the older file went first
  EXPECT_FALSE(root.exists(pendingFile()));
}

// A scheduled backup skipped beside a running backup of the same profile
// sends no status, at its start nor at its end; without one running it does.
TEST_F(RemoteDashboardLogsTest, ASkippedScheduledBackupBesideARunningOneSendsNoStatus) {
  running = true;
  auto skipped = make(0, 1);
  skipped->createDashboardLogs();
  skipped->completeWithStatus(2);
  EXPECT_TRUE(client()->statuses().empty());
  EXPECT_FALSE(client()->items().empty());  // the stop item still goes

  running = false;
  auto alone = make(0, 1);
  alone->createDashboardLogs();
  alone->completeWithStatus(2);
  EXPECT_EQ(client()->statuses(),
            std::vector<std::string>{"<item inprogress=\"0\" status=\"2\" time=\"1709672800\"/>"});
}

// No client or no server time: nothing sent, nothing kept.
TEST_F(RemoteDashboardLogsTest, WithoutAClientOrServerTimeNothingGoes) {
  client()->time.reset();
  auto logs = make();
  logs->createDashboardLogs();
  logs->completeWithStatus(1);
  EXPECT_TRUE(client()->statuses().empty());
  EXPECT_FALSE(root.exists(pendingFile()));
  dashboard->client = nullptr;
  auto orphan = make();
  orphan->startUpdatingRemoteWithPreparingFileList();
  orphan->sendRemoteOperationProgressWithData(progress("1"));
  orphan->completeWithStatus(1);
}

TEST(RemoteDashboardStatusRecord, WebSocketRecordOfEachState) {
  EXPECT_EQ(RemoteDashboardLogs::createLastBackupStatusForDashboard("1709672800", 0, 2, 1), "1709672800_2_1");
  EXPECT_EQ(RemoteDashboardLogs::createLastBackupStatusForDashboard("1709672800", 1, 0, 0), "1709672800_3_0");
  EXPECT_EQ(RemoteDashboardLogs::createLastBackupStatusForDashboard("1709672800", 5, 0, 0), "1709672800__0");
}

}  // namespace
}  // namespace tarsel
