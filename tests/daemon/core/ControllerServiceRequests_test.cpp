// The controller's service requests: restored files to their user, stop-sync
// fan-out, machine adoption, the cache check and the lookups.
#include "daemon/core/controller/ControllerServiceRequests.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "foundation/values/Plist.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;

// Checks ControllerServiceRequests against a single fake that plays all five services it is given.
// The fake answers from the fixture's fields and writes what it is told back into them, while
// restore folders, plists and marker files lie in a temporary root. A test prepares files and
// fields, makes a request, then looks at the recorded messages, the counters or the files on disk.
// The fake refers to the fixture and the fixture's constructor creates the fake, so the fixture is
// declared here first and the fake's members that use its fields are defined after it.
class ServiceRequestsTest;

// The machine, the monitors, the registry, the protected set and the adoption
// stops, as the fixture's fields say.
class FakeRequestWorld final : public MachineUsersService,
                               public MonitorMessageService,
                               public SignedInProfilesService,
                               public BackupSetCacheService,
                               public MachineAdoptionService {
 public:
  explicit FakeRequestWorld(ServiceRequestsTest& t) : t_(t) {}
  // MachineUsersService: one user, alice (1000:1000), with a home and a disk.
  std::string consoleUserName() const override { return "alice"; }
  std::optional<std::string> homeOf(const std::string& user) const override;
  // Gives no ids for bob and carol, although profilesOfAccount lists them: they serve as message
  // receivers, not as owners of files.
  std::optional<std::pair<uid_t, gid_t>> idsOf(const std::string& user) const override {
    if (user != "alice") return std::nullopt;
    return std::make_pair(uid_t{1000}, gid_t{1000});
  }
  std::vector<std::string> volumeRoots() const override;
  bool is24HourFormat() const override { return false; }
  // MonitorMessageService
  void toMonitors(const Value& m, long tag, const std::optional<std::string>& p) override;
  void toClientsOfAccount(const Value& m, long tag, const std::string& account) override;
  void toClientOfProfile(const Value& m, long tag, const std::string& p, const std::string& account) override;
  // SignedInProfilesService
  std::vector<std::string> profilesOfAccount(const std::string&) const override { return {"alice", "bob", "carol"}; }
  void setShouldSkipCacheDBCheck(bool skip) override;
  // BackupSetCacheService
  std::optional<CDPState> cdpState() const override;
  std::int32_t checksumCreationStatus(const std::string&) const override { return 2; }
  void copyMainDBToCacheDB(const std::string&, const std::string&) override;
  // MachineAdoptionService
  void stopChannelsOfAccount(const std::string&) override;
  void cancelServerDownloads(const std::string&) override {}
  void updateTrustInfo(const std::string&, int value) override;

 private:
  ServiceRequestsTest& t_;
};

class ServiceRequestsTest : public ::testing::Test {
 protected:
  // The fake reads and writes the fixture's protected fields through t_.
  friend class FakeRequestWorld;
  ServiceRequestsTest() {
    // Written only so that the logs folder exists.
    root.writeFile("/var/lib/tarsel/logs/.keep", "");
    root.addUser("alice", 1000, 1000);
    // The same object fills all five slots below, so everything a request causes ends up in this
    // one fixture.
    auto world = std::make_shared<FakeRequestWorld>(*this);
    ControllerServiceRequests::Services s;
    s.users = world;
    s.messages = world;
    s.profiles = world;
    s.cache = world;
    s.adoption = world;
    requests = std::make_unique<ControllerServiceRequests>(s);
  }

  // The restore folder is kept as the plain text of a RestorePath file in alice's data folder for
  // the account ann; the requests below are made for that same pair.
  void setRestorePath(const std::string& folder) {
    root.writeFile("/home/alice/.local/share/tarsel/ann/RestorePath", folder);
  }
  // Uses lstat so that a link reports its own owner and not its target's. A path that doesn't
  // exist reports 0, because st starts zeroed.
  static uid_t ownerOf(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_uid;
  }

  TempRoot root;
  // One line per message: the JSON, the tag and the receiver. The receiver reads profile/account
  // for one client, "<every profile>/account" for a whole account, and "<monitors>" when no
  // profile is given.
  std::vector<std::string> sent;
  // What the fake's cdpState returns; empty unless a test sets it.
  std::optional<BackupSetCacheService::CDPState> cdp;
  // Empty until the request sets the flag, so "not called" can be told from "set to false". trust
  // below works the same way.
  std::optional<bool> skipFlag;
  int cacheCopies = 0;
  int channelStops = 0;
  std::optional<int> trust;
  // Declared last and so destroyed first, while the fields that its services write to still exist.
  std::unique_ptr<ControllerServiceRequests> requests;
};

