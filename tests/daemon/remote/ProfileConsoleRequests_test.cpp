// The web console's restore and operation requests of one profile: a restore
// writes its set and size files as the profile user (a line holding ":" kept
// whole) and hands the pipeline a start carrying the set itself; the restore
// location lies in the home or on a volume, checked with the user's rights;
// the channel's account and profile act, whatever a request names.
#include "daemon/remote/console_requests/ProfileConsoleRequests.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "foundation/runtime/VirtualClock.h"
#include "foundation/values/Plist.h"
#include "platform/RealAccounts.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;
using remote::ProfileConsoleRequests;

// The pipeline's entry: records what reaches it, and on which thread.
class RecordingPipeline final : public CoreOperationsService {
 public:
  // Returns a copy made under the lock, so a test can poll the list while another thread is still
  // appending to it.
  std::vector<OperationStartRequest> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Of this double's entry points, this is the one that records. A request handed over through any
  // other leaves the list unchanged, and nextStart then fails its wait.
  void receivedCoreOperationMessageWithDetails(const OperationStartRequest& r) override {
    std::lock_guard lock(mu_);
    received_.push_back(r);
  }
  void setDaemonController(CoreOperationsDaemon*) override {}
  void stopAllCoreOperationsForUser(const std::string&, const std::string&) override {}
  void sendProgressForOngoingCoreOperationToUser(const std::string&, const std::string&) override {}
  void receivedBandwidthThrottleChangedMessageWithDetails(const Value&) override {}
  void stopBackupAndRestartEnumerationAndBackupWithDetails(const Value&) override {}
  bool startScheduleOperationWithDetails(const OperationStartRequest&) override { return false; }
  void startCDPBackupOperationWithDetails(const OperationStartRequest&) override {}
  void stopOperationForOpDetails(const OperationStartRequest&, std::int64_t) override {}
  bool isVexloCDPBackupRunning(const OperationStartRequest&) override { return false; }
  void stopVexloCDPBackupOperationWithDetails(const OperationStartRequest&) override {}

 private:
  mutable std::mutex mu_;
  std::vector<OperationStartRequest> received_;
};

// Keeps the notices aimed at one profile and drops the two wider kinds, so a notice sent to a
// whole account or to the monitors would be absent from sent().
class SentNotices final : public MonitorMessageService {
 public:
  void toMonitors(const Value&, long, const std::optional<std::string>&) override {}
  void toClientsOfAccount(const Value&, long, const std::string&) override {}
  void toClientOfProfile(const Value& message, long, const std::string& profile, const std::string& account) override {
    std::lock_guard lock(mu_);
    sent_.push_back(profile + "/" + account + " " + message.get("data")->stringFor("ChannelType"));
  }
  std::vector<std::string> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> sent_;
};

