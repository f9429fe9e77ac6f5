// The server copy of alice's documents (account "acct", machine "MID1")
// written out to the stub's long-poll server on 127.0.0.1: the documents come
// from the settings store over her real files, the pushes run on a serial
// push queue.
#include "daemon/remote/long_poll/ServerCopyQueue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/runtime/OperationQueue.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/schedule/ScheduleFile.h"
#include "foundation/schedule/UserScheduleFiles.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/urlEncode.h"
#include "foundation/values/Plist.h"
#include "platform/RealAccounts.h"
#include "tests/daemon/remote/StoreFakes.h"
#include "tests/foundation/http/HttpTestSupport.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/Eventually.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;

// "verify_bkset" holds the time left until the next verification, so a
// document built a second later differs there and nowhere else.
std::string withoutTimeLeft(const std::string& settings) {
  // A text without the field comes back unchanged. The complete-copy test uses this to check that
  // the pattern really matched before it compares two documents.
  static const std::regex timeLeft("verify_bkset=\"[0-9]+:[0-9]{2}:[0-9]{2}\"");
  return std::regex_replace(settings, timeLeft, "verify_bkset=\"-\"");
}
using remote::persistentStorageReadWrite;
using remote::ServerCopyQueue;

Value dict(std::initializer_list<std::pair<const std::string, Value>> items) { return Value::makeDictionary(items); }

// Builds alice's home as uid 1000 under the temporary root and a store that reads it. Queues made
// by queueFor push to the stub over HTTP, by way of the store and pushes_; pushed() turns the
// requests received back into channels and contents for comparison.
class ServerCopyQueueTest : public HttpTest {
 protected:
  // The home and the state folder belong to uid 1000, the user the fixtures are written for.
  ServerCopyQueueTest() {
    ::chmod(root_.path().c_str(), 0755);  // alice reaches her home
    root_.addUser("alice", 1000, 1000);
    ::chown(root_.at("home/alice").c_str(), 1000, 1000);
    EXPECT_TRUE(UserStateFolder::ensure("alice", 1000, 1000).isOk());
    // One push at a time keeps the requests in the order they were queued; the tests index the
    // received pushes by position and depend on it.
    pushes_.setMaxConcurrentOperationCount(1);
  }
  // This runs before the members are destroyed. store_ is declared after pushes_ and so goes
  // first; without the wait a push could still be running while the fixture is taken apart.
  ~ServerCopyQueueTest() override { pushes_.waitUntilAllOperationsAreFinished(); }

  std::string home() const { return root_.at("home/alice"); }
  // The plist is written by the test process, so afterwards everything under the home is handed to
  // alice. lchown changes a link itself and not its target. A failed ASSERT leaves only this
  // helper, not the calling test.
  void writeHomePlist(const std::string& path, const Value& v) const {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(writePlistFile(path, v));
    for (const auto& e : fs::recursive_directory_iterator(home())) ::lchown(e.path().c_str(), 1000, 1000);
  }
  std::string onlineSetPath() const { return fillPlaceholders(MVLocalizedString("BackupsetPath"), {home(), "acct"}); }
  // Her settings with cleanup options and an exclusion, an online set of one
  // folder and one file, a schedule with an online and a network-drive item.
  void writeFixtures() const {
    // The 30 and the 10 come back as freq_days and freq_percent of the cleanup record, and the
    // exclusion appears in the settings document.
    writeHomePlist(fillPlaceholders(MVLocalizedString("ApplicationUserDefault"), {home()}),
                   dict({{"acct", dict({{"AutomaticSync", Value(true)},
                                        {"mNumberOfDays", Value(30)},
                                        {"mPercentageOfFiles", Value(10)},
                                        {"User specified Exclusion", dict({{home() + "/tmp", Value(1)}})}})}}));
    // Both paths exist on disk as what they are, a folder and a file: the pushed list ends the
    // first with a slash and the second without. They are written before the backup-set plist
    // because its helper then hands them to alice too.
    root_.writeFile("home/alice/Documents/a.txt", "a");
    root_.writeFile("home/alice/notes.txt", "n");
    writeHomePlist(onlineSetPath(), Value::makeArray({Value(home() + "/Documents"), Value(home() + "/notes.txt")}));
    TarselScheduleItem online(clock_.now() + std::chrono::hours(2)), network(clock_.now());
    for (auto* i : {&online, &network}) i->username = "acct: alice", i->TarselUserName = "acct", i->profileName = "alice";
    // Daily reaches the schedule document as freq="1234567", one digit for each day of the week.
    online.frequency = TarselScheduleItem::Daily;
    network.backupType = 2;
    ScheduleFile file(UserScheduleFiles::pathFor("alice"));
    file.setOwner(1000, 1000);
    ASSERT_TRUE(file.write({online, network}));
  }

