// The enumeration's bookkeeping around the walk: the per-entry result files,
// volumes that are gone, the change records a watcher reset drops, an empty
// backup set, and the stops that end waits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <thread>

#include "daemon/enumeration/dedup/ScheduledBackupRule.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/schedule/ScheduleFile.h"
#include "foundation/schedule/UserScheduleFiles.h"
#include "tests/daemon/enumeration/dedup/DedupWorld.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;

TEST(DedupState, EntryResultsRecordFilesFoldersAndWhatTheUserCannotRead) {
  DedupWorld w(2);
  const std::string readable = w.file("docs/a.txt", "hello");
  const std::string locked = w.file("secret.txt", "no");
  w.file("folder/x", "1");
  w.file("folder/y", "22");
  w.file("shut/z", "333");
  w.openFolders();
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_write);  // root's alone
  fs::permissions(w.home() + "/shut", fs::perms::none);
  // The order file as the monitor writes it: "2" is missing from the range.
  Value order = Value::makeDictionary({{"0", Value(readable)},
                                       {"1", Value(locked)},
                                       {"3", Value(w.home() + "/folder")},
                                       {"4", Value(w.home() + "/shut")}});
  fs::create_directories(w.supportFolder());
  ASSERT_TRUE(writePlistFile(w.supportFolder() + "/DedupBackupsetOrder.plist", order));
  auto e = w.make();

  e->startEnumeration();
  fs::permissions(w.home() + "/shut", fs::perms(0755));

  // Keys "0".."4" less the missing one; "4" lies beyond the count and is not read.
  EXPECT_EQ(e->backupSetForEnumeration(), (std::vector<std::string>{readable, locked, w.home() + "/folder"}));
  const Value sizes = w.readPlist(w.supportFolder() + "/DedupBackupsetSize.plist");
  struct Expect {
    std::string entry;
    const char* isFile;
    std::int64_t count, size;
    bool readable;
  };
  const bool asRoot = ::geteuid() == 0;
  for (const Expect& x : {Expect{readable, "1", 1, 5, true}, Expect{locked, "1", 0, 2, !asRoot},  // the walk leaves it out
                          Expect{w.home() + "/folder", "0", 2, 3, true}}) {
    SCOPED_TRACE(x.entry);
    const Value* r = sizes.get(x.entry);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->stringFor("IsFile"), x.isFile);
    EXPECT_EQ(r->integerFor("fileCount"), x.count);
    if (x.readable) EXPECT_EQ(r->get("fileStatus"), nullptr);
    else EXPECT_EQ(r->boolFor("fileStatus", true), false);
  }
  const Value counts = w.readPlist(w.supportFolder() + "/backupSetSizeFile.plist");
  EXPECT_EQ(counts.stringFor(w.home() + "/folder"), "2");
  // Every third finished entry pushes the details; the end pushes once more for the database.
  std::vector<bool> pushes;
  for (const auto& c : w.host().calls())
    if (c.kind == "sizes") pushes.push_back(c.message.boolFor("updateDB"));
  EXPECT_EQ(pushes, (std::vector<bool>{false, true}));
}

TEST(DedupState, RefusedFolderIsListedAndMarked) {
  if (::geteuid() != 0) GTEST_SKIP() << "the walk takes the profile's rights only as root";
  DedupWorld w(2);
  w.file("shut/z", "333");
  w.file("open/y", "1");
  w.openFolders();
  fs::permissions(w.home() + "/shut", fs::perms::owner_all);  // root's alone
  w.setBackupSet({w.home() + "/shut", w.home() + "/open"});
  auto e = w.make();
  e->startEnumeration();
  fs::permissions(w.home() + "/shut", fs::perms(0755));
  const Value refused = w.readPlist(w.supportFolder() + "/PermissionDeniedFolders.plist");
  EXPECT_EQ(refused.toJson(), Value::makeArray({Value(w.home() + "/shut")}).toJson());
  const Value sizes = w.readPlist(w.supportFolder() + "/DedupBackupsetSize.plist");
  ASSERT_NE(sizes.get(w.home() + "/shut"), nullptr);
  EXPECT_EQ(sizes.get(w.home() + "/shut")->boolFor("fileStatus", true), false);
  EXPECT_EQ(sizes.get(w.home() + "/open")->get("fileStatus"), nullptr);
}