std::optional<std::string> FakeRequestWorld::homeOf(const std::string& user) const {
  if (user != "alice") return std::nullopt;
  return t_.root.at("/home/alice");
}
std::vector<std::string> FakeRequestWorld::volumeRoots() const { return {t_.root.at("/media/alice/Disk")}; }
void FakeRequestWorld::toMonitors(const Value& m, long tag, const std::optional<std::string>& p) {
  t_.sent.push_back(m.toJson(false) + " " + std::to_string(tag) + " " + p.value_or("<monitors>"));
}
void FakeRequestWorld::toClientsOfAccount(const Value& m, long tag, const std::string& account) {
  t_.sent.push_back(m.toJson(false) + " " + std::to_string(tag) + " <every profile>/" + account);
}
void FakeRequestWorld::toClientOfProfile(const Value& m, long tag, const std::string& p, const std::string& account) {
  t_.sent.push_back(m.toJson(false) + " " + std::to_string(tag) + " " + p + "/" + account);
}
void FakeRequestWorld::setShouldSkipCacheDBCheck(bool skip) { t_.skipFlag = skip; }
std::optional<BackupSetCacheService::CDPState> FakeRequestWorld::cdpState() const { return t_.cdp; }
void FakeRequestWorld::copyMainDBToCacheDB(const std::string&, const std::string&) { ++t_.cacheCopies; }
void FakeRequestWorld::stopChannelsOfAccount(const std::string&) { ++t_.channelStops; }
void FakeRequestWorld::updateTrustInfo(const std::string&, int value) { t_.trust = value; }

TEST_F(ServiceRequestsTest, RestoredTreeGoesToTheUserWithoutFollowingLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  const std::string restore = root.at("/home/alice/Restored");
  root.writeFile("/home/alice/Restored/Docs/a.txt", "a");
  root.writeFile("/home/alice/Restored/Docs/sub/b.txt", "b");
  root.writeFile("/var/lib/tarsel/outside.txt", "root's");
  // A change of owner that followed this link would reach the file outside the restore folder,
  // which must still belong to root below.
  fs::create_symlink(root.at("/var/lib/tarsel/outside.txt"), restore + "/Docs/link");
  root.writeFile("/home/alice/Restored/NotRestored.txt", "x");
  setRestorePath(restore);

  // The result counts the listed names that were handed over, not the files under them. Of the
  // four, only Docs counts: "../.." leads out of the folder, "a/b" is not a plain name and Missing
  // doesn't exist. Still, five paths change owner, since the whole tree under Docs goes along.
  EXPECT_EQ(requests->changeRestoreLocationPermissionForFiles({"Docs", "../..", "a/b", "Missing"}, "alice", "ann"), 1);
  for (const char* p : {"Docs", "Docs/a.txt", "Docs/sub", "Docs/sub/b.txt", "Docs/link"})
    EXPECT_EQ(ownerOf(restore + "/" + p), 1000u) << p;
  EXPECT_EQ(ownerOf(root.at("/var/lib/tarsel/outside.txt")), 0u);
  // Lies in the restore folder but was not in the list, so its owner stays.
  EXPECT_EQ(ownerOf(restore + "/NotRestored.txt"), 0u);
}

TEST_F(ServiceRequestsTest, RestoreFolderOutsideTheHomeAndVolumesIsLeftAlone) {
  root.writeFile("/etc/tarsel/secret.txt", "s");
  // The recorded folder is neither in alice's home nor on the volume that volumeRoots names, so
  // the existing entry "tarsel" is not touched and the count is 0.
  setRestorePath(root.at("/etc"));
  EXPECT_EQ(requests->changeRestoreLocationPermissionForFiles({"tarsel"}, "alice", "ann"), 0);
  // Compared with the test's own user, so this check also holds without root.
  EXPECT_EQ(ownerOf(root.at("/etc/tarsel")), ::geteuid());

  root.writeFile("/media/alice/Disk/Restore/f.txt", "f");
  // The same request on the disk from volumeRoots is accepted and counts one file.
  setRestorePath(root.at("/media/alice/Disk/Restore"));
  EXPECT_EQ(requests->changeRestoreLocationPermissionForFiles({"f.txt"}, "alice", "ann"), 1);
}

TEST_F(ServiceRequestsTest, StopSyncTellsEveryOtherProfile) {
  requests->stopSyncForUser("ann", "alice");
  // The account has the profiles alice, bob and carol; alice asked for the stop and is left out,
  // which leaves two messages in list order.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], R"({"data":{"Profile":"bob","UserName":"ann"},"type":"StopSyncOnLogout"} 100 bob/ann)");
  EXPECT_EQ(sent[1], R"({"data":{"Profile":"carol","UserName":"ann"},"type":"StopSyncOnLogout"} 100 carol/ann)");
}

