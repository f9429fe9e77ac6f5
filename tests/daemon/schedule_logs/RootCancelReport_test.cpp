// Root's cancel command through the daemon's socket reaches the scheduled-job
// commands, whose finishing step runs the scheduler's end-of-run report: one
// session record (the console user's day file, the account's upload, the
// administrator notice), never a second in the same daemon, and no power-off
// when no scheduled job was running, even with the power-off asked for.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "daemon/core/DaemonCoreServices.h"
#include "daemon/schedule_logs/scheduler/DaemonScheduler.h"
#include "daemon/schedule_logs/logs/OnlineLogController.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/notifications/NotificationCenter.h"
#include "foundation/utils/MervoExtension.h"
#include "platform/machine/FakeMachineIdentity.h"
#include "platform/mounts/FakeMountTable.h"
#include "platform/power/FakePowerControl.h"
#include "platform/processes/RealProcessTable.h"
#include "platform/power/FakePowerSources.h"
#include "tests/daemon/core/ControllerHarness.h"
#include "tests/daemon/schedule_logs/FakeLogsServices.h"
#include "tests/support/RealTestClock.h"
#include "tests/support/RealTestSpawner.h"

namespace tarsel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Counts the places where part starts. The search resumes one character after each hit, so
// overlapping hits count too: "aa" is found twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Runs a controller harness with the real scheduler and core services, and keeps what the run
// leaves behind: uploads, administrator notices and power requests. Uploads and notices are
// written from callbacks, so mu_ guards both lists.
class RootCancelReport : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves h null, and TearDown still runs after a skipped SetUp, which is why it
    // tests h first.
    if (::getuid() != 0) GTEST_SKIP() << "the cancel command is root's and the day file is written as alice";
    SessionLogController::Services logServices;
    logServices.clock = &tarsel::test::realClock();
    logServices.threads = std::make_shared<test::InlineThreads>();
    // Keeps each upload as the server path, a space and the text of the list file. The test root
    // is cut off the file's path because readFile takes paths relative to that root. h is used
    // only when an upload happens, by which time it has been assigned.
    logServices.upload = std::make_shared<test::FakeAuxiliaryUpload>([this](const AuxiliaryUploadRequest& r) {
      std::lock_guard lock(mu_);
      uploads_.push_back(r.serverPath + " " + h->root.readFile(r.listFile.substr(h->root.path().size())));
      return AuxiliaryUploadResult{};
    });
    sessionLogs_ = OnlineLogController::make(logServices);
    // The harness calls this function while it is being constructed, so h is not assigned yet and
    // the function must not use it.
    h = std::make_unique<test::ControllerHarness>(true, [this](DaemonServices& s) {
      test::recordBoundAccount("alice", "acct");
      auto accounts = std::make_shared<RealAccounts>();
      s.controllerSlot = std::make_shared<DaemonControllerSlot>();  // the controller binds itself at start-up
      core_ = addDaemonCoreServices(s, accounts, std::make_shared<RealProcessTable>(), nullptr, tarsel::test::realClock(),
                                  tarsel::test::realSpawner());
      DaemonScheduler::Services services;
      services.accounts = accounts;
      services.consoleUser = std::make_shared<RealConsoleUser>(*accounts);
      services.mounts = std::make_shared<FakeMountTable>();
      services.powerSources = std::make_shared<FakePowerSources>();
      services.power = power_;
      services.logs.accounts = accounts;
      services.logs.machine = std::make_shared<FakeMachineIdentity>();
      services.userDetails = std::make_shared<test::SilentAccountServer>();
      // The scheduler gets a plain pointer, so sessionLogs_ has to outlive it. The fixture
      // declares sessionLogs_ before scheduler_, and members are destroyed in reverse order.
      services.sessionLogs = sessionLogs_.get();
      scheduler_ = std::make_shared<DaemonScheduler>(std::move(services));
      s.scheduler = scheduler_;
    });
    ::chmod(h->root.path().c_str(), 0755);
    const std::string support = "home/alice/.local/share/tarsel/";
    h->root.writeFile(support + "LastUserLoginDetails.plist",
                      "<plist version=\"1.0\"><dict><key>TarselUsername</key><string>acct</string></dict></plist>");
    // The folder is named after the account in LastUserLoginDetails.plist, so both files have to
    // say "acct".
    h->root.writeFile(support + "acct/LoginDetails.plist",
                      "<plist version=\"1.0\"><dict><key>TarselUsername</key><string>acct</string>"
                      "<key>serverName</key><string>backup.example</string><key>EPassword</key><string>" +
                          MervoExtension::encryptedString("session-pw") + "</string></dict></plist>");
    // The user asked for the power-off after scheduled jobs.
    h->root.writeFile(support + "appDefaultSettings.plist",
                      "<plist version=\"1.0\"><dict><key>acct</key><dict><key>PowerAfterScheduledJob </key><true/>"
                      "</dict></dict></plist>");
    // The files above were written by root, so they are handed to alice's ids once they all exist.
    // The iterator does not yield the starting folder itself, which therefore needs its own call.
    for (const auto& e : fs::recursive_directory_iterator(h->root.at("home/alice")))
      ::lchown(e.path().c_str(), 1000, 1000);
    ::lchown(h->root.at("home/alice").c_str(), 1000, 1000);
    fs::create_directories(h->root.at("var/lib/tarsel/shared"));
    ASSERT_TRUE(UserStateFolder::ensure("alice", 1000, 1000).isOk());
    // The fixture's address identifies this observer, and TearDown removes it by the same address.
    h->notifications.addObserver("logOperationStatus", this, [this](const Value& v) {
      std::lock_guard lock(mu_);
      notices_.push_back(v);
    });
  }
  void TearDown() override {
    // The order matters: first no more notices reach this fixture, then the scheduler stops, then
    // pending work drains. h is reset by hand because it is declared before mu_ and the lists, so
    // automatic destruction would remove those while the harness still existed.
    if (h) {
      h->notifications.removeObserver(this);
      scheduler_->stop();
      h->drain();
      h.reset();
    }
  }

  // Sends root's cancel and waits until the finishing step of the job has run.
  void cancelAsRoot(std::size_t finishedBefore) {
    test::Peer root(h->port());
    ASSERT_TRUE(root.send("CancelBackupCommand", Value("")));
    // The session log keeps the lines of earlier cancels, so the wait is for more lines than
    // before, not for the first one. The drain afterwards lets remaining work finish before the
    // test looks at the results.
    ASSERT_TRUE(test::eventually(
        [&] { return count(session(), " The scheduled backup has been cancelled.") > finishedBefore; }, 10s))
        << session();
    h->drain();
  }
  std::string session() const { return h->root.readFile("var/lib/tarsel/logs/ScheduledBackupSession.log"); }
  std::string dayFile() const {
    const std::string folder = h->root.at("home/alice/.local/share/tarsel/SessionLogsNew/LOGXML");
    std::string all;
    // Joins all files in the folder, so the test need not know the day file's name, and a run
    // across midnight is still counted whole. A missing folder gives an empty string.
    if (fs::exists(folder))
      for (const auto& e : fs::directory_iterator(folder))
        all += h->root.readFile(e.path().string().substr(h->root.path().size()));
    return all;
  }
  std::size_t powerOffs() const {
    std::size_t n = 0;
    // The comparison adds 1 for a power-off and 0 for any other kind of request.
    for (const auto& r : power_->requests()) n += r.kind == FakePowerControl::Request::PowerOff;
    return n;
  }

  // Declared before power_, whose initializer uses it.
  VirtualClock powerClock_{VirtualClock::defaultStart()};
  std::shared_ptr<FakePowerControl> power_ = std::make_shared<FakePowerControl>(powerClock_);
  std::shared_ptr<OnlineLogController> sessionLogs_;
  std::shared_ptr<DaemonScheduler> scheduler_;
  DaemonCoreServiceSet core_;
  std::unique_ptr<test::ControllerHarness> h;
  std::mutex mu_;
  std::vector<std::string> uploads_;
  std::vector<Value> notices_;
};

