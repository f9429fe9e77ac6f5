// What one local user can do to another through the daemon's socket: claims
// on another user's account, empty names, and the folder-mode repair. Every
// peer is a real loopback connection whose socket belongs to the user named.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "daemon/core/accounts/UserFiles.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"
#include "tests/daemon/core/ControllerHarness.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using test::ControllerHarness;
using test::dict;
using test::Peer;

// Plays several local users against one listening controller and checks what each may reach.
// signIn stores login details and announces them, which ties an account to a profile; monitorOf
// then registers a connection that receives that account's frames. The tests send messages as one
// user about another's account and look for the refusal in the trace, for calls in the fakes' log,
// and at registry entries and file modes. Checks that something did not happen follow a sign that
// the message was dealt with. The last tests hold one request in a hook and show that others still
// get through.
constexpr uid_t kAlice = 1000;
constexpr uid_t kBob = 1001;
constexpr uid_t kNobody = 65534;  // no account on the machine

class HostileUsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp returns at once and the test body is not run, so the bodies can use h
    // without a null check although it is still empty here.
    if (::getuid() != 0) GTEST_SKIP() << "needs root: peers of other users are made by children run as them";
    h = std::make_unique<ControllerHarness>();
    h->listen();
  }

  // The login details a sign-in leaves in the profile's home.
  void writeLoginDetails(const std::string& profile, const std::string& account, const std::string& password) {
    // A fatal assertion in a helper leaves just the helper, and the calling test goes on. The test
    // is still marked as failed.
    const std::string path = AccountFiles::loginDetailsPath(h->root.at("home/" + profile), account);
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(writePlistFile(path, dict({{"TarselUsername", Value(account)}, {"Password", Value(password)}})));
  }
  // The profile's user signs in to `account` with its password (the account
  // service knows it) and announces it.
  void signIn(const std::string& profile, uid_t uid, const std::string& account, const std::string& password) {
    // The file keeps the password string as given, while the account service gets what
    // decryptedString makes of it. Details written later with a different string are therefore
    // refused. Both have to be in place before NormalLogin is sent, because that message sets off
    // the credentials check.
    h->fakes.accountService->setPassword(account, MervoExtension::decryptedString(password));
    writeLoginDetails(profile, account, password);
    auto peer = Peer::as(uid, h->port());
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->send("NormalLogin", dict({{"profileName", Value(profile)}, {"tarselUserName", Value(account)}})));
    // Checked here so that the messages a test sends next find the account already recorded at the
    // profile.
    ASSERT_TRUE(h->traceHas("Sign-in of " + account + " at profile " + profile + " recorded"));
  }
  // Returns the open connection; the caller has to keep it for as long as the monitor is to
  // receive frames. Fatal assertions need a void function, hence EXPECT with an explicit null
  // check. Waiting for ResetProfileUser means the registration has happened on return.
  std::unique_ptr<Peer> monitorOf(const std::string& profile, uid_t uid, const std::string& account) {
    auto peer = Peer::as(uid, h->port());
    EXPECT_TRUE(peer);
    if (!peer) return peer;
    EXPECT_TRUE(peer->send("PingFromMonitor", dict({{"profileName", Value(profile)}, {"tarselUserName", Value(account)}})));
    auto reset = peer->receiveType("ResetProfileUser");
    EXPECT_TRUE(reset) << profile;
    if (reset) {
      EXPECT_EQ(reset->get("data")->toJson(), "{\"" + profile + "\":\"" + account + "\"}");
    }
    return peer;
  }

  // Made anew for each test, so no sign-in, trace line or file carries over. As a fixture member
  // it outlives the locals of the test body, such as the peers.
  std::unique_ptr<ControllerHarness> h;
};