// alice (1000) is signed in to a@x.com; bob (1001) is another user.
class ConsoleRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Giving files to other users takes root. A skip in SetUp also keeps the test body from
    // running, so no test has to repeat this check.
    if (::getuid() != 0) GTEST_SKIP() << "writes files with the profile user's rights";
    // Puts the log folder in place before any request runs; the refusal test reads RemoteTrace.log
    // from it.
    root_.writeFile("/var/lib/tarsel/logs/.keep", "");
    ::chmod(root_.path().c_str(), 0755);
    // The two numbers come back in the ownership calls below, and 1000 again in expectUsersFile,
    // so they have to change together.
    root_.addUser("alice", 1000, 1000);
    root_.addUser("bob", 1001, 1001);
    ::chmod(root_.at("/home").c_str(), 0755);
    for (const char* user : {"alice", "bob"}) {
      // The folders are made by root and belong to root at first, which is why ownership is handed
      // over afterwards.
      fs::create_directories(root_.at(std::string("/home/") + user + "/Restored"));
      // The walk yields what lies below the home but not the home itself, so the home gets its own
      // chown after the loop. lchown acts on a link rather than on its target.
      for (const auto& e : fs::recursive_directory_iterator(root_.at(std::string("/home/") + user)))
        ASSERT_EQ(::lchown(e.path().c_str(), user[0] == 'a' ? 1000 : 1001, user[0] == 'a' ? 1000 : 1001), 0);
      // Once owned by its user and set to 0700, each home is closed to the other one. That is what
      // makes bob's folder unreachable when a location is checked with alice's rights.
      ASSERT_EQ(::chown(root_.at(std::string("/home/") + user).c_str(), user[0] == 'a' ? 1000 : 1001,
                        user[0] == 'a' ? 1000 : 1001), 0);
      ::chmod(root_.at(std::string("/home/") + user).c_str(), 0700);
    }
  }

  std::unique_ptr<ProfileConsoleRequests> requests(bool webSocket = true, const std::string& profile = "alice") {
    ProfileConsoleRequests::Services s;
    s.registry = &registry_;
    s.accounts = std::make_shared<RealAccounts>();
    s.mainQueue = &mainQueue_;
    s.operations = pipeline_;
    s.messages = notices_;
    return std::make_unique<ProfileConsoleRequests>(s, ProfileConsoleRequests::Channel{"a@x.com", profile, "b1", webSocket});
  }
  // Fixed to alice's home and the channel's account, so files of a bob channel are not looked up
  // here.
  std::string support(const std::string& name) const {
    return root_.at("/home/alice/.local/share/tarsel/a@x.com/" + name);
  }
  Value plist(const std::string& name) const {
    // A file that can't be read becomes a default Value, so callers assert the size before they
    // index into the list.
    auto v = readPlistFile(support(name));
    return v ? v.value() : Value();
  }
  static void expectUsersFile(const std::string& path) {
    struct stat st {};
    // lstat looks at the entry itself: a link to a perfectly good file would still fail the
    // regular-file check below.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    EXPECT_EQ(st.st_uid, 1000u) << path;
    // The mask also covers the setuid, setgid and sticky bits, so the mode must be exactly 0600
    // with nothing added.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
  }
  // The count is the total since the fixture was built, not since the last call, so a test with
  // several starts passes 1, 2 and so on. It returns the newest start; if the wait fails with
  // nothing recorded, a blank request avoids calling back() on an empty vector.
  OperationStartRequest nextStart(std::size_t count) {
    EXPECT_TRUE(eventually([&] { return pipeline_->received().size() >= count; }));
    auto all = pipeline_->received();
    return all.empty() ? OperationStartRequest{} : all.back();
  }

  TempRoot root_;
  VirtualClock clock_;
  // Holds a pointer to clock_, so it must be declared after it: members are destroyed in reverse
  // order and the queue goes first.
  DispatchQueue mainQueue_{"main", &clock_};
  UserDS registry_{UserDS::Services{}};
  std::shared_ptr<RecordingPipeline> pipeline_ = std::make_shared<RecordingPipeline>();
  std::shared_ptr<SentNotices> notices_ = std::make_shared<SentNotices>();
};

