// The heartbeat, the backup-set poll and the volume watch in virtual time,
// and the start-up housekeeping on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "daemon/core/watchers/HeartbeatService.h"
#include "foundation/users/RegistryEnumeration.h"
#include "foundation/values/Plist.h"
#include "platform/mounts/FakeMountTable.h"
#include "tests/daemon/core/ControllerHarness.h"

namespace tarsel {
namespace {

using namespace std::chrono_literals;
using test::ControllerHarness;
using test::eventually;

// Runs the service's timers and housekeeping inside a ControllerHarness, whose clock moves when a
// test advances it. Each test hands the service the harness's controller before it uses it, then
// either starts timers and advances the clock, or calls a timer's body directly. After an advance
// the result is awaited with eventually, because the tick may still be on its way; a direct call
// is checked at once. The fakes below record what reaches them, in atomics or under a mutex, and
// the housekeeping tests look at the files left on disk.
struct Counters {
  std::atomic<int> updates{0}, onlineChecks{0}, localChecks{0};
};

// Counts the update checks and the backup-set checks.
class CountingServices final : public UpdateCheckService, public BackupSetChangeService {
 public:
  explicit CountingServices(Counters& c) : c_(c) {}
  void checkForUpdate() override { ++c_.updates; }
  void backupSetDidChange() override { ++c_.onlineChecks; }
  void localBackupSetDidChange() override { ++c_.localChecks; }

 private:
  // Held by reference, so the Counters must outlive the service; the tests declare them before the
  // HeartbeatService.
  Counters& c_;
};

// One object fills both slots, so the two service interfaces count into the same Counters. The
// other slots, such as mounts and operations, stay as default construction leaves them.
HeartbeatService::Services countingServices(Counters& c) {
  auto counting = std::make_shared<CountingServices>(c);
  HeartbeatService::Services services;
  services.update = counting;
  services.backupSets = counting;
  return services;
}

// A size calculation whose online check fails.
class BrokenBackupSets final : public BackupSetChangeService {
 public:
  // The text matters: AFailingPollEndsTheDaemon looks for it at the end of the trace line.
  void backupSetDidChange() override { throw std::runtime_error("broken backup set"); }
  void localBackupSetDidChange() override {}
};

TEST(HeartbeatService, HeartbeatEvery30SecondsAndBackupSetPollEvery5) {
  ControllerHarness h;
  Counters c;
  HeartbeatService hb(countingServices(c));
  hb.setDaemonController(h.controller.get());
  hb.startCheckForUpdateTimer();
  hb.checkForStopTransferTimer();
  // 5 s is the shorter of the two periods, so each step should bring exactly one poll. Checking
  // after every step shows a missed or doubled tick where it happens, not just as a wrong total at
  // the end.
  for (int step = 1; step <= 12; ++step) {  // 60 s in 5 s steps
    h.clock.advance(5s);
    ASSERT_TRUE(eventually([&] { return c.onlineChecks.load() == step && c.localChecks.load() == step; }))
        << "poll " << step;
    // Integer division gives the expected heartbeats: steps 1 to 5 give 0, step 6 (30 s) gives 1,
    // step 12 (60 s) gives 2.
    ASSERT_TRUE(eventually([&] { return c.updates.load() == step / 6; })) << "heartbeat at " << step * 5 << " s";
  }
  EXPECT_EQ(c.updates.load(), 2);
}

// Calls the timer's body directly, with no clock involved. The exception must not leave
// checkForStopTransfer: it has to end up as a recorded exit status and a trace line.
TEST(HeartbeatService, AFailingPollEndsTheDaemon) {
  ControllerHarness h;
  HeartbeatService::Services services;
  services.backupSets = std::make_shared<BrokenBackupSets>();
  HeartbeatService hb(std::move(services));
  hb.setDaemonController(h.controller.get());
  hb.checkForStopTransfer();
  // Must be fatal: the next line dereferences the optional, which is undefined when it is empty.
  ASSERT_TRUE(h.exitStatus.has_value());
  EXPECT_NE(*h.exitStatus, 0) << "a failed timer body is a failing exit";
  // Compared letter by letter, spelling included, so a change to the trace's wording in the
  // service has to be made here too. The last three words are the exception's own text.
  EXPECT_TRUE(h.traceHas("CheckFor stop Progress Exception rasied broken backup set"));
}

TEST(HeartbeatService, StorageServiceFlagFollowsTheUserDetailsFile) {
  ControllerHarness h;
  Counters c;
  HeartbeatService hb(countingServices(c));
  hb.setDaemonController(h.controller.get());
  h.mainQueue.sync([&] { h.controller->loadAppFilePath(); });
  const std::string details = h.controller->pathForApplicationFile(110);
  ASSERT_FALSE(details.empty());
  // The first call, with no file present, gives the baseline; without it a flag that is simply
  // always set would pass.
  hb.checkForUpdate();
  EXPECT_FALSE(hb.mIsVexloUser());
  std::filesystem::create_directories(std::filesystem::path(details).parent_path());
  // An empty dictionary will do: the flag is expected to follow the file's presence, with no key
  // in it needed.
  ASSERT_TRUE(writePlistFile(details, Value::makeDictionary()).isOk());
  hb.checkForUpdate();
  EXPECT_TRUE(hb.mIsVexloUser());
  EXPECT_TRUE(h.controller->runState().storageServiceUser()) << "the flag the account object is filled by";
}

// Pins the limit from both sides: a log of 204,800 bytes (200 x 1024) stays and one of 204,801
// goes. The last part checks that the retention setting overrides the limit.
TEST(HeartbeatService, LogTrimmingLimits) {
  ControllerHarness h;
  HeartbeatService hb({});
  hb.setDaemonController(h.controller.get());
  const std::string daemonLog = h.controller->pathForApplicationFile(27);
  // The monitor's trace lies in its user's own folder; the daemon leaves it to the monitor.
  const std::string monitorLog = h.root.at("var/lib/tarsel/user-state/alice/MonitorTrace.log");
  const std::string dedupLog = h.controller->pathForApplicationFile(28);
  ASSERT_FALSE(daemonLog.empty());
  // Opening the stream truncates an old file, so the size is exactly n even when a path is written
  // twice. The temporary stream closes at the end of the statement, so all bytes are on disk
  // before the clean-up looks at them.
  auto write = [](const std::string& p, std::size_t n) {
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p) << std::string(n, 'x');
  };
  write(dedupLog, 204800);
  write(monitorLog, 102401);
  hb.cleanupLogFiles();
  EXPECT_TRUE(std::filesystem::exists(dedupLog)) << "204,800 bytes stay";
  EXPECT_TRUE(std::filesystem::exists(monitorLog)) << "a user's monitor trace is not the daemon's to remove";
  write(dedupLog, 204801);
  write(daemonLog, 204801);
  hb.cleanupLogFiles();
  EXPECT_FALSE(std::filesystem::exists(dedupLog));

