/*
 * Exercises the UserDS registry, which ties connections, accounts, running work and factory-made
 * objects to users and profiles, together with the framing of the messages it sends. Registry
 * tests share a fixture whose services are fakes for the console user, the machine identity and
 * the notification sink. Tests of factory-made objects install the factories first, then ask a
 * getter again to see whether the stored object is reused, and after a removal or flag whether a
 * new one appears. Recording fakes keep the writes, stops and posts, so effects are checked where
 * they arrive. The frame tests call the encoding functions directly, and the last two tests drive
 * one registry from eight threads.
 */
#include "foundation/users/UserDS.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/runtime/VirtualClock.h"
#include "foundation/users/ClientUser.h"
#include "foundation/users/MessageFrame.h"
#include "platform/FakeAccounts.h"
#include "platform/machine/FakeMachineIdentity.h"
#include "platform/FakeConsoleUser.h"
#include "tests/foundation/users/RegistryFakes.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

using test::FakeArchiveCleanup;
using test::FakeChannel;
using test::FakeEnumeration;
using test::MadeObject;
using test::RecordingConnection;

struct Notification {
  std::string name;
  Value userInfo;
};

// Records what the registry posts.
class RecordingNotifications final : public NotificationPostService {
 public:
  // Takes the lock because a registry shared between threads may post from whichever thread makes
  // the change.
  void post(const std::string& name, const Value& userInfo) override {
    std::lock_guard lock(mu_);
    posted_.push_back({name, userInfo});
  }
  // Returns a copy made under the lock, so a test can loop over the result without holding the
  // mutex or seeing later posts.
  std::vector<Notification> posted() const {
    std::lock_guard lock(mu_);
    return posted_;
  }

 private:
  // Mutable so that the const reader can lock it too.
  mutable std::mutex mu_;
  std::vector<Notification> posted_;
};

class UserDSTest : public ::testing::Test {
 protected:
  // The default initializer of notifications_ has already run when this body starts, so the sink
  // can be handed over here. The fixture keeps its own pointers to the console and the sink,
  // letting a test change or inspect them after the registry is built.
  UserDSTest() {
    // With alice as the single console answer, the client-send test can rely on her being at the
    // console until it changes the answer itself.
    console_ = std::make_shared<FakeConsoleUser>(std::vector<FakeConsoleUser::Answer>{std::string("alice")});
    UserDS::Services services;
    services.consoleUser = console_;
    auto machine = std::make_shared<FakeMachineIdentity>();
    // The spaces matter: the machine name test expects this name back with them removed.
    machine->prettyName = "Build Host 01";
    services.machine = machine;
    services.notifications = notifications_;
    ds_ = std::make_unique<UserDS>(services);
  }

  std::shared_ptr<FakeConsoleUser> console_;
  std::shared_ptr<RecordingNotifications> notifications_ = std::make_shared<RecordingNotifications>();
  std::unique_ptr<UserDS> ds_;
};

// Logout is narrower than it sounds: it drops the profile's client connection and its place in the
// connected list, and leaves the rest of the registration alone.
TEST_F(UserDSTest, ClientAndMonitorRegistrationsAndLogout) {
  auto client = std::make_shared<RecordingConnection>();
  auto monitor = std::make_shared<RecordingConnection>();
  // The last argument picks the role: true registers a client, false a monitor. The two roles have
  // separate slots, so both can be held for one profile at once.
  ds_->addEntryForUser("acct1", "alice", client, true);
  ds_->addEntryForUser("acct1", "alice", monitor, false);

  EXPECT_EQ(ds_->socketOnProfile("alice"), client);
  EXPECT_EQ(ds_->MonitorSocketOnProfile("alice"), monitor);
  EXPECT_EQ(ds_->userLoggedInProfile("alice"), "acct1");
  EXPECT_EQ(ds_->profilesForUser("acct1"), UserDS::ProfileSet{"alice"});
  EXPECT_EQ(ds_->connectedSockets().size(), 2u);

  ds_->removeUserOnLogout("acct1", "alice");
  EXPECT_EQ(ds_->socketOnProfile("alice"), nullptr);
  // The monitor, the profile's account and the account's profiles stay.
  EXPECT_EQ(ds_->MonitorSocketOnProfile("alice"), monitor);
  EXPECT_EQ(ds_->userLoggedInProfile("alice"), "acct1");
  EXPECT_EQ(ds_->profilesForUser("acct1"), UserDS::ProfileSet{"alice"});
  ASSERT_EQ(ds_->connectedSockets().size(), 1u);
  EXPECT_EQ(ds_->connectedSockets()[0], monitor);
}

// A profile has one monitor slot, so the later registration wins the lookup and also changes the
// profile's account. The connected list is kept apart from that slot and goes on listing the
// replaced connection.
TEST_F(UserDSTest, NewRegistrationReplacesOldButBothStayListed) {
  auto first = std::make_shared<RecordingConnection>();
  auto second = std::make_shared<RecordingConnection>();
  ds_->addEntryForUser("acct1", "alice", first, false);
  ds_->addEntryForUser("acct2", "alice", second, false);
  EXPECT_EQ(ds_->MonitorSocketOnProfile("alice"), second);
  EXPECT_EQ(ds_->userLoggedInProfile("alice"), "acct2");
  EXPECT_EQ(ds_->connectedSockets().size(), 2u);
  EXPECT_EQ(ds_->profilesForUser("acct2"), std::nullopt);  // only clients count there
}

