// The stop item of a profile's remote progress: every progress channel of the
// profile's remote client drops what it has not sent and holds the stop item
// alone, both when the item is queued directly and when the daemon refuses a
// job and reaches the client through its registry.
#include "daemon/schedule_logs/reports/RemoteProgressStop.h"

#include <gtest/gtest.h>

#include <mutex>

#include "daemon/schedule_logs/scheduler/DaemonScheduler.h"
#include "foundation/users/RegistryChannel.h"
#include "platform/mounts/FakeMountTable.h"
#include "platform/power/FakePowerSources.h"
#include "tests/daemon/core/ControllerHarness.h"
#include "tests/daemon/schedule_logs/FakeLogsServices.h"
#include "tests/support/RealTestClock.h"

namespace tarsel {
namespace {

// A profile's remote client with its progress channels, each a queue that its
// own sending thread would take items from under the channel's lock.
class FakeRemoteClient final : public RegistryChannel, public RemoteProgressChannels {
 public:
  explicit FakeRemoteClient(std::vector<std::vector<std::string>> channels) : channels_(std::move(channels)) {}
  void setStopOperation(bool) override {}
  void replacePendingProgressItems(const std::string& item) override {
    std::lock_guard lock(mu_);
    for (auto& queue : channels_) queue.assign(1, item);
  }
  std::vector<std::vector<std::string>> channels() {
    std::lock_guard lock(mu_);
    return channels_;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<std::string>> channels_;
};

TEST(RemoteProgressStop, EveryProgressChannelHoldsOnlyTheStopItem) {
  const std::string stop = remoteProgressStopItem("Backup", "acct", "2");
  EXPECT_EQ(stop,
            "<item desc=\"?stop\" fname=\"\" type=\"\" fsize=\"\" cumsize=\"\" totrfsize=\"\" trfrate=\"\" totpers=\"\" "
            "telapse=\"\" tleft=\"\" bckstart=\"0\" opType=\"Backup\" username=\"acct\" prgtype=\"2\" />");
  auto client = std::make_shared<FakeRemoteClient>(
      std::vector<std::vector<std::string>>{{"<item desc=\"a\"/>", "<item desc=\"b\"/>"}, {}});
  stopProgressChannel(client, "Backup", "2", "acct");
  stopProgressChannel(client, "Backup", "2", "acct");  // twice before anything was sent
  EXPECT_EQ(client->channels(), (std::vector<std::vector<std::string>>{{stop}, {stop}}));
  // No client, or a client without progress channels: nothing happens.
  stopProgressChannel(nullptr, "Backup", "2", "acct");
  // Values from outside cannot add attributes.
  EXPECT_NE(remoteProgressStopItem("Backup\" x=\"1", "a<b", "2").find("opType=\"Backup&quot; x=&quot;1\" username=\"a&lt;b\""),
            std::string::npos);
}

// The daemon refuses a local backup to a drive the user has refused: the
// real scheduler finds the profile's client in the registry and stops its
// progress; another profile's client keeps its items.
TEST(RemoteProgressStop, ARefusedJobStopsTheProgressOfTheProfilesClientInTheRegistry) {
  const auto onlineLogs = test::quietSessionLogs(test::realClock());
  std::shared_ptr<DaemonScheduler> scheduler;
  test::ControllerHarness h(true, [&scheduler, &onlineLogs](DaemonServices& s) {
    DaemonScheduler::Services services;
    services.accounts = std::make_shared<RealAccounts>();
    services.mounts = std::make_shared<FakeMountTable>();
    services.powerSources = std::make_shared<FakePowerSources>();
    services.userDetails = std::make_shared<test::SilentAccountServer>();
    services.sessionLogs = onlineLogs.get();
    scheduler = std::make_shared<DaemonScheduler>(std::move(services));
    s.scheduler = scheduler;
  });
  scheduler->setDaemonController(h.controller.get());
  const std::vector<std::string> pending{"<item desc=\"a\"/>", "<item desc=\"b\"/>"};
  auto alice = std::make_shared<FakeRemoteClient>(std::vector<std::vector<std::string>>{pending, {}, pending});
  auto bob = std::make_shared<FakeRemoteClient>(std::vector<std::vector<std::string>>{pending});
  h.registry->addConnChannel(alice, "alice");
  h.registry->addConnChannel(bob, "bob");

  h.root.writeFile("home/alice/.local/share/tarsel/localDrivesPermissions.plist",
                   R"(<plist version="1.0"><dict><key>/media/alice/USB</key><integer>0</integer></dict></plist>)");
  BackupRestoreRequest start;
  start.job = BackupRestoreJob::IntLocalBackup;
  start.state = BackupRestoreState::Start;
  start.userName = "alice@example.com";
  start.profile = "alice";
  start.driveName = "/media/alice/USB";
  h.controller->checkForBackup(start);

  const std::string stop = remoteProgressStopItem("Backup", "alice@example.com", "2");
  EXPECT_EQ(alice->channels(), (std::vector<std::vector<std::string>>{{stop}, {stop}, {stop}}));
  EXPECT_EQ(bob->channels(), (std::vector<std::vector<std::string>>{pending}));
  scheduler->stop();
}

}  // namespace
}  // namespace tarsel