TEST(DedupState, EmptyBackupSetEndsTheStartAndCancelsTheCountdown) {
  DedupWorld w(1);
  w.setBackupSet({});
  struct Countdown final : TimerData::Timer {
    std::atomic<bool> valid{true};
    bool isValid() const override { return valid; }
    void invalidate() override { valid = false; }
  };
  auto countdown = std::make_shared<Countdown>();
  w.registry().createTimerDataWithDetailsAndAdd(
      Value::makeDictionary({{"profileName", Value("anna")}, {"userName", Value("alice")}}));
  w.registry().GetTimerDataForProfileName("anna")->setStartBackupTimer(countdown);
  auto e = w.make();

  e->startEnumeration();

  EXPECT_FALSE(e->isEnumerationProgress());
  const auto counts = w.host().clientMessages("UpdateFileCount");
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].get("data")->integerFor("fileCount", -1), 0);
  EXPECT_EQ(counts[0].get("data")->stringFor("UserName"), "alice");
  EXPECT_EQ(w.host().scanningStops(), (std::vector<bool>{true}));
  EXPECT_FALSE(countdown->valid);
  EXPECT_EQ(w.engineRuns(), 0u);
}

TEST(DedupState, VolumesThatAreGoneAreRemembered) {
  DedupWorld w(1);
  const std::string disk = w.root().at("/media/Disk");
  const std::string other = w.root().at("/media/Disk2");
  fs::create_directories(other);
  w.mounts()->add(other, "ext4", "/dev/sdc1", MountEntry::Kind::Removable);
  w.openFolders();
  w.setBackupSet({disk + "/Docs", other + "/Gone"});
  auto e = w.make();
  e->startEnumeration();
  // A missing entry on a volume that is not mounted names the volume; one
  // missing on a mounted, writable volume was deleted.
  EXPECT_EQ(e->ejectedVolumesSet(), (std::set<std::string>{disk}));

  e->volumeUnmounted(other);
  e->volumeUnmounted(w.root().at("/media/Elsewhere"));
  EXPECT_EQ(e->ejectedVolumesSet(), (std::set<std::string>{disk, other}));
}

TEST(DedupState, MountedVolumeWalksItsEntriesAgainExceptForStorageAccounts) {
  for (const int type : {1, 0}) {
    SCOPED_TRACE(type);
    DedupWorld w(type);
    const std::string disk = w.root().at("/media/Disk");
    const std::string entry = disk + "/Docs";
    w.setBackupSet({entry, w.root().at("/media/Disk2/Other")});
    auto e = w.make();
    e->startEnumeration();
    e->endCDPTimer();  // no change pass takes the moved folders away meanwhile
    e->volumeUnmounted(disk);
    ASSERT_TRUE(e->ejectedVolumesSet().count(disk));

    e->volumeMounted(disk);
    if (type == 1) {
      // The entry goes to the moved folders that the change timer walks again.
      ASSERT_TRUE(eventually([&] { return !e->folderMoveChanges().empty(); }));
      EXPECT_EQ(e->folderMoveChanges(), (std::vector<std::string>{entry}));
      EXPECT_TRUE(eventually([&] { return e->ejectedVolumesSet().count(disk) == 0; }));
    } else {
      // Letting go of the enumeration waits for its mount reaction.
      w.registry().setFileEnumerationControllers({});
      EXPECT_TRUE(e->folderMoveChanges().empty());
      e.reset();
    }
  }
}