TEST_F(ConsoleRestore, AnOnlineRestoreWritesItsSetFilesAndStartsWithTheSet) {
  registry_.setUserType(0, "a@x.com");
  const std::string location = root_.at("/home/alice/Restored");
  // The content has four line shapes: a folder with a trailing slash, a file with a size, a file
  // whose name holds a colon, and a file without a size. For "/Docs/odd:name.txt:42" the last
  // colon splits off 42 and the earlier one stays in the name.
  const Value request = Value::makeDictionary({
      {"path", Value(location)},
      {"content", Value("/Docs/\r\n/Docs/a.txt:120\r\n/Docs/odd:name.txt:42\r\n/Docs/plain.txt\r\n")},
      {"device_id", Value("D1")},
      {"nick_name", Value("Laptop")},
      {"userName", Value("b@x.com")},  // never selects another account
  });
  auto r = requests();
  r->startOnlineRestoreWithInfo(request, std::nullopt);

  const Value sizes = plist("restoreSetSizeFile.plist");
  // The content ends in a line break, which must not add a fifth, empty entry. This is an ASSERT
  // because the loop below indexes four entries.
  ASSERT_EQ(sizes.size(), 4u);
  struct Row {
    std::string name, type, size;
  };
  // Names in the size list lose the leading slash and a folder's trailing one. Folders and lines
  // without a size get "0".
  const Row rows[] = {{"Docs", "Folder", "0"}, {"Docs/a.txt", "File", "120"}, {"Docs/odd:name.txt", "File", "42"},
                      {"Docs/plain.txt", "File", "0"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(sizes.at(i).stringFor("FileName"), rows[i].name);
    EXPECT_EQ(sizes.at(i).stringFor("FileType"), rows[i].type) << rows[i].name;
    EXPECT_EQ(sizes.at(i).stringFor("fileSize"), rows[i].size) << rows[i].name;
    EXPECT_FALSE(sizes.at(i).contains("fileVersion"));
  }
  const Value set = plist("restoreReferenceFile.plist");
  // The reference set is keyed differently from the size list: the leading slash stays and a
  // folder's trailing slash goes, so "/Docs/" becomes "/Docs". The value is true for a file and
  // false for a folder.
  EXPECT_EQ(set.size(), 4u);
  ASSERT_TRUE(set.get("/Docs/odd:name.txt"));
  EXPECT_TRUE(set.get("/Docs/odd:name.txt")->asBool());
  ASSERT_TRUE(set.get("/Docs"));
  EXPECT_FALSE(set.get("/Docs")->asBool());
  for (const char* f : {"restoreSetSizeFile.plist", "restoreReferenceFile.plist", "RestorePath"})
    expectUsersFile(support(f));
  EXPECT_EQ(root_.readFile("/home/alice/.local/share/tarsel/a@x.com/RestorePath"), location);

  // What reaches the pipeline: the channel's account, a remote start with the set in it.
  const OperationStartRequest start = nextStart(1);
  EXPECT_EQ(start.userName, "a@x.com");
  EXPECT_EQ(start.profile(), "alice");
  EXPECT_EQ(start.type(), OnlineRestore);
  EXPECT_EQ(start.detailed(), OnlineRestoreOp);
  EXPECT_EQ(start.actionType(), EStartAction);
  EXPECT_EQ(start.server(), 0);
  EXPECT_TRUE(start.isRemoteAction());
  EXPECT_EQ(start.data().restoreLocation.value_or(""), location);
  ASSERT_TRUE(start.data().restoreSetDictionary);
  // The start holds the same list that was read back from the size file, so file and message can't
  // drift apart.
  EXPECT_EQ(*start.data().restoreSetDictionary->get("restoreSetSize"), sizes);
  EXPECT_FALSE(start.data().deviceID) << "a plain account restores its own computer";
  EXPECT_EQ(notices_->sent(), (std::vector<std::string>{"alice/a@x.com RefreshRestoreTreeView"}));
}

TEST_F(ConsoleRestore, PointInTimeAndLocalRestoresTakeTheirOwnFilesAndComputer) {
  // Type 1 changes two things against the plain account above: the start names server 1, and it
  // carries the computer's id and nickname from the request.
  registry_.setUserType(1, "a@x.com");  // de-duplicating
  struct Case {
    bool local;
    Value request;
    std::string setFile, sizeFile;
    OperationDetailedType detailed;
    std::string deviceId, endDate, version;
  };
  const std::string location = root_.at("/home/alice/Restored");
  // Both lines read path, size, version. The online case keeps version 3 and turns 1700000000 into
  // 1700000000000000, a factor of one million; its D1 is wrapped in fixed text. The local case is
  // flagged as a snapshot too, yet stays a LocalRestoreOp, drops the version, has no end date and
  // passes D1 unchanged.
  const Case cases[] = {
      {false,
       Value::makeDictionary({{"path", Value(location)}, {"IsSnapShotRestore", Value(true)},
                              {"SnapShotEndDate", Value(std::int64_t{1700000000})}, {"content", Value("/a/b.txt:120:3")},
                              {"device_id", Value("D1")}, {"nick_name", Value("Laptop")}}),
       "restoreReferenceFileSnapShot.plist", "restoreSetSizeFileSnapShot.plist", OnlineRestoreSnapShotOp, "5c0bD14b5z",
       "1700000000000000", "3"},
      {true,
       Value::makeDictionary({{"path", Value(location)}, {"IsSnapShotRestore", Value(true)},
                              {"content", Value("/a/b.txt:120:3")}, {"device_id", Value("D1")},
                              {"nick_name", Value("Laptop")}}),
       "localRestoreReferenceFile.plist", "localRestoreSetSizeFile.plist", LocalRestoreOp, "D1", "", ""},
  };
  std::size_t count = 0;
  for (const Case& c : cases) {
    auto r = requests();
    if (c.local) r->startLocalRestoreWithInfo(c.request, std::nullopt);
    else r->startOnlineRestoreWithInfo(c.request, std::nullopt);
    const Value sizes = plist(c.sizeFile);
    ASSERT_EQ(sizes.size(), 1u) << c.sizeFile;
    EXPECT_EQ(sizes.at(0).stringFor("FileName"), "a/b.txt");
    EXPECT_EQ(sizes.at(0).stringFor("fileSize"), "120");
    EXPECT_EQ(sizes.at(0).stringFor("fileVersion"), c.version) << c.sizeFile;
    EXPECT_TRUE(plist(c.setFile).get("/a/b.txt")) << c.setFile;
    // Both cases share one pipeline, so the running count makes the second pass wait for its own
    // start instead of rereading the first.
    const OperationStartRequest start = nextStart(++count);
    EXPECT_EQ(start.detailed(), c.detailed);
    EXPECT_EQ(start.server(), 1);
    EXPECT_EQ(start.data().deviceID.value_or(""), c.deviceId);
    EXPECT_EQ(start.data().nickName.value_or(""), "Laptop");
    EXPECT_EQ(start.data().snapShotEndDate.value_or(""), c.endDate);
  }
}

TEST_F(ConsoleRestore, ThePollingFlowReadsTheSetFromTheRequestText) {
  registry_.setUserType(0, "a@x.com");
  auto r = requests(false);
  const std::string location = root_.at("/home/alice/Restored");
  // The set is in the text alone; the request dictionary below holds just the path. Decoding must
  // turn &amp; into "&" and &#13;&#10; into the line break that separates the two entries.
  const std::string text = "<item cmd=\"restore\" path=\"" + location +
                           "\" content=\"/x &amp; y.txt:5&#13;&#10;/z:w/&#13;&#10;\"/>";
  r->startOnlineRestoreWithInfo(Value::makeDictionary({{"path", Value(location)}}), text);
  const Value sizes = plist("restoreSetSizeFile.plist");
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes.at(0).stringFor("FileName"), "x & y.txt");
  // In "/z:w/" the part after the colon is not a size: the line is a folder, and its name keeps
  // the colon.
  EXPECT_EQ(sizes.at(1).stringFor("FileName"), "z:w");
  EXPECT_EQ(sizes.at(1).stringFor("FileType"), "Folder");
  EXPECT_EQ(nextStart(1).data().restoreSetDictionary->get("restoreSetSize")->size(), 2u);
}