TEST_F(RootCancelReport, OneSessionRecordPerDaemonAndNoPowerOffWithoutAJob) {
  // The daemon starts only now, after SetUp has put the account files and the power-off setting in
  // place.
  h->start();
  cancelAsRoot(0);

  const std::string day = dayFile();
  EXPECT_EQ(count(day, "<record>"), 1u) << day;
  EXPECT_NE(day.find("<alert> The scheduled backup has been cancelled.</alert>"), std::string::npos) << day;
  EXPECT_NE(day.find("<uname>acct</uname>"), std::string::npos) << day;
  {
    std::lock_guard lock(mu_);
    // The size is asserted first because the checks below read element 0. Each entry is "server
    // path, space, list text", so the expected prefix covers the server folder and the start of
    // the listed path. Ending in .xml without a line break means that the list names one file.
    ASSERT_EQ(uploads_.size(), 1u);
    // The record alone, in the computer's folder of the account's logs.
    EXPECT_EQ(uploads_[0].rfind("/backup_restore_logs_do_not_delete/ /testhost/", 0), 0u) << uploads_[0];
    EXPECT_TRUE(uploads_[0].ends_with(".xml")) << uploads_[0];
    EXPECT_EQ(uploads_[0].find('\n'), std::string::npos) << uploads_[0];
    ASSERT_EQ(notices_.size(), 1u);
    EXPECT_EQ(notices_[0].stringFor("UserName"), "acct");
    EXPECT_EQ(notices_[0].get("Data")->stringFor("AlertString"), " The scheduled backup has been cancelled.");
  }
  EXPECT_EQ(powerOffs(), 0u) << "no scheduled job was running";
  EXPECT_EQ(count(session(), "acct has logged out"), 1u) << session();

  // A later job of the same daemon is cancelled too: its finishing step runs
  // again, the session record does not.
  core_.operationCommands->prepareForJob();
  // One cancel line is already in the log, so this waits for the second.
  cancelAsRoot(1);
  EXPECT_EQ(count(dayFile(), "<record>"), 1u) << dayFile();
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(uploads_.size(), 1u);
    EXPECT_EQ(notices_.size(), 1u);
  }
  EXPECT_EQ(powerOffs(), 0u);
  // The log now holds two cancel lines but still one logout line, so the logout belongs to the
  // report that runs once and not to the finishing step.
  EXPECT_EQ(count(session(), "acct has logged out"), 1u) << session();
}

}  // namespace
}  // namespace tarsel