TEST_F(HostileUsersTest, AnotherUsersAccountIsRefusedUnderEveryKeyAndMessage) {
  signIn("alice", kAlice, "alice@example.com", "c2VjcmV0");
  signIn("bob", kBob, "bob@example.com", "Ym9icw==");
  // Writes its calls to the shared log under the name "alicesBackup", so a Pause or Stop that
  // slipped through would show there.
  auto running = std::make_shared<test::FakeOperationController>(h->fakes.log, "alicesBackup");
  h->registry->addOperation("IntBackup", std::static_pointer_cast<VexloOperationControl>(running), "alice@example.com",
                            "alice");

  struct Case {
    const char* type;
    Value data;
  };
  // The same account is named under five different keys: UserName, userName, tarselUserName,
  // Username and TarselUsername. StopSync and CalculateSize name no profile at all, yet the
  // refusal has to say "(bob)", so the profile comes from the connection's user and not from the
  // message.
  const Case cases[] = {
      {"BackupRestore", dict({{"JobType", "IntBackup"}, {"State", "Pause"}, {"Profile", "bob"},
                              {"UserName", "alice@example.com"}})},
      {"BackupRestore", dict({{"JobType", "IntBackup"}, {"State", "Stop"}, {"profileName", "bob"},
                              {"userName", "alice@example.com"}})},
      {"PingMessage", dict({{"profileName", "bob"}, {"tarselUserName", "alice@example.com"}})},
      {"StopSync", dict({{"tarselUserName", "alice@example.com"}})},
      {"Logout", dict({{"profileName", "bob"}, {"tarselUserName", "alice@example.com"}})},
      {"CalculateSize", dict({{"Username", "alice@example.com"}})},
      {"DeleteFilesFromDB", dict({{"Profile", "bob"}, {"TarselUsername", "alice@example.com"}})},
  };
  // All cases go over one connection, so a refusal must not end it.
  auto bob = Peer::as(kBob, h->port());
  ASSERT_TRUE(bob);
  for (const auto& c : cases) {
    ASSERT_TRUE(bob->send(c.type, c.data));
    EXPECT_TRUE(h->traceHas(std::string("Message ") + c.type +
                            " refused: account \"alice@example.com\" is not signed in at the sender's profile (bob)"))
        << c.type << " " << c.data.toJson();
  }
  // Missing log entries prove something only once pending work is done; before that they could
  // merely be late.
  h->drain();
  EXPECT_FALSE(h->fakes.log.contains("alicesBackup.pauseProcess"));
  EXPECT_FALSE(h->fakes.log.contains("alicesBackup.stopProcess"));
  EXPECT_FALSE(h->fakes.log.contains("requests.stopSyncForUser"));
  // An accepted PingMessage would have registered bob's connection on his profile.
  EXPECT_EQ(h->registry->socketOnProfile("bob"), nullptr);

  // Alice herself steers her backup.
  auto alice = Peer::as(kAlice, h->port());
  ASSERT_TRUE(alice);
  ASSERT_TRUE(alice->send("BackupRestore", dict({{"JobType", "IntBackup"}, {"State", "Pause"}, {"Profile", "alice"},
                                                 {"UserName", "alice@example.com"}})));
  // The counterpart to the refusals: the same Pause from alice's user does reach the operation, so
  // its absence above was due to the sender.
  EXPECT_TRUE(h->fakes.log.waitFor("alicesBackup.pauseProcess"));
}

TEST_F(HostileUsersTest, AnAccountsFramesReachOnlyTheMonitorsOfItsProfiles) {
  signIn("alice", kAlice, "alice@example.com", "c2VjcmV0");
  signIn("bob", kBob, "bob@example.com", "Ym9icw==");
  auto alice = monitorOf("alice", kAlice, "alice@example.com");
  auto bob = monitorOf("bob", kBob, "bob@example.com");
  // monitorOf records a failure but can still return null, so this has to stop the test before the
  // pointers are used.
  ASSERT_TRUE(alice && bob);
  // Bob's claim on alice's account registers nothing.
  ASSERT_TRUE(bob->send("PingFromMonitor", dict({{"profileName", "bob"}, {"tarselUserName", "alice@example.com"}})));
  // Looked for before the frame goes out, so that bob's claim has been judged by the time the
  // recipients are chosen.
  EXPECT_TRUE(h->traceHas("Message PingFromMonitor refused: account \"alice@example.com\""));

  h->controller->monitorMessages().toMonitors(dict({{"type", "operationProgress"},
                                                   {"userName", "alice@example.com"},
                                                   {"profileName", "alice"},
                                                   {"operationData", dict({{"currentFile", "/home/alice/diary.txt"}})}}),
                                             100, std::nullopt);
  auto progress = alice->receiveType("operationProgress");
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->stringFor("userName"), "alice@example.com");
  // Asked after alice has her frame, so sending is already under way. A passing check uses the
  // full 300 ms, which is why the wait is short.
  EXPECT_FALSE(bob->receiveType("operationProgress", std::chrono::milliseconds(300)));
  // A frame about nobody's account still reaches every monitor.
  h->controller->monitorMessages().toMonitors(dict({{"type", "SetToolTip"}, {"data", ""}}), 0, std::nullopt);
  EXPECT_TRUE(alice->receiveType("SetToolTip"));
  // Also shows that bob's connection is still alive, so his silence above was not a broken socket.
  EXPECT_TRUE(bob->receiveType("SetToolTip"));
}