TEST_F(ConsoleRestore, AnEmptySetRemovesTheSetFilesAndStillStarts) {
  registry_.setUserType(0, "a@x.com");
  auto r = requests();
  const std::string location = root_.at("/home/alice/Restored");
  r->startOnlineRestoreWithInfo(Value::makeDictionary({{"path", Value(location)}, {"content", Value("/a.txt")}}),
                                std::nullopt);
  // Proves the first restore left a file behind; without it, the checks for removal below could
  // pass with nothing ever written.
  ASSERT_TRUE(fs::exists(support("restoreReferenceFile.plist")));
  r->startOnlineRestoreWithInfo(Value::makeDictionary({{"path", Value(location)}, {"content", Value("")}}),
                                std::nullopt);
  EXPECT_FALSE(fs::exists(support("restoreReferenceFile.plist")));
  EXPECT_FALSE(fs::exists(support("restoreSetSizeFile.plist")));
  // The second start still arrives but has no set in it, so the first restore's selection does not
  // carry over.
  EXPECT_FALSE(nextStart(2).data().restoreSetDictionary);
}

TEST_F(ConsoleRestore, SetPathAndGetPath) {
  auto r = requests();
  // Backslashes go; "~" is the home, expanded in the answer.
  r->setRestoreLocation("~/Res\\tored");
  // The file keeps the "~" form. Expansion happens when getRemoteDestinationPath answers, while
  // currentLocalDrive returns the stored text as it is.
  EXPECT_EQ(root_.readFile("/home/alice/.local/share/tarsel/a@x.com/RestorePath"), "~/Restored");
  expectUsersFile(support("RestorePath"));
  EXPECT_EQ(r->getRemoteDestinationPath(),
            Value::makeDictionary({{"path", Value(root_.at("/home/alice") + "/Restored")}}));
  EXPECT_EQ(r->currentLocalDrive(), "~/Restored");
  // One notice after one set and two reads: asking for the location must not announce a change.
  EXPECT_EQ(notices_->sent(), (std::vector<std::string>{"alice/a@x.com RestoreChannel"}));
  // A folder still to be made inside the home is accepted (made at the restore).
  const std::string later = root_.at("/home/alice/New/Folder");
  r->setRestoreLocation(later);
  // A different object answers here, so the location must come from the stored file and not from a
  // member of the object that set it.
  EXPECT_EQ(requests(false)->getRemoteDestinationPath(),
            Value("<item cmd=\"setpath\" path=\"" + later + "\"/>"));
  // No location stored: an empty path.
  EXPECT_EQ(requests(true, "bob")->getRemoteDestinationPath(), Value::makeDictionary({{"path", Value("")}}));
}