TEST_F(ServiceRequestsTest, AdoptionWithAnotherDeviceIdChangesNothing) {
  root.writeFile("/var/lib/tarsel/users/ann/DeviceInfo.plist",
                 *serializePlist(Value::makeDictionary({{"device_id", Value("D-1")}})));
  // The stored id is D-1, so a request for D-2 must end before the first step: no message, no
  // stopped channel and no status file.
  requests->stopAllOperationOnMachineAdoptforUser("ann", "D-2");
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(channelStops, 0);
  EXPECT_FALSE(root.exists("/var/lib/tarsel/users/ann/MachineAdoptStatus.plist"));

  // With the matching id every step happens: the channels stop once, trust becomes 0, the status
  // file says YES and the whole account is told to log out.
  requests->stopAllOperationOnMachineAdoptforUser("ann", "D-1");
  EXPECT_EQ(channelStops, 1);
  EXPECT_EQ(trust, 0);
  EXPECT_EQ(readPlistFile(root.at("/var/lib/tarsel/users/ann/MachineAdoptStatus.plist"))->stringFor("IsMachineAdopted"),
            "YES");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], R"({"data":{"UserName":"ann"},"type":"logoutOnAdopt"} 100 <every profile>/ann)");
}

TEST_F(ServiceRequestsTest, CacheCheckSkipsOnlyWhenTheWatchedSetNoLongerOverlaps) {
  const Value watched = Value::makeArray({Value("/home/alice/Docs"), Value("/home/alice/Pics")});
  // The watcher's own state: two watched folders, for the account ann and the profile alice. Each
  // case stores a different set on disk to compare with it.
  cdp = BackupSetCacheService::CDPState{watched, "ann", "alice"};
  struct Case {
    const char* name;
    Value stored;
    bool skip;
  } cases[] = {
      {"equal arrays", watched, false},
      {"one entry still watched", Value::makeArray({Value("/home/alice/Docs"), Value("/home/alice/New")}), false},
      {"nothing in common", Value::makeArray({Value("/home/alice/New")}), true},
  };
  // With Docs and New stored, Docs is still shared with the watched Docs and Pics, so the flag is
  // false and one cache copy is made. With New alone nothing is shared, so the flag is true and no
  // copy is made.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root.writeFile("/home/alice/.local/share/tarsel/ann/backupReferenceFile.plist", *serializePlist(c.stored));
    // Cleared in each round, so the check below proves that this round's call set the flag,
    // whatever its value.
    skipFlag.reset();
    // cacheCopies keeps growing over the rounds, so only the difference belongs to this case.
    const int copiesBefore = cacheCopies;
    requests->updateCacheDBSkip("ann", "alice");
    ASSERT_TRUE(skipFlag.has_value());
    EXPECT_EQ(*skipFlag, c.skip);
    EXPECT_EQ(cacheCopies - copiesBefore, c.skip ? 0 : 1);
  }
  skipFlag.reset();
  requests->updateCacheDBSkip("ann", "bob");  // the watcher works for another profile
  EXPECT_FALSE(skipFlag.has_value());
}

TEST_F(ServiceRequestsTest, FullDiskAccessAnswersForTheConsoleUsersHome) {
  requests->senndFDAMessageToMonitor(Value::makeDictionary({{"profileName", Value("alice")}, {"tarselUserName", Value("ann")}}));
  // One request brings two messages: the answer to the client that asked, with tag 100, and a copy
  // to the monitors with tag 48.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], R"({"data":{"IsDaemonFullDiskAccess":"YES"},"type":"FDAMessage"} 100 alice/ann)");
  EXPECT_EQ(sent[1], R"({"data":{"IsDaemonFullDiskAccess":"YES"},"type":"FDAMessage"} 48 <monitors>)");
}

TEST_F(ServiceRequestsTest, Lookups) {
  EXPECT_FALSE(requests->isMagicFileExists());
  // Only the file's presence counts; it has no content.
  root.writeFile("/var/lib/tarsel/NoUploads", "");
  EXPECT_TRUE(requests->isMagicFileExists());

  root.writeFile("/home/alice/.local/share/tarsel/LastUserLoginDetails.plist",
                 *serializePlist(Value::makeDictionary({{"Server", Value("www.example.test")}, {"Other", Value("x.www.")}})));
  EXPECT_TRUE(requests->isW2Account("Server"));
  EXPECT_FALSE(requests->isW2Account("Other"));
  EXPECT_FALSE(requests->isW2Account("Missing"));
}

}  // namespace
}  // namespace tarsel::test