TEST_F(HostileUsersTest, ClaimingAnAccountThroughOnesOwnFilesNeedsItsCredentials) {
  signIn("alice", kAlice, "alice@example.com", "c2VjcmV0");
  // Bob writes login details and a last-login file of his own that name
  // alice's account, and announces a sign-in.
  writeLoginDetails("bob", "alice@example.com", "Z3Vlc3M=");
  // With this, two files in bob's home name alice's account; neither may count without the right
  // password.
  h->root.writeFile("home/bob/.local/share/tarsel/LastUserLoginDetails.plist",
                    R"(<plist version="1.0"><dict><key>TarselUsername</key><string>alice@example.com</string></dict></plist>)");
  auto bob = Peer::as(kBob, h->port());
  ASSERT_TRUE(bob);
  // The account service still holds the password that alice's signIn gave it. Calling signIn for
  // bob here would replace that password and make his details valid, which is why the test uses
  // writeLoginDetails and sends the message itself.
  ASSERT_TRUE(bob->send("NormalLogin", dict({{"profileName", "bob"}, {"tarselUserName", "alice@example.com"}})));
  EXPECT_TRUE(h->traceHas("Sign-in of alice@example.com at profile bob not recorded: the account service refused "
                          "its credentials"));
  EXPECT_TRUE(h->traceHas("Message NormalLogin refused: account \"alice@example.com\""));
  // The failed sign-in must leave no trace in the daemon's record: a later message about the
  // account is refused like the first.
  ASSERT_TRUE(bob->send("StopSync", dict({{"tarselUserName", "alice@example.com"}})));
  EXPECT_TRUE(h->traceHas("Message StopSync refused: account \"alice@example.com\""));

  // With the account's credentials the same steps succeed: a second profile
  // of the same person.
  writeLoginDetails("bob", "alice@example.com", "c2VjcmV0");
  // The details file now holds the same string as alice's, so the same message on the same
  // connection is accepted. One account may thus belong to two profiles.
  ASSERT_TRUE(bob->send("NormalLogin", dict({{"profileName", "bob"}, {"tarselUserName", "alice@example.com"}})));
  EXPECT_TRUE(h->traceHas("Sign-in of alice@example.com at profile bob recorded"));
  // The record is the daemon's own, root-owned and private.
  struct stat st {};
  ASSERT_EQ(::stat(h->root.at("var/lib/tarsel/ProfileAccounts.plist").c_str(), &st), 0);
  // Nobody but root may read or write which account belongs to which profile; a user able to edit
  // it could add an account without its credentials.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(HostileUsersTest, EmptyOrMissingNamesAreRefused) {
  // Gives the registry one proper entry, so the final count shows both that nothing was added and
  // that hers was not lost.
  signIn("alice", kAlice, "alice@example.com", "c2VjcmV0");
  auto alice = monitorOf("alice", kAlice, "alice@example.com");
  struct Case {
    uid_t peer;
    const char* type;
    Value data;
    const char* reason;
  };
  // The order of the checks is part of the expectation. The user without a profile is told of the
  // missing name, not of the missing profile, so names are judged first; with both names empty,
  // profileName is the one reported. Pings report a missing and an empty name alike, the other
  // messages speak of an empty account name.
  const Case cases[] = {
      {kNobody, "PingFromMonitor", dict({}), "member \"profileName\" is missing or empty"},
      {kBob, "PingFromMonitor", dict({{"profileName", "bob"}}), "member \"tarselUserName\" is missing or empty"},
      {kBob, "PingMessage", dict({{"profileName", ""}, {"tarselUserName", ""}}),
       "member \"profileName\" is missing or empty"},
      {kBob, "CalculateSize", dict({{"tarselUserName", ""}}), "an empty account name"},
      {kNobody, "BackupRestore", dict({{"JobType", "IntBackup"}, {"State", "Stop"}, {"UserName", ""}}),
       "an empty account name"},
  };
  for (const auto& c : cases) {
    auto peer = Peer::as(c.peer, h->port());
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->send(c.type, c.data));
    EXPECT_TRUE(h->traceHas(std::string("Message ") + c.type + " refused: " + c.reason)) << c.data.toJson();
    // ResetProfileUser is the answer to a successful registration, so it must not come after the
    // refusal.
    EXPECT_FALSE(peer->receiveType("ResetProfileUser", std::chrono::milliseconds(200))) << c.data.toJson();
  }
  EXPECT_EQ(h->registry->getProfileUserDetails().size(), 1u);
}