TEST_F(ConsoleRestore, HostileLocationsAndNumbersAreRefused) {
  registry_.setUserType(0, "a@x.com");
  auto r = requests();
  // A good location goes in first. It is the value each refusal must leave intact, and writing it
  // creates the folder in which the link is placed next.
  r->setRestoreLocation(root_.at("/home/alice/Restored"));
  const std::string stored = root_.readFile("/home/alice/.local/share/tarsel/a@x.com/RestorePath");
  // A link alice planted where the daemon writes her restore set.
  const std::string planted = support("restoreReferenceFile.plist");
  root_.writeFile("/etc/keep.txt", "root's");
  fs::create_symlink(root_.at("/etc/keep.txt"), planted);
  // lchown makes the link alice's own while the file it points to stays root's.
  ASSERT_EQ(::lchown(planted.c_str(), 1000, 1000), 0);

  // In order: a folder outside the test root, another user's closed home, a system folder, a path
  // that starts in alice's home but climbs out through "..", and a relative path.
  for (const std::string& path : {std::string("/root"), root_.at("/home/bob/Restored"), root_.at("/etc"),
                                  root_.at("/home/alice/../bob/Restored"), std::string("relative/folder")}) {
    r->setRestoreLocation(path);
    EXPECT_EQ(root_.readFile("/home/alice/.local/share/tarsel/a@x.com/RestorePath"), stored) << path;
    r->startOnlineRestoreWithInfo(Value::makeDictionary({{"path", Value(path)}, {"content", Value("/a")}}),
                                  std::nullopt);
  }
  // A negative number, one too large, text with trailing letters, and a boolean. The large one is
  // 9300000000000000, which times one million passes the 64-bit limit of about 9.22e18. These
  // requests name no path, so the good stored location applies and the date alone can cause the
  // refusal.
  for (const Value& date : {Value(std::int64_t{-1}), Value(std::int64_t{9300000000000000000ULL / 1000}),
                            Value("12ab"), Value(true)})
    r->startOnlineRestoreWithInfo(
        Value::makeDictionary({{"IsSnapShotRestore", Value(true)}, {"SnapShotEndDate", date}, {"content", Value("/a")}}),
        std::nullopt);
  EXPECT_EQ(root_.readFile("/etc/keep.txt"), "root's");
  EXPECT_TRUE(fs::is_symlink(planted)) << "nothing was written through or over it";
  // A refused date is not remembered by the object either.
  EXPECT_EQ(r->snapShotEndDate(), "");
  // None of them reached the pipeline; a good one still does, through the link's place.
  mainQueue_.sync([] {});
  // The empty sync above waits for blocks queued earlier, so an empty list means nothing was sent,
  // not that it is still on its way.
  EXPECT_TRUE(pipeline_->received().empty());
  // Without a path, the restore falls back to the stored location, which the start must then
  // carry.
  r->startOnlineRestoreWithInfo(Value::makeDictionary({{"content", Value("/a")}}), std::nullopt);
  EXPECT_EQ(nextStart(1).data().restoreLocation.value_or(""), stored);
  EXPECT_EQ(root_.readFile("/etc/keep.txt"), "root's");
  // The link has been replaced by a regular file of alice's own, and root's file behind it kept
  // its text.
  expectUsersFile(planted);
  const std::string trace = root_.readFile("/var/lib/tarsel/logs/RemoteTrace.log");
  EXPECT_NE(trace.find("Restore location refused"), std::string::npos);
  EXPECT_NE(trace.find("SnapShotEndDate out of range"), std::string::npos);
}