TEST(MessageFrameTest, FrameIsLittleEndianLengthThenCompactJson) {
  // The keys are given as type, then data, while the expected body has data first, so the
  // encoder's output order is not the order written here.
  Value message = Value::makeDictionary({{"type", "UpdateStatus"}, {"data", Value::makeDictionary({{"a", 1}})}});
  const std::string body = R"({"data":{"a":1},"type":"UpdateStatus"})";
  // Pins the number used in the header below: 38 is 0x26, which goes in the first of the eight
  // length bytes.
  ASSERT_EQ(body.size(), 38u);
  // The explicit count of 8 is needed because a string built from the bare literal would stop at
  // the first zero byte and hold just one character.
  const std::string expected = std::string("\x26\0\0\0\0\0\0\0", 8) + body;
  EXPECT_EQ(encodeMessageFrame(message), expected);
}

TEST(MessageFrameTest, LengthBytesForLargeBodies) {
  // Eight different byte values make any swap visible: the lowest byte, 0x08, must come first and
  // the highest, 0x01, last.
  EXPECT_EQ(encodeFrameLength(0x0102030405060708ull), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  EXPECT_EQ(encodeFrameLength(0), std::string(8, '\0'));
}

// A value that is not a dictionary still yields a full header, with length zero and no body, so a
// reader of the stream stays in step.
TEST(MessageFrameTest, NonDictionaryGivesEmptyFrame) {
  EXPECT_EQ(encodeMessageFrame(Value("just text")), std::string(8, '\0'));
  EXPECT_EQ(encodeMessageFrame(Value::makeArray({1, 2})), std::string(8, '\0'));
}

TEST(MessageFrameTest, UnicodeTextIsUtf8AndCountedInBytes) {
  // The text is two characters but six bytes in UTF-8, two for the first and four for the second.
  // The body is therefore 28 bytes long, where counting characters would give 24.
  Value message = Value::makeDictionary({{"type", "T"}, {"data", "\xC3\xA9\xF0\x9F\x98\x80"}});
  std::string frame = encodeMessageFrame(message);
  // This is an ordinary literal with escaped quotes because a raw string would leave the hex
  // escapes as plain text.
  const std::string body = "{\"data\":\"\xC3\xA9\xF0\x9F\x98\x80\",\"type\":\"T\"}";
  EXPECT_EQ(frame.substr(8), body);
  // The cast avoids a negative value where char is signed. Comparing one byte is enough, since the
  // body is shorter than 256 bytes.
  EXPECT_EQ(static_cast<unsigned char>(frame[0]), body.size());
}

// In the three-argument send the profile is a filter on monitors: none given means every monitor,
// a known one means its own monitor, and an unknown one means no write at all.
TEST_F(UserDSTest, SendToMonitorsNilReachesAllProfileReachesOne) {
  auto a = std::make_shared<RecordingConnection>();
  auto b = std::make_shared<RecordingConnection>();
  ds_->addEntryForUser("acct1", "alice", a, false);
  ds_->addEntryForUser("acct2", "bob", b, false);
  Value msg = Value::makeDictionary({{"type", "Progress"}, {"data", ""}});

  ds_->sendData(msg, 7, std::nullopt);
  ASSERT_EQ(a->writes().size(), 1u);
  ASSERT_EQ(b->writes().size(), 1u);
  EXPECT_EQ(a->writes()[0].bytes, encodeMessageFrame(msg));
  // The second argument of the send travels with the write as its tag and is not part of the frame
  // bytes.
  EXPECT_EQ(a->writes()[0].tag, 7);

  ds_->sendData(msg, 8, std::string("bob"));
  EXPECT_EQ(a->writes().size(), 1u);
  EXPECT_EQ(b->writes().size(), 2u);

  ds_->sendData(msg, 9, std::string("carol"));  // no monitor: nothing sent
  EXPECT_EQ(a->writes().size(), 1u);
  EXPECT_EQ(b->writes().size(), 2u);
}

TEST_F(UserDSTest, AFrameNamingAnAccountReachesOnlyThatAccountsMonitors) {
  auto a = std::make_shared<RecordingConnection>();
  auto b = std::make_shared<RecordingConnection>();
  ds_->addEntryForUser("acct1", "alice", a, false);
  ds_->addEntryForUser("acct2", "bob", b, false);
  // The account can be named in three places: userName or UserName at the top level, or
  // tarselUserName inside data. Each message is sent without a profile, which would otherwise
  // reach both monitors, so the counts of 3 and 0 show that the account inside the message narrows
  // the send.
  for (const Value& msg : {Value::makeDictionary({{"type", "operationProgress"}, {"userName", "acct1"}}),
                           Value::makeDictionary({{"type", "Progress"}, {"UserName", "acct1"}, {"data", ""}}),
                           Value::makeDictionary({{"type", "InProgressLog"},
                                                  {"data", Value::makeDictionary({{"tarselUserName", "acct1"}})}})}) {
    ds_->sendData(msg, 0, std::nullopt);
  }
  EXPECT_EQ(a->writes().size(), 3u);
  EXPECT_EQ(b->writes().size(), 0u);
}

TEST_F(UserDSTest, AClosedConnectionLeavesTheConnectedList) {
  auto a = std::make_shared<RecordingConnection>();
  ds_->addEntryForUser("acct1", "alice", a, false);
  // The same connection now fills both roles and is listed twice, so the removal below has to take
  // out both entries and not stop at the first match.
  ds_->addEntryForUser("acct1", "alice", a, true);
  ASSERT_EQ(ds_->connectedSockets().size(), 2u);
  ds_->removeConnection(a);
  EXPECT_TRUE(ds_->connectedSockets().empty());
  EXPECT_EQ(ds_->MonitorSocketOnProfile("alice"), a) << "the registration stays until replaced";
}

// The fourth argument of the send addresses the clients of an account instead of the monitors.
// Both clients here belong to acct1 on different profiles, which separates the choice by console
// from the choice by account.
TEST_F(UserDSTest, SendToClientsWithProfileGoesToConsoleProfileOfThatAccountOnly) {
  auto aliceClient = std::make_shared<RecordingConnection>();
  auto bobClient = std::make_shared<RecordingConnection>();
  ds_->addEntryForUser("acct1", "alice", aliceClient, true);
  ds_->addEntryForUser("acct1", "bob", bobClient, true);
  Value msg = Value::makeDictionary({{"type", "JobStatus"}, {"data", ""}});

  // The profile argument only selects the console branch: "bob" is given,
  // "alice" is at the console, so alice's client receives it.
  ds_->sendData(msg, 1, std::string("bob"), "acct1");
  EXPECT_EQ(aliceClient->writes().size(), 1u);
  EXPECT_EQ(bobClient->writes().size(), 0u);

  // Another account at the console profile: nothing is sent.
  ds_->sendData(msg, 1, std::string("alice"), "acct2");
  EXPECT_EQ(aliceClient->writes().size(), 1u);

  // Nobody at the console: nothing is sent.
  console_->set(std::nullopt);
  ds_->sendData(msg, 1, std::string("alice"), "acct1");
  EXPECT_EQ(aliceClient->writes().size(), 1u);

  // No profile: every client of the account.
  ds_->sendData(msg, 2, std::nullopt, "acct1");
  // Alice's client goes from one write to two, while bob's client gets its first.
  EXPECT_EQ(aliceClient->writes().size(), 2u);
  EXPECT_EQ(bobClient->writes().size(), 1u);
}

TEST_F(UserDSTest, OperationsAreTrackedPerUserAndProfile) {
  // One controller serves both operations, so removing Backup has to drop the entry by operation
  // name and must not take Restore with it.
  auto ctrl = std::make_shared<MadeObject>("acct1", "alice", false);
  ds_->addOperation("Backup", ctrl, "acct1", "alice");
  ds_->addOperation("Restore", ctrl, "acct1", "alice");
  EXPECT_EQ(ds_->operationsRunningForUser("acct1"), (std::vector<std::string>{"Backup", "Restore"}));
  EXPECT_EQ(ds_->operationsRunningForProfile("alice"), (std::vector<std::string>{"Backup", "Restore"}));
  EXPECT_TRUE(ds_->doesOperation("Backup", "acct1"));
  EXPECT_EQ(ds_->controllerForOperation("Backup", "acct1"), ctrl);

  ds_->removeOperation("Backup", "acct1", "alice");
  EXPECT_FALSE(ds_->doesOperation("Backup", "acct1"));
  EXPECT_EQ(ds_->operationsRunningForUser("acct1"), std::vector<std::string>{"Restore"});
  EXPECT_EQ(ds_->controllerForOperation("Backup", "acct1"), nullptr);
  // Only Restore is left under the account. Indexing a missing account would create an empty entry
  // and fail on size zero.
  EXPECT_EQ(ds_->getAllBackupOperationController()["acct1"].size(), 1u);
}

// The account type decides the flag passed to the factory, not whether a controller is made: both
// accounts get one, with true for the de-duplicating type and false for the other.
TEST_F(UserDSTest, DatabaseControllerPerProfileOpenedForDedupTypesOnly) {
  std::atomic<int> made{0};
  RegistryFactories f;
  f.dataBaseController = [&](const std::string& user, const std::string& profile, bool dedup) {
    ++made;
    return std::make_shared<MadeObject>(user, profile, dedup);
  };
  ds_->setFactories(f);
  ds_->setUserType(kUserTypeDedupByLogin, "dedupacct");
  ds_->setUserType(kUserTypeRsync, "oldacct");

  // The getter returns the base pointer, so the cast is needed to read the flag that the factory
  // was given.
  auto a = std::dynamic_pointer_cast<MadeObject>(ds_->dbControllerForUser("dedupacct", "alice"));
  auto b = std::dynamic_pointer_cast<MadeObject>(ds_->dbControllerForUser("dedupacct", "bob"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_TRUE(a->flag);
  EXPECT_EQ(ds_->dbControllerForUser("dedupacct", "alice"), a);
  // Three lookups have run, but the repeated one for alice was served from the store, leaving one
  // object for each of the two profiles.
  EXPECT_EQ(made, 2);
  // The key puts the profile before the account, the reverse of the updater keys checked further
  // down.
  EXPECT_EQ(ds_->dataBaseController().count("alice_dedupacct"), 1u);

  auto old = std::dynamic_pointer_cast<MadeObject>(ds_->dbControllerForUser("oldacct", "alice"));
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->flag);
}

// Without a factory the getter answers null and leaves no null entry behind, so the stored map
// still lists real objects only.
TEST_F(UserDSTest, GetterWithoutFactoryAnswersNullAndStoresNothing) {
  EXPECT_EQ(ds_->dbControllerForUser("acct1", "alice"), nullptr);
  EXPECT_TRUE(ds_->dataBaseController().empty());
  EXPECT_EQ(ds_->serverAccountDatabaseUpdaterForUser("acct1", "alice"), nullptr);
}

TEST_F(UserDSTest, ServerDatabasesAreRecreatedOnceWhenFlagged) {
  RegistryFactories f;
  f.serverAccountDatabaseController = [](const std::string& u, const std::string& p) {
    return std::make_shared<MadeObject>(u, p, false);
  };
  f.serverRepoDatabaseController = [](const std::string& u, const std::string& p) {
    return std::make_shared<MadeObject>(u, p, true);
  };
  ds_->setFactories(f);
  auto first = ds_->serverAccountDatabaseControllerForUser("acct1", "alice");
  EXPECT_EQ(ds_->serverAccountDatabaseControllerForUser("acct1", "bob"), first);  // keyed by user alone
  // The flag works once: the next account database lookup makes a new object and clears it, so the
  // lookup after that returns the new object again.
  ds_->setShouldRecreateAccountDB(true);
  auto second = ds_->serverAccountDatabaseControllerForUser("acct1", "alice");
  // The test still holds the first object here, so the new one cannot reuse its address and the
  // pointers are sure to differ.
  EXPECT_NE(second, first);
  EXPECT_FALSE(ds_->shouldRecreateAccountDB());
  EXPECT_EQ(ds_->serverAccountDatabaseControllerForUser("acct1", "alice"), second);

  auto repo = ds_->serverRepoDatabaseControllerForUser("acct1", "alice");
  EXPECT_NE(repo, second);
  // Account and repository databases share one map and are kept apart by the suffix of the key
  // alone.
  EXPECT_EQ(ds_->dataBaseController().count("acct1_repoDB"), 1u);
  EXPECT_EQ(ds_->dataBaseController().count("acct1_accountDB"), 1u);
}

TEST_F(UserDSTest, UpdaterKeyedByUserThenProfile) {
  RegistryFactories f;
  f.serverDatabaseUpdater = [](const std::string& u, const std::string& p) {
    return std::make_shared<MadeObject>(u, p, false);
  };
  ds_->setFactories(f);
  auto u = ds_->serverAccountDatabaseUpdaterForUser("acct1", "alice");
  // The account comes first in this key, then the profile, then a fixed suffix. Changing the order
  // would break removal if it were not changed there too.
  EXPECT_EQ(ds_->databaseUpdaters().count("acct1_alice_dBUpdater"), 1u);
  EXPECT_EQ(ds_->serverAccountDatabaseUpdaterForUser("acct1", "alice"), u);
  ds_->removeDataBaseUpdaterForUser("acct1", "alice");
  EXPECT_TRUE(ds_->databaseUpdaters().empty());
}

TEST_F(UserDSTest, LocalDatabaseWrapperIsRemadeWhenTheFileVanishes) {
  test::TempRoot root;
  const std::string db = root.at("ldb.sqlite");
  // Reuse of a stored wrapper depends on its file being on disk, so the file has to exist before
  // the first two lookups. Its content does not matter to the fake.
  root.writeFile("ldb.sqlite", "x");
  RegistryFactories f;
  f.localDatabaseQueueWrapper = [](const std::string& path, bool dedup) {
    return std::make_shared<MadeObject>(path, "", dedup);
  };
  ds_->setFactories(f);
  auto first = ds_->getLocalDatabaseQueueWrapperObject(db, true);
  ASSERT_TRUE(first);
  EXPECT_EQ(ds_->getLocalDatabaseQueueWrapperObject(db, true), first);
  // With the file gone, the wrapper stored for this path no longer counts, and the next lookup
  // replaces it.
  std::filesystem::remove(db);
  auto second = ds_->getLocalDatabaseQueueWrapperObject(db, false);
  EXPECT_NE(second, first);
  auto third = ds_->deleteOldAndRecreateLocalDatabaseQueueWrapperObject(db, false);
  EXPECT_NE(third, second);
  ds_->removeEntryForLocalDatabasePath(db);
  EXPECT_TRUE(ds_->localDatabaseQueueWrapperDictionary().empty());
}

TEST_F(UserDSTest, DatabaseManagersStayWhileAccountIsOnTwoProfiles) {
  RegistryFactories f;
  // The flag is true only when both arguments are, so a true flag on the local manager shows that
  // the registry passed on the account's de-duplicating type.
  f.dbManager = [](bool local, bool dedup) { return std::make_shared<MadeObject>("", "", local && dedup); };
  ds_->setFactories(f);
  ds_->setUserType(kUserTypeDedupBySettings, "acct1");
  auto local = std::dynamic_pointer_cast<MadeObject>(ds_->dbManagerForUser("acct1", true));
  auto online = ds_->dbManagerForUser("acct1", false);
  ASSERT_TRUE(local && online);
  EXPECT_TRUE(local->flag);  // told it serves a de-duplicating account
  EXPECT_NE(std::static_pointer_cast<RegistryObject>(local), online);

  // Registering clients on two profiles puts the account on both, and the removal that follows is
  // then ignored because the managers are still shared.
  ds_->addEntryForUser("acct1", "alice", std::make_shared<RecordingConnection>(), true);
  ds_->addEntryForUser("acct1", "bob", std::make_shared<RecordingConnection>(), true);
  ds_->removeDBManagerForUser("acct1");
  EXPECT_EQ(ds_->dbManagerForUser("acct1", true), local);

  // A separate registry gives the account a single profile, so here the same removal takes effect.
  // The old manager is held in kept, which rules out a match through a reused address.
  UserDS single(UserDS::Services{});
  single.setFactories(f);
  auto kept = single.dbManagerForUser("acct1", true);
  single.addEntryForUser("acct1", "alice", std::make_shared<RecordingConnection>(), true);
  single.removeDBManagerForUser("acct1");
  EXPECT_NE(single.dbManagerForUser("acct1", true), kept);
}

TEST_F(UserDSTest, ThumbnailManagerPerAccount) {
  RegistryFactories f;
  int made = 0;
  f.thumbnailManager = [&made](const ClientUser& u) {
    ++made;
    return std::make_shared<MadeObject>(u.UserName(), "", false);
  };
  ds_->setFactories(f);
  ClientUser user;
  user.setUserName("acct1");
  // The plain lookup never makes one.
  EXPECT_EQ(ds_->existingThumbnailCtrlForUser("acct1"), nullptr);
  EXPECT_EQ(made, 0);
  auto t = ds_->thumbnailCtrlForUser(user);
  EXPECT_EQ(ds_->thumbnailCtrlForUser(user), t);
  EXPECT_EQ(ds_->existingThumbnailCtrlForUser("acct1"), t);
  EXPECT_EQ(ds_->existingThumbnailCtrlForUser("acct2"), nullptr);
  // Two calls of the creating getter and several plain lookups have led to one factory call.
  EXPECT_EQ(made, 1);
  // Finishing the job drops the stored manager, so the next creating lookup starts with a fresh
  // one.
  ds_->thumbnailJobFinishedForUser("acct1");
  EXPECT_EQ(ds_->existingThumbnailCtrlForUser("acct1"), nullptr);
  EXPECT_NE(ds_->thumbnailCtrlForUser(user), t);
}

// Profile and type form the key, as in alice_Online. The account is stored with the entry but not
// compared on lookup, so someoneElse gets the controller that acct1 added.
TEST_F(UserDSTest, EnumerationControllerIsSharedByProfileAndTypeWhateverTheAccount) {
  auto e = std::make_shared<FakeEnumeration>();
  ds_->addEnumerationController(e, "alice", "acct1", "Online");
  EXPECT_EQ(ds_->getEnumerationControllerForProfile("alice", "someoneElse", "Online"), e);
  EXPECT_EQ(ds_->getEnumerationControllerForProfile("alice", "acct1", "Local"), nullptr);
  EXPECT_EQ(ds_->fileEnumerationControllers().at("alice_Online").userName, "acct1");
  ds_->removeEnumerationControllerForProfile("alice", "Online");
  EXPECT_EQ(ds_->getEnumerationControllerForProfile("alice", "acct1", "Online"), nullptr);
}

TEST_F(UserDSTest, EnumerationQueriesWithAndWithoutController) {
  struct Case {
    const char* what;
    bool withController;
    bool expected;
    // Wrapping each call in a function lets one table hold queries with different overloads and
    // argument orders. Note that isEnumerationDone takes the profile first, while the other
    // queries take the user first.
    std::function<bool(UserDS&)> query;
  };
  auto e = std::make_shared<FakeEnumeration>();
  // Without a controller the sync, CDP checksum and skip queries answer true and the checksum
  // status is 0. The fake holds the opposite values, so a query that failed to consult it would
  // give the wrong answer in those rows.
  e->enumerating = true;
  e->syncDone = false;
  e->cdpChecksum = false;
  e->skipped = false;
  e->checksumStatus = 1;
  // With the overall sync flag false, batch 500 must still count as done and batch 0 must not,
  // which shows that the batch overload looks at this list.
  e->completedBatches = {500};
  const std::vector<Case> cases = {
      {"enumerating, none", false, false, [](UserDS& d) { return d.isEnumerationInProgressForUser("u", "p", "Online"); }},
      {"enumerating, some", true, true, [](UserDS& d) { return d.isEnumerationInProgressForUser("u", "p", "Online"); }},
      {"done, none", false, false, [](UserDS& d) { return d.isEnumerationDone("p", "u", "Online"); }},
      {"done, some", true, false, [](UserDS& d) { return d.isEnumerationDone("p", "u", "Online"); }},
      {"sync done, none", false, true, [](UserDS& d) { return d.isSyncCheckDoneForUser("u", "p", "Online"); }},
      {"sync done, some", true, false, [](UserDS& d) { return d.isSyncCheckDoneForUser("u", "p", "Online"); }},
      {"batch 500", true, true, [](UserDS& d) { return d.isSyncCheckDoneForUser("u", "p", 500, "Online"); }},
      {"batch 0", true, false, [](UserDS& d) { return d.isSyncCheckDoneForUser("u", "p", 0, "Online"); }},
      {"batch, none", false, true, [](UserDS& d) { return d.isSyncCheckDoneForUser("u", "p", 0, "Online"); }},
      {"cdp, none", false, true, [](UserDS& d) { return d.isCdpChecksumInProgress("u", "p", "Online"); }},
      {"cdp, some", true, false, [](UserDS& d) { return d.isCdpChecksumInProgress("u", "p", "Online"); }},
      {"skip, none", false, true, [](UserDS& d) { return d.didSkipSyncForUser("u", "p", "Online"); }},
      {"skip, some", true, false, [](UserDS& d) { return d.didSkipSyncForUser("u", "p", "Online"); }},
      {"checksum 0, none", false, true,
       [](UserDS& d) { return d.isChecksumInsertionInProgressForUser("u", "p", "Online") == 0; }},
      {"checksum 1, some", true, true,
       [](UserDS& d) { return d.isChecksumInsertionInProgressForUser("u", "p", "Online") == 1; }},
  };
  for (const auto& c : cases) {
    // A new registry for each row keeps a controller added by one case from answering a later case
    // that expects none.
    UserDS ds(UserDS::Services{});
    if (c.withController) ds.addEnumerationController(e, "p", "u", "Online");
    EXPECT_EQ(c.query(ds), c.expected) << c.what;
  }
}

// The slot belongs to the profile, but its controller is tied to one account. Asking for the same
// account reuses it, while asking for another stops the old controller before the new one is left
// in its place.
TEST_F(UserDSTest, ArchiveControllerIsReplacedAndStoppedForAnotherAccount) {
  RegistryFactories f;
  f.archiveCleanupController = [](const std::string& user, const std::string&) {
    return std::make_shared<FakeArchiveCleanup>(user);
  };
  ds_->setFactories(f);
  auto first = std::dynamic_pointer_cast<FakeArchiveCleanup>(ds_->getArchiveControllerForProfile("alice", "acct1"));
  ASSERT_TRUE(first);
  EXPECT_EQ(ds_->getArchiveControllerForProfile("alice", "acct1"), first);
  auto second = ds_->getArchiveControllerForProfile("alice", "acct2");
  EXPECT_NE(second, first);
  EXPECT_TRUE(first->stopped);
  EXPECT_EQ(second->userName(), "acct2");
}

// Stopping belongs to replacement: adding a channel to an occupied profile stops the earlier one,
// whereas removal just forgets the channel and leaves stopping to whoever still holds it.
TEST_F(UserDSTest, NewChannelStopsTheOldOneRemovalDoesNot) {
  auto oldChannel = std::make_shared<FakeChannel>();
  auto newChannel = std::make_shared<FakeChannel>();
  ds_->addConnChannel(oldChannel, "alice");
  ds_->addConnChannel(newChannel, "alice");
  EXPECT_TRUE(oldChannel->stopped);
  EXPECT_FALSE(newChannel->stopped);
  EXPECT_EQ(ds_->connChannelForProfile("alice"), newChannel);
  ds_->removeConnChannelsforProfile("alice");
  EXPECT_FALSE(newChannel->stopped);
  EXPECT_EQ(ds_->connChannelForProfile("alice"), nullptr);
  ds_->addConnChannel(newChannel, "bob");
  ds_->removeALLConnectedChannels();
  EXPECT_TRUE(ds_->allConnectedChannels().empty());
}

// Two relations are kept: a parent's set of sub-accounts and a sub-account's set of profiles.
// Being sets, they list sub1 once under admin although it was added from two profiles.
TEST_F(UserDSTest, AdministratorSubAccountSets) {
  ds_->addSubaccountName("sub1", "alice", std::nullopt);  // no parent: nothing
  EXPECT_TRUE(ds_->adminUsers().empty());
  ds_->addSubaccountName("sub1", "alice", std::string("admin"));
  ds_->addSubaccountName("sub1", "bob", std::string("admin"));
  ds_->addSubaccountName("sub2", "bob", std::string("admin"));
  EXPECT_EQ(ds_->addedSubAccountsForParentAccount(std::string("admin")), (UserDS::ProfileSet{"sub1", "sub2"}));
  EXPECT_EQ(ds_->profilesForSubAccount(std::string("sub1")), (UserDS::ProfileSet{"alice", "bob"}));

  // Removing one profile of a sub-account takes it out of its parent's set.
  ds_->removeSubaccountName("sub1", "alice", std::string("admin"));
  // The two relations can differ: sub1 still has bob's profile here although its parent no longer
  // lists it.
  EXPECT_EQ(ds_->profilesForSubAccount(std::string("sub1")), UserDS::ProfileSet{"bob"});
  EXPECT_EQ(ds_->addedSubAccountsForParentAccount(std::string("admin")), UserDS::ProfileSet{"sub2"});
  // The two-argument form drops the sub-account's profiles entirely, and the
  // parent's entry once its set is empty.
  ds_->removeSubaccountName("sub2", std::string("admin"));
  EXPECT_EQ(ds_->profilesForSubAccount(std::string("sub2")), std::nullopt);
  EXPECT_EQ(ds_->addedSubAccountsForParentAccount(std::string("admin")), std::nullopt);
  EXPECT_EQ(ds_->addedSubAccountsForParentAccount(std::nullopt), std::nullopt);
  ds_->addSubaccountName("sub3", "carol", std::string("admin"));
  ds_->removeALLUsersForAdminChannel();
  EXPECT_TRUE(ds_->adminUsers().empty());
  EXPECT_TRUE(ds_->adminConsoleUserProfiles().empty());
}

// This is a list that keeps duplicates, so removing one account must erase all its entries: from
// three entries, two go at once and acct2 remains.
TEST_F(UserDSTest, PropagationRemovesEveryOccurrence) {
  ds_->addUserForPropagation("acct1");
  ds_->addUserForPropagation("acct2");
  ds_->addUserForPropagation("acct1");
  EXPECT_EQ(ds_->userPropagation().size(), 3u);
  ds_->removeUserForPropagation("acct1");
  EXPECT_EQ(ds_->userPropagation(), std::vector<std::string>{"acct2"});
  ds_->removeAllUsersForPropagation();
  EXPECT_TRUE(ds_->userPropagation().empty());
}

// Blocking and unblocking post the same name and the same contents. The notification does not say
// which of the two happened; that is seen in profileBlockStatus.
TEST_F(UserDSTest, BlockingPostsLogOperationStatusBothWays) {
  ds_->blockForProfile("alice", true, "acct1");
  EXPECT_EQ(ds_->profileBlockStatus(), std::set<std::string>{"alice"});
  ds_->blockForProfile("alice", false, "acct1");
  EXPECT_TRUE(ds_->profileBlockStatus().empty());
  const std::vector<Notification> posted = notifications_->posted();
  ASSERT_EQ(posted.size(), 2u);
  for (const auto& n : posted) {
    EXPECT_EQ(n.name, "logOperationStatus");
    EXPECT_EQ(n.userInfo,
              Value::makeDictionary({{"Type", "BlockProfile"}, {"ProfileName", "alice"}, {"UserName", "acct1"}}));
  }
}

TEST_F(UserDSTest, RemoteLoginIsCalledAgainOnlyAfterAnHour) {
  const Clock::WallTime t0 = VirtualClock::defaultStart();
  EXPECT_TRUE(ds_->shouldCallRemoteLoginForUser("acct1", t0, "alice"));
  ds_->setRemoteLoginScriptDictForUser("acct1", "alice", t0);
  // The limit is strict: at exactly 3600 seconds the earlier login still counts, and at 3601 a new
  // call is due.
  EXPECT_FALSE(ds_->shouldCallRemoteLoginForUser("acct1", t0 + std::chrono::seconds(3600), "alice"));
  EXPECT_TRUE(ds_->shouldCallRemoteLoginForUser("acct1", t0 + std::chrono::seconds(3601), "alice"));
  // The stored entry names an account as well as a time, so a different account on the same
  // profile is due at once.
  EXPECT_TRUE(ds_->shouldCallRemoteLoginForUser("acct2", t0, "alice"));
  // A new entry replaces the profile's previous one.
  ds_->setRemoteLoginScriptDictForUser("acct2", "alice", t0);
  EXPECT_TRUE(ds_->shouldCallRemoteLoginForUser("acct1", t0, "alice"));
}

TEST_F(UserDSTest, StoredTypeIsKeptUnlessTheUpdateFlagIsSet) {
  ds_->setUserType(kUserTypeDedupByLogin, "acct1");
  // A type is already stored and the update flag is off, so this call changes nothing. The same
  // call below succeeds once the flag is raised.
  ds_->setUserType(kUserTypeStorageService, "acct1");
  EXPECT_EQ(ds_->typeOfUser("acct1"), kUserTypeDedupByLogin);
  ds_->setShouldUpdateDedupType(true);
  ds_->setUserType(kUserTypeStorageService, "acct1");
  ds_->setShouldUpdateDedupType(false);
  EXPECT_EQ(ds_->typeOfUser("acct1"), kUserTypeStorageService);
  EXPECT_FALSE(ds_->isDedupServerForUserName("acct1"));
}

TEST_F(UserDSTest, MachineNameWhenNoComputerFolderIsRecorded) {
  test::TempRoot root;
  // With no folder recorded, the name falls back to the machine's pretty name without its spaces:
  // Build Host 01 becomes BuildHost01.
  EXPECT_EQ(ds_->currentMPCNameForUser("acct1"), "BuildHost01");
}

// Starts out valid and remembers being invalidated, so a test can tell a cancelled timer from one
// that was merely released.
struct FakeTimer : TimerData::Timer {
  bool valid = true;
  bool isValid() const override { return valid; }
  void invalidate() override { valid = false; }
};

TEST_F(UserDSTest, TimerDataPerProfileReplacedAndInvalidatedOnRemoval) {
  auto first = ds_->createTimerDataWithDetailsAndAdd(
      Value::makeDictionary({{"profileName", "alice"}, {"userName", "acct1"}}));
  EXPECT_EQ(first->username(), "acct1");
  EXPECT_EQ(first->timerCount(), 0);
  first->initiateBackupTimer(Value::makeDictionary());
  EXPECT_EQ(first->startBackupTimer(), nullptr);  // the countdown never starts

  auto second = ds_->createTimerDataWithDetailsAndAdd(
      Value::makeDictionary({{"profileName", "alice"}, {"userName", "acct2"}}));
  EXPECT_EQ(ds_->GetTimerDataForProfileName("alice"), second);

  // The test keeps its own pointers to the timer and the record, so both can be examined after the
  // registry has let go of them.
  auto timer = std::make_shared<FakeTimer>();
  second->setStartBackupTimer(timer);
  // Removal must invalidate the timer and clear it from the record as well as drop the profile's
  // entry, otherwise a holder of the record could still see a live timer.
  ds_->RemoveTimerDataForProfile("alice");
  EXPECT_FALSE(timer->valid);
  EXPECT_EQ(second->startBackupTimer(), nullptr);
  EXPECT_EQ(ds_->GetTimerDataForProfileName("alice"), nullptr);
}

// Several threads register, look up, send and remove at once; run under the
// sanitizers this catches unguarded containers.
TEST_F(UserDSTest, ConcurrentRegistrationLookupAndRemoval) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  std::atomic<int> sent{0};
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it while the thread
    // runs.
    threads.emplace_back([&, t] {
      // Eight threads share four profiles and three users, so they meet on the same keys. Threads
      // 0 and 4, for example, both use p0 but as u0 and u1, which makes them overwrite each
      // other's registration.
      const std::string profile = "p" + std::to_string(t % 4);
      const std::string user = "u" + std::to_string(t % 3);
      for (int i = 0; i < kRounds; ++i) {
        auto conn = std::make_shared<RecordingConnection>();
        // Even rounds register a client and odd rounds a monitor, so both roles change while other
        // threads are reading.
        ds_->addEntryForUser(user, profile, conn, i % 2 == 0);
        ds_->addOperation("op" + std::to_string(i % 5), std::make_shared<MadeObject>(user, profile, false),
                          user, profile);
        (void)ds_->socketsForAllClientsWithUser(user);
        (void)ds_->getProfileUserDetails();
        // With no profile given, the send walks the monitors of all threads while those threads
        // are replacing them.
        ds_->sendData(Value::makeDictionary({{"type", "x"}, {"data", ""}}), i, std::nullopt);
        ds_->addConnChannel(std::make_shared<FakeChannel>(), profile);
        ds_->addSubaccountName(user, profile, std::string("admin"));
        ds_->setUserType(t % 4, user);
        ds_->removeOperation("op" + std::to_string(i % 5), user, profile);
        ds_->removeUserOnLogout(user, profile);
        ds_->removeSubaccountName(user, profile, std::string("admin"));
        ++sent;
      }
    });
  }
  // The counts below are steady only after every thread has finished.
  for (auto& th : threads) th.join();
  EXPECT_EQ(sent, kThreads * kRounds);
  // Logout keeps the profile's account, so p0 to p3 all remain. Each also keeps one channel, since
  // a later channel replaces the earlier one.
  EXPECT_EQ(ds_->getProfileUserDetails().size(), 4u);
  EXPECT_EQ(ds_->allConnectedChannels().size(), 4u);
}

TEST_F(UserDSTest, ConcurrentGettersMakeOneObjectPerKey) {
  std::atomic<int> made{0};
  RegistryFactories f;
  f.dataBaseController = [&](const std::string& user, const std::string& profile, bool dedup) {
    ++made;
    // Yielding inside the factory widens the gap between finding no object and storing the new
    // one. If the getter let other threads in during that gap, a second object would be made and
    // the count would exceed one.
    std::this_thread::yield();
    return std::make_shared<MadeObject>(user, profile, dedup);
  };
  ds_->setFactories(f);
  ds_->setUserType(kUserTypeDedupByLogin, "acct1");
  std::vector<std::thread> threads;
  // Sized in advance with one slot per thread, so the threads write to different elements and need
  // no lock.
  std::vector<UserDS::ObjectPtr> got(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] { got[static_cast<std::size_t>(t)] = ds_->dbControllerForUser("acct1", "alice"); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(made, 1);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
}

}  // namespace
}  // namespace tarsel