TEST_F(HostileUsersTest, SetPermissonIsForProfilesAndNeverOpensPrivateFolders) {
  h->controller->setUserData(dict({{"TarselUsername", "alice@example.com"}}));
  h->root.writeFile("var/lib/tarsel/keys/alice@example.com/key", "secret");
  h->root.writeFile("var/lib/tarsel/operations/op-1/list", "/home/alice/diary.txt");
  h->root.writeFile("var/lib/tarsel/Status.plist", "x");
  // The struct starts zeroed, so a path that cannot be read gives mode 0 and fails each comparison
  // below instead of passing by accident.
  auto mode = [&](const std::string& rel) {
    struct stat st {};
    ::stat(h->root.at(rel).c_str(), &st);
    return st.st_mode & 07777;
  };
  ::chmod(h->root.at("var/lib/tarsel/keys").c_str(), 0700);
  ::chmod(h->root.at("var/lib/tarsel/operations/op-1").c_str(), 0700);
  ::chmod(h->root.at("var/lib/tarsel/Status.plist").c_str(), 0666);

  auto nobody = Peer::as(kNobody, h->port());
  ASSERT_TRUE(nobody);
  ASSERT_TRUE(nobody->send("SetPermisson", Value("")));
  EXPECT_TRUE(h->traceHas("Message SetPermisson refused: the sender's user id 65534 has no profile on this machine"));
  // Still the mode set above. Had the refused message started the repair, this would have become
  // 0644.
  EXPECT_EQ(mode("var/lib/tarsel/Status.plist"), 0666u);

  auto bob = Peer::as(kBob, h->port());
  ASSERT_TRUE(bob);
  ASSERT_TRUE(bob->send("SetPermisson", Value("")));
  ASSERT_TRUE(h->traceHas("Opening the application folder to the monitors"));
  // The trace line announces the start of the work, so its effect is awaited. The repair takes
  // away write permission for group and others: 0666 becomes 0644.
  EXPECT_TRUE(test::eventually([&] { return mode("var/lib/tarsel/Status.plist") == 0644u; }));
  EXPECT_EQ(mode("var/lib/tarsel/keys"), 0700u);
  EXPECT_EQ(mode("var/lib/tarsel/operations/op-1"), 0700u);
  // The parent folder is opened for reading while op-1 inside it stays at 0700, so a closed folder
  // is kept closed even below an open one.
  EXPECT_EQ(mode("var/lib/tarsel/operations"), 0755u);
}