  // Logs retained: nothing is deleted.
  h.root.writeFile("var/lib/tarsel/RetainDetails.plist",
                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>ShouldRetainLogs</key>"
                   "<string>1</string></dict></plist>");
  // The previous clean-up removed this file, so it is made anew, well over the limit. The same
  // service object is used again, so it has to notice a retention file that appeared after its
  // earlier runs.
  write(dedupLog, 300000);
  hb.cleanupLogFiles();
  EXPECT_TRUE(std::filesystem::exists(dedupLog));
}

TEST(HeartbeatService, SupportFoldersAreMadeWithoutWorldWrite) {
  ControllerHarness h;
  HeartbeatService hb({});
  hb.setDaemonController(h.controller.get());
  // The console user decides whose support folder is meant; code 3 below then leads to alice's own
  // folder, whose parent is created first.
  h.controller->setPresentConsoleUserName("alice");
  std::filesystem::create_directories(h.root.at("home/alice/.local/share"));
  hb.checkForApplicationSupportFolders();
  for (int code : {2, 3, 40}) {
    const std::string folder = h.controller->pathForApplicationFile(code);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison too, so a folder
    // with the right permissions but an extra special bit fails as well.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
  }
  struct stat st {};
  ASSERT_EQ(::stat(h.controller->pathForApplicationFile(3).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u) << "the user's own support folder belongs to the user";
}

TEST(HeartbeatService, StaleStatusKeysAreRemoved) {
  ControllerHarness h;
  HeartbeatService hb({});
  hb.setDaemonController(h.controller.get());
  const std::string status = h.controller->pathForApplicationFile(20);
  std::filesystem::create_directories(std::filesystem::path(status).parent_path());
  // The second key tells removing one stale key from emptying or replacing the whole file: "Other"
  // has to survive.
  ASSERT_TRUE(writePlistFile(status, Value::makeDictionary({{"Schedule", Value("acct")}, {"Other", Value(1)}})).isOk());
  const std::string cdp = (std::filesystem::path(status).parent_path() / "CDPbkpstat.plist").string();
  ASSERT_TRUE(writePlistFile(cdp, Value::makeDictionary({{"CDP", Value("acct")}})).isOk());
  // One call has to deal with both files, the status file and its neighbour in the same folder.
  hb.clearSchedulerBackupStatus();
  auto s = readPlistFile(status);
  ASSERT_TRUE(s.isOk());
  EXPECT_FALSE(s->contains("Schedule"));
  EXPECT_TRUE(s->contains("Other"));
  EXPECT_FALSE(readPlistFile(cdp)->contains("CDP"));
}

// Answers every progress question as an idle enumeration would, and records volume events. It is
// registered as an enumeration; the events reach it because it is a VolumeEventObserver as well.
struct RecordingEnumeration final : RegistryEnumeration, VolumeEventObserver {
  bool isEnumerationProgress() const override { return false; }
  bool isSyncCheckDone() const override { return false; }
  bool isCdpChecksumIsInProgress() const override { return false; }
  bool didSkipSyncCheck() const override { return false; }
  int checksumCreationStatus() const override { return 0; }
  bool didSyncCompletedForBatch(std::int64_t) const override { return false; }
  void volumeMounted(const std::string& p) override { add("mounted " + p); }
  void volumeUnmounted(const std::string& p) override { add("unmounted " + p); }
  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  // Returns a copy made under the lock, so a test can compare it while further events are being
  // added.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return events;
  }
  std::mutex mu;
  std::vector<std::string> events;
};

struct RecordingOperation final : VolumeUnmountObserver {
  void volumeUnmountNotificationForVolumeName(const std::string& p) override {
    std::lock_guard lock(mu);
    events.push_back(p);
  }
  std::mutex mu;
  std::vector<std::string> events;
};

// The running operations: one that hears of unmounts.
class UnmountOnlyOperations final : public OperationEventsService {
 public:
  explicit UnmountOnlyOperations(std::shared_ptr<VolumeUnmountObserver> operation) : operation_(std::move(operation)) {}
  // Hands out the one operation that the test also holds, so the test can read its events after
  // the services have been moved into the HeartbeatService.
  std::vector<std::shared_ptr<VolumeUnmountObserver>> getAllOperationController() override { return {operation_}; }
  void manageSystemSleepForCoreOperations(bool) override {}
  void updateBandwidthThrottleAfterSystemIdleForAllCurrentBackupOperation() override {}