  // The clock is a parameter so that the retry test can pass a virtual one. The store keeps a
  // pointer to it, so the clock has to outlive the store and its pushes.
  std::shared_ptr<persistentStorageReadWrite> makeStore(Clock& clock) {
    persistentStorageReadWrite::Services s{&clock, &accounts_, std::make_shared<FakeFacts>(),
                                           std::make_shared<RecordingTargets>(), bound_};
    // The store gets the fixture's own push queue, which is how a test can wait for the pushes to
    // end.
    s.pushQueue = &pushes_;
    s.mounts = noVolumes();
    return std::make_shared<persistentStorageReadWrite>(std::move(s));
  }
  ServerCopyQueue queueFor(StubServer& stub, std::string serverTime = "1577836800") {
    // The store is also kept in the fixture, so a test can ask the same store for a document and
    // compare it with what was pushed.
    store_ = makeStore(clock_);
    ServerCopyQueue::Services s;
    s.store = store_;
    // The default time is the one pushed() expects as "st" in every body; an empty string stands
    // for a server time not yet known.
    s.serverTime = [serverTime] { return serverTime; };
    s.checkAccountStatus = [this] { ++accountChecks_; };
    return ServerCopyQueue(std::move(s), {"acct", "alice", "MID1", "127.0.0.1", std::to_string(stub.port())});
  }
  // The pushes received, oldest first: {channel, decoded content}.
  std::vector<std::pair<std::string, std::string>> pushed(StubServer& stub) const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Value& r : stub.requestsTo("/push")) {
      const std::string body = r.stringFor("body");
      EXPECT_NE(body.find("&ps=1&st=1577836800"), std::string::npos) << body;
      const auto field = [&](const std::string& name) {
        // A value runs from behind the "=" to the next "&", or to the end of the body for the last
        // field. The body itself starts with a question mark, hence the name "?cname" for the
        // first field.
        const auto at = body.find(name + "=");
        const auto end = body.find('&', at);
        return body.substr(at + name.size() + 1, end == std::string::npos ? std::string::npos : end - at - name.size() - 1);
      };
      std::string channel = field("?cname");
      // Only spaces are unescaped, as in "Default%20BackupSet"; other escapes stay as they were
      // sent.
      for (std::size_t at; (at = channel.find("%20")) != std::string::npos;) channel.replace(at, 3, " ");
      out.emplace_back(channel, urlEncode::decodePerRequirement(field("content")));
    }
    return out;
  }

  // What the stub holds for each channel, or an empty dictionary when its answer cannot be parsed
  // or has no "stored" entry, so callers can look up a channel without a check.
  static Value remoteStateStored(StubServer& stub) {
    auto state = Value::fromJson(stub.control("GET", "/remote/state", ""));
    const Value* stored = state ? state->get("stored") : nullptr;
    return stored ? *stored : Value::makeDictionary();
  }

  RealAccounts accounts_;
  RealClock clock_;
  OperationQueue pushes_{"pushes"};
  std::shared_ptr<FakeProfileAccounts> bound_ = std::make_shared<FakeProfileAccounts>();
  std::shared_ptr<persistentStorageReadWrite> store_;
  // Counts the calls of the account check, which a queue makes only when it is asked to.
  std::atomic<int> accountChecks_{0};
};