TEST_F(HostileUsersTest, ALinkPlantedInAHomeNeitherHandsOverNorRevealsAFolderOutsideIt) {
  signIn("bob", kBob, "bob@example.com", "Ym9icw==");
  // Bob's ".local" points at a root-owned tree whose "share/tarsel" is private.
  h->root.writeFile("var/lib/victim/share/tarsel/LastUserLoginDetails.plist",
                    R"(<plist version="1.0"><dict><key>TarselUsername</key><string>root-only</string></dict></plist>)");
  const std::string victim = h->root.at("var/lib/victim/share/tarsel");
  ::chmod(victim.c_str(), 0700);
  // The name has to be free for the link. The sign-in came first and the daemon keeps its own
  // record of it, so bob's ping is still accepted after these files are gone.
  fs::remove_all(h->root.at("home/bob/.local"));
  // From here on home/bob/.local/share/tarsel leads to var/lib/victim/share/tarsel, a folder that
  // bob could not enter himself.
  fs::create_symlink(h->root.at("var/lib/victim"), h->root.at("home/bob/.local"));
  // Changes the owner of the link itself, so it looks as if bob had made it. A plain chown would
  // follow the link and change the target instead.
  ASSERT_EQ(::lchown(h->root.at("home/bob/.local").c_str(), kBob, kBob), 0);

  auto bob = Peer::as(kBob, h->port());
  ASSERT_TRUE(bob);
  ASSERT_TRUE(bob->send("PingMessage", dict({{"profileName", "bob"}, {"tarselUserName", "bob@example.com"}})));
  ASSERT_TRUE(bob->receiveType("RemoteManage"));  // the registration ran to its end
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the folder behind the link was given to bob";
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Reading through the link fails as well.
  EXPECT_FALSE(UserFiles::readDictionary(h->root.at("home/bob/.local/share/tarsel/LastUserLoginDetails.plist")));
  // The same file read by its direct path works, so the failure above comes from the link and not
  // from a bad file.
  EXPECT_TRUE(UserFiles::readDictionary(victim + "/LastUserLoginDetails.plist"));
}

TEST_F(HostileUsersTest, AClosedConnectionLeavesNoSocketEntryAndNoPartialFrame) {
  // Without a user id the connection belongs to the test's own user, root. Its ping is accepted
  // although this account never signed in.
  Peer monitor(h->port());
  ASSERT_TRUE(monitor.send("PingFromMonitor", dict({{"profileName", "alice"}, {"tarselUserName", "a@example.com"}})));
  ASSERT_TRUE(monitor.receiveType("ResetProfileUser"));
  ASSERT_EQ(h->registry->connectedSockets().size(), 1u);
  // Half of a 1 MiB frame, then the peer leaves.
  std::string partial(8, '\0');
  // Byte 2 counts units of 65,536, and 0x10 of them make 1,048,576. The 512 KiB that follow are
  // half of that, so the reader has to keep them and wait for more.
  partial[2] = 0x10;  // length 1 MiB, little-endian
  partial += std::string(512 * 1024, '{');
  ASSERT_TRUE(monitor.sendBytes(partial));
  // The shared pointer keeps the connection object alive after the registry drops it, so its state
  // can still be examined at the end.
  auto registered = std::dynamic_pointer_cast<LocalSocketConnection>(h->registry->MonitorSocketOnProfile("alice"));
  ASSERT_TRUE(registered);
  ASSERT_TRUE(test::eventually([&] { return h->controller->connectedSockets().size() == 1; }));
  ::shutdown(monitor.fd(), SHUT_RDWR);
  EXPECT_TRUE(h->traceHas("closed in the middle of a frame"));
  EXPECT_TRUE(test::eventually([&] { return h->registry->connectedSockets().empty(); }));
  EXPECT_TRUE(registered->isClosed());
  // The half frame has to be released on closing, not merely when the object goes away, since this
  // test still holds the object.
  EXPECT_EQ(registered->reader().bufferedBytes(), 0u);
}