TEST_F(ConsoleRestore, PerformActionCompletesTheDetailsForTheChannelsAccount) {
  registry_.setUserType(2, "a@x.com");
  // As the program wires it: one factory, an object per channel.
  ProfileConsoleRequests::Services s;
  s.registry = &registry_;
  s.accounts = std::make_shared<RealAccounts>();
  s.mainQueue = &mainQueue_;
  s.operations = pipeline_;
  const auto factory = ProfileConsoleRequests::factory(s);
  auto r = factory({"a@x.com", "alice", "b1", true});
  // A missing queue is rejected when the factory is built, before any channel asks it for an
  // object.
  s.mainQueue = nullptr;
  EXPECT_THROW(ProfileConsoleRequests::factory(s), std::invalid_argument);
  // The details name another account and another profile and leave the action unset. The channel
  // must override the first two, and the Action argument supplies the third.
  OperationStartRequest details;
  details.operationType = OnlineBackup;
  details.detailedType = OnlineBackupOp;
  details.startType = InteractiveStartType;
  details.userName = "b@x.com";
  details.profileName = "bob";
  details.mutableData().cancelType = 1;
  r->performAction(ProfileConsoleRequests::Action::Stop, details);
  const OperationStartRequest stop = nextStart(1);
  EXPECT_EQ(stop.userName, "a@x.com");
  EXPECT_EQ(stop.profile(), "alice");
  EXPECT_EQ(stop.actionType(), EStopAction);
  EXPECT_EQ(stop.server(), 1);
  EXPECT_TRUE(stop.isRemoteAction());
  // Details that the channel does not decide, such as the cancel type, pass through unchanged.
  EXPECT_EQ(stop.data().cancelType.value_or(0), 1);
  // A start the pipeline would refuse (it names no operation) is traced
  // here and goes nowhere.
  r->performAction(ProfileConsoleRequests::Action::Start, OperationStartRequest{});
  // Drains the queue first, so the count below still being 1 shows the blank start was dropped
  // rather than delayed.
  mainQueue_.sync([] {});
  EXPECT_EQ(pipeline_->received().size(), 1u);
}

// The console names the account's server type itself, whatever the request
// said: a plain storage-service account 0, a de-duplicating one 1, an
// rsync-protocol account (3) 3, as the scheduler runs it.
TEST_F(ConsoleRestore, AConsoleBackupNamesTheAccountsServerType) {
  struct Case {
    std::int32_t accountType;
    ServerType sent, named;
  };
  // In each row the sent type differs from the expected one, so a value merely passed through
  // would fail. Account types 1 and 2 both map to the de-duplicating server.
  const Case cases[] = {{0, RsyncServerType, StorageServiceServerType},
                        {1, RsyncServerType, DedupServerType},
                        {2, StorageServiceServerType, DedupServerType},
                        {3, DedupServerType, RsyncServerType}};
  std::size_t count = 0;
  registry_.setShouldUpdateDedupType(true);  // each case stores its own type
  for (const auto& [accountType, sent, serverType] : cases) {
    SCOPED_TRACE(testing::Message() << "account type " << accountType);
    registry_.setUserType(accountType, "a@x.com");
    // Confirms the registry took the new type; otherwise this case would silently run with the
    // previous one's.
    ASSERT_EQ(registry_.typeOfUser("a@x.com"), accountType);
    OperationStartRequest details;
    details.operationType = OnlineBackup;
    details.detailedType = OnlineBackupOp;
    details.startType = InteractiveStartType;
    details.serverType = sent;
    // The object is a temporary, gone at the end of this statement, so the start is awaited after
    // its sender no longer exists.
    requests()->performAction(ProfileConsoleRequests::Action::Start, details);
    const OperationStartRequest start = nextStart(++count);
    EXPECT_EQ(start.actionType(), EStartAction);
    EXPECT_EQ(start.type(), OnlineBackup);
    EXPECT_EQ(start.server(), serverType);
  }
}

}  // namespace
}  // namespace tarsel::test