 private:
  std::shared_ptr<VolumeUnmountObserver> operation_;
};

TEST(HeartbeatService, MountsAndUnmountsFanOutToEnumerationsAndOperations) {
  ControllerHarness h;
  auto mounts = std::make_shared<FakeMountTable>();
  // In the table before monitoring starts, so the watcher already knows usb1 and can report its
  // removal later.
  mounts->add("/media/alice/usb1", "vfat", "/dev/sdb1", MountEntry::Kind::Removable);
  auto operation = std::make_shared<RecordingOperation>();
  HeartbeatService::Services services;
  services.mounts = mounts;
  services.operations = std::make_shared<UnmountOnlyOperations>(operation);
  HeartbeatService hb(std::move(services));
  hb.setDaemonController(h.controller.get());
  h.mainQueue.sync([&] { hb.monitorVolumes(); });

  // No enumeration yet: a mount changes nothing and fails nothing.
  // Checked at once rather than by the timer: a tick still on its way could
  // otherwise reach the enumeration registered below.
  h.mainQueue.sync([&] {
    mounts->add("/media/alice/usb2", "exfat", "/dev/sdc1", MountEntry::Kind::Removable);
    // Uses up the change for usb2 while nobody is registered. Left to a later poll, "mounted
    // /media/alice/usb2" would reach the enumeration and break the exact comparison below.
    hb.volumeWatcher().checkNow();
  });

  auto enumeration = std::make_shared<RecordingEnumeration>();
  h.registry->setFileEnumerationControllers({{"alice_acct_Online", {enumeration, "acct"}}});
  // The table is edited on the main queue, where monitoring was started and checkNow is called, so
  // that an edit and a check do not overlap.
  h.mainQueue.sync([&] { mounts->add("/mnt/nas", "nfs4", "nas:/export", MountEntry::Kind::Network); });
  h.clock.advance(VolumeWatcher::kPollInterval);
  ASSERT_TRUE(eventually([&] { return enumeration->seen() == std::vector<std::string>{"mounted /mnt/nas"}; }));

  h.mainQueue.sync([&] { mounts->entries.erase(mounts->entries.begin()); });  // usb1 goes
  h.clock.advance(VolumeWatcher::kPollInterval);
  // Waits for the second event and must be fatal, since the next line reads index 1.
  ASSERT_TRUE(eventually([&] { return enumeration->seen().size() == 2; }));
  EXPECT_EQ(enumeration->seen()[1], "unmounted /media/alice/usb1");
  // The running operations hear of it after the enumerations.
  EXPECT_TRUE(eventually([&] {
    // This recorder has no locking read of its own, so the test takes its mutex. The exact list
    // also shows that the operation heard nothing of the two mounts, usb2 and nas.
    std::lock_guard lock(operation->mu);
    return operation->events == std::vector<std::string>{"/media/alice/usb1"};
  }));
}

// An interactive operation kept in the user registry that hears of unmounts,
// and one that does not.
struct RecordingInteractiveOperation final : RegistryObject, VolumeUnmountObserver {
  void volumeUnmountNotificationForVolumeName(const std::string& p) override {
    std::lock_guard lock(mu);
    events.push_back(p);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return events;
  }
  std::mutex mu;
  std::vector<std::string> events;
};
// Is no VolumeUnmountObserver, so the notification has to pass over it without failing.
struct DeafOperation final : RegistryObject {};

// The interactive backups are not operations of the pipeline: they hear of an
// unmount from the registry that keeps them, also in a program without the
// pipeline.
TEST(HeartbeatService, AnUnmountReachesTheInteractiveOperationsOfTheRegistry) {
  ControllerHarness h;
  auto mounts = std::make_shared<FakeMountTable>();
  mounts->add("/media/alice/usb1", "vfat", "/dev/sdb1", MountEntry::Kind::Removable);
  // The operations slot is left unset, so what the recorders hear can only have come by way of the
  // registry.
  HeartbeatService::Services services;
  services.mounts = mounts;
  HeartbeatService hb(std::move(services));
  hb.setDaemonController(h.controller.get());
  h.mainQueue.sync([&] { hb.monitorVolumes(); });
  auto alices = std::make_shared<RecordingInteractiveOperation>();
  auto bobs = std::make_shared<RecordingInteractiveOperation>();
  h.registry->addOperation("IntBackup", alices, "alice", "acct");
  h.registry->addOperation("IntBackup", bobs, "bob", "bobacct");
  h.registry->addOperation("IntRestore", std::make_shared<DeafOperation>(), "alice", "acct");

  // Edit and check run in one block and no clock is advanced. The assertions follow without
  // waiting, so the operations must have been told by the time sync returns.
  h.mainQueue.sync([&] {
    mounts->entries.clear();
    hb.volumeWatcher().checkNow();
  });
  EXPECT_EQ(alices->seen(), std::vector<std::string>{"/media/alice/usb1"});
  EXPECT_EQ(bobs->seen(), std::vector<std::string>{"/media/alice/usb1"}) << "each judges its own set";
  // A volume that stays mounted is not reported.
  h.mainQueue.sync([&] { hb.volumeWatcher().checkNow(); });
  // The table is still empty and the second check sees no difference from the first, so the one
  // unmount is reported once.
  EXPECT_EQ(alices->seen().size(), 1u);
}

}  // namespace
}  // namespace tarsel