TEST(DedupState, WatcherResetDropsChangesAtOrBelowDeletedPaths) {
  DedupWorld w(1);
  auto e = w.make();
  auto change = [](const char* type, const char* from, const char* to) {
    return Value::makeDictionary({{"Type", Value(type)},
                                  {"backUpType", Value("Online")},
                                  {"data", Value::makeDictionary({{"filePath", Value(from)}, {"newPath", Value(to)}})}});
  };
  Value pending = Value::makeArray({change("Creation", "/h/docs/a", ""), change("Rename", "/h/x", "/h/docs/b"),
                                    change("Creation", "/h/docsfile", ""), change("Delete", "/h/docs", ""),
                                    change("Content_Modified", "/h/keep/c", "")});
  e->setCDPChanges(pending);
  e->setTempCDPChanges(Value::makeArray({change("Creation", "/h/docs/sub/t", ""), change("Creation", "/h/t", "")}));

  e->resetFileFatcher({"/h/keep"}, {"/h/docs"});

  ASSERT_TRUE(eventually([&] { return e->IsResetFileWatcher() == 0; }));
  std::vector<std::string> kept;
  const Value left = e->CDPChanges();
  for (const auto& r : left.array()) kept.push_back(r.get("data")->stringFor("filePath"));
  // The batch taken before the reset comes back first.
  EXPECT_EQ(kept, (std::vector<std::string>{"/h/t", "/h/docsfile", "/h/keep/c"}));
}

TEST(DedupState, MovedFolderWalkWaitingForChangePassEndsOnStop) {
  DedupWorld w(1);
  w.file("moved/a", "1");
  w.openFolders();
  auto e = w.make();
  e->setCdpChecksumStatus(true);
  e->setIsCDPEnumerationRunning(true);
  e->setFolderMoveChanges({w.home() + "/moved"});
  std::thread walk([&] { e->startEnumeration(); });
  ASSERT_TRUE(eventually([&] { return e->isEnumerationProgress(); }));
  e->stopEnumeration();
  walk.join();
  EXPECT_EQ(w.engineRuns(), 0u);
}

TEST(DedupState, FinishedWalkStartsABackupCountdownUnlessOneIsDueOrRuns) {
  struct Case {
    const char* what;
    std::optional<std::int32_t> scheduledJob;  // the schedule file's job: backup (0) or restore (1)
    bool countdownRuns;
    bool started;
  };
  for (const Case& c : {Case{"nothing due", std::nullopt, false, true},
                        Case{"a scheduled backup is due", 0, false, false},
                        Case{"a scheduled restore is due", 1, false, true},
                        Case{"a countdown runs", std::nullopt, true, false}}) {
    SCOPED_TRACE(c.what);
    DedupWorld w(2);
    w.file("data/a", "1");
    w.openFolders();
    w.setBackupSet({w.home() + "/data"});
    w.host().timerRuns = c.countdownRuns;
    // anna's schedule file, as her monitor and the scheduler write it.
    ASSERT_TRUE(UserStateFolder::ensure("anna", 1000, 1000).isOk());
    const ScheduleFile schedule(UserScheduleFiles::pathFor("anna"));
    // The schedule is judged at the moment the walk starts: the world's clock
    // runs on while the walk works (its change timer ticks), so the rule reads
    // a clock of its own that stands still there.
    VirtualClock scheduleClock(w.clock().now());
    std::vector<TarselScheduleItem> items;
    if (c.scheduledJob) {
      TarselScheduleItem job(scheduleClock.now());
      job.scheduleType = *c.scheduledJob;
      job.backupType = 0;
      job.profileName = "anna";
      job.TarselUserName = "alice: anna";
      job.setScheduleTime(scheduleClock.now() + std::chrono::minutes(10));
      items.push_back(job);
    }
    ASSERT_TRUE(schedule.write(items).isOk());
    auto services = w.services();
    services.schedules = scheduleFileLookup(scheduleClock);
    auto e = w.make(services);
    e->startEnumeration();
    std::vector<std::string> countdowns;
    for (const auto& call : w.host().calls())
      if (call.kind == "countdown") countdowns.push_back(call.message.toJson());
    if (c.started)
      EXPECT_EQ(countdowns, (std::vector<std::string>{R"({"isCDP":false,"profileName":"anna","userName":"alice"})"}));
    else
      EXPECT_TRUE(countdowns.empty());
  }
}

}  // namespace
}  // namespace tarsel::test
