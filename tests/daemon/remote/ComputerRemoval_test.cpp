// Taking this computer out of remote management: the account's clients stop,
// its profiles' login and backup-set files go with the profile user's rights
// (a planted link goes, its target stays), the removal is recorded once in
// root's record, and only an account the daemon's record binds to a profile
// touches that profile.
#include "daemon/remote/console_requests/ComputerRemoval.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "daemon/remote/RemoteAccess.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/utils/urlEncode.h"
#include "foundation/values/Plist.h"
#include "platform/RealAccounts.h"
#include "platform/machine/FakeMachineIdentity.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;
using remote::ClientParams;
using remote::ComputerRemoval;
using remote::ConnectedChannels;
using remote::RemoteAccess;

// Stands in for the real message service and keeps what would have been sent, in order of sending.
// The three send methods share one list under one lock, so a removal may send on one thread while
// the test reads on another.
class SentMessages final : public MonitorMessageService {
 public:
  struct Sent {
    std::string to;  // "monitor" or "client"
    Value message;
    std::string profile;
  };
  // A message without a profile is stored with an empty one, so a check on the profile fails
  // instead of reading an empty optional.
  void toMonitors(const Value& message, long, const std::optional<std::string>& profile) override {
    std::lock_guard lock(mu_);
    sent_.push_back({"monitor", message, profile.value_or("")});
  }
  void toClientsOfAccount(const Value& message, long, const std::string&) override {
    std::lock_guard lock(mu_);
    // The tag "account" keeps a broadcast to an account's clients apart from a "client" message
    // aimed at one profile.
    sent_.push_back({"account", message, ""});
  }
  void toClientOfProfile(const Value& message, long, const std::string& profile, const std::string&) override {
    std::lock_guard lock(mu_);
    sent_.push_back({"client", message, profile});
  }
  // Returns copies, so the caller may walk them without the lock. They keep their sending order,
  // which the logout test relies on when it expects the client's message at index 0 and the
  // monitor's at index 1.
  std::vector<Sent> of(const std::string& type) const {
    std::lock_guard lock(mu_);
    std::vector<Sent> out;
    for (const auto& s : sent_)
      if (s.message.stringFor("type") == type) out.push_back(s);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
};

// The daemon's record of which account a profile belongs to, held as a plain map. The profile is
// the key, so it has at most one account, while an account may have several profiles. Tests
// replace the map to change a binding halfway through.
class BoundAccounts final : public ProfileAccountService {
 public:
  std::map<std::string, std::string> accountOf;  // profile -> account
  std::optional<std::string> accountOfProfile(const std::string& profile) const override {
    auto it = accountOf.find(profile);
    if (it == accountOf.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> profilesOfAccount(const std::string& account) const override {
    std::vector<std::string> out;
    for (const auto& [profile, bound] : accountOf)
      if (bound == account) out.push_back(profile);
    return out;
  }
};

// The pipeline's answer to "does an operation run": running until told otherwise.
class RunningOperations final : public CoreOperationsService {
 public:
  // Starts false, so a removal finds nothing to wait for unless a test sets it. It is atomic
  // because a test may have the removal ask from a different thread.
  std::atomic<bool> running{false};
  std::shared_ptr<void> holds;  // as the daemon's operations hold the remote access
  // Gives the same answer whatever the user and profile, so a test cannot use it to have one
  // profile busy and another idle.
  bool doesOperationExistForUser(const std::string&, const std::string&) override { return running.load(); }
  void setDaemonController(CoreOperationsDaemon*) override {}
  void stopAllCoreOperationsForUser(const std::string&, const std::string&) override {}
  void sendProgressForOngoingCoreOperationToUser(const std::string&, const std::string&) override {}
  void receivedCoreOperationMessageWithDetails(const OperationStartRequest&) override {}
  void receivedBandwidthThrottleChangedMessageWithDetails(const Value&) override {}
  void stopBackupAndRestartEnumerationAndBackupWithDetails(const Value&) override {}
  bool startScheduleOperationWithDetails(const OperationStartRequest&) override { return false; }
  void startCDPBackupOperationWithDetails(const OperationStartRequest&) override {}
  void stopOperationForOpDetails(const OperationStartRequest&, std::int64_t) override {}
  bool isVexloCDPBackupRunning(const OperationStartRequest&) override { return false; }
  void stopVexloCDPBackupOperationWithDetails(const OperationStartRequest&) override {}
};

class FixedRunState final : public remote::RunStateSource {
 public:
  // The pointer leads into this object, so it is good just as long as the shared pointer handed to
  // the remote access keeps the object alive.
  DaemonRunState* runState() override { return &state; }
  DaemonRunState state;
};

// alice (1000) is bound to a@x.com, bob (1001) to b@x.com; bob's home also
// holds login details naming a@x.com (a claim the daemon's record does not back).
class ComputerRemovalTest : public ::testing::Test {
 protected:
  // Builds the whole world before the remote access: users, bindings, planted files, then the
  // services that point at them. When the test is skipped, remote_ stays null and the test body
  // does not run.
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "removes files with the profile users' rights";
    root_.writeFile("/var/lib/tarsel/logs/.keep", "");
    ::chmod(root_.path().c_str(), 0755);  // the users reach their homes through the root
    root_.addUser("alice", 1000, 1000);
    root_.addUser("bob", 1001, 1001);
    ::chmod(root_.at("/home").c_str(), 0755);
    // Comes back as "mid" in the removal record.
    machine_->serial = "C02XK1AB";
    bound_->accountOf = {{"alice", "a@x.com"}, {"bob", "b@x.com"}};
    // The last argument marks the sign-in as SSO, which the record later shows as loginType 1.
    // Tests that plant alice's files again with false expect 0.
    plantFiles("alice", "a@x.com", 1000, true);
    plantFiles("bob", "b@x.com", 1001, false);
    plantFiles("bob", "a@x.com", 1001, false);
    root_.writeFile("/etc/keep.txt", "target");
    // A link alice planted at one of her files, aimed at a file of root's.
    const std::string link = support("alice") + "/a@x.com/networkBackupReferenceFile.plist";
    // plantFiles has already put a regular file at this path, and create_symlink fails on a name
    // that exists.
    fs::remove(link);
    fs::create_symlink(root_.at("/etc/keep.txt"), link);
    // lchown changes the link itself. A plain chown would follow it and hand root's keep.txt to
    // alice, and the test would no longer show that a target owned by root survives.
    ASSERT_EQ(::lchown(link.c_str(), 1000, 1000), 0);
    root_.writeFile("/var/lib/tarsel/users/a@x.com/LockDetails.plist", "<plist/>");

    ComputerRemoval::Services s = removalServices({"alice", "bob"});
    s.stopAllOperations = [this](const std::string& user, const std::string& profile) {
      std::lock_guard lock(mu_);
      stops_.push_back(user + "/" + profile);
    };
    s.operations = operations_;
    remote_ = std::make_unique<RemoteAccess>(RemoteAccess::Services{
        &clock_, std::make_shared<FixedRunState>(), &registry_, root_.at("/var/lib/tarsel/RemoteLoginCount.plist"), s});
  }
  // Members are destroyed in reverse order of declaration, so mu_ and stops_ would go before
  // remote_. The callback given to remote_ uses both, hence remote_ is dropped here while they
  // still exist. After a skipped set-up this resets a null pointer, which does nothing.
  void TearDown() override { remote_.reset(); }

  // The removal's services over this fixture's world, the machine holding
  // `profiles`.
  ComputerRemoval::Services removalServices(std::vector<std::string> profiles) {
    ComputerRemoval::Services s;
    s.clock = &clock_;
    s.registry = &registry_;
    s.accounts = std::make_shared<RealAccounts>();
    s.machine = machine_;
    s.profileAccounts = bound_;
    s.messages = messages_;
    s.machineProfiles = [profiles = std::move(profiles)] { return profiles; };
    return s;
  }

  std::string support(const std::string& profile) const { return root_.at("/home/" + profile + "/.local/share/tarsel"); }
  // The files a removal takes away or rewrites, as the profile's user made them.
  void plantFiles(const std::string& profile, const std::string& account, uid_t uid, bool sso) {
    const std::string base = support(profile);
    const std::string folder = base + "/" + account;
    fs::create_directories(folder);
    const Value login = Value::makeDictionary({{"Username", account}, {"LoginTypeSSO", sso}});
    ASSERT_TRUE(writePlistFile(base + "/LastUserLoginDetails.plist", login).isOk());
    ASSERT_TRUE(writePlistFile(folder + "/LoginDetails.plist", login).isOk());
    for (const char* name : {"backupReferenceFile.plist", "localBackupReferenceFile.plist",
                             "DedupBackupsetOrder.plist", "networkBackupReferenceFile.plist"})
      ASSERT_TRUE(writePlistFile(folder + "/" + name, Value::makeArray({Value("/home/x")})).isOk());
    // Planted as "NO" and absent from removable(), because a removal rewrites this file to "YES"
    // and does not delete it.
    ASSERT_TRUE(writePlistFile(folder + "/ExpendCollapse.plist", Value::makeDictionary({{"IsExpanded", "NO"}})).isOk());
    // The test runs as root, so the files just written belong to root and must be given to the
    // profile's user, or a removal with that user's rights would not match a real home. lchown
    // keeps a planted link's target out of this.
    for (const auto& entry : fs::recursive_directory_iterator(root_.at("/home/" + profile)))
      ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0);
    // The recursive walk yields what lies below the home but not the home directory itself, so
    // that one is changed separately.
    ASSERT_EQ(::chown(root_.at("/home/" + profile).c_str(), uid, uid), 0);
  }
  // Builds a client and hands it to the remote access, after which the tests look it up in
  // registry_ by profile. The client keeps a plain pointer to remote_'s run loop, so remote_ must
  // not be replaced while a client is still in use.
  std::shared_ptr<ConnectedChannels> clientFor(const std::string& user, const std::string& profile) {
    ClientParams p;
    p.userName = user;
    p.profileName = profile;
    p.server = "127.0.0.1";
    p.serverTime = urlEncode::encryptServerTime(std::int64_t{1700000000});
    ConnectedChannels::Services s;
    s.clock = &clock_;
    s.loop = &remote_->runLoop();
    s.monitors = messages_.get();
    auto client = std::make_shared<ConnectedChannels>(std::move(s), std::move(p));
    remote_->addClient(client);
    return client;
  }
  // The files of the account in the profile's home that a removal takes away.
  std::vector<std::string> removable(const std::string& profile, const std::string& account) const {
    const std::string folder = support(profile) + "/" + account;
    return {support(profile) + "/LastUserLoginDetails.plist", folder + "/LoginDetails.plist",
            folder + "/backupReferenceFile.plist", folder + "/localBackupReferenceFile.plist",
            folder + "/DedupBackupsetOrder.plist", folder + "/networkBackupReferenceFile.plist"};
  }
  // symlink_status looks at the link itself. Plain exists() would follow it and report a link left
  // behind with a missing target as gone.
  static bool present(const std::string& path) { return fs::exists(fs::symlink_status(path)); }
  // A file that is missing or cannot be read gives an empty Value, for which isArray() is false.
  // Tests use that as "nothing was recorded for this profile".
  Value record(const std::string& profile) const {
    auto list = readPlistFile(root_.at("/var/lib/tarsel/remote/" + profile + "/RemoteManageInfo.plist"));
    return list ? list.value() : Value();
  }
  std::vector<std::string> stops() {
    std::lock_guard lock(mu_);
    return stops_;
  }