TEST_F(ServerCopyQueueTest, ACompleteCopyGoesOutInOrderAsTheDocumentsBuiltFromHerFiles) {
  StubServer& stub = startStub();
  writeFixtures();
  ServerCopyQueue queue = queueFor(stub);
  queue.initializePersistence();
  ASSERT_TRUE(eventually([&] { return stub.requestsTo("/push").size() >= 4; }));
  // Four requests have arrived by now; draining the queue as well lets a fifth, unwanted push show
  // up in the count below.
  pushes_.waitUntilAllOperationsAreFinished();
  const auto got = pushed(stub);
  ASSERT_EQ(got.size(), 4u);
  // A channel is account, machine and profile run together, then the document's suffix: "acct" +
  // "MID1" + "alice" + "_archivecleanup". For a backup set the set's name and "_alice" take the
  // place of the suffix.
  EXPECT_EQ(got[0].first, "acctMID1alice_archivecleanup");
  EXPECT_EQ(got[1].first, "acctMID1aliceDefault BackupSet_alice");
  EXPECT_EQ(got[2].first, "acctMID1alice_sch");
  EXPECT_EQ(got[3].first, "acctMID1alice_setting");
  EXPECT_EQ(got[0].second, "<item arch_cleanup_checked=\"1\" freq_days=\"30\" freq_percent=\"10\"/>");
  // One path a line, each ended by CR LF, the last one included.
  EXPECT_EQ(got[1].second, home() + "/Documents/\r\n" + home() + "/notes.txt\r\n");
  // The last argument chooses the form: true gives the text that is pushed here, false the
  // dictionary form that the web-socket test compares.
  EXPECT_EQ(got[2].second, store_->updateSchedulerInPresesistance("alice", "acct", "online", true).asString());
  EXPECT_NE(got[2].second.find("freq=\"1234567\""), std::string::npos);
  // Proves that the document has the time-left field. Without it the next comparison would mask
  // nothing and could fail whenever a second passes between the two builds.
  EXPECT_NE(withoutTimeLeft(got[3].second), got[3].second);
  EXPECT_EQ(withoutTimeLeft(got[3].second),
            withoutTimeLeft(store_->updateSettingsInPresesistance("alice", "acct", true).asString()));
  // The excluded path and its value stand directly together: "/tmp" with the value 1 gives
  // "/tmp1".
  EXPECT_NE(got[3].second.find(home() + "/tmp1"), std::string::npos);
  EXPECT_EQ(queue.pendingEntries(), 0u);
  // A complete copy does not ask for an account check.
  EXPECT_EQ(accountChecks_.load(), 0);
  EXPECT_NE(root_.readFile("var/lib/tarsel/logs/RemoteTrace.log").find("Initialize persistence."), std::string::npos);
}

TEST_F(ServerCopyQueueTest, OneDocumentOnRequestAndAnEmptySetOnlyThen) {
  StubServer& stub = startStub();
  ServerCopyQueue queue = queueFor(stub);
  // No backup-set file: the empty set is left out of a complete copy...
  queue.initializePersistence();
  pushes_.waitUntilAllOperationsAreFinished();
  auto got = pushed(stub);
  // Three instead of four: cleanup record, schedule and settings, without the set.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, "acctMID1alice_archivecleanup");
  // With no settings file the record is still sent, with zeros in all three fields.
  EXPECT_EQ(got[0].second, "<item arch_cleanup_checked=\"0\" freq_days=\"0\" freq_percent=\"0\"/>");
  EXPECT_EQ(got[1].first, "acctMID1alice_sch");
  // ...but is sent when asked for; "archivecleanup" names the cleanup record,
  // and a name without a document only writes the queue out.
  queue.enqueue({"Log", "PGxvZy8+"});
  for (const char* name : {"OnlineBackupSet", "LocalBackupSet", "archivecleanup", "Unknown"})
    queue.pushDataToDBForChannelType(name);
  pushes_.waitUntilAllOperationsAreFinished();
  got = pushed(stub);
  // Three from the complete copy, the log, and one for each of the three known names; "Unknown"
  // adds nothing.
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[3].first, "acctMID1_log");  // every profile of the account writes it
  EXPECT_EQ(got[4].first, "acctMID1aliceDefault BackupSet_alice");
  // The empty content is a push of its own, telling the server that the set has no paths.
  EXPECT_EQ(got[4].second, "");
  EXPECT_EQ(got[5].first, "acctMID1aliceLocalBackupSet_alice");
  EXPECT_EQ(got[6].first, "acctMID1alice_archivecleanup");
}

