// The backup start of the two-engine manager: the run's batch size, the
// backup-status push, the drive's database-path file of a de-duplicating
// local backup, and the flow each kind of backup takes (a flow this daemon
// does not have yet ends the run with one failure, never silence).

#include "daemon/two_engine/dual_engine/VexloOperationManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "daemon/schedule_logs/reports/BackupStatusPush.h"
#include "foundation/utils/urlEncode.h"
#include "tests/daemon/two_engine/TwoEngineWorld.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeKeyTable.h"
#include "tests/support/StubServer.h"

namespace tarsel {
namespace {

using test::TwoEngineWorld;
using Flows = VexloOperationManager::Flows;

// The two codes that pathForApplicationFile turns into the plist files a test seeds. The first
// holds the EnumerationStatus, the second the server root and device id. Both must be in place
// before startBackup, since the choice of flow depends on them.
constexpr std::int32_t kCodeUserStatusForDedup = 11;
constexpr std::int32_t kCodeDeviceInfo = 117;

using test::fileText;

// Waits for the start on the manager's queue to have ended (it ends with the
// flow, or with its one failure).
void settle(VexloOperationManager& m) {
  // One empty job only gets behind what is queued at that moment. The further rounds also let a
  // job run that was itself queued by an earlier one, before a test looks at the result.
  for (int i = 0; i < 3; ++i) m.onQueue([] {});
}

// The two lists are read together: a refused start shows no flow and a failure as its end, while a
// run that took its flow shows one name and a matching start and end.
struct Outcome {
  std::vector<std::string> flows;  // the flows that ran
  std::vector<std::string> ends;   // start and end calls of the controller
};

// With `walkEnds`, the set's gathering then ends as a real flow's walk ends
// it with nothing found, and the run shows its one end.
Outcome start(TwoEngineWorld& w, VexloOperationManager& m, bool withFlows, bool walkEnds = true) {
  // Shared and not a plain local, because the stub flows are kept by the manager, which lives on
  // after this function returns. A captured reference would then dangle.
  auto flows = std::make_shared<std::vector<std::string>>();
  if (withFlows) {
    // A stub only notes its name and returns. The run therefore stays open after its flow was
    // called, until didEndCalculation is called below.
    auto named = [flows](const char* name) { return [flows, name](VexloOperationManager&) { flows->push_back(name); }; };
    // The entries fill the members of Flows by position. Two swapped entries would still compile,
    // but a run would be recorded under the wrong flow's name.
    m.setFlows(Flows{named("enumeration"), named("wifi"), named("checksum"), named("database")});
  }
  m.startBackup();
  settle(m);
  if (walkEnds) {
    // Only a run whose flow was called still needs its walk ended. A start that was refused, or
    // found no flow, has already ended with its failure.
    if (!flows->empty()) {
      m.didEndCalculation();
      settle(m);
    }
    // Holds for a success as much as for a failure: neither zero ends nor two are accepted. With
    // walkEnds false the run is still open, so nothing is counted here.
    EXPECT_EQ(w.controller.outcomes(), 1u);
  }
  Outcome o;
  o.flows = *flows;
  // rfind with position 0 is a prefix test. It keeps the start and the ends in the order they came
  // and drops other controller calls, so the expected lists need not name those.
  for (const auto& c : w.controller.calls())
    if (c.rfind("operationDid", 0) == 0) o.ends.push_back(c);
  return o;
}

// The status is stored as a string, "0" or "1". The result of the write is dropped, so a write
// that failed would look like the case without a status file.
void writeDedupStatus(TwoEngineWorld& w, const char* status) {
  const std::string path = w.files.pathForApplicationFile(kCodeUserStatusForDedup);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  (void)writePlistFile(path, Value::makeDictionary({{"EnumerationStatus", status}}));
}

// The values are written as given, even when they are no usable names; one test relies on this to
// hand the start a root with slashes in it.
void writeDeviceInfo(TwoEngineWorld& w, const std::string& root, const std::string& device) {
  const std::string path = w.files.pathForApplicationFile(kCodeDeviceInfo);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  (void)writePlistFile(path, Value::makeDictionary({{"server_root", root}, {"device_id", device}}));
}

// The flow follows from three things: the account type, local or online, and the dedup status. For
// types 1 and 2 a missing server root comes before all of these. Type 2 online with status "0"
// takes the walk when it has a root, and fails without calling a flow when it has none.
TEST(TwoEngineBackupStart, EachKindOfBackupTakesItsFlow) {
  const std::string started = "operationDidStart";
  // Compared with the whole recorded call, that is the method's name, a space and the message. A
  // change to the manager's wording has to be made here as well.
  const std::string noRoot = "operationDidFailWithError The de-duplicating account has no server root for this backup.";
  // A walk that found nothing ends the run as a success.
  const std::string done = "operationDidFinishSuccessfully";
  struct Case {
    std::string name;
    std::int32_t accountType;
    bool local;
    const char* dedupStatus;  // null: no status file
    bool serverRoot;
    std::vector<std::string> flows;
    std::vector<std::string> ends;
  };
  // A local backup takes the walk whatever the status says: the local row of type 0 has status "1"
  // and still expects the enumeration. Online, status "0" leads to the walk for type 0 and type 2
  // alike.
  const Case cases[] = {
      {"online, no status file: database-fed lists", 0, false, nullptr, false, {"database"}, {started, done}},
      {"online, status 0: the walk", 0, false, "0", false, {"enumeration"}, {started, done}},
      {"local: the walk", 0, true, "1", false, {"enumeration"}, {started, done}},
      {"dedup online: the checksum flow", 1, false, "1", true, {"checksum"}, {started, done}},
      {"dedup online, status 0: the walk", 2, false, "0", true, {"enumeration"}, {started, done}},
      {"dedup online, status 0, no server root: one failure", 2, false, "0", false, {}, {started, noRoot}},
      {"dedup local: the walk", 1, true, nullptr, true, {"enumeration"}, {started, done}},
      {"dedup local without server root: one failure", 1, true, nullptr, false, {}, {started, noRoot}},
  };
  for (const Case& c : cases) {
    // A new world for each row, so that a status or device file written for one row cannot decide
    // the flow of the next.
    TwoEngineWorld w(c.accountType);
    if (c.dedupStatus) writeDedupStatus(w, c.dedupStatus);
    if (c.serverRoot) writeDeviceInfo(w, "root-1", "ABCD1234WXYZ");
    auto m = w.backupManager();
    m->setMIsLocalBackup(c.local);
    if (c.local) {
      std::filesystem::create_directories(w.root.at("media/drive"));  // the mounted volume
      // The drive is found three levels above the destination: Mac1, anna and TarselLocal are
      // taken off and media/drive is left. Only the drive has to exist beforehand.
      m->setDestinationPath(w.root.at("media/drive/TarselLocal/anna/Mac1"));
    }
    m->setFileFolderSetForOperation({"/home/mac/Documents"});
    const Outcome o = start(w, *m, true);
    EXPECT_EQ(o.flows, c.flows) << c.name;
    EXPECT_EQ(o.ends, c.ends) << c.name;
    // Checked on the refused rows too: the batch size is set by local or online alone, and is in
    // place even when the run then fails for want of a server root.
    EXPECT_EQ(m->batchSize(), c.local ? 1500 : 950) << c.name;
    EXPECT_EQ(fileText(m->cancelFile()), "1") << c.name;
  }
}

TEST(TwoEngineBackupStart, AFlowNotBuiltEndsTheRunWithOneFailure) {
  TwoEngineWorld w;
  auto m = w.backupManager();
  m->setMIsLocalBackup(true);
  m->setFileFolderSetForOperation({"/home/mac/Documents"});
  // With withFlows false, setFlows is not called at all. The local backup picks the enumeration,
  // finds nothing behind it, and fails after its start was already announced.
  const Outcome o = start(w, *m, false);
  EXPECT_EQ(o.ends, (std::vector<std::string>{"operationDidStart", "operationDidFailWithError flow not available in this daemon"}));
  EXPECT_TRUE(w.traced("the enumeration flow is not available in this daemon"));
  EXPECT_FALSE(m->isRunning());
}

TEST(TwoEngineBackupStart, AnEmptyBackupSetEndsWithOneFailureAndNoStart) {
  TwoEngineWorld w;
  auto m = w.backupManager();
  // No file or folder set was given to the manager. The stub flows are installed all the same, so
  // the failure can only come from the empty set and not from an absent flow.
  const Outcome o = start(w, *m, true);
  EXPECT_TRUE(o.flows.empty());
  // This refusal comes before operationDidStart, unlike the missing server root or the missing
  // flow, which are reported after it.
  EXPECT_EQ(o.ends, std::vector<std::string>{"operationDidFailWithError The backup set is empty."});
  EXPECT_FALSE(m->isRunning());
}

TEST(TwoEngineBackupStart, TheBackupStatusPushGoesOnlyThroughAChannelThatKnowsTheServerTime) {
  struct Case {
    std::string name;
    std::optional<std::string> serverTime;
    bool channel;
    std::size_t pushes;
  };
  const Case cases[] = {
      {"a channel with its server time", "1709672800|x", true, 1},
      {"a channel without server time", std::nullopt, true, 0},
      {"no channel", "1709672800|x", false, 0},
  };
  for (const Case& c : cases) {
    TwoEngineWorld w;
    w.channel->time = c.serverTime;
    // Has to come after the time is set, as that line dereferences the channel, and before the
    // manager is made from the world.
    if (!c.channel) w.channel = nullptr;
    auto m = w.backupManager();
    m->setFileFolderSetForOperation({"/home/mac/Documents"});
    (void)start(w, *m, true);
    // Without a channel there is nothing to inspect. What this row proves is in start(): the run
    // still reaches its one end.
    if (!c.channel) continue;
    // The list is read under the channel's own mutex, because a push may be added from another
    // thread.
    std::lock_guard<std::mutex> g(w.channel->mu);
    // An assertion that stops the test, since the first element is read further down.
    ASSERT_EQ(w.channel->pushes.size(), c.pushes) << c.name;
    if (c.pushes == 0) continue;
    const std::string expected = fileText(test::sourceDir() + "/tests/daemon/two_engine/data/push-request.txt");
    // The data file ends with a newline which the request does not have, so one is added before
    // the two are compared byte for byte.
    EXPECT_EQ(w.channel->pushes[0] + "\n", expected) << c.name;
  }
}

// What the push carries, read back through the server's own decoding.
TEST(TwoEngineBackupStart, ThePushRequestsValuesDecodeToTheNameAndTheItem) {
  // The user name "Anna" comes out in lower case and is joined with the next two arguments: anna,
  // M42 and mac give "annaM42mac_bkpstatus". The last argument holds an ampersand and a space on
  // purpose, as both need escaping.
  const std::string request = backup_status_push::requestFor("Anna", "M42", "mac", 1709672823.0, "t&1 2");
  auto value = [&](const std::string& key) {
    // Takes the text after the first "key=" up to the next ampersand. For the last parameter find
    // gives npos, and substr then reads to the end. The key must be present, and its first match
    // must be the parameter itself.
    const auto from = request.find(key + "=") + key.size() + 1;
    return request.substr(from, request.find('&', from) - from);
  };
  const auto percentDecoded = test::percentDecoded;
  EXPECT_EQ(request.rfind("/push?cname=", 0), 0u);
  EXPECT_EQ(percentDecoded(value("cname")), "annaM42mac_bkpstatus");
  // The content is encoded twice, so the order of decoding matters: the percent encoding comes off
  // first, then urlEncode's own. The time is printed with six decimals.
  EXPECT_EQ(urlEncode::decodePerRequirement(percentDecoded(value("content"))),
            "<item inprogress=\"1\" status=\"0\" time=\"1709672823.000000\"/>");
  // Left undecoded to show the escapes themselves: t, %26 for the ampersand, 1, %20 for the space,
  // 2.
  EXPECT_EQ(value("st"), "t%261%202");
  // The ampersands on both sides make this match the whole parameter; "con=10" would not pass.
  EXPECT_NE(request.find("&con=1&"), std::string::npos);
  EXPECT_EQ(request.substr(request.size() - 5), "&ps=1");
}

TEST(TwoEngineBackupStart, ADedupLocalBackupRewritesTheDrivesDatabasePathFile) {
  TwoEngineWorld w(1);
  w.user->setUserName("alice");
  writeDeviceInfo(w, "root-1", "ABCD1234WXYZ");
  const std::string drive = w.root.at("media/drive");
  const std::string path = drive + "/TarselLocal/dbpaths.xml";
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The entry for this account's own server root stands between two others, with an old device and
  // path. The stream is a temporary, so the file is flushed and closed before the start reads it.
  std::ofstream(path) << "<dbpaths> \n"
                         " <dbpathinfo serverroot=\"first\" deviceid=\"11\" dbpath=\"/LDBNEW/first/bob_Dedup.mvenc\" "
                         "nickname=\"bobsmac\"  />\n"
                         " <dbpathinfo serverroot=\"root-1\" deviceid=\"old\" dbpath=\"/old\" nickname=\"x\"  />\n"
                         " <dbpathinfo serverroot=\"second\" deviceid=\"22\" dbpath=\"/LDBNEW/second/carol.mvenc\" "
                         "nickname=\"carols &amp; mac\"  />\n"
                         " </dbpaths> ";
  auto m = w.backupManager();
  m->setMIsLocalBackup(true);
  m->setDestinationPath(drive + "/TarselLocal/alice/Mac1");
  m->setFileFolderSetForOperation({"/home/mac/Documents"});
  (void)start(w, *m, true);
  EXPECT_EQ(fileText(path), fileText(test::sourceDir() + "/tests/daemon/two_engine/data/dbpaths-after-start.xml"));
  // The mask leaves the nine access bits and drops the set-id and sticky bits, so only the 0755 is
  // compared.
  EXPECT_EQ(std::filesystem::status(std::filesystem::path(path).parent_path()).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms(0755));
  // The last part of the destination is exchanged for the server root: alice/Mac1 becomes
  // alice/root-1.
  EXPECT_EQ(m->DestinationPath(), drive + "/TarselLocal/alice/root-1");
  EXPECT_EQ(m->userServerRoot(), "root-1");
  EXPECT_EQ(m->userDeviceID(), "ABCD1234WXYZ");
}

TEST(TwoEngineBackupStart, DeviceFileNamesThatAreNoPlainNamesAreNotUsed) {
  TwoEngineWorld w(1);
  // A root becomes a folder name in the destination, so "../../etc" would lead out of the user's
  // folder. Both values hold slashes, and both are read as empty. The account is then treated as
  // one without a server root.
  writeDeviceInfo(w, "../../etc", "ABCD/1234");
  auto m = w.backupManager();
  m->setMIsLocalBackup(true);
  m->setDestinationPath(w.root.at("media/drive/TarselLocal/anna/Mac1"));
  m->setFileFolderSetForOperation({"/home/mac/Documents"});
  const Outcome o = start(w, *m, true);
  EXPECT_EQ(m->userServerRoot(), "");
  EXPECT_EQ(m->userDeviceID(), "");
  EXPECT_FALSE(std::filesystem::exists(w.root.at("media/drive/TarselLocal/dbpaths.xml")));
  EXPECT_EQ(o.ends.back(), "operationDidFailWithError The de-duplicating account has no server root for this backup.");
}

// The database-path file is written on the drive: only on a volume inside a
// mount root, whatever the destination's parents name.
TEST(TwoEngineBackupStart, ALocalDriveOutsideTheMountRootsIsRefusedWithOneFailure) {
  struct Case {
    const char* name;
    std::string destination;  // below the system root
    bool accepted;
    const char* linkTo = nullptr;  // the drive is a link to this folder
  };
  const Case cases[] = {
      {"a volume in the mount root", "media/drive/TarselLocal/anna/Mac1", true},
      {"a folder outside the mount roots", "srv/drive/TarselLocal/anna/Mac1", false},
      {"the mount root itself as the drive", "media/TarselLocal/anna/Mac1", false},
      {"a way out of the mount root", "media/../etc/TarselLocal/anna/Mac1", false},
      {"a link in the mount root to a folder elsewhere", "media/linked/TarselLocal/anna/Mac1", false, "srv/elsewhere"},
  };
  for (const Case& c : cases) {
    TwoEngineWorld w(1);
    writeDeviceInfo(w, "root-1", "ABCD1234WXYZ");
    if (c.linkTo) {
      // The link's target and its parent folder must both exist before the link is made, and the
      // link before the drive below is looked at.
      std::filesystem::create_directories(w.root.path() + "/" + c.linkTo);
      std::filesystem::create_directories(w.root.path() + "/media");
      std::filesystem::create_directory_symlink(w.root.path() + "/" + c.linkTo, w.root.path() + "/media/linked");
    }
    // The drive the destination's parents name exists, mounted or not.
    const std::string drive =
        std::filesystem::path(w.root.path() + "/" + c.destination).parent_path().parent_path().parent_path().string();
    // Since the drive exists in each row, a refusal cannot be put down to a missing folder. The
    // parents are taken from the text alone, so "media/../etc" keeps its dots and reaches the
    // start that way.
    std::filesystem::create_directories(drive);
    auto m = w.backupManager();
    m->setMIsLocalBackup(true);
    m->setDestinationPath(w.root.path() + "/" + c.destination);
    m->setFileFolderSetForOperation({"/home/mac/Documents"});
    const Outcome o = start(w, *m, true);
    EXPECT_EQ(std::filesystem::exists(drive + "/TarselLocal/dbpaths.xml"), c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_EQ(o.flows, std::vector<std::string>{"enumeration"}) << c.name;
      continue;
    }
    if (c.linkTo) {
      // Looked at from the link's target: had the start followed the link, the folder would have
      // appeared there.
      EXPECT_FALSE(std::filesystem::exists(w.root.path() + "/" + c.linkTo + "/TarselLocal")) << c.name;
    }
    EXPECT_TRUE(o.flows.empty()) << c.name;
    // No operationDidStart comes before it: the drive is refused before the run is announced.
    EXPECT_EQ(o.ends, std::vector<std::string>{"operationDidFailWithError The backup drive is not a mounted volume."})
        << c.name;
    EXPECT_TRUE(w.traced("is not on a volume inside a mount root")) << c.name;
  }
}

// A local backup to a Wi-Fi device runs engine two only on the maker's own
// model and where the key table says the system takes its direct upload.
TEST(TwoEngineBackupStart, AWifiDeviceTakesEngineTwoOnlyWithItsDirectUpload) {
  struct Case {
    const char* name;
    bool local;
    bool wifi;
    bool ownModel;
    std::optional<std::string> directUpload;  // none: the shipped table
    bool engineTwo;
  };
  // Both conditions are needed on a Wi-Fi device: the own model fails with "NO", and another make
  // fails even with "YES". Online and on a local drive the key has no say, as the first two rows
  // show with "NO".
  const Case cases[] = {
      {"an online backup", false, false, false, "NO", true},
      {"a local drive", true, false, false, "NO", true},
      {"the maker's device, shipped table", true, true, true, std::nullopt, true},
      {"the maker's device, no direct upload", true, true, true, "NO", false},
      {"another make's device", true, true, false, "YES", false},
  };
  for (const Case& c : cases) {
    TwoEngineWorld w;
    // Without a value the world's own key table stays in place. The table must be exchanged before
    // the manager is made.
    if (c.directUpload) {
      auto keys = std::make_shared<test::FakeKeyTable>();
      keys->values["WifiDeviceDirectUpload"] = *c.directUpload;
      w.keys = keys;
    }
    auto m = w.backupManager();
    m->setMIsLocalBackup(c.local);
    m->setMIsWifiDevice(c.wifi);
    m->setIsTarselWifiDevice(c.ownModel);
    m->setFileFolderSetForOperation({"/home/mac/Documents"});
    (void)start(w, *m, true);
    EXPECT_EQ(m->shouldStartEngineTwo(), c.engineTwo) << c.name;
    // The trace must appear exactly when engine two is held back, so its absence is checked on the
    // other rows.
    EXPECT_EQ(w.traced("Will not start Engine Two for Local backup"), !c.engineTwo) << c.name;
  }
}

// The preparing-list timer: every 5 s of the clock from the start, with the
// run's names, until a pause of a profile with a remote channel, a stop or
// the run's failure ends it.
TEST(TwoEngineBackupStart, ThePreparingListTimerTicksEveryFiveSecondsUntilStopped) {
  struct Case {
    const char* name;
    bool channel;
    std::function<void(VexloOperationManager&)> stop;
    bool stops;
  };
  const Case cases[] = {
      {"a pause with a remote channel", true, [](VexloOperationManager& m) { m.pause(true); }, true},
      {"a pause without a remote channel", false, [](VexloOperationManager& m) { m.pause(true); }, false},
      {"the stop", true, [](VexloOperationManager& m) { m.stopPreparingListTimer(); }, true},
  };
  for (const Case& c : cases) {
    TwoEngineWorld w;
    if (!c.channel) w.channel = nullptr;
    auto m = w.backupManager();
    m->setFileFolderSetForOperation({"/home/mac/Documents"});
    // The handler is kept by the manager and may be called from another thread, so it shares
    // ownership of the list and of the mutex that guards it.
    auto ticks = std::make_shared<std::vector<std::string>>();
    auto mu = std::make_shared<std::mutex>();
    m->setPreparingListHandler([ticks, mu](VexloOperationManager&, const VexloOperationManager::PreparingList& p) {
      std::lock_guard<std::mutex> g(*mu);
      ticks->push_back(p.opType + " " + p.pType + " " + p.profileName + " " + p.userName);
    });
    auto count = [&] {
      std::lock_guard<std::mutex> g(*mu);
      return ticks->size();
    };
    (void)start(w, *m, true, /*walkEnds=*/false);
    EXPECT_TRUE(m->isPreparingListTimerRunning()) << c.name;
    m->runTimer();  // a second start while it runs changes nothing
    const auto begun = w.clock->now();
    ASSERT_TRUE(test::runClockUntil(*w.clock, [&] { return count() >= 2; })) << c.name;
    // Ticks fall at 5 and 10 s of the virtual clock, so the second comes after exactly 10. Had the
    // second runTimer begun another timer, two ticks would already be there at 5 s.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(w.clock->now() - begun).count(), 10) << c.name;
    {
      std::lock_guard<std::mutex> g(*mu);
      EXPECT_EQ(*ticks, (std::vector<std::string>{"Backup 1 mac Anna", "Backup 1 mac Anna"})) << c.name;
    }
    c.stop(*m);
    EXPECT_EQ(m->isPreparingListTimerRunning(), !c.stops) << c.name;
    const std::size_t before = count();
    // Eleven seconds cover two further periods, so a timer still running has at least one more
    // tick to give. The wait that follows is in real time, to let the tick's thread deliver it.
    w.clock->advance(std::chrono::seconds(11));
    // A stopped timer stays silent (looked at for half a second).
    EXPECT_EQ(test::eventually([&] { return count() > before; }, std::chrono::milliseconds(500)), !c.stops)
        << c.name;    // The walk's end ends the run, once.
    // The pause and the stop left the run itself open, so its end is still to come and must be
    // counted once.
    m->didEndCalculation();
    settle(*m);
    EXPECT_EQ(w.controller.outcomes(), 1u) << c.name;
  }
  // A run that fails stops its timer.
  TwoEngineWorld w;
  auto m = w.backupManager();
  // A local backup without flows fails at its start, which is the shortest way to a failed run.
  m->setMIsLocalBackup(true);
  m->setFileFolderSetForOperation({"/home/mac/Documents"});
  (void)start(w, *m, false);
  EXPECT_FALSE(m->isPreparingListTimerRunning());
}

}  // namespace
}  // namespace tarsel