  TempRoot root_;
  VirtualClock clock_;
  UserDS registry_{UserDS::Services{}};
  std::shared_ptr<FakeMachineIdentity> machine_ = std::make_shared<FakeMachineIdentity>();
  std::shared_ptr<BoundAccounts> bound_ = std::make_shared<BoundAccounts>();
  std::shared_ptr<SentMessages> messages_ = std::make_shared<SentMessages>();
  std::shared_ptr<RunningOperations> operations_ = std::make_shared<RunningOperations>();
  // Declared after the clock, registry and services it points to, so it is destroyed before them;
  // mu_ and stops_ below are the exception that TearDown deals with.
  std::unique_ptr<RemoteAccess> remote_;
  std::mutex mu_;
  std::vector<std::string> stops_;
};

TEST_F(ComputerRemovalTest, EveryProfileOfTheAccountLosesItsClientAndFilesAsItsUser) {
  auto alice = clientFor("a@x.com", "alice");
  auto bob = clientFor("b@x.com", "bob");
  // Names an account and no profile, so the profiles have to be found from it. The false asks for
  // no logout messages, which is checked further down.
  remote_->removeAllSettingFilesForUser("a@x.com", false);

  EXPECT_TRUE(alice->stopOperation());
  EXPECT_EQ(registry_.connChannelForProfile("alice"), nullptr);
  EXPECT_FALSE(bob->stopOperation());
  EXPECT_EQ(registry_.connChannelForProfile("bob"), bob);
  for (const auto& path : removable("alice", "a@x.com")) EXPECT_FALSE(present(path)) << path;
  // The link went, not what it pointed at.
  EXPECT_EQ(root_.readFile("/etc/keep.txt"), "target");
  EXPECT_FALSE(root_.exists("/var/lib/tarsel/users/a@x.com/LockDetails.plist"));
  // The expanded state is written back, the user's.
  const std::string expand = support("alice") + "/a@x.com/ExpendCollapse.plist";
  auto expanded = readPlistFile(expand);
  ASSERT_TRUE(expanded);
  EXPECT_EQ(expanded.value().stringFor("IsExpanded"), "YES");
  // The planted file had no such key, so its presence shows that the removal writes more than the
  // expanded flag.
  EXPECT_EQ(expanded.value().stringFor("IsMappedDriveSelectedForBackup"), "NO");
  struct stat st{};
  ASSERT_EQ(::lstat(expand.c_str(), &st), 0);
  // Owner 1000 shows the file was written with alice's rights; written by the daemon as root it
  // would belong to 0.
  EXPECT_EQ(st.st_uid, 1000u);

  // The removal is recorded in root's record, outside the home.
  const Value list = record("alice");
  ASSERT_TRUE(list.isArray());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.at(0).stringFor("cname"), "a@x.com");
  EXPECT_EQ(list.at(0).stringFor("pname"), "alice");
  EXPECT_EQ(list.at(0).stringFor("mid"), "C02XK1AB");
  EXPECT_EQ(list.at(0).integerFor("loginType"), 1);  // signed in with SSO
  ASSERT_EQ(::stat(root_.at("/var/lib/tarsel/remote/alice/RemoteManageInfo.plist").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // The mask drops the file type bits and leaves the permissions. With 0600 on the file and 0700
  // on its directory, the profile's user can neither read nor alter the record.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(root_.at("/var/lib/tarsel/remote/alice").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // "MachineDelete" logs nobody out.
  EXPECT_TRUE(messages_->of("logoutOnMachineDelete").empty());
  // bob's files stay, his claim on a@x.com included: the record does not bind it to him.
  for (const auto& path : removable("bob", "b@x.com")) EXPECT_TRUE(present(path)) << path;
  EXPECT_TRUE(present(support("bob") + "/a@x.com/LoginDetails.plist"));
  EXPECT_FALSE(record("bob").isArray());
}

TEST_F(ComputerRemovalTest, WithoutAClientTheBoundProfilesWithLoginDetailsAreRemovedAndLoggedOut) {
  const auto profiles = remote_->removal()->getProfileListForUser("a@x.com");
  EXPECT_EQ(profiles, std::vector<std::string>{"alice"});  // bob names it, but is not bound to it
  remote_->removeAllSettingFilesForUser("a@x.com", true);
  for (const auto& path : removable("alice", "a@x.com")) EXPECT_FALSE(present(path)) << path;
  const auto logouts = messages_->of("logoutOnMachineDelete");
  // One profile is removed, and it gives two messages: first to the profile's client, then to the
  // monitors.
  ASSERT_EQ(logouts.size(), 2u);
  EXPECT_EQ(logouts[0].to, "client");
  EXPECT_EQ(logouts[1].to, "monitor");
  for (const auto& sent : logouts) {
    EXPECT_EQ(sent.profile, "alice");
    EXPECT_EQ(sent.message.get("data")->stringFor("UserName"), "a@x.com");
    EXPECT_EQ(sent.message.get("data")->stringFor("Profile"), "alice");
  }
  EXPECT_TRUE(present(support("bob") + "/a@x.com/LoginDetails.plist"));
}

TEST_F(ComputerRemovalTest, ARemovalFromTheDashboardStopsOperationsOnlyWithCompleteData) {
  struct Case {
    std::string what;
    Value data;
    bool stopsOperations;
  };
  const Value complete =
      Value::makeDictionary({{"cname", "a@x.com"}, {"pname", "alice"}, {"mid", "C02XK1AB"}, {"hname", "box"}});
  Value partial = complete;
  partial.erase("hname");
  const Case cases[] = {{"complete", complete, true}, {"without a host name", partial, false}};
  for (const Case& c : cases) {
    // The previous case took the files away, so they are planted afresh; otherwise the absence
    // checks below would pass without a removal.
    plantFiles("alice", "a@x.com", 1000, false);
    auto client = clientFor("a@x.com", "alice");
    // The list of stops grows over the cases, so the difference is compared: the complete data
    // takes it from 0 to 1, and the partial data leaves it at 1.
    const std::size_t before = stops().size();
    remote_->removal()->stopAllOperationOnMachineDeleteForUser("a@x.com", "alice", c.data);
    EXPECT_EQ(stops().size(), before + (c.stopsOperations ? 1 : 0)) << c.what;
    EXPECT_TRUE(client->stopOperation()) << c.what;
    EXPECT_EQ(registry_.connChannelForProfile("alice"), nullptr) << c.what;
    for (const auto& path : removable("alice", "a@x.com")) EXPECT_FALSE(present(path)) << c.what << " " << path;
  }
  EXPECT_EQ(stops(), std::vector<std::string>{"a@x.com/alice"});
  // Each removal logged the profile out; each distinct one is recorded once.
  EXPECT_EQ(messages_->of("logoutOnMachineDelete").size(), 4u);
  // Repeats the first case's data with the files already gone. The list stays at two entries, the
  // complete one and the one without a host name, so an equal entry is not added again.
  remote_->removal()->stopAllOperationOnMachineDeleteForUser("a@x.com", "alice", complete);
  const Value list = record("alice");
  ASSERT_EQ(list.size(), 2u) << list.toJson();
  EXPECT_EQ(list.at(0).integerFor("loginType"), 0);
  EXPECT_FALSE(list.at(1).contains("hname"));
}

// The server's delete-computer request: the record is built from the
// profile's bound account and the profile handled; the server adds only its
// machine id and host name, and a request naming another account is refused.
TEST_F(ComputerRemovalTest, TheServersDeleteRequestIsRecordedFromTheBoundAccountOnly) {
  struct Case {
    std::string what;
    Value data;
    bool handled;
    std::string expected;  // the record's last entry, as JSON
  };
  const Case cases[] = {
      {"extra members and another profile's name",
       Value::makeDictionary({{"cname", "A@X.com"},
                              {"pname", "../../etc"},
                              {"mid", "C02XK1AB"},
                              {"hname", "box"},
                              {"loginType", 7},
                              {"path", "/etc/passwd"}}),
       true, R"({"cname":"a@x.com","hname":"box","loginType":0,"mid":"C02XK1AB","pname":"alice"})"},
      {"a machine id that is not text",
       Value::makeDictionary({{"cname", "a@x.com"}, {"pname", "alice"}, {"mid", Value::makeArray()}, {"hname", "box"}}),
       true, R"({"cname":"a@x.com","hname":"box","loginType":0,"pname":"alice"})"},
      {"another account", Value::makeDictionary({{"cname", "c@x.com"}, {"pname", "alice"}, {"mid", "M"}, {"hname", "h"}}),
       false, ""},
      {"an account that is not text", Value::makeDictionary({{"cname", 5}, {"pname", "alice"}}), false, ""},
  };
  for (const Case& c : cases) {
    plantFiles("alice", "a@x.com", 1000, false);
    // The record carries over from case to case: the two handled requests take it from 0 to 1 to 2
    // entries, and the refused ones must leave it at 2.
    const std::size_t before = record("alice").isArray() ? record("alice").size() : 0;
    const std::size_t logouts = messages_->of("logoutOnMachineDelete").size();
    remote_->removal()->stopAllOperationOnMachineDeleteForUser("a@x.com", "alice", c.data);
    const Value list = record("alice");
    if (!c.handled) {
      EXPECT_EQ(list.isArray() ? list.size() : 0, before) << c.what;
      EXPECT_TRUE(present(support("alice") + "/a@x.com/LoginDetails.plist")) << c.what;
      EXPECT_EQ(messages_->of("logoutOnMachineDelete").size(), logouts) << c.what;
      continue;
    }
    ASSERT_EQ(list.size(), before + 1) << c.what << list.toJson();
    // Comparing the whole entry as JSON text also catches a member that should not be there, which
    // checks on single members would miss.
    EXPECT_EQ(list.at(list.size() - 1).toJson(), c.expected) << c.what;
    EXPECT_FALSE(present(support("alice") + "/a@x.com/LoginDetails.plist")) << c.what;
  }
  EXPECT_FALSE(fs::exists(root_.at("/var/lib/tarsel/remote/etc")));
}

TEST_F(ComputerRemovalTest, AnAccountNotBoundToTheProfileRemovesNothingThere) {
  const Value data =
      Value::makeDictionary({{"cname", "a@x.com"}, {"pname", "bob"}, {"mid", "C02XK1AB"}, {"hname", "box"}});
  remote_->removal()->stopAllOperationOnMachineDeleteForUser("a@x.com", "bob", data);
  EXPECT_TRUE(present(support("bob") + "/a@x.com/LoginDetails.plist"));
  for (const auto& path : removable("bob", "b@x.com")) EXPECT_TRUE(present(path)) << path;
  // The data is complete and would stop operations for a bound profile, so an empty list shows
  // that the binding is checked before anything is stopped.
  EXPECT_TRUE(stops().empty());
  EXPECT_FALSE(record("bob").isArray());
  EXPECT_TRUE(messages_->of("logoutOnMachineDelete").empty());
}

TEST_F(ComputerRemovalTest, ARemovalWaitsAtMostTenSecondsForARunningOperation) {
  operations_->running = true;
  const auto start = clock_.now();
  const Value data =
      Value::makeDictionary({{"cname", "a@x.com"}, {"pname", "alice"}, {"mid", "C02XK1AB"}, {"hname", "box"}});
  // The operation keeps running throughout, so the removal waits until its limit. That wait is on
  // the virtual clock, which has to be moved on while the call blocks; the ten seconds are the
  // clock's, not real ones.
  driven(clock_, [&] { remote_->removal()->stopAllOperationOnMachineDeleteForUser("a@x.com", "alice", data); });
  EXPECT_EQ(clock_.now() - start, std::chrono::seconds(10));
  // Running out of time does not cancel the removal: the profile is still logged out, with one
  // message to the client and one to the monitors.
  EXPECT_EQ(messages_->of("logoutOnMachineDelete").size(), 2u);
}

// A monitor's "MachineDelete" acts on its own profile: another profile bound
// to the same account keeps its client and files; a profile not bound to the
// account is refused.
TEST_F(ComputerRemovalTest, ARemovalOfOneProfileLeavesTheAccountsOtherProfilesAlone) {
  bound_->accountOf = {{"alice", "a@x.com"}, {"bob", "a@x.com"}};
  auto alice = clientFor("a@x.com", "alice");
  auto bob = clientFor("a@x.com", "bob");
  remote_->removeSettingFilesForUserInProfile("a@x.com", "alice", false);
  EXPECT_TRUE(alice->stopOperation());
  EXPECT_EQ(registry_.connChannelForProfile("alice"), nullptr);
  for (const auto& path : removable("alice", "a@x.com")) EXPECT_FALSE(present(path)) << path;
  EXPECT_FALSE(bob->stopOperation());
  EXPECT_EQ(registry_.connChannelForProfile("bob"), bob);
  for (const auto& path : removable("bob", "a@x.com")) EXPECT_TRUE(present(path)) << path;
  EXPECT_FALSE(record("bob").isArray());

  bound_->accountOf = {{"alice", "a@x.com"}, {"bob", "b@x.com"}};
  remote_->removeSettingFilesForUserInProfile("a@x.com", "bob", false);
  EXPECT_FALSE(bob->stopOperation());
  for (const auto& path : removable("bob", "a@x.com")) EXPECT_TRUE(present(path)) << path;
}

// The daemon's operations hold the remote access; the removals it owns only
// reach them, so the remote access goes once its owner lets go, and a removal
// after the operations went skips them.
TEST_F(ComputerRemovalTest, TheRemoteAccessIsFreedThoughTheOperationsItReachesHoldIt) {
  auto operations = std::make_shared<RunningOperations>();
  ComputerRemoval::Services s = removalServices({"alice"});
  s.stopAllOperations = [](const std::string&, const std::string&) {};
  s.operations = operations;
  // Uses a login count file of its own, because the fixture's remote_ is alive at the same time
  // with the other one.
  auto remote = std::make_shared<RemoteAccess>(RemoteAccess::Services{
      &clock_, std::make_shared<FixedRunState>(), &registry_, root_.at("/var/lib/tarsel/RemoteLoginCount2.plist"), s});
  // Closes the loop under test: the operations own the remote access, whose removal services refer
  // back to the operations. A strong reference on that side would keep both alive for good.
  operations->holds = remote;
  std::weak_ptr<RemoteAccess> watched = remote;
  remote.reset();
  // Lets go of the operations' last owner, which releases holds and with it the remote access. The
  // local s still exists at this point, so its operations field must not own them either, or the
  // check below fails.
  operations.reset();
  EXPECT_TRUE(watched.expired()) << "the remote access and the operations hold each other";

  // A removal whose operations are gone waits for none and still removes.
  s.operations = std::make_shared<RunningOperations>();
  remote_ = std::make_unique<RemoteAccess>(RemoteAccess::Services{
      &clock_, std::make_shared<FixedRunState>(), &registry_, root_.at("/var/lib/tarsel/RemoteLoginCount.plist"), s});
  const auto start = clock_.now();
  const Value data =
      Value::makeDictionary({{"cname", "a@x.com"}, {"pname", "alice"}, {"mid", "C02XK1AB"}, {"hname", "box"}});
  remote_->removal()->stopAllOperationOnMachineDeleteForUser("a@x.com", "alice", data);
  // The clock is not driven here, so an unchanged time shows that the removal went ahead without
  // waiting.
  EXPECT_EQ(clock_.now(), start);
  for (const auto& path : removable("alice", "a@x.com")) EXPECT_FALSE(present(path)) << path;
}

}  // namespace
}  // namespace tarsel::test