// The web-socket flow: each entry one table write of the documents'
// dictionary forms, the routing names lower-cased copies; entries without a
// table (the sets' path lists, the account status) are taken off unsent. A
// complete copy carries both sets' size details after the cleanup record,
// and a set's document asked for is its size details.
TEST_F(ServerCopyQueueTest, TheWebSocketFlowWritesEachEntryIntoItsTable) {
  writeFixtures();
  // The online set's measured sizes, as the size calculation of a
  // de-duplicating account (the facts' kind) stores them.
  writeHomePlist(fillPlaceholders(MVLocalizedString("DedupBackupsetSize"), {home(), "acct"}),
                 dict({{home() + "/notes.txt", dict({{"IsFile", Value("1")}, {"fileSize", Value("1 KB")}})}}));
  store_ = makeStore(clock_);
  std::vector<std::pair<std::string, Value>> written;
  ServerCopyQueue::Services s;
  s.store = store_;
  s.serverTime = [] { return std::string("1577836800"); };
  // The vector has no lock and is read below without a wait: this test relies on the table writes
  // being made on the calling thread before the queue's methods return.
  s.writeTable = [&](const std::string& table, const Value& record) { written.emplace_back(table, record); };
  // The flag after the port selects the table writes in place of the HTTP pushes. "Parent" has a
  // capital so that the lower-cased copy in the records can be told from the original.
  ServerCopyQueue::Identity id{"acct", "alice", "MID1", "127.0.0.1", "443", true, "Parent"};
  ServerCopyQueue queue(std::move(s), id);
  queue.initializePersistence();
  const Value sizes = dict({{"size", Value("12")}});
  // The four entries from here stay queued until the first request for a set, which writes them
  // out before the set it asks for.
  queue.enqueue({"OnlineBackupSetSizeDetails", "", sizes});
  queue.enqueue({"LocalBackupSetSizeDetails", "", sizes});
  queue.enqueue({"AccountStatus", "<item disable=\"0\"/>", Value()});
  queue.enqueue({"Log", "", Value::makeArray({dict({{"optype", Value("Backup")}})})});
  queue.pushDataToDBForChannelType("OnlineBackupSet");
  queue.pushDataToDBForChannelType("LocalBackupSet");
  EXPECT_EQ(queue.pendingEntries(), 0u);

  std::vector<std::string> tables;
  for (const auto& [table, record] : written) {
    tables.push_back(table);
    EXPECT_EQ(record.stringFor("cname"), "acct");
    EXPECT_EQ(record.stringFor("aname"), "parent");
    EXPECT_EQ(record.stringFor("pname"), "alice");
    EXPECT_EQ(record.stringFor("mid"), "MID1");
  }
  // Positions 0 to 4 are the complete copy and 5 to 7 the queued entries, with the account status
  // missing between the local sizes and the log. Positions 8 and 9 are the two sets asked for by
  // name.
  ASSERT_EQ(tables, (std::vector<std::string>{"config", "backupset", "backupset", "scheduler", "settings", "backupset",
                                              "backupset", "logs", "backupset", "backupset"}));
  EXPECT_EQ(*written[0].second.get("content"),
            *store_->updatePeriodicCleanupSettingsInPresesistance("alice", "acct", false));
  const auto setOf = [&](std::size_t i) { return written[i].second.get("content")->at(0); };
  const Value onlineSizes = *store_->getBackupSetSizeDetailsForBackupType("OnlineBackupSet", "alice", "acct", false);
  // Makes sure that the stored sizes were really read; with an empty list on both sides the
  // comparison below would pass and prove nothing.
  ASSERT_EQ(onlineSizes.size(), 1u) << onlineSizes.toJson();
  for (std::size_t i : {1u, 8u}) {
    EXPECT_EQ(setOf(i).stringFor("bkpsetname"), "Default BackupSet_alice") << i;
    EXPECT_EQ(setOf(i).stringFor("bkpcontent"), MVUtility::getJSONstringFromObject(onlineSizes)) << i;
  }
  for (std::size_t i : {2u, 9u}) {
    EXPECT_EQ(setOf(i).stringFor("bkpsetname"), "LocalBackupSet_alice") << i;
    // The local set has no stored sizes and still gets its record, with an empty list as content.
    EXPECT_EQ(setOf(i).stringFor("bkpcontent"), "[]") << i;
  }
  EXPECT_EQ(*written[3].second.get("content"), store_->updateSchedulerInPresesistance("alice", "acct", "online", false));
  EXPECT_EQ(*written[4].second.get("content"), store_->updateSettingsInPresesistance("alice", "acct", false));
  const Value& online = *written[5].second.get("content");
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(online.at(0).stringFor("bkpsetname"), "Default BackupSet_alice");
  // The dictionary given to enqueue is written as JSON text inside the record, not as a nested
  // value.
  EXPECT_EQ(online.at(0).stringFor("bkpcontent"), R"({"size":"12"})");
  EXPECT_EQ(written[6].second.get("content")->at(0).stringFor("bkpsetname"), "LocalBackupSet_alice");
  // A log's content is a single dictionary with the text under "logdata", whereas a set's content
  // is an array of one.
  EXPECT_EQ(written[7].second.get("content")->stringFor("logdata"), R"([{"optype":"Backup"}])");
}