TEST_F(HostileUsersTest, ACoreOperationWaitingForItsSlotDoesNotHoldUpOtherMessages) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Sets the flag under the mutex so that a waiter cannot miss it, and notifies after unlocking. A
  // second call does no harm, which matters because openAtEnd calls it again.
  auto open = [&] {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  };
  // Opens the gate however the test ends. A failed ASSERT returns early, and the held operation
  // would otherwise wait forever. Declared after mu and cv, it is destroyed before them.
  struct OpenAtEnd {
    std::function<void()> open;
    ~OpenAtEnd() { open(); }
  } openAtEnd{open};
  // Holds the operation just before the fake core handles it. The predicate covers false wake-ups
  // and a gate that is already open.
  h->fakes.core->beforeCoreOperation = [&](const OperationStartRequest&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  };
  Peer client(h->port());
  ASSERT_TRUE(client.send("clientCoreOperation",
                          dict({{"userName", "a@example.com"}, {"operationType", 1}, {"actionType", 3}})));
  // A connection, profile and account of its own, so nothing ties this ping to the held operation
  // but the daemon's own handling.
  Peer monitor(h->port());
  ASSERT_TRUE(monitor.send("PingFromMonitor", dict({{"profileName", "bob"}, {"tarselUserName", "b@example.com"}})));
  EXPECT_TRUE(monitor.receiveType("ResetProfileUser")) << "the monitor's ping waited behind the core operation";
  open();
  // Once the gate is open the operation is carried out: it was delayed, not dropped.
  EXPECT_TRUE(h->fakes.log.waitFor("core.receivedCoreOperationMessageWithDetails"));
}

// A removal of this computer waits for operations and removes files: held
// here, it must not hold up another user's messages.
TEST_F(HostileUsersTest, AHeldMachineDeleteDoesNotHoldUpAnotherUsersMessages) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto open = [&] {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  };
  // The same gate as in the test before: it also opens when an assertion ends the test early.
  struct OpenAtEnd {
    std::function<void()> open;
    ~OpenAtEnd() { open(); }
  } openAtEnd{open};
  // Stops the removal before the fake deletes anything, so its log entry is absent for as long as
  // the gate is shut.
  h->fakes.remote->beforeRemoval = [&](const std::string&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  };
  Peer root(h->port());
  ASSERT_TRUE(root.send("MachineDelete", dict({{"tarselUserName", "a@example.com"}})));
  Peer monitor(h->port());
  ASSERT_TRUE(monitor.send("PingFromMonitor", dict({{"profileName", "bob"}, {"tarselUserName", "b@example.com"}})));
  EXPECT_TRUE(monitor.receiveType("ResetProfileUser")) << "the monitor's ping waited behind the removal";
  // Shows that the ping was answered while the removal was still held, and not because it had
  // already finished.
  EXPECT_FALSE(h->fakes.log.contains("remote.removeAllSettingFilesForUser"));
  open();
  EXPECT_TRUE(h->fakes.log.waitFor("remote.removeAllSettingFilesForUser(a@example.com)"));
}

// bob's requests wait for his busy slot (held here): they hold up only his
// own account's queue, and alice's stop goes through at once.
TEST_F(HostileUsersTest, ARequestWaitingForOneAccountsSlotDelaysOnlyThatAccount) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> handled;
  auto open = [&] {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  };
  struct OpenAtEnd {
    std::function<void()> open;
    ~OpenAtEnd() { open(); }
  } openAtEnd{open};
  // Holds bob's requests and lets alice's pass. Waiting on cv releases mu, so alice's call can
  // take the lock while bob's is held. The notification also wakes the test, which waits on the
  // same cv for handled to change.
  h->fakes.core->beforeCoreOperation = [&](const OperationStartRequest& r) {
    std::unique_lock lock(mu);
    if (r.userName == "b@example.com") cv.wait(lock, [&] { return release; });
    handled.push_back(r.userName);
    cv.notify_all();
  };
  Peer client(h->port());
  // All ten go ahead of alice's on the same connection, so hers can be handled first only if bob's
  // requests wait in a line of their own.
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(client.send("clientCoreOperation",
                            dict({{"userName", "b@example.com"}, {"operationType", 1}, {"actionType", 3}})));
  ASSERT_TRUE(client.send("clientCoreOperation",
                          dict({{"userName", "a@example.com"}, {"operationType", 1}, {"actionType", 3}})));
  {
    // The lock is held from the wait through the comparison, so handled cannot change in between.
    // The enclosing block must end before open(), which locks the same mutex and would block
    // forever.
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !handled.empty(); }))
        << "alice's request waited behind bob's";
    EXPECT_EQ(handled, (std::vector<std::string>{"a@example.com"}));
  }
  open();
  std::unique_lock lock(mu);
  // Ten of bob's and one of alice's make 11: every held request is carried out after the gate
  // opens.
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return handled.size() == 11; }));
}

}  // namespace
}  // namespace tarsel