// The size details of one set or of both: each set read as the profile's
// user; a set whose details cannot be read gives no entry.
TEST_F(ServerCopyQueueTest, SizeDetailsAreQueuedForTheSetsTheSelectorNames) {
  writeFixtures();
  store_ = makeStore(clock_);
  ServerCopyQueue::Services s;
  s.store = store_;
  s.serverTime = [] { return std::string("1577836800"); };
  std::vector<std::string> written;
  // Only the set's name is kept, enough to show which sets were written and in what order.
  s.writeTable = [&](const std::string&, const Value& record) {
    written.push_back(record.get("content")->at(0).stringFor("bkpsetname"));
  };
  ServerCopyQueue queue(std::move(s), {"acct", "alice", "MID1", "127.0.0.1", "443", true, ""});
  struct Case {
    const char* selector;
    std::vector<std::string> sets;
  };
  // An empty selector means both sets, online first; a name that is neither "online" nor "local"
  // queues nothing and is no error.
  const Case cases[] = {{"", {"Default BackupSet_alice", "LocalBackupSet_alice"}},
                        {"online", {"Default BackupSet_alice"}},
                        {"local", {"LocalBackupSet_alice"}},
                        {"other", {}}};
  for (const Case& c : cases) {
    written.clear();
    queue.addBackupSetDetailsToPersistentQueue(c.selector);
    EXPECT_EQ(queue.pendingEntries(), c.sets.size()) << c.selector;  // nothing written out yet
    // False leaves out the account check, for which these services have no callback. The call also
    // empties the queue, so the next case starts from zero.
    queue.updatePersistentStorage(false);
    EXPECT_EQ(written, c.sets) << c.selector;
  }
  // The online sizes' file is a link: refused, so only the local entry.
  const std::string sizes = fillPlaceholders(MVLocalizedString("DedupBackupsetSize"), {home(), "acct"});
  fs::create_directories(fs::path(sizes).parent_path());
  root_.writeFile("elsewhere.plist", "<plist/>");
  fs::create_symlink(root_.at("elsewhere.plist"), sizes);
  written.clear();
  queue.addBackupSetDetailsToPersistentQueue("");
  queue.updatePersistentStorage(false);
  EXPECT_EQ(written, (std::vector<std::string>{"LocalBackupSet_alice"}));
}

TEST_F(ServerCopyQueueTest, EntriesWithoutAChannelOrAServerTimeAreTakenOffUnsent) {
  StubServer& stub = startStub();
  {
    ServerCopyQueue queue = queueFor(stub);
    // Over long poll the size details have no channel, so of the two entries only the account
    // status is sent.
    queue.enqueue({"OnlineBackupSetSizeDetails", "[]"});
    queue.enqueue({"AccountStatus", "<item disable=\"0\"/>"});
    // True asks for the account check besides the writing out, and it is made once for the call,
    // not once for each entry.
    queue.updatePersistentStorage(true);
    EXPECT_EQ(queue.pendingEntries(), 0u);
    EXPECT_EQ(accountChecks_.load(), 1);
    pushes_.waitUntilAllOperationsAreFinished();
    const auto got = pushed(stub);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, "acctMID1alice_accstatus");
    EXPECT_EQ(got[0].second, "<item disable=\"0\"/>");
    // An empty queue sends nothing and still checks the account when asked.
    queue.updatePersistentStorage(true);
    EXPECT_EQ(accountChecks_.load(), 2);
  }
  // Without a server time the entry is dropped and not kept for later: the queue is empty
  // afterwards, and the request count stays at the one push from before.
  ServerCopyQueue timeless = queueFor(stub, "");
  timeless.pushDataToDBForChannelType("Settings");
  EXPECT_EQ(timeless.pendingEntries(), 0u);
  pushes_.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(stub.requestsTo("/push").size(), 1u);
}

TEST_F(ServerCopyQueueTest, APushThatFailsIsTriedThreeTimesTwoSecondsApart) {
  StubServer& stub = startStub();
  // Only the store's waits between attempts run on this clock; the stub answers in real time. The
  // clock is declared before the store that points to it.
  VirtualClock clock(VirtualClock::defaultStart());
  auto store = makeStore(clock);
  stub.script("POST", "/push", Value::makeArray({drop(), drop(), drop()}));
  const auto start = clock.uptime();
  // The last argument is the attempt number, counted from 0, so 0, 1 and 2 are sent and 3 is
  // refused.
  store->writeToServer("127.0.0.1", std::to_string(stub.port()), "a&b=c", "PGl0ZW0vPg", "1577836800", 0);
  // The empty queue is part of the condition because the third request reaches the stub before the
  // push has dealt with its failure and written the trace.
  ASSERT_TRUE(runClockUntil(clock, [&] { return stub.requestsTo("/push").size() >= 3 && pushes_.operationCount() == 0; }));
  const auto requests = stub.requestsTo("/push");
  ASSERT_EQ(requests.size(), 3u);  // the third failure is the last
  // Two pauses of two seconds lie between three attempts, and none follows the last.
  EXPECT_EQ(clock.uptime() - start, Clock::Duration(std::chrono::seconds(4)));
  // The channel name is escaped as one form value; the content goes as given.
  EXPECT_EQ(requests[0].stringFor("body"), "?cname=a%26b%3Dc&content=PGl0ZW0vPg&ps=1&st=1577836800");
  EXPECT_NE(root_.readFile("var/lib/tarsel/logs/RemoteTrace.log").find("Push of channel a&b=c failed (attempt 3)"),
            std::string::npos);

  // One that fails once goes through on its second attempt; a later attempt
  // number, or no server time, sends nothing.
  stub.script("POST", "/push", Value::makeArray({drop()}));
  store->writeToServer("127.0.0.1", std::to_string(stub.port()), "x", "PGl0ZW0vPg", "1577836800", 0);
  ASSERT_TRUE(runClockUntil(clock, [&] { return stub.requestsTo("/push").size() >= 5 && pushes_.operationCount() == 0; }));
  store->writeToServer("127.0.0.1", std::to_string(stub.port()), "x", "PGl0ZW0vPg", "1577836800", 3);
  store->writeToServer("127.0.0.1", std::to_string(stub.port()), "x", "PGl0ZW0vPg", "", 0);
  pushes_.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(stub.requestsTo("/push").size(), 5u);
  // The content has arrived under its channel, so the second attempt was accepted and not merely
  // sent.
  EXPECT_EQ(remoteStateStored(stub).stringFor("x"), "PGl0ZW0vPg");
}

TEST_F(ServerCopyQueueTest, ProducersOnManyThreadsHaveEachEntryWrittenOnce) {
  StubServer& stub = startStub();
  ServerCopyQueue queue = queueFor(stub);
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The pair of t and i makes each of the 40 contents unique, so a lost entry and a doubled
        // one can both be told.
        queue.enqueue({"Log", urlEncode::encodePerRequirement("<log t=\"" + std::to_string(t) + "\" i=\"" +
                                                              std::to_string(i) + "\"/>")});
        // Each producer also writes the queue out, so several threads may be taking entries off at
        // once, including those another thread queued.
        queue.updatePersistentStorage(false);
      }
    });
  // The threads are joined before the wait; a producer still running could add a push after the
  // queue was found empty.
  for (auto& p : producers) p.join();
  pushes_.waitUntilAllOperationsAreFinished();
  // A multiset keeps duplicates. With a plain set an entry pushed twice would go unnoticed.
  std::multiset<std::string> contents;
  for (const auto& [channel, content] : pushed(stub)) contents.insert(content);
  EXPECT_EQ(contents.size(), std::size_t(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(contents.count("<log t=\"" + std::to_string(t) + "\" i=\"" + std::to_string(i) + "\"/>"), 1u);
}

}  // namespace
}  // namespace tarsel::test
